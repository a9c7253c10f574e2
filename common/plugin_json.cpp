#include "common/plugin_json.h"

#include <fstream>
#include <iterator>

#include "common/BoundedJson.h"
#include "common/StringUtl.h"

namespace tessaband {

PluginJsonRead readPluginJson(const std::wstring& path, nlohmann::json& root) {
  std::string narrow;
  if (path.empty() || !StringUtl::tryToUtf8(path, narrow)) return PluginJsonRead::not_found;
  std::ifstream file(narrow, std::ios::binary);
  if (!file.is_open()) return PluginJsonRead::not_found;
  // A plug-in's description is a few hundred bytes: more than 1 MiB is no plugin.json.
  constexpr std::size_t kMaxSize = 1024 * 1024;
  std::string text(kMaxSize + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kMaxSize) return PluginJsonRead::invalid;
  nlohmann::json parsed = BoundedJson::parse(text);
  if (parsed.is_discarded() || !parsed.is_object()) return PluginJsonRead::invalid;
  root = std::move(parsed);
  return PluginJsonRead::ok;
}

}  // namespace tessaband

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
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  nlohmann::json parsed = BoundedJson::parse(text);
  if (parsed.is_discarded() || !parsed.is_object()) return PluginJsonRead::invalid;
  root = std::move(parsed);
  return PluginJsonRead::ok;
}

}  // namespace tessaband

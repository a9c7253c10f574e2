#include "pluginframework/PluginFrameworkUtl.h"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "common/Logging.h"
#include "common/ProcessUtl.h"
#include "common/StringUtl.h"
#include "common/SystemInfo.h"
#include "messaging/MessageError.h"
#include "platform/module.h"
#include "pluginframework/PluginFrameworkDefs.h"

namespace tessaband::plugin {

namespace {

[[noreturn]] void throwLogged(std::uint16_t code, const wchar_t* text) {
  MessageError error(PluginFrameworkUtl::frameworkDomain(), code, text);
  error.output_log();
  throw error;
}

}  // namespace

std::wstring PluginFrameworkUtl::frameworkDomain() { return MessageError::frameworkDomain(); }

std::wstring PluginFrameworkUtl::getPluginJsonPath() {
  return StringUtl::fromUtf8(platform::executableDirectory()) + L"/" +
         StringUtl::fromUtf8(plugin_json_file_name);
}

std::wstring PluginFrameworkUtl::getPluginName() { return getPluginName(getPluginJsonPath()); }

std::wstring PluginFrameworkUtl::getPluginName(const std::wstring& pluginJsonPath) {
  std::ifstream file(StringUtl::toUtf8(pluginJsonPath), std::ios::binary);
  if (pluginJsonPath.empty() || !file.is_open()) {
    throwLogged(framework_error::plugin_json_not_found, framework_error::plugin_json_not_found_text);
  }
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  nlohmann::json root = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) {
    throwLogged(framework_error::plugin_json_invalid, framework_error::plugin_json_invalid_text);
  }
  auto member = root.find(plugin_json_plugin_name);
  if (member == root.end() || !member->is_string()) {
    throwLogged(framework_error::plugin_json_invalid, framework_error::plugin_json_invalid_text);
  }
  return StringUtl::fromUtf8(member->get<std::string>());
}

std::wstring PluginFrameworkUtl::getLowerProcessOwnerName() {
  TB_TRACE_IN();
  std::wstring name = ProcessUtl::getCurrentProcessUserName();
  if (name.empty()) {
    throwLogged(framework_error::process_owner_unknown, framework_error::process_owner_unknown_text);
  }
  std::wstring lower = StringUtl::toLower(name);
  std::wstring system = StringUtl::toLower(SystemInfo().getLocalSystemUserName());
  std::wstring result = (!system.empty() && lower == system) ? lower : name;
  TB_TRACE_OUT();
  return result;
}

}  // namespace tessaband::plugin

/*
 * Works out the plug-in's identity: its name from a JSON file beside the executable, and the
 * account that owns its process. The getPluginName without arguments builds the path and passes it
 * to the overload that reads the file, anew on each call. Failures found here are logged and
 * thrown as a MessageError in the framework's domain.
 */
#include "pluginframework/PluginFrameworkUtl.h"

#include <nlohmann/json.hpp>

#include "common/Logging.h"
#include "common/ProcessUtl.h"
#include "common/StringUtl.h"
#include "common/SystemInfo.h"
#include "common/plugin_json.h"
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
  nlohmann::json root;
  // The failing cases need no break, because throwLogged does not return.
  switch (readPluginJson(pluginJsonPath, root)) {
    case PluginJsonRead::ok:
      break;
    case PluginJsonRead::not_found:
      throwLogged(framework_error::plugin_json_not_found, framework_error::plugin_json_not_found_text);
    case PluginJsonRead::invalid:
      throwLogged(framework_error::plugin_json_invalid, framework_error::plugin_json_invalid_text);
  }
  auto member = root.find(plugin_json_plugin_name);
  // The type is checked before get, which would throw a JSON exception on a non-string. An empty
  // string passes as a name.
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
  // Both sides are compared in lower case: if the system account is "SYSTEM", an owner "System"
  // gives "system", while "Builder" stays "Builder". When the system name is unknown, the owner's
  // name is returned unchanged.
  std::wstring result = (!system.empty() && lower == system) ? lower : name;
  TB_TRACE_OUT();
  return result;
}

}  // namespace tessaband::plugin

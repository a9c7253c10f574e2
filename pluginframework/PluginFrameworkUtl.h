#pragma once
// The plug-in's own identity: its name from the plugin.json beside its executable and its user from
// the account that owns its process.
#include <string>

namespace tessaband::plugin {

class PluginFrameworkUtl {
 public:
  // "plugin_name" of the plugin.json in the executable's folder, taken unchanged.
  // Throws MessageError 6001 (file missing or not openable) or 6002 (not JSON, root not an object,
  // no string member "plugin_name"); the error is logged before it is thrown.
  static std::wstring getPluginName();
  // The same for an explicit plugin.json path.
  static std::wstring getPluginName(const std::wstring& pluginJsonPath);
  // The path that getPluginName() reads: the executable's folder + "/plugin.json".
  static std::wstring getPluginJsonPath();

  // The process owner's account name; the LocalSystem account's name comes lower-cased, every
  // other name keeps its case. Throws MessageError 6003 when the owner cannot be found.
  static std::wstring getLowerProcessOwnerName();

  // The framework's error domain: the product's reverse-domain prefix + "pluginframework".
  static std::wstring frameworkDomain();
};

}  // namespace tessaband::plugin

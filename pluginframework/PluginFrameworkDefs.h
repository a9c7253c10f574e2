#pragma once
// Header constants of the plug-in framework: command-line option words, launch modes, the service's
// program name and queue prefix, the "/system/" resources with their log tags, the data keys of the
// system requests and the framework's error codes. Every plug-in program uses these, never literals;
// what the service says is spelled once, in service/shared/service_defs.h.
#include <cstdint>

#include "messaging/MessageConstants.h"
#include "service/shared/service_defs.h"

namespace tessaband::plugin {

// Option words of every plug-in program ("--launch" / "-l" and the others).
namespace program_option {
inline constexpr const char* launch = "launch";
inline constexpr const char* force = "force";
inline constexpr const char* path = "path";
inline constexpr const char* require = "require";
inline constexpr const char* setup = "setup";
inline constexpr const char* cdsetting = "cdsetting";
inline constexpr const char* oldver = "oldver";
}  // namespace program_option

// Switches of the main program (no value, tested by presence).
namespace program_switch {
inline constexpr const char* install = "install";
inline constexpr const char* uninstall = "uninstall";
inline constexpr const char* stop = "stop";
inline constexpr const char* update = "update";
inline constexpr const char* autoupdated = "autoupdated";
inline constexpr const char* cdinstall = "cdinstall";
inline constexpr const char* logtransmission = "logtransmission";
inline constexpr const char* updatabledriversnotification = "updatabledriversnotification";
inline constexpr const char* installedbydriverinstaller = "installedbydriverinstaller";
}  // namespace program_switch

// Values of the option "launch".
namespace launch_mode {
inline constexpr const wchar_t* install = helmswardk::kModeInstall;
inline constexpr const wchar_t* update = helmswardk::kModeUpdate;
inline constexpr const wchar_t* uninstall = helmswardk::kModeUninstall;
inline constexpr const wchar_t* resume = helmswardk::kModeResume;
inline constexpr const wchar_t* start_from_k = helmswardk::kModeStartFromK;
inline constexpr const wchar_t* start_from_other_plugin = helmswardk::kModeStartFromOtherPlugin;
inline constexpr const wchar_t* start_limited_communication = helmswardk::kModeStartLimitedCommunication;
}  // namespace launch_mode

// The service program and the queue-name prefix every process uses.
inline constexpr const wchar_t* service_program_name = helmswardk::kServiceProgramName;
inline constexpr const wchar_t* queue_name_prefix = constants::kQueueNamePrefix;
// The file beside every plug-in program that names it.
inline constexpr const char* plugin_json_file_name = "plugin.json";
inline constexpr const char* plugin_json_plugin_name = "plugin_name";

// Resources of the service that the framework requests or serves.
namespace system_resource {
inline constexpr const wchar_t* plugin = helmswardk::kResourcePlugin;
inline constexpr const wchar_t* process = helmswardk::kResourceProcess;
inline constexpr const wchar_t* autorun = helmswardk::kResourceAutorun;
inline constexpr const wchar_t* pluginlist = helmswardk::kResourcePluginList;
inline constexpr const wchar_t* activeuserlist = helmswardk::kResourceActiveUserList;
inline constexpr const wchar_t* process_launched = helmswardk::kResourceProcessLaunched;
}  // namespace system_resource

// Log tags that stand for the resources above in trace lines.
namespace resource_log_tag {
inline constexpr const wchar_t* plugin = helmswardk::kTagPlugin;
inline constexpr const wchar_t* process = helmswardk::kTagProcess;
inline constexpr const wchar_t* autorun = helmswardk::kTagAutorun;
inline constexpr const wchar_t* pluginlist = helmswardk::kTagPluginList;
inline constexpr const wchar_t* activeuserlist = helmswardk::kTagActiveUserList;
inline constexpr const wchar_t* process_launched = helmswardk::kTagProcessLaunched;
}  // namespace resource_log_tag

// Data keys of the system requests and their answers.
namespace system_data_key {
inline constexpr const wchar_t* process_id = helmswardk::kKeyProcessId;
inline constexpr const wchar_t* plugin_name = helmswardk::kKeyPluginName;
inline constexpr const wchar_t* install_dir = helmswardk::kKeyInstallDir;
inline constexpr const wchar_t* update = helmswardk::kKeyUpdate;
inline constexpr const wchar_t* old_version = helmswardk::kKeyOldVersion;
inline constexpr const wchar_t* reboot = helmswardk::kKeyReboot;
inline constexpr const wchar_t* user = helmswardk::kKeyUser;
inline constexpr const wchar_t* active_users = helmswardk::kKeyActiveUsers;
inline constexpr const wchar_t* launch_mode = helmswardk::kKeyLaunchMode;
inline constexpr const wchar_t* process_owner = helmswardk::kKeyProcessOwner;
}  // namespace system_data_key

// Error codes of the framework (domain: the framework domain, component "pluginframework").
namespace framework_error {
inline constexpr std::uint16_t invalid_program_options = 6000;
inline constexpr std::uint16_t plugin_json_not_found = 6001;
inline constexpr std::uint16_t plugin_json_invalid = 6002;
inline constexpr std::uint16_t process_owner_unknown = 6003;
inline constexpr std::uint16_t terminate_not_implemented = 6004;
inline constexpr std::uint16_t initialization_failed = 6005;
// The final answer of a request in flight when the service that routes its answers has ended.
inline constexpr std::uint16_t service_ended_error = 5006;
inline constexpr const wchar_t* service_ended_error_text = L"the service has ended";
// The final answer of a request in flight that nothing waits for any more (its program's window
// has ended).
inline constexpr std::uint16_t request_not_awaited_error = 6006;
inline constexpr const wchar_t* request_not_awaited_error_text = L"the request is no longer awaited";
// Answer to a request whose handler failed with something other than a MessageError.
inline constexpr std::uint16_t handler_failed = 500;

inline constexpr const wchar_t* invalid_program_options_text = L"Invalid program options.";
inline constexpr const wchar_t* plugin_json_not_found_text = L"plugin.json is not found.";
inline constexpr const wchar_t* plugin_json_invalid_text = L"plugin.json format is invalid.";
inline constexpr const wchar_t* process_owner_unknown_text = L"Cannot get process oener user name.";
inline constexpr const wchar_t* terminate_not_implemented_text =
    L"PluginFramework::onTerminate() is not implemented.";
inline constexpr const wchar_t* initialization_failed_text = L"Initialization failed.";
inline constexpr const wchar_t* handler_failed_text = L"Request handler failed.";
}  // namespace framework_error

// The handling channels and their workers.
inline constexpr const wchar_t* response_channel_name = L"response";
inline constexpr const wchar_t* request_channel_name = L"request";
inline constexpr int handling_threads_per_channel = 5;

// The pause before a receiver restart.
inline constexpr int receiver_restart_delay_ms = 100;

}  // namespace tessaband::plugin

#pragma once
// What the service and the programs it hosts say to each other, written once: the service's names,
// the "/system/" resources with their log tags, the data keys of the system requests, the launch
// modes and the service's error codes. The service, the plug-in framework, the main program, the
// stand-ins and the tests include it; it includes nothing of the project.
#include <cstdint>

namespace tessaband::helmswardk {

// The service program's own name: queue name suffix, service actor, dispatcher table entry.
inline constexpr const wchar_t kServiceProgramName[] = L"mtesskrn";
// The installed service name; its key under "SYSTEM\CurrentControlSet\services\" carries it.
inline constexpr const wchar_t kInstalledServiceName[] = L"MarvuKivalo";
// The single start argument with which the main program starts the service.
inline constexpr const wchar_t kLaunchedFromMainArg[] = L"tessaband_service_arg_launched_from_n";

// Resources served by the service.
inline constexpr const wchar_t kResourcePlugin[] = L"/system/plugin/";
inline constexpr const wchar_t kResourceProcess[] = L"/system/plugin/process/";
inline constexpr const wchar_t kResourceAutorun[] = L"/system/plugin/process/reservation/";
inline constexpr const wchar_t kResourcePluginList[] = L"/system/pluginlist/";
inline constexpr const wchar_t kResourceActiveUserList[] = L"/system/plugin/activeuserlist/";
inline constexpr const wchar_t kResourceProcessLaunched[] = L"/system/plugin/process/launched/";

// Log tags of the resources.
inline constexpr const wchar_t kTagPlugin[] = L"TESSABAND_RESOURCE_PLUGIN";
inline constexpr const wchar_t kTagProcess[] = L"TESSABAND_RESOURCE_PROCESS";
inline constexpr const wchar_t kTagAutorun[] = L"TESSABAND_RESOURCE_AUTORUN";
inline constexpr const wchar_t kTagPluginList[] = L"TESSABAND_RESOURCE_PLUGINLIST";
inline constexpr const wchar_t kTagActiveUserList[] = L"TESSABAND_RESOURCE_ACTIVEUSERLIST";
inline constexpr const wchar_t kTagProcessLaunched[] = L"TESSABAND_RESOURCE_PROCESS_LAUNCHED";

// Data keys.
inline constexpr const wchar_t kKeyProcessId[] = L"process_id";
inline constexpr const wchar_t kKeyPluginName[] = L"plugin_name";
inline constexpr const wchar_t kKeyInstallDir[] = L"install_dir";
inline constexpr const wchar_t kKeyUpdate[] = L"update";
inline constexpr const wchar_t kKeyOldVersion[] = L"old_version";
inline constexpr const wchar_t kKeyReboot[] = L"reboot";
inline constexpr const wchar_t kKeyUser[] = L"user";
inline constexpr const wchar_t kKeyActiveUsers[] = L"active_users";
inline constexpr const wchar_t kKeyLaunchMode[] = L"launch_mode";
inline constexpr const wchar_t kKeyProcessOwner[] = L"process_owner";

// Launch modes.
inline constexpr const wchar_t kModeInstall[] = L"install";
inline constexpr const wchar_t kModeUpdate[] = L"update";
inline constexpr const wchar_t kModeUninstall[] = L"uninstall";
inline constexpr const wchar_t kModeResume[] = L"resume";
inline constexpr const wchar_t kModeStartFromK[] = L"start_from_k";
inline constexpr const wchar_t kModeStartFromOtherPlugin[] = L"start_from_other_plugin";
inline constexpr const wchar_t kModeStartLimitedCommunication[] = L"start_limited_communication";

// Error codes of the service.
inline constexpr std::uint16_t kErrorPluginJson = 5000;
inline constexpr std::uint16_t kErrorProcessLaunch = 5001;
inline constexpr std::uint16_t kErrorParameter = 5002;
inline constexpr std::uint16_t kErrorMessageTimeout = 5003;
inline constexpr std::uint16_t kErrorDestination = 5006;
inline constexpr std::uint16_t kErrorSendTimeout = 5007;
inline constexpr std::uint16_t kErrorNotLaunched = 5008;

}  // namespace tessaband::helmswardk

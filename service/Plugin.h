#pragma once
// The service's record of one installed plug-in: its registry values, plugin.json, its install,
// update and uninstall runs, and its announced processes per user.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/ThreadAnnotations.h"
#include "messaging/MessageError.h"
#include "service/MessageDestination.h"
#include "service/PluginProcess.h"
#include "service/plugin_flags.h"

namespace tessaband {
class RegistryUtl;
}

namespace tessaband::helmswardk {

class MessageRouter;

class Plugin {
 public:
  // Null for an empty name, router or callback, and when the record cannot be filled.
  static std::unique_ptr<Plugin> create(const std::wstring& pluginName, const std::wstring& installFolder,
                                        const std::shared_ptr<MessageRouter>& router,
                                        const DestinationReadyCallback& callback, bool fromJson,
                                        ProcessTiming timing = ProcessTiming(),
                                        std::optional<plugin::MessageError>* failure = nullptr);

  void setupFromJson(const std::wstring& pluginName, const std::wstring& installFolder);
  // The flags of a plug-in's plugin.json (the one reader of them, at an install and an update): a
  // member missing is a flag not set; one that is no JSON boolean fails as a malformed plugin.json
  // (5000).
  static PluginFlags flagsOf(const nlohmann::json& pluginJson);
  void serialize();
  void deserialize();
  void updateVersion();
  static RegistryUtl getRegistryKey(const std::wstring& pluginName);

  void notifyInstalled();
  // True when the uninstall run completed and the plug-in's key is gone.
  bool notifyUninstall();
  void notifyUpdate(const std::wstring& oldVersion, bool runUpdateStep);

  void startProcess(const std::wstring& user, const std::wstring& mode,
                    const std::shared_ptr<ProcessId>& requester);
  void stopProcess(const std::wstring& user);
  void registerLaunchedProcess(const std::wstring& user, const std::shared_ptr<ProcessId>& processId);
  void notifyProcessStopped(const std::wstring& user);
  void reserveAutoRun();
  void cancelAutoRun();
  void startAutoRun(const std::wstring& user);
  // The readiness wait of the install, update and uninstall runs: 45 tests, the process's
  // readiness poll interval apart; a process that has ended fails it at once. Throws 5008
  // "Plugin is not launched".
  static void waitUntilReady(const std::shared_ptr<PluginProcess>& process);
  // The same, and a run that fails it is ended (and its destination removed) before the error
  // passes on.
  static void runUntilReady(const std::shared_ptr<PluginProcess>& process);

  bool createProcess(const std::wstring& pluginName, const std::wstring& user,
                     std::shared_ptr<PluginProcess>& out);
  bool createProcessWithId(const std::wstring& pluginName, const std::wstring& user,
                           const std::shared_ptr<ProcessId>& processId, std::shared_ptr<PluginProcess>& out);

  void addProcess(const std::wstring& user, const std::shared_ptr<PluginProcess>& process);
  void removeProcess(const std::wstring& user);
  std::shared_ptr<PluginProcess> findProcess(const std::wstring& user);
  bool hasProcess(const std::wstring& user);
  // Drops the user's process record when its process has ended (no end point is touched).
  void forgetEndedProcess(const std::wstring& user);
  void forEachProcess(
      const std::function<void(const std::wstring&, const std::shared_ptr<PluginProcess>&)>& fn);
  std::vector<std::wstring> getActiveUsers();

  std::wstring name() const { return m_plugin_name; }
  std::wstring executablePath();
  std::wstring programOptions();
  std::wstring version();
  // The flags the plug-in table holds for the plug-in.
  PluginFlags flags();

  // The waits of this plug-in's processes, handed to each process it makes.
  const ProcessTiming& timing() const { return m_timing; }

 private:
  Plugin(const std::shared_ptr<MessageRouter>& router, const std::wstring& name,
         const DestinationReadyCallback& callback, ProcessTiming timing)
      : m_router(router), m_plugin_name(name), m_destination_ready_callback(callback), m_timing(timing) {}

  // A plain lock: no member that holds it calls another member, and what is called under it (the
  // registry, a process record's state) never calls back into this record.
  Mutex m_mutex;
  // Set when the record is made, never changed afterwards.
  std::shared_ptr<MessageRouter> m_router;
  std::wstring m_plugin_name;
  std::wstring m_executable_path GUARDED_BY(m_mutex);
  std::wstring m_program_options GUARDED_BY(m_mutex);
  std::wstring m_version GUARDED_BY(m_mutex);
  PluginFlags m_flags GUARDED_BY(m_mutex);
  DestinationReadyCallback m_destination_ready_callback;
  std::map<std::wstring, std::shared_ptr<PluginProcess>> m_processes GUARDED_BY(m_mutex);
  ProcessTiming m_timing;
};

}  // namespace tessaband::helmswardk

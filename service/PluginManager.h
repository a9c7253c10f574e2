#pragma once
// The service's plug-in host: the plug-in table, the router, the "/system/" request handlers, the
// autorun pass and the stop of every plug-in process.
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/ThreadAnnotations.h"
#include "messaging/Message.h"
#include "messaging/MessageError.h"
#include "messaging/ResponseSender.h"
#include "service/MessageDestination.h"
#include "service/Plugin.h"
#include "service/PluginProcess.h"

namespace tessaband::helmswardk {

class MessageRouter;
class PluginManagerManipulator;

class PluginManager {
 public:
  // Null when the router cannot be made or anything throws.
  static std::unique_ptr<PluginManager> create();
  ~PluginManager();

  std::shared_ptr<Plugin> findPlugin(const std::wstring& name);
  void addPlugin(const std::wstring& name, const std::shared_ptr<Plugin>& plugin);
  // Removes `plugin` from the table when it is still the record of `name`.
  void removePlugin(const std::wstring& name, const std::shared_ptr<Plugin>& plugin);
  std::vector<std::wstring> getActiveUsers(const std::wstring& name);
  std::map<std::wstring, std::shared_ptr<Plugin>> plugins();

  // The error of a plug-in that cannot be installed (its folder or plugin.json refused); none when
  // it is installed or was already.
  std::optional<plugin::MessageError> installPlugin(const std::wstring& name, const std::wstring& folder,
                                                    bool skipInstallStep);
  void updatePlugin(const std::wstring& name, const std::wstring& oldVersion, bool runUpdateStep);
  void notifyProcessStopped(const std::wstring& name, const std::wstring& user);
  void startAutoRunPlugins(const std::wstring& user);
  void stopAllPluginProcesses();
  void registerRequestHandlers(const std::shared_ptr<MessageDestination>& destination);

  static std::map<std::wstring, std::shared_ptr<Plugin>> loadPluginsFromRegistry(
      const std::shared_ptr<MessageRouter>& router, const DestinationReadyCallback& callback);
  static plugin::MessageError makeParameterError(const std::wstring& details);

  std::shared_ptr<MessageRouter> router() const { return m_router; }

  // The "/system/" handlers.
  void handlePluginInstalledOrUpdated(const plugin::Message& request, plugin::ResponseSender& answer);
  void handlePluginUninstalled(const plugin::Message& request, plugin::ResponseSender& answer);
  void handleStartProcess(const plugin::Message& request, plugin::ResponseSender& answer);
  void handleStopProcess(const plugin::Message& request, plugin::ResponseSender& answer);
  void handleReserveAutoRun(const plugin::Message& request, plugin::ResponseSender& answer);
  void handleCancelAutoRun(const plugin::Message& request, plugin::ResponseSender& answer);
  void handleGetPluginList(const plugin::Message& request, plugin::ResponseSender& answer);
  void handleGetActiveUserList(const plugin::Message& request, plugin::ResponseSender& answer);
  void handleProcessLaunched(const plugin::Message& request, plugin::ResponseSender& answer);
  void handleProcessTerminated(const plugin::Message& request, plugin::ResponseSender& answer);

 private:
  PluginManager() = default;
  bool initialize();
  // Stops the user's process of the plug-in on a thread of its own, beside the request channel, and
  // answers Complete once it has ended (or its bound has passed). A stop of the same instance
  // that is still running takes this answer too.
  void stopBesideChannel(const std::shared_ptr<Plugin>& record, const std::wstring& user,
                         const plugin::Message& response, const plugin::ResponseSender& answer);
  // Joins the stop threads that have ended (all of them, waiting, with `all`).
  void joinStops(bool all) REQUIRES(m_stopMutex);

  struct Stop {
    // answers and closed: under the manager's m_stopMutex.
    std::vector<std::pair<plugin::Message, plugin::ResponseSender>> answers;
    bool closed = false;  // no more answers join it
    std::atomic<bool> ended{false};
    std::thread thread;
  };
  Mutex m_stopMutex;
  std::map<std::wstring, std::shared_ptr<Stop>> m_stops GUARDED_BY(m_stopMutex);  // by plug-in instance
  std::vector<std::shared_ptr<Stop>> m_stopThreads GUARDED_BY(m_stopMutex);

  // A plain lock: what runs under it (a copy of the table, a record's version) never comes back
  // to the manager. The manager's lock is taken before a record's, never after.
  Mutex m_mutex;
  // Set by initialize(), before any other thread sees the manager.
  std::shared_ptr<MessageRouter> m_router;
  DestinationReadyCallback m_destinationReadyCallback;
  std::map<std::wstring, std::shared_ptr<Plugin>> m_plugins GUARDED_BY(m_mutex);
  std::shared_ptr<PluginManagerManipulator> m_manipulator;
};

}  // namespace tessaband::helmswardk

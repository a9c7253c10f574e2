#pragma once
// The router's door to the plug-in manager: register an announcing process, start a process on
// demand, report a dead one.
#include <atomic>
#include <memory>

#include "messaging/Message.h"
#include "messaging/MessageActor.h"
#include "messaging/MessageQueue.h"
#include "service/plugin_flags.h"

namespace tessaband::helmswardk {

class PluginManager;
class ProcessId;

class PluginManagerManipulator {
 public:
  explicit PluginManagerManipulator(PluginManager* manager) : m_plugin_manager(manager) {}

  // `announcer`: the announcing process, pinned when its announcement arrived; the end point's
  // process is that very process when it is the one the announcement names (otherwise the named
  // process is pinned now).
  void registerNewDestination(const plugin::MessageActor& actor, const plugin::Message& announcement,
                              const std::shared_ptr<ProcessId>& announcer = nullptr);
  // `sender`: the account that sent the request, as the kernel reported it; the "process_id" it
  // lends must be a process of that account (root lends any).
  void startNewDestination(const plugin::MessageActor& actor, const plugin::Message& request,
                           const msg_queue::SenderCredentials& sender);
  void notifyDestinationRemoved(const plugin::MessageActor& actor);
  // The flags the plug-in table holds for the plug-in (none set when it holds no such plug-in).
  PluginFlags flagsOf(const std::wstring& pluginName);

  // Cuts the link before the manager goes away.
  void detach() { m_plugin_manager.store(nullptr); }

 private:
  std::atomic<PluginManager*> m_plugin_manager;
};

}  // namespace tessaband::helmswardk

#pragma once
// The router's door to the plug-in manager: register an announcing process, start a process on
// demand, report a dead one.
#include <atomic>

#include "messaging/Message.h"
#include "messaging/MessageActor.h"
#include "messaging/MessageQueue.h"

namespace tessaband::helmswardk {

class PluginManager;

class PluginManagerManipulator {
 public:
  explicit PluginManagerManipulator(PluginManager* manager) : m_plugin_manager(manager) {}

  void registerNewDestination(const plugin::MessageActor& actor, const plugin::Message& announcement);
  // `sender`: the account that sent the request, as the kernel reported it; the "process_id" it
  // lends must be a process of that account (root lends any).
  void startNewDestination(const plugin::MessageActor& actor, const plugin::Message& request,
                           const msg_queue::SenderCredentials& sender);
  void notifyDestinationRemoved(const plugin::MessageActor& actor);
  // Whether the plug-in table holds the plug-in as one that keeps one instance for the machine.
  bool keepsOneInstancePerMachine(const std::wstring& pluginName);
  // Whether the plug-in table holds the plug-in as one whose service-account instance serves root
  // alone.
  bool servesRootOnly(const std::wstring& pluginName);

  // Cuts the link before the manager goes away.
  void detach() { m_plugin_manager.store(nullptr); }

 private:
  std::atomic<PluginManager*> m_plugin_manager;
};

}  // namespace tessaband::helmswardk

#pragma once
// The router's door to the plug-in manager: register an announcing process, start a process on
// demand, report a dead one.
#include <atomic>

#include "messaging/Message.h"
#include "messaging/MessageActor.h"
#include "messaging/MessageQueue.h"
#include "service/plugin_flags.h"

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
  // The flags the plug-in table holds for the plug-in (none set when it holds no such plug-in).
  PluginFlags flagsOf(const std::wstring& pluginName);

  // Cuts the link before the manager goes away.
  void detach() { m_plugin_manager.store(nullptr); }

 private:
  std::atomic<PluginManager*> m_plugin_manager;
};

}  // namespace tessaband::helmswardk

#pragma once
// The router's door to the plug-in manager: register an announcing process, start a process on
// demand, report a dead one.
#include <atomic>

#include "messaging/Message.h"
#include "messaging/MessageActor.h"

namespace tessaband::helmswardk {

class PluginManager;

class PluginManagerManipulator {
 public:
  explicit PluginManagerManipulator(PluginManager* manager) : m_plugin_manager(manager) {}

  void registerNewDestination(const plugin::MessageActor& actor, const plugin::Message& announcement);
  void startNewDestination(const plugin::MessageActor& actor, const plugin::Message& request);
  void notifyDestinationRemoved(const plugin::MessageActor& actor);

  // Cuts the link before the manager goes away.
  void detach() { m_plugin_manager.store(nullptr); }

 private:
  std::atomic<PluginManager*> m_plugin_manager;
};

}  // namespace tessaband::helmswardk

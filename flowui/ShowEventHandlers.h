#pragma once
// The handlers that connect a panel's chain to its controller's lifecycle hooks, with their
// factories. Each reacts to one event type alone and calls one hook of the panel controller that
// owns the chain; the controllers make the factories with their own panel name as the item id.
#include <memory>
#include <string>

#include "flowui/EventHandler.h"

namespace tessaband::flowui {

// Pre-show events (type 2): onPreShow with the event.
class PreShowEventHandler : public EventHandler {
 public:
  using EventHandler::EventHandler;
  static std::shared_ptr<EventHandler> create(PanelControllerWeak controller,
                                              std::shared_ptr<ViewModelContainer> models,
                                              NotificationWeak notification);
  void step(const UIEventPtr& event) override;
};

// Post-show events (type 3): onPostShow with the event.
class PostShowEventHandler : public EventHandler {
 public:
  using EventHandler::EventHandler;
  static std::shared_ptr<EventHandler> create(PanelControllerWeak controller,
                                              std::shared_ptr<ViewModelContainer> models,
                                              NotificationWeak notification);
  void step(const UIEventPtr& event) override;
};

// Model notifications (type 5): receiveModelNotification with the event.
class ReceiveModelNotificationEventHandler : public EventHandler {
 public:
  using EventHandler::EventHandler;
  static std::shared_ptr<EventHandler> create(PanelControllerWeak controller,
                                              std::shared_ptr<ViewModelContainer> models,
                                              NotificationWeak notification);
  void step(const UIEventPtr& event) override;
};

// Controller notifications (type 6): receiveControllerNotification with the event.
class ReceiveControllerNotificationEventHandler : public EventHandler {
 public:
  using EventHandler::EventHandler;
  static std::shared_ptr<EventHandler> create(PanelControllerWeak controller,
                                              std::shared_ptr<ViewModelContainer> models,
                                              NotificationWeak notification);
  void step(const UIEventPtr& event) override;
};

class PreShowHandlerFactory : public ComponentHandlerFactory {
 public:
  using ComponentHandlerFactory::ComponentHandlerFactory;
  std::shared_ptr<EventHandler> create(const PanelControllerWeak& controller,
                                       std::shared_ptr<ViewModelContainer> models,
                                       NotificationWeak notification) override;
};

class PostShowHandlerFactory : public ComponentHandlerFactory {
 public:
  using ComponentHandlerFactory::ComponentHandlerFactory;
  std::shared_ptr<EventHandler> create(const PanelControllerWeak& controller,
                                       std::shared_ptr<ViewModelContainer> models,
                                       NotificationWeak notification) override;
};

class ReceiveModelNotificationHandlerFactory : public ComponentHandlerFactory {
 public:
  using ComponentHandlerFactory::ComponentHandlerFactory;
  std::shared_ptr<EventHandler> create(const PanelControllerWeak& controller,
                                       std::shared_ptr<ViewModelContainer> models,
                                       NotificationWeak notification) override;
};

class ReceiveControllerNotificationHandlerFactory : public ComponentHandlerFactory {
 public:
  using ComponentHandlerFactory::ComponentHandlerFactory;
  std::shared_ptr<EventHandler> create(const PanelControllerWeak& controller,
                                       std::shared_ptr<ViewModelContainer> models,
                                       NotificationWeak notification) override;
};

}  // namespace tessaband::flowui

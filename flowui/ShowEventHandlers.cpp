/*
 * Passes four kinds of panel event on to the matching hooks of the panel controller. Each
 * handler's step names one event type and one hook, and callHook does the shared work of filtering
 * and calling. The factories only forward to the create functions of the handlers, which all meet
 * in makeHandler. Handlers refer to the controller weakly, so they do not keep it alive.
 */
#include "flowui/ShowEventHandlers.h"

#include <utility>

#include "flowui/PanelController.h"

namespace tessaband::flowui {

namespace {

// The hook of the live controller for events of one type.
template <typename Hook>
void callHook(const PanelControllerWeak& weakController, const UIEventPtr& event, std::uint32_t type,
              Hook hook) {
  // An event of another type is passed over silently. A handler can therefore be offered every
  // event: the pre-show handler, given a post-show event, does nothing.
  if (!event || event->m_type != type) return;
  // The lock holds the controller until the hook returns, even if the hook causes its last other
  // owner to let go. Once the controller is gone, the event has no effect here.
  if (const auto controller = weakController.lock()) ((*controller).*hook)(event);
}

template <typename Handler>
std::shared_ptr<EventHandler> makeHandler(const PanelControllerWeak& controller,
                                          std::shared_ptr<ViewModelContainer> models,
                                          NotificationWeak notification) {
  // Builds any of the handlers, which share one constructor signature. The models are shared with
  // the caller, and the controller stays a weak reference.
  return std::make_shared<Handler>(controller, std::move(models), std::move(notification));
}

}  // namespace

std::shared_ptr<EventHandler> PreShowEventHandler::create(PanelControllerWeak controller,
                                                          std::shared_ptr<ViewModelContainer> models,
                                                          NotificationWeak notification) {
  return makeHandler<PreShowEventHandler>(controller, std::move(models), std::move(notification));
}

// Like the other steps, this one differs only in its pair of type and hook. The two must be
// changed together, since a wrong type would keep the hook from ever being called.
void PreShowEventHandler::step(const UIEventPtr& event) {
  callHook(m_controller, event, UIEvent::PRE_SHOW, &PanelController::onPreShow);
}

std::shared_ptr<EventHandler> PostShowEventHandler::create(PanelControllerWeak controller,
                                                           std::shared_ptr<ViewModelContainer> models,
                                                           NotificationWeak notification) {
  return makeHandler<PostShowEventHandler>(controller, std::move(models), std::move(notification));
}

void PostShowEventHandler::step(const UIEventPtr& event) {
  callHook(m_controller, event, UIEvent::POST_SHOW, &PanelController::onPostShow);
}

std::shared_ptr<EventHandler> ReceiveModelNotificationEventHandler::create(
    PanelControllerWeak controller, std::shared_ptr<ViewModelContainer> models,
    NotificationWeak notification) {
  return makeHandler<ReceiveModelNotificationEventHandler>(controller, std::move(models),
                                                           std::move(notification));
}

void ReceiveModelNotificationEventHandler::step(const UIEventPtr& event) {
  // The model and controller notifications have the same shape but separate types, so an event for
  // one never reaches the hook of the other.
  callHook(m_controller, event, UIEvent::MODEL_NOTIFICATION, &PanelController::receiveModelNotification);
}

std::shared_ptr<EventHandler> ReceiveControllerNotificationEventHandler::create(
    PanelControllerWeak controller, std::shared_ptr<ViewModelContainer> models,
    NotificationWeak notification) {
  return makeHandler<ReceiveControllerNotificationEventHandler>(controller, std::move(models),
                                                                std::move(notification));
}

void ReceiveControllerNotificationEventHandler::step(const UIEventPtr& event) {
  callHook(m_controller, event, UIEvent::CONTROLLER_NOTIFICATION,
           &PanelController::receiveControllerNotification);
}

// Every call makes a new handler; the factory keeps nothing of what it is given.
std::shared_ptr<EventHandler> PreShowHandlerFactory::create(const PanelControllerWeak& controller,
                                                            std::shared_ptr<ViewModelContainer> models,
                                                            NotificationWeak notification) {
  return PreShowEventHandler::create(controller, std::move(models), std::move(notification));
}

std::shared_ptr<EventHandler> PostShowHandlerFactory::create(const PanelControllerWeak& controller,
                                                             std::shared_ptr<ViewModelContainer> models,
                                                             NotificationWeak notification) {
  return PostShowEventHandler::create(controller, std::move(models), std::move(notification));
}

std::shared_ptr<EventHandler> ReceiveModelNotificationHandlerFactory::create(
    const PanelControllerWeak& controller, std::shared_ptr<ViewModelContainer> models,
    NotificationWeak notification) {
  return ReceiveModelNotificationEventHandler::create(controller, std::move(models), std::move(notification));
}

// Takes the controller by reference, while the handler's create takes it by value, so the handler
// gets its own weak reference and the caller's stays usable.
std::shared_ptr<EventHandler> ReceiveControllerNotificationHandlerFactory::create(
    const PanelControllerWeak& controller, std::shared_ptr<ViewModelContainer> models,
    NotificationWeak notification) {
  return ReceiveControllerNotificationEventHandler::create(controller, std::move(models),
                                                           std::move(notification));
}

}  // namespace tessaband::flowui

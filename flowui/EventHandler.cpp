/*
 * Runs UI events through chains of handlers, in which a handler does its own step and then passes
 * the same event on. Two kinds of handler branch by lookup, one on the event's item id and one on
 * its type, and run the whole sub-chain of the entry found. The others call the panel controller,
 * write to the shared models, call a supplied function or request a transition. Controller and
 * notification are held weakly, so handlers do not keep them alive. The factories at the end build
 * handlers for a panel's components and notifications.
 */
#include "flowui/EventHandler.h"

#include <utility>

#include "flowui/PanelController.h"

namespace tessaband::flowui {

EventHandler::EventHandler(PanelControllerWeak controller, std::shared_ptr<ViewModelContainer> models,
                           NotificationWeak notification)
    : m_controller(std::move(controller)),
      m_models(std::move(models)),
      m_notification(std::move(notification)) {}

// The handler's own step runs first and cannot stop the chain by returning early; only an
// exception from it keeps the later handlers from running.
void EventHandler::handle(const UIEventPtr& event) {
  step(event);
  // m_next is read after the step, so a handler appended during the step still gets this event.
  if (m_next) m_next->handle(event);
}

// Hands the new handler down from node to node to the tail, so handlers run in the order they were
// appended. With A as the head, append(B) makes B its successor and append(C) is passed on to B,
// giving A, B, C. The new handler must not be in the chain already: the links would form a ring
// and handle would not end.
void EventHandler::append(std::shared_ptr<EventHandler> handler) {
  if (m_next)
    m_next->append(std::move(handler));
  else
    m_next = std::move(handler);
}

// ---- NullEventHandler ----

std::shared_ptr<EventHandler> NullEventHandler::create(PanelControllerWeak controller,
                                                       std::shared_ptr<ViewModelContainer> models,
                                                       NotificationWeak notification) {
  return std::make_shared<NullEventHandler>(std::move(controller), std::move(models),
                                            std::move(notification));
}

// Does nothing itself, yet handle still passes the event on, so this can be the head of a chain.
void NullEventHandler::step(const UIEventPtr&) {}

// ---- ItemIDHash ----

ItemIDHash::ItemIDHash(PanelControllerWeak controller, std::shared_ptr<ViewModelContainer> models,
                       NotificationWeak notification, Map map)
    : EventHandler(std::move(controller), std::move(models), std::move(notification)),
      m_map(std::move(map)) {}

std::shared_ptr<ItemIDHash> ItemIDHash::create(PanelControllerWeak controller,
                                               std::shared_ptr<ViewModelContainer> models,
                                               NotificationWeak notification, Map map) {
  return std::make_shared<ItemIDHash>(std::move(controller), std::move(models), std::move(notification),
                                      std::move(map));
}

// A second handler for the same item id does not replace the first: it joins the end of that
// entry's chain, and both get the event. An empty id or a null handler is dropped silently.
void ItemIDHash::add(std::wstring itemId, std::shared_ptr<EventHandler> handler) {
  if (itemId.empty() || !handler) return;
  const auto it = m_map.find(itemId);
  if (it != m_map.end())
    it->second->append(std::move(handler));
  else
    m_map.emplace(std::move(itemId), std::move(handler));
}

// An item id without an entry is no error: nothing runs here, and handle goes on to the next
// handler.
void ItemIDHash::step(const UIEventPtr& event) {
  if (!event) return;
  const auto it = m_map.find(event->m_itemId);
  // Calls handle and not step, because the entry may be the head of a chain built by add; step
  // would run its first handler only.
  if (it != m_map.end()) it->second->handle(event);
}

// ---- EventIDHash ----

EventIDHash::EventIDHash(PanelControllerWeak controller, std::shared_ptr<ViewModelContainer> models,
                         NotificationWeak notification, Map map)
    : EventHandler(std::move(controller), std::move(models), std::move(notification)),
      m_map(std::move(map)) {}

// Returned as the concrete type, so that ButtonHandlerFactory::create can fill the table with add
// before handing it out as a plain handler.
std::shared_ptr<EventIDHash> EventIDHash::create(PanelControllerWeak controller,
                                                 std::shared_ptr<ViewModelContainer> models,
                                                 NotificationWeak notification, Map map) {
  return std::make_shared<EventIDHash>(std::move(controller), std::move(models), std::move(notification),
                                       std::move(map));
}

// Handlers added under one type form a chain in the order of the calls.
// ButtonHandlerFactory::create relies on this when it adds a function and then a transition under
// CLICK.
void EventIDHash::add(std::int32_t typeCode, std::shared_ptr<EventHandler> handler) {
  // step calls the entry it finds without testing it, so a null handler is kept out here.
  if (!handler) return;
  const auto it = m_map.find(typeCode);
  if (it != m_map.end())
    it->second->append(std::move(handler));
  else
    m_map.emplace(typeCode, std::move(handler));
}

void EventIDHash::step(const UIEventPtr& event) {
  if (!event) return;
  const auto it = m_map.find(static_cast<std::int32_t>(event->m_type));
  if (it != m_map.end()) it->second->handle(event);
}

// ---- controller hooks ----

std::shared_ptr<EventHandler> ClosingEventHandler::create(PanelControllerWeak controller,
                                                          std::shared_ptr<ViewModelContainer> models,
                                                          NotificationWeak notification) {
  return std::make_shared<ClosingEventHandler>(std::move(controller), std::move(models),
                                               std::move(notification));
}

// Acts on closing events only, so it can stand in a chain that carries other types as well.
void ClosingEventHandler::step(const UIEventPtr& event) {
  if (!event || event->m_type != UIEvent::CLOSING) return;
  // The locked pointer keeps the controller alive until onClosing has returned, even if its last
  // other owner lets go meanwhile. If the controller is already gone, the event is passed over.
  if (const auto controller = m_controller.lock()) controller->onClosing();
}

std::shared_ptr<EventHandler> ReceiveTransitionOrPopupCompleteNotificationEventHandler::create(
    PanelControllerWeak controller, std::shared_ptr<ViewModelContainer> models,
    NotificationWeak notification) {
  return std::make_shared<ReceiveTransitionOrPopupCompleteNotificationEventHandler>(
      std::move(controller), std::move(models), std::move(notification));
}

void ReceiveTransitionOrPopupCompleteNotificationEventHandler::step(const UIEventPtr& event) {
  if (!event || event->m_type != UIEvent::TRANSITION_COMPLETE) return;
  if (const auto controller = m_controller.lock()) controller->onTransitionComplete();
}

std::shared_ptr<EventHandler> CallbackEventHandler::create(PanelControllerWeak controller,
                                                           std::shared_ptr<ViewModelContainer> models,
                                                           NotificationWeak notification) {
  return std::make_shared<CallbackEventHandler>(std::move(controller), std::move(models),
                                                std::move(notification));
}

// Does not filter by type: a non-null event of whatever type reaches dispatchCallback while the
// controller lives, and any choice among them is left to the controller.
void CallbackEventHandler::step(const UIEventPtr& event) {
  if (!event) return;
  if (const auto controller = m_controller.lock()) controller->dispatchCallback(event);
}

// ---- FunctionalEventHandler ----

FunctionalEventHandler::FunctionalEventHandler(PanelControllerWeak controller,
                                               std::shared_ptr<ViewModelContainer> models,
                                               NotificationWeak notification, HandlerCallback callback)
    : EventHandler(std::move(controller), std::move(models), std::move(notification)),
      m_callback(std::move(callback)) {}

// The callback must not be empty, since step calls it without a test; ButtonHandlerFactory::create
// makes this handler only when it has one.
std::shared_ptr<EventHandler> FunctionalEventHandler::create(PanelControllerWeak controller,
                                                             std::shared_ptr<ViewModelContainer> models,
                                                             NotificationWeak notification,
                                                             HandlerCallback callback) {
  return std::make_shared<FunctionalEventHandler>(std::move(controller), std::move(models),
                                                  std::move(notification), std::move(callback));
}

// The callback gets the controller as a weak reference and has to lock it before use. What it
// writes to the shared models is visible to the handlers that run after it.
void FunctionalEventHandler::step(const UIEventPtr& event) { m_callback(m_controller, m_models, event); }

// ---- SetEventHandler ----

std::shared_ptr<EventHandler> SetEventHandler::create(PanelControllerWeak controller,
                                                      std::shared_ptr<ViewModelContainer> models,
                                                      NotificationWeak notification) {
  return std::make_shared<SetEventHandler>(std::move(controller), std::move(models), std::move(notification));
}

// Stores under the event's item id, so a component and its model have to share one name.
void SetEventHandler::step(const UIEventPtr& event) {
  if (!m_models || !event || event->m_type != UIEvent::VALUE) return;
  const std::vector<std::wstring> values = event->m_values;
  // An empty list marks a single value. With m_values {"a", "b"} the list is stored and m_value is
  // not looked at; with m_values empty and m_value "a" the string "a" is stored.
  if (values.empty())
    m_models->setString(event->m_itemId, event->m_value);
  else
    m_models->setStrings(event->m_itemId, values);
  // Has to follow the store, or it would work on the old value.
  m_models->revalidateAll();
}

// ---- screen changes ----

TranditionEventHandler::TranditionEventHandler(PanelControllerWeak controller,
                                               std::shared_ptr<ViewModelContainer> models,
                                               NotificationWeak notification, std::wstring source,
                                               std::wstring target)
    : EventHandler(std::move(controller), std::move(models), std::move(notification)),
      m_source(std::move(source)),
      m_target(std::move(target)) {}

std::shared_ptr<EventHandler> TranditionEventHandler::create(PanelControllerWeak controller,
                                                             std::shared_ptr<ViewModelContainer> models,
                                                             NotificationWeak notification,
                                                             std::wstring source, std::wstring target) {
  return std::make_shared<TranditionEventHandler>(std::move(controller), std::move(models),
                                                  std::move(notification), std::move(source),
                                                  std::move(target));
}

// The event is not looked at, not even its type, so whoever registers this handler must select the
// events. ButtonHandlerFactory::create does so by adding it under CLICK.
void TranditionEventHandler::step(const UIEventPtr&) {
  if (const auto notification = m_notification.lock())
    notification->requestTransition(m_source, m_target, L"");
}

// The base gets an empty target because this class has its own step, which takes the target from
// the map.
TranditionWithConditionEventHandler::TranditionWithConditionEventHandler(
    PanelControllerWeak controller, std::shared_ptr<ViewModelContainer> models, NotificationWeak notification,
    std::wstring decisionModelName, std::wstring source, TargetMap targetMap)
    : TranditionEventHandler(std::move(controller), std::move(models), std::move(notification),
                             std::move(source), std::wstring()),
      m_decisionModelName(std::move(decisionModelName)),
      m_targetMap(std::move(targetMap)) {}

std::shared_ptr<EventHandler> TranditionWithConditionEventHandler::create(
    PanelControllerWeak controller, std::shared_ptr<ViewModelContainer> models, NotificationWeak notification,
    std::wstring decisionModelName, std::wstring source, TargetMap targetMap) {
  return std::make_shared<TranditionWithConditionEventHandler>(
      std::move(controller), std::move(models), std::move(notification), std::move(decisionModelName),
      std::move(source), std::move(targetMap));
}

// Decides when the event arrives, not when the handler is made, so it sees what earlier handlers
// stored. With the map {"new": "Input", "done": "List"} and the model holding "done", it requests
// the transition from m_source to "List".
void TranditionWithConditionEventHandler::step(const UIEventPtr&) {
  std::wstring value;
  if (!m_models || !m_models->getString(m_decisionModelName, value)) return;
  const auto it = m_targetMap.find(value);
  // There is no default target: a value without an entry requests nothing.
  if (it == m_targetMap.end()) return;
  if (const auto notification = m_notification.lock())
    notification->requestTransition(m_source, it->second, L"");
}

// ---- factories ----

std::shared_ptr<EventHandler> CallbackEventHandlerFactory::create(const PanelControllerWeak& controller,
                                                                  std::shared_ptr<ViewModelContainer> models,
                                                                  NotificationWeak notification) {
  return CallbackEventHandler::create(controller, std::move(models), std::move(notification));
}

std::shared_ptr<EventHandler> ClosingHandlerFactory::create(const PanelControllerWeak& controller,
                                                            std::shared_ptr<ViewModelContainer> models,
                                                            NotificationWeak notification) {
  return ClosingEventHandler::create(controller, std::move(models), std::move(notification));
}

std::shared_ptr<EventHandler> ReceiveTransitionOrPopupCompleteNotificationHandlerFactory::create(
    const PanelControllerWeak& controller, std::shared_ptr<ViewModelContainer> models,
    NotificationWeak notification) {
  return ReceiveTransitionOrPopupCompleteNotificationEventHandler::create(controller, std::move(models),
                                                                          std::move(notification));
}

// No table by event type is needed here, as SetEventHandler itself passes over everything but
// VALUE events.
std::shared_ptr<EventHandler> ValueComponentHandlerFactory::create(const PanelControllerWeak& controller,
                                                                   std::shared_ptr<ViewModelContainer> models,
                                                                   NotificationWeak notification) {
  return SetEventHandler::create(controller, std::move(models), std::move(notification));
}

// The parts are kept as a template: create copies them into the handlers and can be called again.
// A non-empty target wins over the decision model and the map, which are then not used.
ButtonHandlerFactory::ButtonHandlerFactory(std::wstring itemId, std::wstring source, std::wstring target,
                                           std::wstring decisionModelName,
                                           TranditionWithConditionEventHandler::TargetMap targetMap,
                                           HandlerCallback callback)
    : ComponentHandlerFactory(std::move(itemId)),
      m_source(std::move(source)),
      m_target(std::move(target)),
      m_decisionModelName(std::move(decisionModelName)),
      m_targetMap(std::move(targetMap)),
      m_callback(std::move(callback)) {}

std::shared_ptr<EventHandler> ButtonHandlerFactory::create(const PanelControllerWeak& controller,
                                                           std::shared_ptr<ViewModelContainer> models,
                                                           NotificationWeak notification) {
  // Models and notification are copied, not moved, because the handlers made below need them too.
  auto hash = EventIDHash::create(controller, models, notification);
  if (!hash) return nullptr;
  // Added before the transition, so the function runs first on a click and can store the decision
  // that the conditional handler then reads. If it changes the model from "new" to "done", the
  // same click is routed by "done"; in the opposite order it would be routed by "new".
  if (m_callback)
    hash->add(UIEvent::CLICK, FunctionalEventHandler::create(controller, models, notification, m_callback));
  // Exactly one transition handler is added. For a button with a function but neither target nor
  // map entries, the conditional one finds no target and requests nothing.
  if (!m_target.empty())
    hash->add(UIEvent::CLICK,
              TranditionEventHandler::create(controller, models, notification, m_source, m_target));
  else
    hash->add(UIEvent::CLICK,
              TranditionWithConditionEventHandler::create(controller, models, notification,
                                                          m_decisionModelName, m_source, m_targetMap));
  return hash;
}

}  // namespace tessaband::flowui

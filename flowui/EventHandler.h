#pragma once
// A panel's event-handler chain and the factories that build it.
//
// Every event of a panel goes to the head of its chain (an ItemIDHash); each handler takes its own
// step and passes the event on to the next one, whatever the step did, so every handler filters by
// itself. Handlers hold the panel controller and the dialog controller only weakly: a chain never
// keeps either alive, and a handler whose controller is gone does nothing. All of it runs on the
// GUI thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/StringUtl.h"
#include "flowui/ControllerIF.h"
#include "flowui/UIEvent.h"
#include "flowui/ViewModel.h"

namespace tessaband::flowui {

class PanelController;
using PanelControllerWeak = std::weak_ptr<PanelController>;
using NotificationWeak = std::weak_ptr<NotificationIF>;

class EventHandler {
 public:
  EventHandler(PanelControllerWeak controller, std::shared_ptr<ViewModelContainer> models,
               NotificationWeak notification);
  virtual ~EventHandler() = default;

  // This handler's step, then the next handler's handle.
  virtual void handle(const UIEventPtr& event);
  // Adds the handler at the tail of the chain.
  virtual void append(std::shared_ptr<EventHandler> handler);
  // The handler's own reaction.
  virtual void step(const UIEventPtr& event) = 0;

 protected:
  PanelControllerWeak m_controller;
  std::shared_ptr<ViewModelContainer> m_models;
  NotificationWeak m_notification;
  std::shared_ptr<EventHandler> m_next;
};

// Does nothing: the chain of a panel controller that is not yet connected.
class NullEventHandler : public EventHandler {
 public:
  using EventHandler::EventHandler;
  static std::shared_ptr<EventHandler> create(PanelControllerWeak controller,
                                              std::shared_ptr<ViewModelContainer> models,
                                              NotificationWeak notification);
  void step(const UIEventPtr& event) override;
};

// Hands an event to the chain of its item id, if there is one.
class ItemIDHash : public EventHandler {
 public:
  using Map = std::map<std::wstring, std::shared_ptr<EventHandler>, StringUtl::Utf16Less>;

  ItemIDHash(PanelControllerWeak controller, std::shared_ptr<ViewModelContainer> models,
             NotificationWeak notification, Map map);
  static std::shared_ptr<ItemIDHash> create(PanelControllerWeak controller,
                                            std::shared_ptr<ViewModelContainer> models,
                                            NotificationWeak notification, Map map = Map());

  // Appends the handler to the item's chain, or starts that chain; nothing for an empty id or an
  // empty handler.
  void add(std::wstring itemId, std::shared_ptr<EventHandler> handler);
  void step(const UIEventPtr& event) override;

 private:
  Map m_map;
};

// Hands an event to the chain of its type code, if there is one.
class EventIDHash : public EventHandler {
 public:
  using Map = std::map<std::int32_t, std::shared_ptr<EventHandler>>;

  EventIDHash(PanelControllerWeak controller, std::shared_ptr<ViewModelContainer> models,
              NotificationWeak notification, Map map);
  static std::shared_ptr<EventIDHash> create(PanelControllerWeak controller,
                                             std::shared_ptr<ViewModelContainer> models,
                                             NotificationWeak notification, Map map = Map());

  // Appends the handler to the chain of the type code, or starts that chain; nothing for an empty
  // handler.
  void add(std::int32_t typeCode, std::shared_ptr<EventHandler> handler);
  void step(const UIEventPtr& event) override;

 private:
  Map m_map;
};

// Closing events (type 7): the controller's onClosing.
class ClosingEventHandler : public EventHandler {
 public:
  using EventHandler::EventHandler;
  static std::shared_ptr<EventHandler> create(PanelControllerWeak controller,
                                              std::shared_ptr<ViewModelContainer> models,
                                              NotificationWeak notification);
  void step(const UIEventPtr& event) override;
};

// Transition-or-popup-complete events (type 8): the controller's onTransitionComplete.
class ReceiveTransitionOrPopupCompleteNotificationEventHandler : public EventHandler {
 public:
  using EventHandler::EventHandler;
  static std::shared_ptr<EventHandler> create(PanelControllerWeak controller,
                                              std::shared_ptr<ViewModelContainer> models,
                                              NotificationWeak notification);
  void step(const UIEventPtr& event) override;
};

// Any event: the controller's dispatchCallback, which runs the callback registered for the item.
class CallbackEventHandler : public EventHandler {
 public:
  using EventHandler::EventHandler;
  static std::shared_ptr<EventHandler> create(PanelControllerWeak controller,
                                              std::shared_ptr<ViewModelContainer> models,
                                              NotificationWeak notification);
  void step(const UIEventPtr& event) override;
};

// The callback of a button: (panel controller, models, event).
using HandlerCallback =
    std::function<void(const PanelControllerWeak& controller,
                       const std::shared_ptr<ViewModelContainer>& models, const UIEventPtr& event)>;

// Any event: calls its callback. An empty callback throws std::bad_function_call.
class FunctionalEventHandler : public EventHandler {
 public:
  FunctionalEventHandler(PanelControllerWeak controller, std::shared_ptr<ViewModelContainer> models,
                         NotificationWeak notification, HandlerCallback callback);
  static std::shared_ptr<EventHandler> create(PanelControllerWeak controller,
                                              std::shared_ptr<ViewModelContainer> models,
                                              NotificationWeak notification, HandlerCallback callback);
  void step(const UIEventPtr& event) override;

 private:
  HandlerCallback m_callback;
};

// Value events (type 0): the value, or the value list, into the model named by the item id; then
// every model is revalidated.
class SetEventHandler : public EventHandler {
 public:
  using EventHandler::EventHandler;
  static std::shared_ptr<EventHandler> create(PanelControllerWeak controller,
                                              std::shared_ptr<ViewModelContainer> models,
                                              NotificationWeak notification);
  void step(const UIEventPtr& event) override;
};

// Any event: asks the dialog controller for the change from source to target, empty parameter.
class TranditionEventHandler : public EventHandler {
 public:
  TranditionEventHandler(PanelControllerWeak controller, std::shared_ptr<ViewModelContainer> models,
                         NotificationWeak notification, std::wstring source, std::wstring target);
  static std::shared_ptr<EventHandler> create(PanelControllerWeak controller,
                                              std::shared_ptr<ViewModelContainer> models,
                                              NotificationWeak notification, std::wstring source,
                                              std::wstring target);
  void step(const UIEventPtr& event) override;

 protected:
  std::wstring m_source;
  std::wstring m_target;
};

// Any event: the target is the one that the target map gives for the decision model's value; no
// model, or a value not in the map, requests nothing.
class TranditionWithConditionEventHandler : public TranditionEventHandler {
 public:
  using TargetMap = std::map<std::wstring, std::wstring, StringUtl::Utf16Less>;

  TranditionWithConditionEventHandler(PanelControllerWeak controller,
                                      std::shared_ptr<ViewModelContainer> models,
                                      NotificationWeak notification, std::wstring decisionModelName,
                                      std::wstring source, TargetMap targetMap);
  static std::shared_ptr<EventHandler> create(PanelControllerWeak controller,
                                              std::shared_ptr<ViewModelContainer> models,
                                              NotificationWeak notification, std::wstring decisionModelName,
                                              std::wstring source, TargetMap targetMap);
  void step(const UIEventPtr& event) override;

 private:
  std::wstring m_decisionModelName;
  TargetMap m_targetMap;
};

// Base of the handler factories: makes the handlers of one item id.
class ComponentHandlerFactory {
 public:
  explicit ComponentHandlerFactory(std::wstring itemId) : m_itemId(std::move(itemId)) {}
  virtual ~ComponentHandlerFactory() = default;

  virtual std::shared_ptr<EventHandler> create(const PanelControllerWeak& controller,
                                               std::shared_ptr<ViewModelContainer> models,
                                               NotificationWeak notification) = 0;
  std::wstring getItemID() const { return m_itemId; }

 protected:
  std::wstring m_itemId;
};

using HandlerFactoryList = std::vector<std::shared_ptr<ComponentHandlerFactory>>;

// One CallbackEventHandler.
class CallbackEventHandlerFactory : public ComponentHandlerFactory {
 public:
  using ComponentHandlerFactory::ComponentHandlerFactory;
  std::shared_ptr<EventHandler> create(const PanelControllerWeak& controller,
                                       std::shared_ptr<ViewModelContainer> models,
                                       NotificationWeak notification) override;
};

// One ClosingEventHandler; the item id is the panel id.
class ClosingHandlerFactory : public ComponentHandlerFactory {
 public:
  using ComponentHandlerFactory::ComponentHandlerFactory;
  std::shared_ptr<EventHandler> create(const PanelControllerWeak& controller,
                                       std::shared_ptr<ViewModelContainer> models,
                                       NotificationWeak notification) override;
};

// One ReceiveTransitionOrPopupCompleteNotificationEventHandler; the item id is the panel id.
class ReceiveTransitionOrPopupCompleteNotificationHandlerFactory : public ComponentHandlerFactory {
 public:
  using ComponentHandlerFactory::ComponentHandlerFactory;
  std::shared_ptr<EventHandler> create(const PanelControllerWeak& controller,
                                       std::shared_ptr<ViewModelContainer> models,
                                       NotificationWeak notification) override;
};

// One SetEventHandler.
class ValueComponentHandlerFactory : public ComponentHandlerFactory {
 public:
  using ComponentHandlerFactory::ComponentHandlerFactory;
  std::shared_ptr<EventHandler> create(const PanelControllerWeak& controller,
                                       std::shared_ptr<ViewModelContainer> models,
                                       NotificationWeak notification) override;
};

// An EventIDHash whose click chain (type 1) runs the callback (when there is one) and then exactly
// one screen-change handler: a TranditionEventHandler to the fixed target, or without target a
// TranditionWithConditionEventHandler over the decision model and the target map.
class ButtonHandlerFactory : public ComponentHandlerFactory {
 public:
  ButtonHandlerFactory(std::wstring itemId, std::wstring source, std::wstring target,
                       std::wstring decisionModelName,
                       TranditionWithConditionEventHandler::TargetMap targetMap, HandlerCallback callback);
  std::shared_ptr<EventHandler> create(const PanelControllerWeak& controller,
                                       std::shared_ptr<ViewModelContainer> models,
                                       NotificationWeak notification) override;

 private:
  std::wstring m_source;
  std::wstring m_target;
  std::wstring m_decisionModelName;
  TranditionWithConditionEventHandler::TargetMap m_targetMap;
  HandlerCallback m_callback;
};

}  // namespace tessaband::flowui

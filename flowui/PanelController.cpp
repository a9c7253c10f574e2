/*
 * Runs a panel's events through one handler chain and passes the panel's requests on to the dialog
 * controller. Handler factories collect in a list, first from the constructor and then from
 * registerEventCallback, until setNotification turns the list into the chain. Each event ends with
 * a request for a view update, even when its handling failed. The dialog controller is held weakly
 * and locked for each request, so a panel never keeps it alive and a late request is dropped.
 */
#include "flowui/PanelController.h"

#include <exception>
#include <utility>

#include "common/Logging.h"

namespace tessaband::flowui {

PanelController::PanelController(std::wstring name, std::shared_ptr<ViewModelContainer> models,
                                 HandlerFactoryList factories)
    : m_name(std::move(name)), m_models(std::move(models)), m_handlerFactories(std::move(factories)) {
  // No shared pointer owns the object during construction, so the handler gets an empty controller
  // pointer. It must exist all the same: receiveUIEvent calls m_eventHandler without a null test.
  m_eventHandler = NullEventHandler::create(PanelControllerWeak(), m_models, NotificationWeak());
  // Both factories take the panel name as item id, the id under which PanelView sends its closing
  // and transition-complete events. They stand after the factories passed in and before those that
  // registerEventCallback appends.
  m_handlerFactories.push_back(std::make_shared<ClosingHandlerFactory>(m_name));
  m_handlerFactories.push_back(
      std::make_shared<ReceiveTransitionOrPopupCompleteNotificationHandlerFactory>(m_name));
}

std::shared_ptr<PanelController> PanelController::create(std::wstring name,
                                                         std::shared_ptr<ViewModelContainer> models,
                                                         HandlerFactoryList factories) {
  if (!models) return nullptr;
  return std::make_shared<PanelController>(std::move(name), std::move(models), std::move(factories));
}

void PanelController::receiveWindowProcEvent(const MSWindowProcEventPtr& event) {
  try {
    onWindowProcEvent(event);
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"panel=" << m_name << L" window message failed: " << logging::widen(e.what()));
  } catch (...) {
    TB_LOG_ERROR(L"panel=" << m_name << L" window message failed: unknown exception");
  }
  // A separate try block, so that a failure above does not skip the request and a failure of the
  // request does not reach the caller either.
  try {
    requestViewUpdate();
  } catch (...) {
    TB_LOG_ERROR(L"panel=" << m_name << L" view update request failed");
  }
}

void PanelController::receiveUIEvent(const UIEventPtr& event) {
  try {
    m_eventHandler->handle(event);
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"panel=" << m_name << L" event handling failed: " << logging::widen(e.what()));
  } catch (...) {
    TB_LOG_ERROR(L"panel=" << m_name << L" event handling failed: unknown exception");
  }
  try {
    requestViewUpdate();
  } catch (...) {
    TB_LOG_ERROR(L"panel=" << m_name << L" view update request failed");
  }
}

void PanelController::setWindowHandle(void* windowHandle) { m_windowHandle = windowHandle; }

void PanelController::dispatchCallback(const UIEventPtr& event) {
  if (!event) return;
  const auto it = m_callbacks.find(event->m_itemId);
  if (it != m_callbacks.end()) it->second(event);
}

void PanelController::onPreShow(const UIEventPtr&) {}
void PanelController::onPostShow(const UIEventPtr&) {}
void PanelController::onHide(const UIEventPtr&) {}
void PanelController::receiveModelNotification(const UIEventPtr&) {}
void PanelController::receiveControllerNotification(const UIEventPtr&) {}
void PanelController::onWindowProcEvent(const MSWindowProcEventPtr&) {}

void PanelController::onClosing() { requestClosePopup(L""); }

void PanelController::onTransitionComplete() {
  if (const auto notification = m_notification.lock()) notification->notifyTransitionComplete();
}

bool PanelController::setNotification(const std::shared_ptr<NotificationIF>& notification) {
  if (!notification) return false;
  // weak_from_this gives an empty pointer while no shared pointer owns the controller. The test
  // comes before the first assignment, so a refused call leaves the old state.
  const PanelControllerWeak self = weak_from_this();
  if (self.expired()) return false;
  m_notification = notification;

  // The chain grows in a local variable and replaces m_eventHandler only when complete; if a
  // factory throws, the former handler stays in use. The list itself is kept, so another call
  // builds a fresh chain from it.
  auto chain = ItemIDHash::create(self, m_models, m_notification);
  for (const auto& factory : m_handlerFactories) {
    if (!factory) continue;
    chain->add(factory->getItemID(), factory->create(self, m_models, m_notification));
  }
  m_eventHandler = std::move(chain);

  // Captures a weak pointer and a copy of the name instead of this, so a copy of the notifier can
  // still be called after the controller is gone.
  m_modelChangeNotifier = [weakNotification = m_notification, name = m_name]() {
    if (const auto target = weakNotification.lock()) target->notifyModelChange(name);
  };
  return m_notification.lock() == notification;
}

void PanelController::registerEventCallback(const std::wstring& itemId, EventCallback callback) {
  m_handlerFactories.push_back(std::make_shared<CallbackEventHandlerFactory>(itemId));
  m_callbacks.emplace(itemId, std::move(callback));
}

void PanelController::requestTransition(const std::wstring& target, const std::wstring& parameter) {
  if (const auto notification = m_notification.lock())
    notification->requestTransition(m_name, target, parameter);
}

void PanelController::requestViewUpdate() {
  if (const auto notification = m_notification.lock()) notification->requestViewUpdate(m_name);
}

void PanelController::requestClosePopup(const std::wstring& result) {
  if (const auto notification = m_notification.lock()) notification->requestClosePopup(m_name, result);
}

void PanelController::requestClosePopupAndTransition(const std::wstring& target,
                                                     const std::wstring& parameter) {
  if (const auto notification = m_notification.lock())
    notification->requestClosePopupAndTransition(m_name, target, parameter);
}

void PanelController::notifyControllerChange() {
  if (const auto notification = m_notification.lock()) notification->notifyControllerChange(m_name);
}

// ---- DummyPanelController ----

void DummyPanelController::dispatchCallback(const UIEventPtr&) {}

void DummyPanelController::onClosing() {}

// ---- factories ----

std::shared_ptr<PanelController> PanelControllerFactory::create(HandlerFactoryList factories) {
  return PanelController::create(m_name, m_models, std::move(factories));
}

std::shared_ptr<PanelController> DummyPanelControllerFactory::create(HandlerFactoryList factories) {
  if (!m_models) return nullptr;
  // The base factory lets an exception from construction pass to its caller; here it becomes null,
  // the same answer as for a missing container.
  try {
    return std::make_shared<DummyPanelController>(m_name, m_models, std::move(factories));
  } catch (...) {
    return nullptr;
  }
}

}  // namespace tessaband::flowui

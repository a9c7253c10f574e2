/*
 * Drives one asynchronous request from the moment the panel is shown to the screen change that
 * ends it. The derived class supplies the request in startRequest, which sets the manipulator and
 * the receiver; model notifications are then dispatched by status to the derived hooks. The
 * manipulator serves closing and the cancel dialog, the receiver marks that a request exists, and
 * both are dropped together at a final status. Only completion goes on through the delay task,
 * whose controller notification applies the pending change.
 */
#include "installer/helmswardn/screens/NetworkAccessPanelController.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "common/InstanceTiming.h"
#include "common/Logging.h"
#include "flowui/ShowEventHandlers.h"

namespace tessaband::helmswardn {

NetworkAccessPanelController::NetworkAccessPanelController(std::wstring panelId,
                                                           std::shared_ptr<flowui::ViewModelContainer> models,
                                                           std::shared_ptr<ModelAPI> modelApi,
                                                           flowui::HandlerFactoryList factories,
                                                           std::wstring closeResult)
    : PanelController(std::move(panelId), std::move(models), std::move(factories)),
      m_modelApi(std::move(modelApi)),
      m_closeResult(std::move(closeResult)) {
  m_handlerFactories.push_back(std::make_shared<flowui::PostShowHandlerFactory>(m_name));
  m_handlerFactories.push_back(std::make_shared<flowui::ReceiveModelNotificationHandlerFactory>(m_name));
  m_handlerFactories.push_back(std::make_shared<flowui::ReceiveControllerNotificationHandlerFactory>(m_name));

  // The callbacks live in this controller's own table, so `this` outlives them.
  registerEventCallback(L"proxy_authentication_ok",
                        [this](const flowui::UIEventPtr&) { onProxyAuthenticationOk(); });
  registerEventCallback(L"proxy_authentication_cancel",
                        [this](const flowui::UIEventPtr&) { onProxyAuthenticationCancel(); });
  registerEventCallback(L"cancel_yes", [this](const flowui::UIEventPtr&) { onCancelYes(); });
  registerEventCallback(L"cancel_no", [this](const flowui::UIEventPtr&) { onCancelNo(); });
  registerEventCallback(L"try_again_error_retry", [this](const flowui::UIEventPtr&) { onTryAgainRetry(); });
  registerEventCallback(L"try_again_error_cancel", [this](const flowui::UIEventPtr&) { onTryAgainCancel(); });
  registerEventCallback(L"cant_try_again_error_ok",
                        [this](const flowui::UIEventPtr&) { onCantTryAgainOk(); });
}

NetworkAccessPanelController::~NetworkAccessPanelController() {
  // The task calls notifyControllerChange of this object: it must end before the object does.
  if (m_delayTask.valid()) m_delayTask.wait();
}

void NetworkAccessPanelController::onPostShow(const flowui::UIEventPtr&) {
  // The receiver doubles as the running mark, so a repeated post-show does not start a second
  // request. Once the request has been released, a further post-show starts a new one.
  if (!m_responseReceiver) onStart();
}

void NetworkAccessPanelController::receiveModelNotification(const flowui::UIEventPtr&) {
  if (!m_responseReceiver) return;
  // The local copy keeps the receiver alive through the dispatch, even when a hook or
  // releaseRequest drops the member.
  const std::shared_ptr<RequestResponseReceiver> receiver = m_responseReceiver;
  std::uint32_t status = ASYNC_STATUS_NEW;
  {
    // The lock covers only the status read, so the hooks below run without this method holding the
    // mutex.
    RecursiveMutexLock lock(receiver->getInfo()->mutex());
    status = receiver->getStatus();
  }
  TB_LOG_INFO(L"status=" << status);
  switch (status) {
    case ASYNC_STATUS_RUNNING:
      onProgress(receiver->getProgress());
      break;
    case ASYNC_STATUS_PAUSED:
      // The request is kept here, unlike at the final statuses, because the cancel dialog's
      // answers still need the manipulator to interrupt or resume it.
      onPaused();
      break;
    case ASYNC_STATUS_COMPLETED:
      // The hook runs before the release, here and in the two failure cases below, so a request
      // that a hook started itself would be dropped right after it. New attempts belong in the
      // dialog answers, which arrive later.
      onCompleted(receiver);
      releaseRequest();
      requestViewUpdate();
      scheduleControllerNotification();
      break;
    case ASYNC_STATUS_INTERRUPTED:
      onInterrupted();
      releaseRequest();
      break;
    case ASYNC_STATUS_ERROR: {
      const error::ErrorDetails details = receiver->getErrorDetails();
      TB_LOG_ERROR(details.output_log());
      onError(receiver->getResultCode(), details);
      releaseRequest();
      break;
    }
    default:
      break;
  }
}

void NetworkAccessPanelController::receiveControllerNotification(const flowui::UIEventPtr&) {
  if (!m_pendingScreenChange) return;
  // The member is emptied before the change is applied, so a further notification finds nothing
  // and the same change is not carried out twice.
  const std::shared_ptr<ChangeScreenInfo> change = std::move(m_pendingScreenChange);
  m_pendingScreenChange.reset();
  applyScreenChange(change);
}

void NetworkAccessPanelController::onClosing() {
  // Closing does not close the panel by itself: it only pauses, and the paused status then reaches
  // onPaused through a model notification.
  if (m_manipulator) m_manipulator->pause();
}

void NetworkAccessPanelController::onProxyAuthenticationOk() { startRequest(); }

void NetworkAccessPanelController::onProxyAuthenticationCancel() { requestClosePopup(m_closeResult); }

void NetworkAccessPanelController::onCancelYes() {
  // Nothing is closed here either. The interrupted status comes back as a model notification, and
  // onInterrupted decides what follows.
  if (m_manipulator) m_manipulator->interrupt();
}

void NetworkAccessPanelController::onCancelNo() {
  if (m_manipulator) m_manipulator->resume();
}

void NetworkAccessPanelController::onTryAgainRetry() { startRequest(); }

void NetworkAccessPanelController::onTryAgainCancel() { requestClosePopup(m_closeResult); }

void NetworkAccessPanelController::onCantTryAgainOk() { requestClosePopup(m_closeResult); }

void NetworkAccessPanelController::applyScreenChange(const std::shared_ptr<ChangeScreenInfo>& change) {
  if (!change) return;
  switch (change->kind) {
    case ChangeScreenInfo::Transition:
      requestTransition(change->target, change->parameter);
      break;
    case ChangeScreenInfo::ClosePopupAndTransition:
      requestClosePopupAndTransition(change->target, change->parameter);
      break;
    case ChangeScreenInfo::ClosePopup:
      requestClosePopup(change->target);
      break;
    default:
      break;
  }
}

void NetworkAccessPanelController::releaseRequest() {
  m_manipulator.reset();
  m_responseReceiver.reset();
}

void NetworkAccessPanelController::scheduleControllerNotification() {
  // At most one delay task exists at a time. If the previous one is still sleeping, this call
  // blocks for the rest of its delay.
  if (m_delayTask.valid()) m_delayTask.wait();
  m_delayTask = std::async(std::launch::async, [this] {
    // Sleeping on a separate thread keeps the GUI responsive, so the finished state stays visible
    // until the notification arrives.
    std::this_thread::sleep_for(InstanceTiming::machine().networkScreenDelay);
    notifyControllerChange();
  });
}

}  // namespace tessaband::helmswardn

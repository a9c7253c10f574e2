#pragma once
// The base of the screens that run one asynchronous engine request and show its progress (the
// splash, the update check and the installer download).
//
// The screen starts its request when it has been shown (onStart), follows the request's status
// through the model notifications that the engine's change callback posts, pauses the request when
// the user closes the screen (the derived onPaused asks through the cancel dialog), and reacts to
// the answers of the cancel, error and proxy dialogs it opened. A finished request leaves the
// screen's last state on view for half a second: its change, kept in m_pendingScreenChange, is
// applied at the controller notification that a delay task sends.
//
// Threads: every hook and callback runs on the GUI thread. The delay task runs on a thread of its
// own and touches nothing of the controller but notifyControllerChange; the destructor waits for it.
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "flowui/PanelController.h"
#include "installer/helmswardn/model/AsyncRequest.h"
#include "installer/helmswardn/model/HelmswardnError.h"
#include "installer/helmswardn/screens/ChangeScreenInfo.h"

namespace tessaband::helmswardn {

class ModelAPI;

class NetworkAccessPanelController : public flowui::PanelController {
 public:
  // Adds the post-show and both notification handler factories for the panel, and registers the
  // seven dialog answers, each calling its virtual operation.
  NetworkAccessPanelController(std::wstring panelId, std::shared_ptr<flowui::ViewModelContainer> models,
                               std::shared_ptr<ModelAPI> modelApi, flowui::HandlerFactoryList factories,
                               std::wstring closeResult);
  // Waits for an unfinished delay task first.
  ~NetworkAccessPanelController() override;

  // Starts the request (onStart) unless one runs.
  void onPostShow(const flowui::UIEventPtr& event) override;
  // Reads the request's status under its record's mutex and dispatches it.
  void receiveModelNotification(const flowui::UIEventPtr& event) override;
  // Applies the pending screen change, if any, and forgets it.
  void receiveControllerNotification(const flowui::UIEventPtr& event) override;
  // Pauses the running request; nothing without one.
  void onClosing() override;

  virtual void onStart() = 0;
  virtual void onProgress(const AsyncProgress progress) = 0;
  virtual void onCompleted(const std::shared_ptr<RequestResponseReceiver> receiver) = 0;
  virtual void onPaused() = 0;
  virtual void onInterrupted() = 0;
  virtual void onError(const result::Code resultCode, const error::ErrorDetails details) = 0;
  // Posts the request and stores its manipulator and receiver.
  virtual void startRequest() = 0;
  virtual void onProxyAuthenticationOk();      // startRequest
  virtual void onProxyAuthenticationCancel();  // close with m_closeResult
  virtual void onCancelYes();                  // interrupt the request
  virtual void onCancelNo();                   // resume it
  virtual void onTryAgainRetry();              // startRequest
  virtual void onTryAgainCancel();             // close with m_closeResult
  virtual void onCantTryAgainOk();             // close with m_closeResult

  // Carries the change out now; nothing for an empty pointer or an unknown kind.
  void applyScreenChange(const std::shared_ptr<ChangeScreenInfo>& change);
  // Forgets the request: no manipulator, no receiver.
  void releaseRequest();
  // Waits for the previous delay task if it has not ended, then starts one that sleeps the
  // machine's network-screen delay (InstanceTiming) and sends a controller notification.
  void scheduleControllerNotification();

 protected:
  std::shared_ptr<ModelAPI> m_modelApi;
  std::wstring m_closeResult;
  std::shared_ptr<RequestManipulator> m_manipulator;
  std::shared_ptr<RequestResponseReceiver> m_responseReceiver;
  std::shared_ptr<ChangeScreenInfo> m_pendingScreenChange;
  std::future<void> m_delayTask;
};

}  // namespace tessaband::helmswardn

#pragma once
// What a click on a notifier icon (or its balloon) does. The update and updatable-driver icons own
// one launch registered with the delayed-execution plug-in: a click executes it, the end of the
// icon forgets it (after a click the plug-in refuses that, which is ignored). The need-proxy icon
// reports exactly one of click or drop to the waiting proxy request. GUI thread only.
#include <functional>
#include <memory>

#include "plugins/delayexec/client/DelayProcessExecutionRequest.h"
#include "plugins/notifier/TaskBarIcon.h"

namespace tessaband::pandrelo {

class UpdateNotificationController : public taskbarui::TaskBarEventHandler {
 public:
  explicit UpdateNotificationController(std::shared_ptr<DelayProcessExecutionRequest> request)
      : m_request(std::move(request)) {}
  ~UpdateNotificationController() override;
  void onBalloonClick(taskbarui::TaskBarIcon* icon) override;
  void onLeftButtonDown(taskbarui::TaskBarIcon* icon) override;

 private:
  void click(taskbarui::TaskBarIcon* icon);
  std::shared_ptr<DelayProcessExecutionRequest> m_request;
  bool m_clicked = false;
};

class UpdatableDriverNotificationController : public UpdateNotificationController {
 public:
  using UpdateNotificationController::UpdateNotificationController;
};

class NeedProxyNotificationController : public taskbarui::TaskBarEventHandler {
 public:
  using Callback = std::function<void()>;
  NeedProxyNotificationController(Callback onClick, Callback onDrop)
      : m_onClick(std::move(onClick)), m_onDrop(std::move(onDrop)) {}
  // The drop report, unless the icon was clicked.
  ~NeedProxyNotificationController() override;
  void onBalloonClick(taskbarui::TaskBarIcon* icon) override;
  void onLeftButtonDown(taskbarui::TaskBarIcon* icon) override;

 private:
  void click(taskbarui::TaskBarIcon* icon);
  Callback m_onClick;
  Callback m_onDrop;
  bool m_clicked = false;
};

}  // namespace tessaband::pandrelo

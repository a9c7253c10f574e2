#include "plugins/notifier/NotificationControllers.h"

#include "common/Logging.h"

namespace tessaband::pandrelo {

UpdateNotificationController::~UpdateNotificationController() {
  try {
    std::uint16_t code = 0;
    if (m_request) m_request->cancel(code);
  } catch (...) {
  }
}

void UpdateNotificationController::onBalloonClick(taskbarui::TaskBarIcon* icon) { click(icon); }
void UpdateNotificationController::onLeftButtonDown(taskbarui::TaskBarIcon* icon) { click(icon); }

// One launch per icon: once clicked, the icon is gone from the task bar and a second report (the
// balloon's and the icon's of one gesture) starts nothing more.
void UpdateNotificationController::click(taskbarui::TaskBarIcon* icon) {
  if (icon == nullptr || m_clicked) return;
  m_clicked = true;
  std::uint16_t code = 0;
  if (m_request && !m_request->execute(code)) TB_LOG_ERROR(L"the launch was not executed, code=" << code);
  icon->removeFromTaskBar();
  taskbarui::setIconShown(false);
}

NeedProxyNotificationController::~NeedProxyNotificationController() {
  try {
    if (!m_clicked && m_onDrop) m_onDrop();
  } catch (...) {
  }
}

void NeedProxyNotificationController::onBalloonClick(taskbarui::TaskBarIcon* icon) { click(icon); }
void NeedProxyNotificationController::onLeftButtonDown(taskbarui::TaskBarIcon* icon) { click(icon); }

void NeedProxyNotificationController::click(taskbarui::TaskBarIcon* icon) {
  if (icon == nullptr || m_clicked) return;
  if (m_onClick) m_onClick();
  m_clicked = true;
  icon->removeFromTaskBar();
  taskbarui::setIconShown(false);
}

}  // namespace tessaband::pandrelo

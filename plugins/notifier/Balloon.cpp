/*
 * Shows a desktop notification through libnotify and turns its signals into at most one click or
 * time-out report. A new show closes and releases the previous notification before building the
 * next. m_open and m_clicked decide which signals still count: signals outside an open balloon are
 * ignored, and a close after a click is not reported. libnotify is initialised by the first show
 * and ended by shutdown.
 */
#include "plugins/notifier/Balloon.h"

#include <libnotify/notify.h>

#include "common/Logging.h"
#include "common/StringUtl.h"
#include "plugins/notifier/shared/notifier_defs.h"

namespace tessaband::taskbarui {

namespace {

// The reasons of NotificationClosed: 1 expired, 2 dismissed by the user, 3 closed by a call, 4
// undefined.
constexpr gint kExpired = 1;
// Closing by a call or for an undefined reason has no constant, as onClosed reports neither.
constexpr gint kDismissed = 2;

bool ensureInitialised() {
  if (notify_is_initted()) return true;
  const std::string name = StringUtl::toUtf8(pandrelo::kPluginName);
  return notify_init(name.c_str()) != FALSE;
}

const char* pictureOfKind(std::int32_t kind) {
  switch (kind) {
    case 0:
      return "dialog-information";
    case 1:
      return "dialog-warning";
    case 2:
      return "dialog-error";
    default:
      return nullptr;
  }
}

}  // namespace

Balloon::Balloon(Callback onClick, Callback onTimeout)
    : m_onClick(std::move(onClick)), m_onTimeout(std::move(onTimeout)) {}

Balloon::~Balloon() {
  close();
  release();
}

// The signal handler and the action both hold this as their data. They are removed before the
// reference is given up, because the notification may live on elsewhere and would then call into a
// destroyed Balloon.
void Balloon::release() {
  if (m_notification == nullptr) return;
  auto* notification = static_cast<NotifyNotification*>(m_notification);
  g_signal_handlers_disconnect_by_data(notification, this);
  notify_notification_clear_actions(notification);
  g_object_unref(notification);
  m_notification = nullptr;
}

bool Balloon::show(const std::wstring& title, const std::wstring& message, std::uint32_t timeoutMs,
                   std::int32_t kind) {
  close();
  release();
  std::string summary, body;
  // Text that cannot be converted to UTF-8 fails here, after the earlier balloon has already been
  // taken down.
  if (!StringUtl::tryToUtf8(title, summary) || !StringUtl::tryToUtf8(message, body)) return false;
  if (!ensureInitialised()) return false;
  NotifyNotification* notification =
      notify_notification_new(summary.c_str(), body.c_str(), pictureOfKind(kind));
  if (notification == nullptr) return false;
  m_notification = notification;
  m_clicked = false;
  notify_notification_set_timeout(notification, static_cast<gint>(timeoutMs));
  notify_notification_add_action(notification, "default", summary.c_str(),
                                 reinterpret_cast<NotifyActionCallback>(&Balloon::onAction), this, nullptr);
  g_signal_connect(notification, "closed", G_CALLBACK(&Balloon::onClosed), this);
  GError* error = nullptr;
  if (!notify_notification_show(notification, &error)) {
    if (error != nullptr) {
      TB_LOG_ERROR(L"the notification server did not take the balloon: "
                   << StringUtl::fromUtf8Lossy(error->message));
      g_error_free(error);
    }
    release();
    return false;
  }
  // Set only once the server has accepted the notification, so close() has nothing to do after a
  // failed show.
  m_open = true;
  return true;
}

void Balloon::close() {
  if (!m_open) return;
  m_open = false;
  if (m_notification == nullptr) return;
  auto* notification = static_cast<NotifyNotification*>(m_notification);
  // No report of our own close: the handlers go first.
  g_signal_handlers_disconnect_by_data(notification, this);
  GError* error = nullptr;
  // A failed close is ignored; just the error object, which the caller owns, is freed.
  if (!notify_notification_close(notification, &error) && error != nullptr) g_error_free(error);
}

void Balloon::onAction(void* /*notification*/, char* action, void* self) {
  auto* balloon = static_cast<Balloon*>(self);
  if (action == nullptr || std::string(action) != "default" || !balloon->m_open || balloon->m_clicked) return;
  // Set before the callback so that a repeated action is ignored and the closing that follows a
  // click gives no time-out report.
  balloon->m_clicked = true;
  if (balloon->m_onClick) balloon->m_onClick();
}

void Balloon::onClosed(void* notification, void* self) {
  auto* balloon = static_cast<Balloon*>(self);
  if (!balloon->m_open) return;
  balloon->m_open = false;
  const gint reason = notify_notification_get_closed_reason(static_cast<NotifyNotification*>(notification));
  if (balloon->m_clicked) return;
  if ((reason == kExpired || reason == kDismissed) && balloon->m_onTimeout) balloon->m_onTimeout();
}

void Balloon::shutdown() {
  if (notify_is_initted()) notify_uninit();
}

}  // namespace tessaband::taskbarui

#pragma once
// One balloon of a task-bar icon: a desktop notification sent through libnotify to the session's
// notification server. Its click (the "default" action) and its end by time-out or by the user
// reach the owner through two callbacks, on the GLib main context (the GUI thread under wxGTK);
// the owner's own close, and a click, end it without a time-out report.
#include <cstdint>
#include <functional>
#include <string>

namespace tessaband::taskbarui {

class Balloon {
 public:
  using Callback = std::function<void()>;

  Balloon(Callback onClick, Callback onTimeout);
  // Closes the balloon when it is still open.
  ~Balloon();
  Balloon(const Balloon&) = delete;
  Balloon& operator=(const Balloon&) = delete;

  // Shows title and message for `timeoutMs`; kind 0 information, 1 warning, 2 error picture, any
  // other value no picture. A balloon shown before is closed first. False when no notification
  // server takes it (no session bus, no server, a refusal).
  bool show(const std::wstring& title, const std::wstring& message, std::uint32_t timeoutMs,
            std::int32_t kind);
  // Takes the balloon off the screen; no callback runs for it afterwards.
  void close();
  bool isOpen() const { return m_open; }

  // Ends the connection to the notification server (once, at program end).
  static void shutdown();

 private:
  static void onAction(void* notification, char* action, void* self);
  static void onClosed(void* notification, void* self);
  void release();

  Callback m_onClick;
  Callback m_onTimeout;
  void* m_notification = nullptr;  // NotifyNotification*
  bool m_open = false;
  bool m_clicked = false;
};

}  // namespace tessaband::taskbarui

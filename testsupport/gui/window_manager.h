#pragma once
// A window manager on a test's X server, as a desktop has one: openbox ("/usr/bin/openbox
// --sm-disable --config-file /etc/xdg/openbox/rc.xml"), started without a shell with its own
// configuration and cache folders, dying with the test program (PR_SET_PDEATHSIG) and stopped by
// its own pid. It reparents every top-level window into a frame, lists the programs' windows in
// the root window's _NET_CLIENT_LIST and sets WM_STATE on them; topLevelWindows() (gui_harness.h)
// finds them so.
//
//   tessaband::test::XvfbServer server;
//   tessaband::test::WindowManager wm(server.display(), scratchFolder);
//   ASSERT_TRUE(wm.running());
#include <string>

#include "platform/process.h"

namespace tessaband::test {

class WindowManager {
 public:
  // Starts openbox on the display (":N"), with XDG_CONFIG_HOME and XDG_CACHE_HOME under `home`
  // (created), and waits at most 30 s until it manages the screen (its _NET_SUPPORTING_WM_CHECK
  // window on the root window) and a window mapped then (a 1x1 window of its own, destroyed
  // then); running() tells the result.
  WindowManager(const std::string& display, const std::string& home);
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  bool running() const { return m_pid > 0; }
  pid_t pid() const { return m_pid; }
  // Stops it (SIGTERM, then SIGKILL after 5 s) and reaps it; the windows it framed go back to the
  // root window.
  void stop();

 private:
  pid_t m_pid = -1;
};

// Whether a window manager manages the display (":N", DISPLAY when empty): the root window's
// _NET_SUPPORTING_WM_CHECK names a window that exists and names itself so.
bool windowManagerRuns(const std::string& display = std::string());

}  // namespace tessaband::test

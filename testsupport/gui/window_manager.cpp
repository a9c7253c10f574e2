#include "testsupport/gui/window_manager.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "platform/testing/child_process.h"

// Xlib last: its macros (None, Bool, Status) clash with the names of the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tessaband::test {

namespace {

int ignoreXError(Display*, XErrorEvent*) { return 0; }

// The window named by the window's _NET_SUPPORTING_WM_CHECK; 0 when none.
Window supportingWindow(Display* display, Window window, Atom check) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  Window found = 0;
  if (XGetWindowProperty(display, window, check, 0, 1, False, XA_WINDOW, &type, &format, &items, &after,
                         &data) == Success &&
      data) {
    if (type == XA_WINDOW && format == 32 && items == 1) found = *reinterpret_cast<Window*>(data);
    XFree(data);
  }
  return found;
}

bool managed(Display* display) {
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  const Window root = DefaultRootWindow(display);
  const Window child = supportingWindow(display, root, check);
  // A manager that ended leaves the property behind; its window is gone then.
  return child && supportingWindow(display, child, check) == child;
}

// Waits for events of the connection until the condition holds, the deadline has passed or the
// manager `pid` has ended (looked at once a second at least).
template <typename Condition>
bool waitUntil(Display* display, pid_t pid, std::chrono::steady_clock::time_point deadline,
               Condition condition) {
  while (!condition()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0 || !platform::testing::childRuns(pid)) return false;
    if (XPending(display) == 0 &&
        !platform::testing::waitReadable(ConnectionNumber(display),
                                         std::chrono::milliseconds(std::min<long long>(left, 1000))))
      continue;
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
    }
  }
  return true;
}

bool hasWmState(Display* display, Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(display, window, XInternAtom(display, "WM_STATE", False), 0, 0, False,
                                        AnyPropertyType, &type, &format, &items, &after, &data) == Success &&
                     type != 0;
  if (data) XFree(data);
  return found;
}

// openbox names its check window early in its start and drops what programs asked of it before it
// manages the screen: it is ready once it manages a window of the test's own. The window is mapped
// anew each second until then, and destroyed.
bool managesWindows(Display* display, pid_t pid, std::chrono::steady_clock::time_point deadline) {
  XSetWindowAttributes attributes{};
  attributes.override_redirect = False;
  const Window probe = XCreateWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, CopyFromParent,
                                     InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
  XSelectInput(display, probe, PropertyChangeMask);
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() < deadline && platform::testing::childRuns(pid)) {
    XMapWindow(display, probe);
    XSync(display, False);
    const auto round = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    ready = waitUntil(display, pid, round, [&] { return hasWmState(display, probe); });
    if (!ready) {
      XUnmapWindow(display, probe);
      XSync(display, False);
    }
  }
  XDestroyWindow(display, probe);
  XSync(display, False);
  return ready;
}

}  // namespace

bool windowManagerRuns(const std::string& displayName) {
  Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (!display) return false;
  const XErrorHandler previous = XSetErrorHandler(ignoreXError);
  const bool runs = managed(display);
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return runs;
}

WindowManager::WindowManager(const std::string& displayName, const std::string& home) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path config = fs::path(home) / "config";
  const fs::path cache = fs::path(home) / "cache";
  fs::create_directories(config, ec);
  fs::create_directories(cache, ec);
  Display* display = XOpenDisplay(displayName.c_str());
  if (!display) return;
  const XErrorHandler previous = XSetErrorHandler(ignoreXError);
  // Watched before the start, so that the manager's first property change is not missed.
  XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask);
  XSync(display, False);
  // env sets the manager's variables without a shell; the child dies with the test program.
  const platform::testing::ReportingChild child = platform::testing::startReportingChild(
      {"/usr/bin/env", "DISPLAY=" + displayName, "XDG_CONFIG_HOME=" + config.string(),
       "XDG_CACHE_HOME=" + cache.string(), "/usr/bin/openbox", "--sm-disable", "--config-file",
       "/etc/xdg/openbox/rc.xml"},
      "<no report>");
  platform::testing::closeReport(child.reportFd);
  if (child.pid > 0) {
    m_pid = child.pid;
    const auto deadline = std::chrono::steady_clock::now() + platform::testing::kHelperStartLimit;
    if (!waitUntil(display, m_pid, deadline, [&] { return managed(display); }) ||
        !managesWindows(display, m_pid, deadline))
      stop();
  }
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
}

WindowManager::~WindowManager() { stop(); }

void WindowManager::stop() {
  if (m_pid <= 0) return;
  platform::testing::stopChild(m_pid, std::chrono::seconds(5));
  m_pid = -1;
}

}  // namespace tessaband::test

// The programs' top-level windows on a display with a reparenting window manager (openbox) and
// without one: the harness lists a window by its title (inside the manager's frame under one), and
// flow-driver finds it, activates it and types into it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "testsupport/gui/gui_harness.h"
#include "testsupport/gui/window_manager.h"
#include "testsupport/gui/xvfb_server.h"
#include "testsupport/machine_root.h"
#include "testsupport/poll.h"

// Xlib last: its macros clash with the names of the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;

namespace {

class WindowManagerTest : public ::testing::TestWithParam<bool> {};

TEST_P(WindowManagerTest, AProgramsWindowIsFoundActivatedAndTypedInto) {
  const bool withManager = GetParam();
  tessaband::test::MachineRoot machine;
  tessaband::test::XvfbServer server;
  ASSERT_TRUE(server.running());
  server.applyEnvironment();
  std::unique_ptr<tessaband::test::WindowManager> manager;
  if (withManager) {
    manager = std::make_unique<tessaband::test::WindowManager>(server.display(), (machine.path() / "wm").string());
    ASSERT_TRUE(manager->running());
  }
  EXPECT_EQ(tessaband::test::windowManagerRuns(server.display()), withManager);

  // A program's window: a title, input wanted, key presses watched.
  Display* display = XOpenDisplay(server.display().c_str());
  ASSERT_NE(display, nullptr);
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 100, 100, 300, 200, 0, 0,
                                            WhitePixel(display, DefaultScreen(display)));
  XStoreName(display, window, "Probe window");
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(display, window, &hints);
  XSelectInput(display, window, KeyPressMask);
  XMapWindow(display, window);
  XSync(display, False);

  const bool listed = tessaband::test::eventually(
      [&] {
        for (const auto& w : tessaband::test::gui::topLevelWindows(server.display()))
          if (w.id == window && w.mapped && w.title == "Probe window") {
            // A reparenting manager holds it in a frame of its own.
            EXPECT_EQ(w.frame != w.id, withManager);
            return true;
          }
        return false;
      },
      std::chrono::seconds(30));
  if (!listed)
    for (const auto& w : tessaband::test::gui::topLevelWindows(server.display()))
      ADD_FAILURE() << std::hex << w.id << " frame " << w.frame << " mapped " << w.mapped << " title " << w.title
                    << " (the probe is " << window << ")";
  ASSERT_TRUE(listed);

  const fs::path road = machine.path() / "road.json";
  std::ofstream(road) << R"({"steps": [{"window": "Probe", "shot": "probe", "keys": ["text:ok", "Tab"],
                             "settle_ms": 100, "timeout_ms": 30000}]})";
  const auto drove = tessaband::test::runProcess(
      {(fs::path(TB_BINARY_DIR) / "testsupport" / "gui" / "flow-driver").string(), "--road", road.string(), "--out",
       (machine.path() / "shots").string()});
  EXPECT_EQ(drove.exitCode, 0) << drove.output;
  EXPECT_NE(drove.output.find(withManager ? "a window manager runs" : "no window manager"), std::string::npos)
      << drove.output;
  EXPECT_TRUE(fs::exists(machine.path() / "shots" / "01-probe.png")) << drove.output;

  std::string typed;
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != KeyPress) continue;
    const KeySym sym = XLookupKeysym(&event.xkey, 0);
    typed += sym == XK_Tab ? std::string("<Tab>") : std::string(XKeysymToString(sym));
  }
  EXPECT_EQ(typed, "ok<Tab>");
  XDestroyWindow(display, window);
  XCloseDisplay(display);
}

INSTANTIATE_TEST_SUITE_P(Desktops, WindowManagerTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Openbox" : "NoWindowManager"); });

}  // namespace

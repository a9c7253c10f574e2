#pragma once
// Helpers of the GUI tests: pumping the wx event loop, real input through wxUIActionSimulator
// (XTest: no window manager needed), screenshots of the X screen, and the top-level X windows of
// the display. Programs of in-process GUI tests use gui_test_main.cpp, which starts an Xvfb server
// and wx before the first test and saves the screen for every failed test.
//
// Screenshots go to <build tree>/gui-screenshots/<suite>.<test>.<name>.png, in the build tree that
// holds the running program (buildTree()). Checks read pixels in flat areas, never text.
#include <wx/gdicmn.h>
#include <wx/image.h>
#include <wx/window.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tessaband::test::gui {

// Pumps the event loop until the condition holds or the time is up; answers the condition.
bool runUntil(const std::function<bool()>& condition,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
// Pumps the event loop for that long.
void runFor(std::chrono::milliseconds duration);

// Moves the pointer over the window (at `offset` from its top-left corner, its centre by default),
// gives it the focus and waits until it has it; false when it does not get it.
bool pointAndFocus(wxWindow* window, wxPoint offset = wxDefaultPosition);
// A left click at `offset` in the window (its centre by default), through the X server.
void click(wxWindow* window, wxPoint offset = wxDefaultPosition);
// A key with modifiers (wxMOD_*) on the window, which gets the pointer and the focus first.
bool pressKey(wxWindow* window, int keyCode, int modifiers = wxMOD_NONE);
// Text typed into the window.
bool typeText(wxWindow* window, const wxString& text);

// The screen, or a rectangle of it in screen coordinates, as the X server shows it now.
wxImage grabScreen(const wxRect& area = wxRect());
// The rectangle of a window on the screen, pumped and flushed first.
wxImage grabWindow(wxWindow* window);
// Saves the image as <build tree>/gui-screenshots/<suite>.<test>.<name>.png; answers the path
// (empty on failure).
std::string saveScreenshot(const wxImage& image, const std::string& name);
// The same with the test named by the caller ("<suite>.<test>"), for gtest listeners, which must
// not ask gtest for the running test.
std::string saveScreenshotOf(const wxImage& image, const std::string& suiteAndTest, const std::string& name);
// The whole screen, saved so.
std::string saveScreen(const std::string& name);
// The folder of the screenshots.
std::string screenshotFolder();

// A top-level X window of the display: a program's window as a window manager lists it (in the
// root window's _NET_CLIENT_LIST, with WM_STATE, inside the manager's frame), or a child of the
// root window without one (no window manager, or not yet managed).
struct TopLevelWindow {
  unsigned long id = 0;
  std::string title;  // _NET_WM_NAME, else WM_NAME; UTF-8
  bool mapped = false;
  unsigned long transientFor = 0;  // 0 when none
  unsigned long frame = 0;         // the child of the root window that holds it (id without a frame)
};
// Of the display named (":N"), or of DISPLAY when empty; in the stacking order of their frames,
// the topmost last.
std::vector<TopLevelWindow> topLevelWindows(const std::string& display = std::string());

}  // namespace tessaband::test::gui

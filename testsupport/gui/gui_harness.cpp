#include "testsupport/gui/gui_harness.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/imagpng.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "testsupport/build_tree.h"

// Xlib last: its macros (None, Bool, Status) clash with the names of the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tessaband::test::gui {

namespace {

void pumpOnce() {
  if (!wxTheApp) return;
  wxEventLoopBase* loop = wxEventLoopBase::GetActive();
  if (loop) {
    while (loop->Pending()) loop->Dispatch();
    loop->ProcessIdle();
  }
  wxTheApp->ProcessPendingEvents();
}

wxPoint screenPoint(wxWindow* window, wxPoint offset) {
  const wxRect rect(window->ClientToScreen(wxPoint(0, 0)), window->GetClientSize());
  if (offset == wxDefaultPosition) return wxPoint(rect.x + rect.width / 2, rect.y + rect.height / 2);
  return wxPoint(rect.x + offset.x, rect.y + offset.y);
}

unsigned channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  const unsigned long value = (pixel & mask) >> shift;
  const unsigned long max = mask >> shift;
  return static_cast<unsigned>(value * 255 / max);
}

// The simulator's requests go out on the toolkit's X connection: flushed at once, so that they
// reach the server before the loop is pumped for their effects.
void flushInput() {
  if (Display* display = wxGetX11Display()) XSync(display, False);
}

}  // namespace

bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  // A real wait with a cap: the event loop is pumped between looks at the condition.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pumpOnce();
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void runFor(std::chrono::milliseconds duration) {
  runUntil([] { return false; }, duration);
}

bool pointAndFocus(wxWindow* window, wxPoint offset) {
  if (!window) return false;
  wxUIActionSimulator sim;
  const wxPoint target = screenPoint(window, offset);
  sim.MouseMove(target);
  flushInput();
  runUntil([&] { return wxGetMousePosition() == target; }, std::chrono::milliseconds(2000));
  window->SetFocus();
  return runUntil([&] {
    wxWindow* focus = wxWindow::FindFocus();
    return focus == window || (focus && window->IsDescendant(focus));
  });
}

void click(wxWindow* window, wxPoint offset) {
  if (!window) return;
  wxUIActionSimulator sim;
  const wxPoint target = screenPoint(window, offset);
  sim.MouseMove(target);
  flushInput();
  runUntil([&] { return wxGetMousePosition() == target; }, std::chrono::milliseconds(2000));
  sim.MouseClick();
  flushInput();
  runFor(std::chrono::milliseconds(150));
}

bool pressKey(wxWindow* window, int keyCode, int modifiers) {
  if (!pointAndFocus(window)) return false;
  wxUIActionSimulator sim;
  sim.Char(keyCode, modifiers);
  flushInput();
  runFor(std::chrono::milliseconds(150));
  return true;
}

bool typeText(wxWindow* window, const wxString& text) {
  if (!pointAndFocus(window)) return false;
  wxUIActionSimulator sim;
  sim.Text(text.utf8_str());
  flushInput();
  runFor(std::chrono::milliseconds(150));
  return true;
}

wxImage grabScreen(const wxRect& area) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return wxImage();
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes;
  XGetWindowAttributes(display, root, &attributes);
  wxRect rect = area.IsEmpty() ? wxRect(0, 0, attributes.width, attributes.height) : area;
  rect.Intersect(wxRect(0, 0, attributes.width, attributes.height));
  wxImage result;
  if (!rect.IsEmpty()) {
    XImage* image = XGetImage(display, root, rect.x, rect.y, static_cast<unsigned>(rect.width),
                              static_cast<unsigned>(rect.height), AllPlanes, ZPixmap);
    if (image) {
      result.Create(rect.width, rect.height, false);
      for (int y = 0; y < rect.height; ++y) {
        for (int x = 0; x < rect.width; ++x) {
          const unsigned long pixel = XGetPixel(image, x, y);
          result.SetRGB(x, y, static_cast<unsigned char>(channel(pixel, image->red_mask)),
                        static_cast<unsigned char>(channel(pixel, image->green_mask)),
                        static_cast<unsigned char>(channel(pixel, image->blue_mask)));
        }
      }
      XDestroyImage(image);
    }
  }
  XCloseDisplay(display);
  return result;
}

wxImage grabWindow(wxWindow* window) {
  if (!window) return wxImage();
  window->Refresh();
  window->Update();
  runFor(std::chrono::milliseconds(100));
  // A top-level window's own position is the one asked for, which the server need not have given
  // without a window manager; ClientToScreen asks the server.
  // Right to left, the client origin maps to the right edge on the screen: the area is the one
  // between the mapped corners.
  if (window->GetLayoutDirection() == wxLayout_RightToLeft) {
    const wxSize size = window->GetClientSize();
    const wxPoint a = window->ClientToScreen(wxPoint(0, 0));
    const wxPoint b = window->ClientToScreen(wxPoint(size.x, size.y));
    return grabScreen(wxRect(std::min(a.x, b.x), std::min(a.y, b.y), size.x, size.y));
  }
  if (window->IsTopLevel())
    return grabScreen(wxRect(window->ClientToScreen(wxPoint(0, 0)), window->GetClientSize()));
  return grabScreen(window->GetScreenRect());
}

std::string screenshotFolder() { return (buildTree() / "gui-screenshots").string(); }

std::string saveScreenshot(const wxImage& image, const std::string& name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string test =
      info ? std::string(info->test_suite_name()) + "." + info->name() : std::string("none");
  return saveScreenshotOf(image, test, name);
}

std::string saveScreenshotOf(const wxImage& image, const std::string& suiteAndTest, const std::string& name) {
  if (!image.IsOk()) return std::string();
  std::string test = suiteAndTest;
  for (char& c : test) {
    if (c == '/') c = '_';
  }
  std::error_code ec;
  std::filesystem::create_directories(screenshotFolder(), ec);
  const std::string path = screenshotFolder() + "/" + test + "." + name + ".png";
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
  wxImage copy = image;
  return copy.SaveFile(wxString::FromUTF8(path), wxBITMAP_TYPE_PNG) ? path : std::string();
}

std::string saveScreen(const std::string& name) { return saveScreenshot(grabScreen(), name); }

namespace {

// A window listed by XQueryTree may be gone by the time it is asked about; Xlib's default handler
// would end the process on that BadWindow.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::vector<TopLevelWindow> topLevelWindows(const std::string& displayName) {
  std::vector<TopLevelWindow> windows;
  Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (!display) return windows;
  const XErrorHandler previousHandler = XSetErrorHandler(ignoreXError);
  Window root = DefaultRootWindow(display);
  Window rootOut = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, root, &rootOut, &parent, &children, &count)) {
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    for (unsigned i = 0; i < count; ++i) {
      TopLevelWindow entry;
      entry.id = children[i];
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display, children[i], &attributes)) continue;  // gone meanwhile
      entry.mapped = attributes.map_state != IsUnmapped;
      Atom type = 0;
      int format = 0;
      unsigned long items = 0;
      unsigned long after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display, children[i], netName, 0, 1024, False, utf8, &type, &format, &items,
                             &after, &data) == Success &&
          data) {
        entry.title.assign(reinterpret_cast<const char*>(data), items);
        XFree(data);
      } else {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name) {
          entry.title = name;
          XFree(name);
        }
      }
      Window transient = 0;
      if (XGetTransientForHint(display, children[i], &transient)) entry.transientFor = transient;
      windows.push_back(entry);
    }
    if (children) XFree(children);
  }
  XSync(display, False);  // every error of these requests is handled before the handler goes back
  XSetErrorHandler(previousHandler);
  XCloseDisplay(display);
  return windows;
}

}  // namespace tessaband::test::gui

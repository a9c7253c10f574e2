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
  const wxPoint origin = window->ClientToScreen(wxPoint(0, 0));
  if (offset != wxDefaultPosition) return origin + offset;
  // The middle between the mapped corners: right to left, the client origin maps to the window's
  // right edge on the screen, and half its width from there would be outside it.
  const wxSize size = window->GetClientSize();
  const wxPoint corner = window->ClientToScreen(wxPoint(size.x, size.y));
  return wxPoint(std::min(origin.x, corner.x) + size.x / 2, std::min(origin.y, corner.y) + size.y / 2);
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

namespace {

bool hasProperty(Display* display, Window window, Atom property) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(display, window, property, 0, 0, False, AnyPropertyType, &type,
                                        &format, &items, &after, &data) == Success &&
                     type != 0;
  if (data) XFree(data);
  return found;
}

// The program's window inside a window manager's frame: the first descendant with WM_STATE,
// breadth first (the frame of a reparenting manager holds it a level or two down); 0 when none.
Window clientIn(Display* display, Window frame, Atom wmState) {
  std::vector<Window> level{frame};
  for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
    std::vector<Window> next;
    for (Window w : level) {
      Window rootOut = 0, parent = 0;
      Window* children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display, w, &rootOut, &parent, &children, &count)) continue;
      for (unsigned i = 0; i < count; ++i) {
        if (hasProperty(display, children[i], wmState)) {
          const Window found = children[i];
          XFree(children);
          return found;
        }
        next.push_back(children[i]);
      }
      if (children) XFree(children);
    }
    level.swap(next);
  }
  return 0;
}

std::vector<Window> clientList(Display* display, Window root) {
  std::vector<Window> list;
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, root, XInternAtom(display, "_NET_CLIENT_LIST", False), 0, 4096, False,
                         XA_WINDOW, &type, &format, &items, &after, &data) == Success &&
      data) {
    if (type == XA_WINDOW && format == 32) {
      const auto* ids = reinterpret_cast<const Window*>(data);
      list.assign(ids, ids + items);
    }
    XFree(data);
  }
  return list;
}

void describe(Display* display, Window window, TopLevelWindow& entry) {
  const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &items, &after,
                         &data) == Success &&
      data) {
    entry.title.assign(reinterpret_cast<const char*>(data), items);
    XFree(data);
  } else {
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
      entry.title = name;
      XFree(name);
    }
  }
  Window transient = 0;
  if (XGetTransientForHint(display, window, &transient)) entry.transientFor = transient;
}

}  // namespace

std::vector<TopLevelWindow> topLevelWindows(const std::string& displayName) {
  std::vector<TopLevelWindow> windows;
  Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (!display) return windows;
  const XErrorHandler previousHandler = XSetErrorHandler(ignoreXError);
  const Atom wmState = XInternAtom(display, "WM_STATE", False);
  Window root = DefaultRootWindow(display);
  Window rootOut = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::vector<Window> seen;
  if (XQueryTree(display, root, &rootOut, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      const Window frame = children[i];
      // A child of the root window is a program's window itself unless it is a manager's frame
      // that holds one.
      Window window = frame;
      if (!hasProperty(display, frame, wmState)) {
        if (const Window client = clientIn(display, frame, wmState)) window = client;
      }
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display, window, &attributes)) continue;  // gone meanwhile
      TopLevelWindow entry;
      entry.id = window;
      entry.frame = frame;
      entry.mapped = attributes.map_state != IsUnmapped;
      describe(display, window, entry);
      windows.push_back(entry);
      seen.push_back(window);
    }
    if (children) XFree(children);
  }
  // The manager's list names every window it manages; one the walk did not reach (a frame deeper
  // than the walk goes) is added with itself as its frame.
  for (const Window window : clientList(display, root)) {
    if (std::find(seen.begin(), seen.end(), window) != seen.end()) continue;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) continue;
    TopLevelWindow entry;
    entry.id = window;
    entry.frame = window;
    entry.mapped = attributes.map_state != IsUnmapped;
    describe(display, window, entry);
    windows.push_back(entry);
  }
  XSync(display, False);  // every error of these requests is handled before the handler goes back
  XSetErrorHandler(previousHandler);
  XCloseDisplay(display);
  return windows;
}

}  // namespace tessaband::test::gui

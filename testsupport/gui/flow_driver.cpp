// flow-driver: walks a program's windows as a keyboard user does. It follows a JSON road of window
// titles and keys on the X display of DISPLAY, with or without a window manager: for each step it
// waits for a mapped top-level window whose title contains the step's text (a program's window as
// the manager lists it, inside its frame), activates it (through the manager's _NET_ACTIVE_WINDOW
// when one runs, else XSetInputFocus), saves a PNG of it, then types the step's keys through XTest.
// A message box is a step too: its shot is taken and it is closed with Return.
//
//   flow-driver --road ROAD.json --out DIR
//
// ROAD.json: {"steps": [{"window": "title text", "shot": "name", "keys": ["Tab", "shift+Tab",
//   "Return", "text:abc"], "timeout_ms": 60000, "settle_ms": 500, "box": false, "gone": false,
//   "cycle": 0, "sides": "right"}], "accessibility_account": [1001, 1001]}
// "box": true closes the window with Return after the shot (keys are typed first when given);
// "gone": true waits until the window has gone after the keys. "cycle": N walks the focus round
// the window before the keys: Tab until the window looks as it did at the start (at most N Tabs),
// each Tab changing what the window shows (a stop that shows no focus changes nothing), then
// Shift+Tab as often, each one showing the stop before; a shot "<shot>-tabK" of every stop (K = 0:
// the first, before any Tab), and "stops <shot> K" once the focus came round after K Tabs (1 for a
// window whose only stop keeps the focus; the step's keys then show that it takes them).
// "sides": "left" or "right" reads the places of the window's texts from the toolkit's
// accessibility interface (accessible_texts.h) after the shot and checks from the screen that
// every line of letters stands at that side: "texts <shot> K" and "sides <shot> N" (N lines at the
// other side, each named on a line "side <shot> ..."), or "sides <shot> unavailable: why". The
// road's "accessibility_account": [uid, gid] reads them as that account (a program answers the
// interface's questions from its own account only). "field_sides" checks the letters inside the
// window's text fields (passwords' too) the same way, as "<shot>-fields".
// Prints "screenshot: PATH" per shot and exits 0 when every step held; 1 (after a shot of the
// whole screen) when a window did not come or go in time; 2 for a bad command line or road; 3 when
// the focus did not go round as it should.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <wx/image.h>
#include <wx/init.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/child_process.h"
#include "testsupport/gui/accessible_texts.h"
#include "testsupport/gui/gui_harness.h"
#include "testsupport/gui/layout_check.h"
#include "testsupport/gui/window_manager.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace gui = tessaband::test::gui;

namespace {

void sleepMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The topmost mapped top-level window whose title contains `text`; id 0 when none.
gui::TopLevelWindow findWindow(const std::string& text) {
  gui::TopLevelWindow found;
  for (const auto& w : gui::topLevelWindows())
    if (w.mapped && !w.title.empty() && w.title.find(text) != std::string::npos) found = w;
  return found;
}

int ignoreErrors(Display*, XErrorEvent*) { return 0; }

// The window's rectangle on the screen.
wxRect windowRect(Display* display, unsigned long window) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(display, window, &a)) return wxRect();
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  return wxRect(x, y, a.width, a.height);
}

// Asks the window manager to activate the window as a pager does (source 2, which its focus
// stealing prevention lets through).
void activate(Display* display, unsigned long window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
}

bool focus(Display* display, const gui::TopLevelWindow& target, bool managed) {
  const unsigned long window = target.id;
  if (managed) {
    activate(display, window);
    XSync(display, False);
    // The manager moves the focus itself; the window is asked for it only when that did not come.
    for (int i = 0; i < 20; ++i) {
      Window focused = 0;
      int revert = 0;
      XGetInputFocus(display, &focused, &revert);
      if (focused == window) break;
      sleepMs(25);
    }
  } else {
    XRaiseWindow(display, target.frame);
  }
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  for (int i = 0; i < 40; ++i) {
    Window focused = 0;
    int revert = 0;
    XGetInputFocus(display, &focused, &revert);
    // The toolkit may give the focus on to a child of its window.
    Window root = 0, parent = focused;
    Window* children = nullptr;
    unsigned count = 0;
    while (parent && parent != window && parent != DefaultRootWindow(display)) {
      Window next = 0;
      if (!XQueryTree(display, parent, &root, &next, &children, &count)) break;
      if (children) XFree(children);
      parent = next;
    }
    if (parent == window) return true;
    sleepMs(25);
  }
  return false;
}

// One key: an X keysym name with optional "shift+", "ctrl+", "alt+" prefixes.
bool pressKey(Display* display, std::string key) {
  std::vector<KeyCode> modifiers;
  for (;;) {
    const auto plus = key.find('+');
    if (plus == std::string::npos || plus + 1 == key.size()) break;
    const std::string mod = key.substr(0, plus);
    KeySym sym = mod == "shift"  ? XK_Shift_L
                 : mod == "ctrl" ? XK_Control_L
                 : mod == "alt"  ? XK_Alt_L
                                 : NoSymbol;
    if (sym == NoSymbol) return false;
    modifiers.push_back(XKeysymToKeycode(display, sym));
    key = key.substr(plus + 1);
  }
  const KeySym sym = XStringToKeysym(key.c_str());
  if (sym == NoSymbol) return false;
  const KeyCode code = XKeysymToKeycode(display, sym);
  if (!code) return false;
  // A character that needs Shift on this keyboard map gets it.
  if (XkbKeycodeToKeysym(display, code, 0, 0) != sym && XkbKeycodeToKeysym(display, code, 0, 1) == sym)
    modifiers.push_back(XKeysymToKeycode(display, XK_Shift_L));
  for (KeyCode m : modifiers) XTestFakeKeyEvent(display, m, True, CurrentTime);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
    XTestFakeKeyEvent(display, *it, False, CurrentTime);
  XSync(display, False);
  sleepMs(60);
  return true;
}

bool typeKeys(Display* display, const json& keys) {
  for (const auto& k : keys) {
    if (!k.is_string()) return false;
    const std::string key = k.get<std::string>();
    if (key.rfind("text:", 0) == 0) {
      for (char c : key.substr(5)) {
        const std::string name = c == ' ' ? "space" : std::string(1, c);
        if (!pressKey(display, name)) return false;
      }
    } else if (!pressKey(display, key)) {
      return false;
    }
  }
  return true;
}

std::string save(const wxImage& image, const fs::path& out, int index, const std::string& name) {
  std::ostringstream file;
  file << std::setw(2) << std::setfill('0') << index << "-" << name << ".png";
  const fs::path path = out / file.str();
  wxImage copy = image;
  if (!copy.IsOk() || !copy.SaveFile(wxString::FromUTF8(path.string()), wxBITMAP_TYPE_PNG)) return {};
  return path.string();
}

// Two pictures of a window show the same when fewer pixels differ than a text cursor has.
bool sameLook(const wxImage& a, const wxImage& b) {
  if (!a.IsOk() || !b.IsOk() || a.GetSize() != b.GetSize()) return false;
  const unsigned char* p = a.GetData();
  const unsigned char* q = b.GetData();
  const long pixels = static_cast<long>(a.GetWidth()) * a.GetHeight();
  long differing = 0;
  for (long i = 0; i < pixels; ++i, p += 3, q += 3) {
    if (p[0] != q[0] || p[1] != q[1] || p[2] != q[2]) {
      if (++differing > 40) return false;
    }
  }
  return true;
}

// The focus walked round the window by Tab, then back by Shift+Tab (see the top of the file);
// false with the reason on stderr when it did not go round so. After each key the window is looked
// at until it shows what the key should bring and holds still (a loaded machine paints late), at
// most three seconds.
bool cycle(Display* display, unsigned long window, int maxStops, long settleMs, const fs::path& out,
           int index, const std::string& shot) {
  const auto grab = [&] { return gui::grabScreen(windowRect(display, window)); };
  // A still picture that `wanted` accepts; the last one taken when none came in time.
  const auto lookUntil = [&](const std::function<bool(const wxImage&)>& wanted) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(3000L, settleMs * 4));
    sleepMs(settleMs);
    wxImage last = grab();
    for (;;) {
      sleepMs(100);
      wxImage now = grab();
      if (sameLook(now, last) && wanted(now)) return now;
      last = now;
      if (Clock::now() >= deadline) return last;
    }
  };
  std::vector<wxImage> stops{lookUntil([](const wxImage&) { return true; })};
  // The stop the focus starts at, as the cycle saw it (the step's shot may come before the focus
  // shows).
  if (const std::string path = save(stops.front(), out, index, shot + "-tab0"); !path.empty())
    std::cout << "screenshot: " << path << std::endl;
  int count = 0;
  for (int i = 1; i <= maxStops && !count; ++i) {
    pressKey(display, "Tab");
    const wxImage now = lookUntil([&](const wxImage& image) { return !sameLook(image, stops.back()); });
    // A window of one stop: Tab keeps the focus where it is, at once, or once the first Tab has
    // shown it (a toolkit shows the focus only after a key).
    if ((i == 1 && sameLook(now, stops.front())) || (i == 2 && sameLook(now, stops.back()))) {
      if (i == 2) stops.erase(stops.begin());
      count = 1;
      break;
    }
    if (sameLook(now, stops.back())) {
      save(now, out, index, shot + "-tab" + std::to_string(i) + "-unchanged");
      std::cerr << "flow-driver: " << shot << ": Tab " << i << " showed no move of the focus" << std::endl;
      return false;
    }
    if (sameLook(now, stops.front())) {
      count = i;
      break;
    }
    const std::string path = save(now, out, index, shot + "-tab" + std::to_string(i));
    if (!path.empty()) std::cout << "screenshot: " << path << std::endl;
    stops.push_back(now);
  }
  if (!count) {
    std::cerr << "flow-driver: " << shot << ": the focus did not come round within " << maxStops << " Tabs"
              << std::endl;
    return false;
  }
  std::cout << "stops " << shot << " " << count << std::endl;
  for (int j = 1; j <= count; ++j) {
    pressKey(display, "shift+Tab");
    const std::size_t expected = static_cast<std::size_t>(count - j);  // 0: the start again
    const wxImage now = lookUntil([&](const wxImage& image) { return sameLook(image, stops[expected]); });
    if (!sameLook(now, stops[expected])) {
      save(now, out, index, shot + "-back" + std::to_string(j) + "-wrong");
      std::cerr << "flow-driver: " << shot << ": Shift+Tab " << j << " did not go back to stop " << expected
                << std::endl;
      return false;
    }
  }
  return true;
}

// The window's texts checked for the side their lines stand at (see the top of the file).
void checkSidesHere(const wxRect& place, const std::string& title, const std::string& shot,
                    const std::string& side, gui::TextKind kind) {
  std::vector<gui::TextPlace> texts;
  std::string why;
  if (!gui::accessibleTexts(title, place, texts, why, kind)) {
    std::cout << "sides " << shot << " unavailable: " << why << std::endl;
    return;
  }
  for (auto& text : texts) std::replace(text.name.begin(), text.name.end(), '\n', ' ');
  const auto faults = gui::findTextSideFaults(texts, side == "right");
  for (const auto& fault : faults) std::cout << "side " << shot << " " << fault.describe() << std::endl;
  std::cout << "texts " << shot << " " << texts.size() << "\nsides " << shot << " " << faults.size()
            << std::endl;
}

// A program answers its accessibility interface's questions from its own account only: the
// window's texts are read as the account the road names, when it names one.
void checkSides(Display* display, const gui::TopLevelWindow& window, const std::string& title,
                const std::string& shot, const std::string& side, const json& account,
                gui::TextKind kind = gui::TextKind::labels) {
  // The child makes X connections of its own: this one's state stays this process's.
  const wxRect place = windowRect(display, window.id);
  if (!account.is_array() || account.size() != 2) return checkSidesHere(place, title, shot, side, kind);
  std::cout.flush();
  std::fflush(nullptr);
  const int rc =
      tessaband::platform::testing::runInChildAs(account[0].get<uid_t>(), account[1].get<gid_t>(), [&] {
        checkSidesHere(place, title, shot, side, kind);
        std::cout.flush();
        std::fflush(nullptr);
        return 0;
      });
  if (rc != 0)
    std::cout << "sides " << shot << " unavailable: the reading as the account ended with " << rc
              << std::endl;
}

int run(const json& road, const fs::path& out) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::cerr << "flow-driver: cannot open the display" << std::endl;
    return 1;
  }
  XSetErrorHandler(ignoreErrors);
  const bool managed = tessaband::test::windowManagerRuns();
  std::cout << (managed ? "a window manager runs" : "no window manager") << std::endl;
  int index = 0;
  for (const auto& step : road["steps"]) {
    ++index;
    const std::string title = step.value("window", "");
    const std::string shot = step.value("shot", "step" + std::to_string(index));
    const long timeout = step.value("timeout_ms", 60000L);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
    gui::TopLevelWindow window;
    while (!(window = findWindow(title)).id && Clock::now() < deadline) sleepMs(100);
    if (!window.id) {
      std::cerr << "flow-driver: step " << index << ": no window \"" << title << "\" within " << timeout
                << " ms" << std::endl;
      const std::string path = save(gui::grabScreen(), out, index, shot + "-missing");
      if (!path.empty()) std::cout << "screenshot: " << path << std::endl;
      XCloseDisplay(display);
      return 1;
    }
    sleepMs(step.value("settle_ms", 500L));
    if (!focus(display, window, managed))
      std::cerr << "flow-driver: step " << index << ": the focus did not move" << std::endl;
    const std::string path = save(gui::grabScreen(windowRect(display, window.id)), out, index, shot);
    if (!path.empty()) std::cout << "screenshot: " << path << std::endl;
    std::cout << "step " << index << ": " << title << std::endl;
    if (const std::string side = step.value("sides", ""); !side.empty())
      checkSides(display, window, title, shot, side, road.value("accessibility_account", json()));
    if (const std::string side = step.value("field_sides", ""); !side.empty())
      checkSides(display, window, title, shot + "-fields", side, road.value("accessibility_account", json()),
                 gui::TextKind::fields);
    if (const int maxStops = step.value("cycle", 0); maxStops > 0) {
      if (!cycle(display, window.id, maxStops, 150, out, index, shot)) {
        XCloseDisplay(display);
        return 3;
      }
    }
    if (step.contains("keys") && !typeKeys(display, step["keys"])) {
      std::cerr << "flow-driver: step " << index << ": a key has no code" << std::endl;
      XCloseDisplay(display);
      return 2;
    }
    if (step.value("box", false)) pressKey(display, "Return");
    if (step.value("gone", false)) {
      while (findWindow(title).id == window.id && Clock::now() < deadline) sleepMs(100);
      if (findWindow(title).id == window.id) {
        std::cerr << "flow-driver: step " << index << ": \"" << title << "\" did not close" << std::endl;
        XCloseDisplay(display);
        return 1;
      }
    }
  }
  XCloseDisplay(display);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string roadPath, outPath;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--road")
      roadPath = argv[i + 1];
    else if (a == "--out")
      outPath = argv[i + 1];
  }
  if (roadPath.empty() || outPath.empty() || argc != 5) {
    std::cerr << "usage: flow-driver --road ROAD.json --out DIR" << std::endl;
    return 2;
  }
  std::ifstream in(roadPath);
  const json road = json::parse(in, nullptr, false);
  if (!road.is_object() || !road.contains("steps") || !road["steps"].is_array()) {
    std::cerr << "flow-driver: the road is not {\"steps\": [...]}" << std::endl;
    return 2;
  }
  std::error_code ec;
  fs::create_directories(outPath, ec);
  wxInitializer toolkit;  // the image handlers
  if (!toolkit.IsOk()) return 1;
  wxImage::AddHandler(new wxPNGHandler);
  const int rc = run(road, outPath);
  std::fflush(nullptr);
  return rc;
}

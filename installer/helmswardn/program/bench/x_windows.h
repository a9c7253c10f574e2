#pragma once
// What the display probes of the benchmarks ask the X server about a window.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <cstdio>
#include <string>

namespace tessaband::bench {

// An error handler that drops the error: a window may go while it is asked about.
inline int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

// The window's title: _NET_WM_NAME, or WM_NAME without one.
inline std::string windowTitle(Display* display, Window window) {
  const Atom name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, name, 0, 1024, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data)
    title.assign(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  if (title.empty()) {
    char* plain = nullptr;
    if (XFetchName(display, window, &plain) && plain) title = plain;
    if (plain) XFree(plain);
  }
  return title;
}

// The display of DISPLAY, watched for the top-level windows that come and go (the root window's
// structure events), with the DAMAGE extension's first event number in `damageEvent`; null, with
// the reason on standard error under the probe's name, when there is no display or no DAMAGE.
inline Display* watchDisplay(const char* probe, int& damageEvent) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "%s: no display\n", probe);
    return nullptr;
  }
  int damageError = 0;
  if (!XDamageQueryExtension(display, &damageEvent, &damageError)) {
    std::fprintf(stderr, "%s: the X server has no DAMAGE extension\n", probe);
    XCloseDisplay(display);
    return nullptr;
  }
  XSetErrorHandler(ignoreXErrors);
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);
  return display;
}

}  // namespace tessaband::bench

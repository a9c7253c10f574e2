#pragma once
// What the display probes of the benchmarks ask the X server about a window.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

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

}  // namespace tessaband::bench

// One side of a round of scripts/bench-download-progress.sh: watches the display of DISPLAY for a
// top-level window whose title contains TITLE (the download screen) and follows it from its
// mapping to its end (unmapped or destroyed). The X server reports the window's damage as it
// comes; after each report (at most one look per 20 ms) the window's content is read, and a
// content unlike the one before is one picture shown. Nothing is polled.
// Prints "watching" once it watches the display, then one line at the end: "download_ms=<from the
// mapping to the end> shown=<pictures after the first> shown_per_s=<pictures per second up to the
// last one> longest_gap_ms=<the longest time without a new picture up to the last one>". Exit code
// 0 when the window came and went, 1 when the limit passed before, 2 on a wrong call. With
// TB_PROBE_TRACE set, the time of each picture from the mapping goes to standard error.
//   program_download_probe LIMIT_MS TITLE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "installer/helmswardn/program/bench/x_windows.h"

using tessaband::bench::watchDisplay;
using tessaband::bench::windowTitle;

namespace {

using Clock = std::chrono::steady_clock;

// A digest of the window's content; 0 when it cannot be read.
std::uint64_t contentDigest(Display* display, Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return 0;
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (!image) return 0;
  std::uint64_t digest = 1469598103934665603ull;
  const auto* bytes = reinterpret_cast<const unsigned char*>(image->data);
  const std::size_t size =
      static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(image->height);
  for (std::size_t i = 0; i < size; ++i) digest = (digest ^ bytes[i]) * 1099511628211ull;
  XDestroyImage(image);
  return digest == 0 ? 1 : digest;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::atol(argv[1]) <= 0 || argv[2][0] == '\0') {
    std::fprintf(stderr, "usage: %s LIMIT_MS TITLE\n", argv[0]);
    return 2;
  }
  const auto limit = std::chrono::milliseconds(std::atol(argv[1]));
  const std::string wanted = argv[2];
  int damageEvent = 0;
  Display* display = watchDisplay("download probe", damageEvent);
  if (!display) return 2;
  const Window root = DefaultRootWindow(display);
  std::printf("watching\n");
  std::fflush(stdout);

  struct Watched {
    Damage damage = 0;
    bool mapped = false;
  };
  std::map<Window, Watched> windows;
  Window target = 0;
  Clock::time_point mappedAt{}, endedAt{}, lastLook{};
  std::vector<Clock::time_point> pictures;  // the first one and every change after it
  std::uint64_t last = 0;
  bool damaged = false, ended = false;
  const auto started = Clock::now();
  const auto lookAt = [&] {
    const std::uint64_t digest = contentDigest(display, target);
    lastLook = Clock::now();
    damaged = false;
    if (digest == 0 || digest == last) return;
    last = digest;
    pictures.push_back(lastLook);
  };
  const auto take = [&](Window window) {
    if (target != 0 || !windows[window].mapped) return;
    if (windowTitle(display, window).find(wanted) == std::string::npos) return;
    target = window;
    mappedAt = Clock::now();
    lookAt();
  };
  while (!ended) {
    while (!ended && XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == CreateNotify && event.xcreatewindow.parent == root &&
          !event.xcreatewindow.override_redirect) {
        const Window window = event.xcreatewindow.window;
        if (windows.count(window)) continue;
        XSelectInput(display, window, StructureNotifyMask | PropertyChangeMask);
        windows[window].damage = XDamageCreate(display, window, XDamageReportNonEmpty);
      } else if (event.type == MapNotify && windows.count(event.xmap.window)) {
        windows[event.xmap.window].mapped = true;
        take(event.xmap.window);
      } else if (event.type == PropertyNotify && windows.count(event.xproperty.window)) {
        take(event.xproperty.window);
      } else if ((event.type == UnmapNotify && event.xunmap.window == target) ||
                 (event.type == DestroyNotify && event.xdestroywindow.window == target)) {
        if (target != 0) {
          endedAt = Clock::now();
          ended = true;
        }
      } else if (event.type == UnmapNotify && windows.count(event.xunmap.window)) {
        windows[event.xunmap.window].mapped = false;
      } else if (event.type == DestroyNotify) {
        windows.erase(event.xdestroywindow.window);
      } else if (event.type == damageEvent + XDamageNotify) {
        const auto* damage = reinterpret_cast<XDamageNotifyEvent*>(&event);
        XDamageSubtract(display, damage->damage, None, None);
        if (target != 0 && damage->drawable == target) damaged = true;
      }
    }
    if (ended) break;
    const auto now = Clock::now();
    if (damaged && now - lastLook >= std::chrono::milliseconds(20)) {
      lookAt();
      continue;
    }
    auto wake = started + limit;
    if (damaged) wake = std::min(wake, lastLook + std::chrono::milliseconds(20));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now);
    if (now >= started + limit) break;
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(std::max<long long>(1, left.count())));
  }
  XCloseDisplay(display);
  if (!ended) {
    std::fprintf(
        stderr, "download probe: %s\n",
        target == 0 ? "no window of that title within the limit" : "the window did not end within the limit");
    return 1;
  }
  if (std::getenv("TB_PROBE_TRACE"))
    for (const auto& p : pictures) std::fprintf(stderr, "picture %.0f\n", millis(p - mappedAt));
  const int shown = pictures.empty() ? 0 : static_cast<int>(pictures.size()) - 1;
  double gap = 0;
  for (std::size_t i = 1; i < pictures.size(); ++i)
    gap = std::max(gap, millis(pictures[i] - pictures[i - 1]));
  const double span = pictures.empty() ? 0 : millis(pictures.back() - mappedAt);
  std::printf("download_ms=%.0f shown=%d shown_per_s=%.1f longest_gap_ms=%.0f\n", millis(endedAt - mappedAt),
              shown, span > 0 ? shown * 1000.0 / span : 0.0, gap);
  return 0;
}

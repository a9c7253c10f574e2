// One round of scripts/bench-first-screen.sh: starts PROGRAM on the display of DISPLAY and waits
// (at most LIMIT_MS) for its first screen drawn: a top-level window of that process (its
// _NET_WM_PID), with a title, mapped, whose content after a damage report is no longer one plain
// colour. The X server reports the process's windows, their mapping and their damage as they come;
// nothing is polled. Then reads the process's resident memory, ends it (SIGTERM, then SIGKILL after
// 10 s) and prints one line: "first_ms=<from the start to the screen drawn> rss_kib=<resident
// memory then> cpu_ms=<its CPU time then> title=<the window's title>". Exit code 0 when the screen was drawn,
// 1 when the program ended or the limit passed before, 2 on a wrong call.
//   program_first_screen_probe LIMIT_MS PROGRAM [ARGUMENTS...]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "installer/helmswardn/program/bench/x_windows.h"

extern char** environ;

using tessaband::bench::watchDisplay;
using tessaband::bench::windowTitle;

namespace {

using Clock = std::chrono::steady_clock;

long residentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0;
}

// The process's CPU time (user and system, all its threads) in milliseconds.
double cpuMillis(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long windowPid(Display* display, Window window) {
  const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      data && count == 1 && format == 32)
    pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return pid;
}

// Whether the window shows more than one colour (a cleared window shows only its background).
bool drawn(Display* display, Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return false;
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (!image) return false;
  const unsigned long first = XGetPixel(image, 0, 0);
  bool varied = false;
  for (int y = 0; y < image->height && !varied; y += 2)
    for (int x = 0; x < image->width && !varied; x += 2) varied = XGetPixel(image, x, y) != first;
  XDestroyImage(image);
  return varied;
}

struct Watched {
  Damage damage = 0;
  bool mapped = false;
  bool ours = false;  // the started process's, with a title
  std::string title;
};

void endProcess(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto limit = Clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > limit) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    ::usleep(10000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::atol(argv[1]) <= 0) {
    std::fprintf(stderr, "usage: %s LIMIT_MS PROGRAM [ARGUMENTS...]\n", argv[0]);
    return 2;
  }
  const auto limit = std::chrono::milliseconds(std::atol(argv[1]));
  int damageEvent = 0;
  Display* display = watchDisplay("first-screen probe", damageEvent);
  if (!display) return 2;
  const Window root = DefaultRootWindow(display);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> arguments(argv + 2, argv + argc);
  arguments.push_back(nullptr);
  pid_t pid = -1;
  const auto started = Clock::now();
  const int spawned = ::posix_spawn(&pid, argv[2], &actions, nullptr, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "first-screen probe: %s cannot be started: %s\n", argv[2], std::strerror(spawned));
    return 1;
  }
  const int processFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

  std::map<Window, Watched> windows;
  const auto watch = [&](Window window) {
    if (windows.count(window)) return;
    XSelectInput(display, window, StructureNotifyMask | PropertyChangeMask);
    windows[window].damage = XDamageCreate(display, window, XDamageReportNonEmpty);
  };
  const auto look = [&](Window window, Watched& w) {
    if (!w.ours) {
      if (windowPid(display, window) != pid) return false;
      w.title = windowTitle(display, window);
      w.ours = !w.title.empty();
    }
    return w.ours && w.mapped && drawn(display, window);
  };
  std::string title;
  bool shown = false;
  bool ended = false;
  double ms = 0;
  while (!shown && !ended) {
    while (!shown && XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == CreateNotify && event.xcreatewindow.parent == root &&
          !event.xcreatewindow.override_redirect) {
        watch(event.xcreatewindow.window);
      } else if (event.type == MapNotify && windows.count(event.xmap.window)) {
        Watched& w = windows[event.xmap.window];
        w.mapped = true;
        shown = look(event.xmap.window, w);
        if (shown) title = w.title;
      } else if (event.type == UnmapNotify && windows.count(event.xunmap.window)) {
        windows[event.xunmap.window].mapped = false;
      } else if (event.type == DestroyNotify) {
        windows.erase(event.xdestroywindow.window);
      } else if (event.type == damageEvent + XDamageNotify) {
        const auto* damage = reinterpret_cast<XDamageNotifyEvent*>(&event);
        XDamageSubtract(display, damage->damage, None, None);
        auto found = windows.find(damage->drawable);
        if (found != windows.end()) {
          shown = look(found->first, found->second);
          if (shown) title = found->second.title;
        }
      }
      if (shown) ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    }
    if (shown) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started + limit - Clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {processFd, POLLIN, 0}};
    const int n = ::poll(fds, processFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n > 0 && processFd >= 0 && (fds[1].revents & POLLIN)) ended = !XPending(display);
  }
  const long rss = shown ? residentKib(pid) : 0;
  const double cpu = shown ? cpuMillis(pid) : 0;
  endProcess(pid);
  if (processFd >= 0) ::close(processFd);
  XCloseDisplay(display);
  if (!shown) {
    std::fprintf(stderr, "first-screen probe: %s\n",
                 ended ? "the program ended before its first screen" : "no first screen within the limit");
    return 1;
  }
  std::printf("first_ms=%.1f rss_kib=%ld cpu_ms=%.0f title=%s\n", ms, rss, cpu, title.c_str());
  return 0;
}

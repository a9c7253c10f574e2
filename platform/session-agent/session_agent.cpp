// session-agent: started by the desktop at every login (an XDG autostart entry), it tells the
// service that its user has logged on, with the session's variables, and holds the connection
// until the session ends: its X display or its session bus closes, or it is stopped. The end of
// the connection (however the agent ends) logs the user off. While no service listens, it waits
// for one (watching the machine root for the agent socket) and connects when it comes; a
// listener that goes makes it wait again. Once the product is installed (its autostart entry
// stands: there when the agent started, put there since, or there when the service took the
// agent's logon) the agent ends when that entry goes: the product was uninstalled, and no service
// will come. An agent that started before the first install waits for it. See
// platform/session_agents.h.
//
// It prints one line per change: "waiting for the service", "logged on (session N)",
// "refused: REASON", "session ended: REASON". Exit codes: 0 the session ended (or the product was
// uninstalled), 1 the session's display or bus cannot be opened or the service refused the agent,
// 2 a usage error.
#include <X11/Xlib.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/desktop_files.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/session_agents.h"
#include "platform/sessions.h"
#include "platform/system_files.h"

namespace agents = tessaband::platform::session_agents;
namespace platform = tessaband::platform;

namespace {

GMainLoop* g_loop = nullptr;
int g_exitCode = 0;
std::string g_packet;
int g_service = -1;
guint g_serviceWatch = 0;
int g_inotify = -1;
guint g_inotifyWatch = 0;
// The product's autostart entry, and whether the product has been seen installed.
std::string g_entry;
bool g_installed = false;
int g_entryInotify = -1;
guint g_entryWatch = 0;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void endSession(const std::string& reason) {
  say("session ended: " + reason);
  g_main_loop_quit(g_loop);
}

std::string packetOf(const platform::Environment& env) {
  std::string packet = std::string(agents::kGreeting) + '\0';
  for (const auto& [name, value] : platform::withoutProxyCredentials(platform::sessionVariables(env)))
    packet += name + "=" + value + '\0';
  return packet;
}

void waitForService();

bool entryStands() {
  struct stat st {};
  return ::lstat(g_entry.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Looks at the entry again: there, the product is installed; gone after that, it was uninstalled.
void checkEntry() {
  if (entryStands()) {
    g_installed = true;
  } else if (g_installed) {
    g_exitCode = 0;
    endSession("the product was uninstalled");
  }
}

gboolean onEntryFolderChange(gint fd, GIOCondition, gpointer) {
  alignas(inotify_event) char buffer[4096];
  bool folderGone = false;
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) folderGone = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  checkEntry();
  if (!folderGone) return G_SOURCE_CONTINUE;
  // Its folder went with it: the next install is seen at the next logon.
  ::close(g_entryInotify);
  g_entryInotify = -1;
  g_entryWatch = 0;
  return G_SOURCE_REMOVE;
}

// Watches the entry's folder (when there is one and it is not watched yet), then looks at the entry.
void watchEntry() {
  if (g_entryInotify < 0) {
    const std::string folder = g_entry.substr(0, g_entry.rfind('/'));
    g_entryInotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (g_entryInotify >= 0 && ::inotify_add_watch(g_entryInotify, folder.c_str(),
                                                   IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                                                       IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) >= 0) {
      g_entryWatch = g_unix_fd_add(g_entryInotify, G_IO_IN, onEntryFolderChange, nullptr);
    } else if (g_entryInotify >= 0) {
      ::close(g_entryInotify);
      g_entryInotify = -1;
    }
  }
  checkEntry();
}

gboolean onServiceSocket(gint fd, GIOCondition condition, gpointer) {
  char answer[512];
  const ssize_t got = (condition & G_IO_IN) ? ::recv(fd, answer, sizeof answer - 1, MSG_DONTWAIT) : 0;
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
  if (got > 0) {
    answer[got] = '\0';
    const std::string text(answer);
    if (text.rfind("ok ", 0) == 0) {
      say("logged on (session " + text.substr(3) + ")");
      watchEntry();  // a service took the logon: the product is installed when its entry stands
      return G_SOURCE_CONTINUE;
    }
    // A refusal holds for every listener (the account, the packet): the agent ends.
    say("refused: " + text.substr(text.find(' ') == std::string::npos ? 0 : text.find(' ') + 1));
    g_exitCode = 1;
    g_main_loop_quit(g_loop);
    return G_SOURCE_REMOVE;
  }
  // The listener went (its service stopped): wait for the next one.
  ::close(g_service);
  g_service = -1;
  g_serviceWatch = 0;
  waitForService();
  return G_SOURCE_REMOVE;
}

bool connectToService() {
  const std::string path = (platform::machineRoot() / agents::kSocketName).string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  if (::send(fd, g_packet.data(), g_packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(g_packet.size())) {
    // A listener that refused the connection at once ("too many agents") has closed it before the
    // packet went: its answer is read as any other.
    char first = 0;
    if (::recv(fd, &first, 1, MSG_DONTWAIT | MSG_PEEK) != 1) {
      ::close(fd);
      return false;
    }
  }
  g_service = fd;
  g_serviceWatch =
      g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onServiceSocket, nullptr);
  return true;
}

gboolean onMachineRootChange(gint fd, GIOCondition, gpointer) {
  alignas(inotify_event) char buffer[4096];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
  if (!connectToService()) return G_SOURCE_CONTINUE;
  ::close(g_inotify);
  g_inotify = -1;
  g_inotifyWatch = 0;
  return G_SOURCE_REMOVE;
}

// Connects now, or watches the machine root (before trying, so that no arrival is missed) until
// the socket comes.
void waitForService() {
  g_inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (g_inotify < 0 || ::inotify_add_watch(g_inotify, platform::machineRoot().c_str(),
                                           IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
    say("session ended: the machine root cannot be watched");
    g_exitCode = 1;
    g_main_loop_quit(g_loop);
    return;
  }
  if (connectToService()) {
    ::close(g_inotify);
    g_inotify = -1;
    return;
  }
  say("waiting for the service");
  g_inotifyWatch = g_unix_fd_add(g_inotify, G_IO_IN, onMachineRootChange, nullptr);
}

int onDisplayError(Display*) {
  say("session ended: the display closed");
  std::_Exit(0);
}

gboolean onDisplay(gint, GIOCondition, gpointer display) {
  // A closed connection ends in the I/O error handler.
  auto* d = static_cast<Display*>(display);
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
  }
  return G_SOURCE_CONTINUE;
}

gboolean onSignal(gpointer) {
  endSession("stopped");
  return G_SOURCE_REMOVE;
}

void onBusClosed(GDBusConnection*, gboolean, GError*, gpointer) { endSession("the session bus closed"); }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: %s (takes no arguments; started by the desktop at login)\n", argv[0]);
    return 2;
  }
  g_loop = g_main_loop_new(nullptr, FALSE);
  g_packet = packetOf(platform::currentEnvironment());
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, onSignal, nullptr);

  Display* display = nullptr;
  if (const char* name = std::getenv("DISPLAY"); name != nullptr && *name != '\0') {
    display = XOpenDisplay(name);
    if (display == nullptr) {
      say("session ended: the display cannot be opened");
      return 1;
    }
    XSetIOErrorHandler(onDisplayError);
    g_unix_fd_add(ConnectionNumber(display), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                  onDisplay, display);
  }
  GDBusConnection* bus = nullptr;
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    GError* error = nullptr;
    bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) {
      say(std::string("session ended: the session bus cannot be opened: ") + (error ? error->message : ""));
      if (error) g_error_free(error);
      return 1;
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_signal_connect(bus, "closed", G_CALLBACK(onBusClosed), nullptr);
  }
  g_entry = platform::system_files::pathOf(platform::desktop::kAutostartEntryFile).string();
  watchEntry();
  waitForService();
  g_main_loop_run(g_loop);
  // Leaving closes the connection, which logs the user off.
  if (g_service >= 0) ::close(g_service);
  if (bus) g_object_unref(bus);
  if (display) XCloseDisplay(display);
  g_main_loop_unref(g_loop);
  return g_exitCode;
}

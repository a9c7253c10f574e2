// Test helper: a desktop notification server on the session bus (DBUS_SESSION_BUS_ADDRESS) that
// shows nothing and records what it is asked, one JSON object a line, into argv[1]:
//   {"call":"ready"}                               once it owns org.freedesktop.Notifications
//   {"call":"Notify","id":N,"app":..,"summary":..,"body":..,"icon":..,"timeout":T,"actions":[..]}
//   {"call":"CloseNotification","id":N}
// On command it acts as a user would: lines written into the FIFO argv[2] (made here) are
//   invoke <id> <action>    ActionInvoked(id, action)
//   close <id> <reason>     NotificationClosed(id, reason)
//   quit
// With argv[3] and argv[4] (uid, gid) it first drops to that account. It ends on "quit", when it
// loses the name, or when the bus goes away.
#include <fcntl.h>
#include <gio/gio.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

const char kIntrospection[] =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "</interface></node>";
const char kPath[] = "/org/freedesktop/Notifications";
const char kInterface[] = "org.freedesktop.Notifications";

std::string g_recordPath;
GMainLoop* g_loop = nullptr;
GDBusConnection* g_connection = nullptr;
guint32 g_nextId = 1;

void record(const nlohmann::json& line) {
  std::ofstream out(g_recordPath, std::ios::app);
  out << line.dump() << "\n";
}

void emit(const char* signal, GVariant* parameters) {
  if (g_connection == nullptr) return;
  g_dbus_connection_emit_signal(g_connection, nullptr, kPath, kInterface, signal, parameters, nullptr);
  g_dbus_connection_flush_sync(g_connection, nullptr, nullptr);
}

void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
              GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const std::string name = method;
  if (name == "Notify") {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    gint32 timeout = 0;
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions,
                  &hints, &timeout);
    nlohmann::json list = nlohmann::json::array();
    const gchar* action = nullptr;
    while (g_variant_iter_next(actions, "&s", &action)) list.push_back(action);
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    const guint32 id = replaces != 0 ? replaces : g_nextId++;
    record({{"call", "Notify"},
            {"id", id},
            {"app", app},
            {"summary", summary},
            {"body", body},
            {"icon", icon},
            {"timeout", timeout},
            {"actions", list}});
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (name == "CloseNotification") {
    guint32 id = 0;
    g_variant_get(parameters, "(u)", &id);
    record({{"call", "CloseNotification"}, {"id", id}});
    g_dbus_method_invocation_return_value(invocation, nullptr);
    emit("NotificationClosed", g_variant_new("(uu)", id, 3u));
  } else if (name == "GetCapabilities") {
    const gchar* caps[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "notification_recorder", "tessaband", "1", "1.2"));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "unknown");
  }
}

gboolean onCommand(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* text = nullptr;
  gsize length = 0;
  while (g_io_channel_read_line(channel, &text, &length, nullptr, nullptr) == G_IO_STATUS_NORMAL && text) {
    std::istringstream in(text);
    g_free(text);
    text = nullptr;
    std::string verb, what;
    guint32 id = 0;
    in >> verb >> id >> what;
    if (verb == "invoke") {
      emit("ActionInvoked", g_variant_new("(us)", id, what.c_str()));
    } else if (verb == "close") {
      emit("NotificationClosed", g_variant_new("(uu)", id, static_cast<guint32>(std::atoi(what.c_str()))));
    } else if (verb == "quit") {
      g_main_loop_quit(g_loop);
    }
  }
  return TRUE;
}

void onAcquired(GDBusConnection*, const gchar*, gpointer) { record({{"call", "ready"}}); }

void onLost(GDBusConnection*, const gchar*, gpointer) {
  if (g_loop) g_main_loop_quit(g_loop);
}

void onBus(GDBusConnection* connection, const gchar*, gpointer) {
  g_connection = connection;
  g_dbus_connection_set_exit_on_close(connection, TRUE);
  static const GDBusInterfaceVTable vtable = {onMethod, nullptr, nullptr, {nullptr}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  g_dbus_connection_register_object(connection, kPath, node->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
  g_dbus_node_info_unref(node);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (argc >= 5) {
    const uid_t uid = static_cast<uid_t>(std::strtoul(argv[3], nullptr, 10));
    const gid_t gid = static_cast<gid_t>(std::strtoul(argv[4], nullptr, 10));
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
      return 3;
  }
  g_recordPath = argv[1];
  const std::string fifo = argv[2];
  ::unlink(fifo.c_str());
  if (::mkfifo(fifo.c_str(), 0622) != 0) return 4;
  ::chmod(fifo.c_str(), 0622);  // the test writes its commands as root or as the same account
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 5;
  g_loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* channel = g_io_channel_unix_new(fd);
  g_io_channel_set_flags(channel, G_IO_FLAG_NONBLOCK, nullptr);
  g_io_add_watch(channel, G_IO_IN, onCommand, nullptr);
  const guint owner =
      g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, onBus,
                     onAcquired, onLost, nullptr, nullptr);
  g_main_loop_run(g_loop);
  g_bus_unown_name(owner);
  g_io_channel_unref(channel);
  ::close(fd);
  return 0;
}

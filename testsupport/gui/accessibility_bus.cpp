/*
 * Brings up the accessibility interface for one X display by running helper processes and keeping
 * their pids. One constructor writes a D-Bus configuration, starts a daemon on it and reads back
 * the address it reports; the other is given an address. Both lead to startLauncher, which starts
 * the launcher and polls until it answers. A failing step returns early with m_running false, and
 * the destructor stops what was started by then.
 */
#include "testsupport/gui/accessibility_bus.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "platform/testing/child_process.h"

namespace tessaband::test {

namespace {

namespace fs = std::filesystem;
namespace child = platform::testing;

// Sets the variables for the lifetime of this object (the children started meanwhile inherit them).
class ScopedEnvironment {
 public:
  // setenv acts on the whole process, so other threads see these values too. A name listed twice
  // is saved twice: with A=0 outside and A=1, A=2 listed, 0 and 1 are saved, and the destructor's
  // reverse order sets 1, then 0.
  explicit ScopedEnvironment(const std::vector<std::pair<std::string, std::string>>& variables) {
    for (const auto& [name, value] : variables) {
      const char* old = std::getenv(name.c_str());
      m_saved.push_back({name, old ? std::string(old) : std::string(), old != nullptr});
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnvironment() {
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
      if (it->had)
        ::setenv(it->name.c_str(), it->value.c_str(), 1);
      else
        ::unsetenv(it->name.c_str());
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  struct Saved {
    std::string name, value;
    bool had;
  };
  std::vector<Saved> m_saved;
};

}  // namespace

AccessibilityBus::AccessibilityBus(const std::string& display, const std::string& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::permissions(folder, fs::perms::owner_all, ec);
  const std::string config = (fs::path(folder) / "bus.conf").string();
  // The temporary stream is destroyed at the end of this statement, which writes out and closes
  // the file before the daemon reads it.
  std::ofstream(config)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      << "<busconfig><type>session</type><listen>unix:path=" << (fs::path(folder) / "bus").string()
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
         "<allow own=\"*\"/></policy></busconfig>\n";
  const std::string mark = "<report>";
  auto bus = child::startReportingChild(
      {"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config, "--print-address", mark},
      mark);
  if (bus.pid < 0) return;
  m_bus = bus.pid;
  m_address = child::readReportLine(bus.reportFd, child::kHelperStartLimit);
  child::closeReport(bus.reportFd);
  // m_bus is already set here, so the destructor still stops a daemon that reported no address.
  if (m_address.empty()) return;
  startLauncher(display, folder, 0, 0);
}

// m_bus stays -1, so the destructor leaves the given session bus running.
AccessibilityBus::AccessibilityBus(const std::string& display, const std::string& folder,
                                   const std::string& sessionAddress, uid_t uid, gid_t gid)
    : m_address(sessionAddress) {
  startLauncher(display, folder, uid, gid);
}

void AccessibilityBus::startLauncher(const std::string& display, const std::string& folder, uid_t uid,
                                     gid_t gid) {
  // The launcher keeps the accessibility bus's socket in its runtime folder, named by the display.
  const ScopedEnvironment environment({{"DISPLAY", display},
                                       {"XDG_RUNTIME_DIR", folder},
                                       {"HOME", folder},
                                       {"DBUS_SESSION_BUS_ADDRESS", m_address}});
  // ":7" gives bus_7. Without a colon find returns npos, npos + 1 wraps to 0 and the whole text is
  // used.
  const fs::path socket = fs::path(folder) / "at-spi" / ("bus_" + display.substr(display.find(':') + 1));
  std::vector<std::string> argv{"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"};
  if (uid != 0)
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                               "--regid=" + std::to_string(gid), "--clear-groups", "--"});
  auto launcher = child::startReportingChild(argv, "<unused>");
  if (launcher.pid < 0) return;
  child::closeReport(launcher.reportFd);
  m_launcher = launcher.pid;
  // Ready once the accessibility bus listens and the launcher answers on the session bus (a
  // program started before that would find no accessibility bus).
  std::vector<std::string> ask{"/usr/bin/dbus-send",  "--session",     "--print-reply",
                               "--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"};
  // The setpriv prefix of the launcher's command, copied by count: a change to the number of its
  // words must change the 5 as well.
  if (uid != 0) ask.insert(ask.begin(), argv.begin(), argv.begin() + 5);
  // The wait must end while `environment` lives, because dbus-send finds the session bus through
  // DBUS_SESSION_BUS_ADDRESS. The answer must also name this folder's socket, so a reply that
  // gives another bus does not count as ready.
  m_running = child::waitForHelper(m_launcher, [&] {
    std::error_code ec;
    std::string answer;
    return fs::is_socket(socket, ec) && child::runCollectingOutput(ask, answer) == 0 &&
           answer.find(socket.string()) != std::string::npos;
  });
  if (m_running) m_accessibility = "unix:path=" + socket.string();
}

AccessibilityBus::~AccessibilityBus() {
  // The launcher ends the accessibility bus it started.
  if (m_launcher > 0) child::stopChild(m_launcher, std::chrono::seconds(5));
  if (m_bus > 0) child::stopChild(m_bus, std::chrono::seconds(5));
}

}  // namespace tessaband::test

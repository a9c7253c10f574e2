#pragma once
// A test desktop for the notifier on an X display: a tray host (trayer), a private session bus
// (dbus-daemon) and a notification server on it, either the recording one
// (tools/notification_recorder) or dunst, which draws its balloons for the screenshots. Every
// helper process dies with the test program. Header-only; in-process GUI tests and end-to-end
// tests share it.
//
//   DesktopSession desktop(folder, {});             // on DISPLAY, as this process's account
//   desktop.applyEnvironment();                     // DBUS_SESSION_BUS_ADDRESS for this process
//   auto notify = desktop.waitForRecord("Notify");  // what the server was asked
//   desktop.command("invoke " + id + " default");   // a click on the balloon
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sessions.h"
#include "platform/testing/child_process.h"

namespace tessaband::test {

enum class DesktopServer { recorder, dunst, none };

struct DesktopOptions {
  bool trayHost = true;
  DesktopServer server = DesktopServer::recorder;
  // The account the bus and the server run as (the tray host is an X client of the display and
  // runs as the caller); the caller's own when uid is 0.
  uid_t uid = 0;
  gid_t gid = 0;
  std::string userName;
  // The X display; DISPLAY when empty.
  std::string display;
};

class DesktopSession {
 public:
  using Server = DesktopServer;
  using Options = DesktopOptions;

  DesktopSession(const std::filesystem::path& folder, const Options& options) : m_folder(folder) {
    std::filesystem::create_directories(m_folder);
    ::chmod(m_folder.c_str(), 0700);
    if (options.uid != 0 && ::chown(m_folder.c_str(), options.uid, options.gid) != 0) return;
    m_display =
        options.display.empty() ? (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "") : options.display;
    m_record = (m_folder / "notifications.jsonl").string();
    m_commands = (m_folder / "commands").string();
    if (!startBus(options)) return;
    if (options.server == Server::recorder) {
      std::vector<std::string> argv = {std::string(TB_TOOLS_DIR) + "/notification_recorder", m_record,
                                       m_commands};
      if (options.uid != 0) {
        argv.push_back(std::to_string(options.uid));
        argv.push_back(std::to_string(options.gid));
      }
      if (!start(argv, {{"DBUS_SESSION_BUS_ADDRESS", m_address}})) return;
      const pid_t recorder = m_children.back();
      if (!platform::testing::waitForHelper(recorder, [&] { return !records("ready").empty(); })) return;
    } else if (options.server == Server::dunst) {
      const std::string config = (m_folder / "dunstrc").string();
      std::ofstream(config) << "[global]\nfont = IPAGothic 11\ngeometry = \"420x5-20+20\"\nwidth = 420\n"
                            << "origin = top-right\noffset = 20x20\nframe_width = 1\nshow_indicators = no\n"
                            << "[urgency_normal]\nbackground = \"#f4f4f4\"\nforeground = \"#202020\"\n"
                            << "frame_color = \"#4060a0\"\ntimeout = 0\n";
      if (options.uid != 0) ::chown(config.c_str(), options.uid, options.gid);
      if (!start({"/usr/bin/dunst", "-config", config}, {{"DBUS_SESSION_BUS_ADDRESS", m_address}}, options))
        return;
    }
    if (options.trayHost &&
        !start({"/usr/bin/trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
                "--height", "32", "--transparent", "false", "--SetDockType", "true"},
               {})) {
      return;
    }
    m_ready = true;
  }

  ~DesktopSession() {
    for (auto it = m_children.rbegin(); it != m_children.rend(); ++it)
      platform::testing::stopChild(*it, std::chrono::seconds(3));
  }
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  bool ready() const { return m_ready; }
  const std::string& busAddress() const { return m_address; }
  const std::string& display() const { return m_display; }
  const std::string& recordPath() const { return m_record; }

  // Logs the account on in this desktop: its display, its bus and the language given.
  bool logOn(const std::string& userName, const std::string& language, std::error_code& ec) const {
    bool created = false;
    return platform::logonUser(
               userName,
               {{"DISPLAY", m_display}, {"DBUS_SESSION_BUS_ADDRESS", m_address}, {"LANG", language}}, created,
               ec)
        .has_value();
  }

  // The bus of this desktop for this process (libnotify connects at its first notification).
  void applyEnvironment() const { ::setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1); }

  // Every call the recording server has recorded, in order.
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(m_record);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      try {
        out.push_back(nlohmann::json::parse(line));
      } catch (...) {
        break;  // a line being written
      }
    }
    return out;
  }
  std::vector<nlohmann::json> records(const std::string& call) const {
    std::vector<nlohmann::json> out;
    for (auto& r : records())
      if (r.value("call", "") == call) out.push_back(r);
    return out;
  }

  // The call's record number `index` (0: the first), waiting for it; nullopt when it does not come.
  std::optional<nlohmann::json> waitForRecord(const std::string& call, std::size_t index = 0,
                                              std::chrono::milliseconds limit = std::chrono::seconds(10),
                                              const std::function<void()>& pump = {}) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto found = records(call);
      if (found.size() > index) return found[index];
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      if (pump)
        pump();
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // A line for the recording server: "invoke <id> <action>", "close <id> <reason>".
  bool command(const std::string& line) const {
    std::ofstream out(m_commands);
    out << line << "\n";
    out.flush();
    return static_cast<bool>(out);
  }

 private:
  bool startBus(const Options& options) {
    const std::string config = (m_folder / "bus.conf").string();
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        << "<busconfig><type>session</type>"
        << (options.uid != 0 ? "<user>" + options.userName + "</user>" : std::string())
        << "<listen>unix:path=" << (m_folder / "bus").string() << "</listen>"
        << "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
           "</busconfig>\n";
    const std::string mark = "<report>";
    auto child = platform::testing::startReportingChild({"/usr/bin/dbus-daemon", "--nofork", "--nopidfile",
                                                         "--config-file=" + config, "--print-address", mark},
                                                        mark);
    if (child.pid < 0) return false;
    m_children.push_back(child.pid);
    m_address = platform::testing::readReportLine(child.reportFd, platform::testing::kHelperStartLimit);
    platform::testing::closeReport(child.reportFd);
    return !m_address.empty();
  }

  // Starts a helper with the display and the extra variables; as the session's account when asked.
  bool start(std::vector<std::string> argv, const std::vector<std::pair<std::string, std::string>>& extra,
             const Options& asAccount = DesktopOptions()) {
    std::vector<std::pair<std::string, std::string>> saved;
    auto set = [&](const std::string& name, const std::string& value) {
      const char* old = std::getenv(name.c_str());
      saved.emplace_back(name, old ? old : std::string("\x01"));
      ::setenv(name.c_str(), value.c_str(), 1);
    };
    set("DISPLAY", m_display);
    for (const auto& [name, value] : extra) set(name, value);
    if (asAccount.uid != 0) {
      // dunst has no switch of its own: setpriv drops to the account (it keeps the environment).
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(asAccount.uid),
                                 "--regid=" + std::to_string(asAccount.gid), "--clear-groups", "--"});
      set("HOME", m_folder.string());
    }
    auto child = platform::testing::startReportingChild(argv, "<unused>");
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second == "\x01")
        ::unsetenv(it->first.c_str());
      else
        ::setenv(it->first.c_str(), it->second.c_str(), 1);
    }
    if (child.pid < 0) return false;
    platform::testing::closeReport(child.reportFd);
    m_children.push_back(child.pid);
    return true;
  }

  std::filesystem::path m_folder;
  std::string m_display;
  std::string m_address;
  std::string m_record;
  std::string m_commands;
  std::vector<pid_t> m_children;
  bool m_ready = false;
};

}  // namespace tessaband::test

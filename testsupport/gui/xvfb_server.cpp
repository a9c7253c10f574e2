#include "testsupport/gui/xvfb_server.h"

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "platform/testing/child_process.h"

namespace tessaband::test {

XvfbServer::XvfbServer() { start(); }

XvfbServer::XvfbServer(const std::string& authority) : m_authority(authority) {
  // One MIT-MAGIC-COOKIE-1 entry of the family "wild": it counts for every address and display.
  std::random_device random;
  std::string cookie;
  for (int i = 0; i < 16; ++i) cookie += static_cast<char>(random() & 0xff);
  const auto field = [](const std::string& bytes) {
    return std::string{static_cast<char>(bytes.size() >> 8), static_cast<char>(bytes.size() & 0xff)} + bytes;
  };
  {
    std::ofstream out(m_authority, std::ios::binary | std::ios::trunc);
    out << std::string("\xff\xff", 2) << field("") << field("") << field("MIT-MAGIC-COOKIE-1")
        << field(cookie);
  }
  std::filesystem::permissions(m_authority,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  start();
}

void XvfbServer::start() {
  const std::string fdMark = "<report descriptor>";
  std::vector<std::string> argv{"/usr/bin/Xvfb", "-displayfd", fdMark, "-nolisten",   "tcp",
                                "-noreset",      "-screen",    "0",    "1280x1024x24"};
  if (!m_authority.empty()) argv.insert(argv.end(), {"-auth", m_authority});
  platform::testing::ReportingChild child = platform::testing::startReportingChild(argv, fdMark);
  if (child.pid < 0) return;
  m_pid = child.pid;
  // Xvfb reports its display as soon as it listens; on a loaded machine that took over 10 s (its
  // end ends the wait).
  const std::string number =
      platform::testing::readReportLine(child.reportFd, platform::testing::kHelperStartLimit);
  platform::testing::closeReport(child.reportFd);
  if (number.empty()) {
    stop();
    return;
  }
  m_display = ":" + number;
  // The number comes as soon as the server listens; a client is served once the server has set up
  // its screen. One connection, opened and closed here, makes every client after it start on a
  // server that serves (a server that died or never serves counts as not running). Without
  // -noreset the server would reset each time its last client leaves (this one, or a program's
  // check of the display), and a client that came during the reset was refused.
  // The probe shows the cookie (Xlib reads the file that XAUTHORITY names at each opening).
  const char* before = std::getenv("XAUTHORITY");
  const std::string kept = before ? before : "";
  if (!m_authority.empty()) ::setenv("XAUTHORITY", m_authority.c_str(), 1);
  const bool serves = platform::testing::waitForHelper(m_pid, [&] {
    Display* probe = XOpenDisplay(m_display.c_str());
    if (probe) XCloseDisplay(probe);
    return probe != nullptr;
  });
  if (!m_authority.empty()) {
    if (before)
      ::setenv("XAUTHORITY", kept.c_str(), 1);
    else
      ::unsetenv("XAUTHORITY");
  }
  if (!serves) stop();
}

XvfbServer::~XvfbServer() { stop(); }

std::map<std::string, std::string> XvfbServer::environment() const {
  std::map<std::string, std::string> env{{"DISPLAY", m_display},
                                         {"GDK_BACKEND", "x11"},
                                         {"NO_AT_BRIDGE", "1"},
                                         {"GSETTINGS_BACKEND", "memory"},
                                         {"WAYLAND_DISPLAY", ""}};
  if (!m_authority.empty()) env["XAUTHORITY"] = m_authority;
  return env;
}

void XvfbServer::applyEnvironment() const {
  for (const auto& [name, value] : environment()) {
    if (value.empty())
      ::unsetenv(name.c_str());
    else
      ::setenv(name.c_str(), value.c_str(), 1);
  }
}

void XvfbServer::stop() {
  if (m_pid <= 0) return;
  platform::testing::stopChild(m_pid, std::chrono::seconds(5));
  m_pid = -1;
  m_display.clear();
}

}  // namespace tessaband::test

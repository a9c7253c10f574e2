#pragma once
// pkexec as a desktop user meets it, on a test's machine and through the real pkexec and polkitd:
// in a mount namespace of the test's own (platform/testing/private_mounts.h), a system bus of its
// own (dbus-daemon --system on a private /run/dbus) and polkitd, reading the machine's polkit
// actions (<root>/usr/share/polkit-1/actions) and one rule of the test's that grants one action to
// one account, as that administrator's password typed into the authentication agent would. pkexec
// keeps no TESSABAND_ROOT, so there the default machine root (/var/lib/tessaband) is the test's
// machine root, and the system folders that an install on the default machine root writes to
// (usr/share/applications, usr/share/polkit-1/actions, etc/xdg/autostart) are the test machine's
// own; systemd is not the init there (an empty run/systemd). The test's thread and every process it
// starts afterwards share the namespace; the host's bus, polkit, system folders and machine root are
// never touched, and the namespace ends with the test. Without start() it is a default machine of
// the test's own alone.
//
//   tessaband::test::PrivatePolkit polkit(h.root());
//   if (!polkit.entered()) GTEST_SKIP() << polkit.why();
//   ... install, which writes the action ...
//   ASSERT_TRUE(polkit.start("com.marvu.tessaband.manager", admin.name)) << polkit.why();
//
// Header only; test programs only, run as root.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "platform/machine.h"
#include "platform/process.h"
#include "platform/testing/child_process.h"
#include "platform/testing/private_mounts.h"
#include "testsupport/machine_root.h"
#include "testsupport/poll.h"

namespace tessaband::test {

class PrivatePolkit {
 public:
  explicit PrivatePolkit(const std::filesystem::path& machineRoot) : m_root(machineRoot) {
    namespace fs = std::filesystem;
    namespace pt = platform::testing;
    std::error_code ec;
    for (const char* tool : {kPkexec, kDbusDaemon, kPolkitd, kDbusSend})
      if (!fs::is_regular_file(tool, ec)) {
        m_why = std::string(tool) + " is not installed";
        return;
      }
    if (!pt::enterPrivateMountNamespace(ec)) {
      m_why = "no mount namespace of the test's own: " + ec.message();
      return;
    }
    // The default machine root is the test's; where the host has none, an empty /var/lib holds it.
    const fs::path defaultRoot(platform::kDefaultMachineRoot);
    if (!fs::is_directory(defaultRoot, ec) &&
        !(pt::mountEmptyFolder(defaultRoot.parent_path(), ec) && fs::create_directory(defaultRoot, ec))) {
      m_why = "no place for the default machine root: " + ec.message();
      return;
    }
    if (!pt::bindFolder(m_root, defaultRoot, ec) || !pt::mountEmptyFolder("/run/dbus", ec)) {
      m_why = "the private mounts cannot be made: " + ec.message();
      return;
    }
    // The host's folders are covered, never made: one that is missing skips the test.
    for (const char* relative : kSystemFolders) {
      const fs::path host = fs::path("/") / relative;
      if (!fs::is_directory(host, ec)) {
        m_why = host.string() + " is missing on this machine";
        return;
      }
      fs::create_directories(m_root / relative, ec);
      for (fs::path d = m_root / relative; d != m_root; d = d.parent_path())
        fs::permissions(d, static_cast<fs::perms>(0755), ec);
      if (!pt::bindFolder(m_root / relative, host, ec)) {
        m_why = host.string() + " cannot be covered: " + ec.message();
        return;
      }
    }
    if (fs::is_directory("/run/systemd", ec) && !pt::mountEmptyFolder("/run/systemd", ec)) {
      m_why = "/run/systemd cannot be covered: " + ec.message();
      return;
    }
    m_entered = true;
  }
  ~PrivatePolkit() {
    for (pid_t pid : {m_polkitd, m_bus})
      if (pid > 0) platform::testing::stopChild(pid, std::chrono::seconds(5));
  }
  PrivatePolkit(const PrivatePolkit&) = delete;
  PrivatePolkit& operator=(const PrivatePolkit&) = delete;

  bool entered() const { return m_entered; }
  const std::string& why() const { return m_why; }

  // The bus and polkitd, with the machine's actions and the rule that lets `userName` run the
  // action `actionId` without a password; true once polkitd is on the bus. polkitd starts once the
  // bus answers (one that found no bus would end at once); each wait ends when its daemon ends.
  bool start(const std::string& actionId, const std::string& userName) {
    namespace fs = std::filesystem;
    namespace pt = platform::testing;
    if (!m_entered) return false;
    std::error_code ec;
    const fs::path rules = m_root / "polkit-rules";
    fs::create_directories(rules, ec);
    fs::permissions(rules, static_cast<fs::perms>(0755), ec);
    {
      std::ofstream out(rules / "50-tessaband-test.rules");
      out << "polkit.addRule(function(action, subject) {\n"
          << "  if (action.id == \"" << actionId << "\" && subject.user == \"" << userName << "\")\n"
          << "    return polkit.Result.YES;\n"
          << "});\n";
    }
    fs::permissions(rules / "50-tessaband-test.rules", static_cast<fs::perms>(0644), ec);
    if (!pt::bindFolder(rules, "/etc/polkit-1/rules.d", ec)) {
      m_why = "the rule cannot be mounted: " + ec.message();
      return false;
    }
    m_bus = startDaemon(kDbusDaemon, {kDbusDaemon, "--system", "--nofork", "--nopidfile"}, "system-bus.out");
    if (m_bus <= 0) return false;
    const auto ask = [](const std::string& name) {
      return runProcess({kDbusSend, "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                         "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name})
                 .output.find("boolean true") != std::string::npos;
    };
    if (!pt::waitForHelper(
            m_bus, [&] { return ask("org.freedesktop.DBus"); }, pt::kHelperStartLimit,
            std::chrono::milliseconds(100))) {
      m_why = std::string("the system bus did not come up") + (pt::childRuns(m_bus) ? "" : " (it ended)") +
              ": " + textOf("system-bus.out");
      return false;
    }
    m_polkitd = startDaemon(kPolkitd, {kPolkitd, "--no-debug"}, "polkitd.out");
    if (m_polkitd <= 0) return false;
    const bool up = pt::waitForHelper(
        m_polkitd, [&] { return ask("org.freedesktop.PolicyKit1"); }, pt::kHelperStartLimit,
        std::chrono::milliseconds(100));
    if (!up)
      m_why = std::string("polkitd did not come on the bus") +
              (pt::childRuns(m_polkitd) ? "" : " (it ended)") + ": " + textOf("system-bus.out") +
              textOf("polkitd.out");
    return up;
  }

  static constexpr const char* kPkexec = "/usr/bin/pkexec";

 private:
  static constexpr const char* kSystemFolders[] = {"usr/share/applications", "usr/share/polkit-1/actions",
                                                   "etc/xdg/autostart"};
  static constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
  static constexpr const char* kPolkitd = "/usr/lib/polkit-1/polkitd";
  static constexpr const char* kDbusSend = "/usr/bin/dbus-send";

  std::string textOf(const std::string& name) const {
    std::ifstream in(m_root / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  pid_t startDaemon(const std::string& program, const std::vector<std::string>& argv,
                    const std::string& out) {
    platform::StartOptions options;
    options.outputFile = (m_root / out).string();
    std::error_code ec;
    const auto pid = platform::startProcess(program, argv, options, ec);
    if (!pid) m_why = program + " did not start: " + ec.message();
    return pid.value_or(-1);
  }

  std::filesystem::path m_root;
  bool m_entered = false;
  std::string m_why;
  pid_t m_bus = -1;
  pid_t m_polkitd = -1;
};

}  // namespace tessaband::test

// A service started through a launcher that runs it in place, as systemd-run --scope does on a
// systemd host: the manager's status, controls and pinned process are the service program's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/scm.h"
#include "platform/service_scope.h"
#include "testsupport/machine_root.h"
#include "testsupport/poll.h"

namespace fs = std::filesystem;
namespace scm = tessaband::platform::scm;
using tessaband::test::eventually;
using tessaband::test::MachineRoot;

namespace {

const std::string kService = std::string(TB_TOOLS_DIR) + "/scm_test_service";
const std::string kLauncher = std::string(TB_TOOLS_DIR) + "/scope_launcher";

std::vector<std::string> readLines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The first line that starts with `prefix`, empty when none does.
std::string lineStarting(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& l : lines)
    if (l.rfind(prefix, 0) == 0) return l;
  return std::string();
}

class ServiceScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    log = root.path() / "service.log";
    scm::ServiceConfig config;
    config.binaryPath = kService;
    ASSERT_TRUE(scm::createService("TestSvc", config));
  }
  void TearDown() override {
    scm::ServiceStatusProcess st;
    if (scm::queryServiceStatus("TestSvc", st) && st.processId > 0) ::kill(st.processId, SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  std::vector<std::string> output() const { return readLines(root.path() / "scm/testsvc/output"); }
  scm::ServiceStatusProcess status() {
    scm::ServiceStatusProcess st;
    scm::queryServiceStatus("TestSvc", st);
    return st;
  }

  MachineRoot root;
  fs::path log;
};

TEST_F(ServiceScopeTest, TheServiceProgramRunsInPlaceOfTheLauncher) {
  // systemd as the launcher's lookup sees it: no unit of the service's scope name.
  const scm::UnitLookup none = [](const std::string&) -> std::optional<bool> { return false; };
  scm::ServiceLauncher launcher{kLauncher, none};
  ASSERT_TRUE(scm::startService("TestSvc", {log.string(), "two words"}, 10000, launcher));
  ASSERT_TRUE(scm::waitForState("TestSvc", scm::State::Running, 10000));

  // The launcher ran with the scope's options (the scope named after the service), and the
  // service program in its place.
  const std::string launched = lineStarting(output(), "scope-launcher ");
  EXPECT_NE(launched.find(" --unit=tessaband-testsvc.scope "), std::string::npos) << launched;
  const std::vector<std::string> lines = readLines(log);
  EXPECT_EQ(lineStarting(lines, "main "), "main scm_test_service " + log.string() + " two words");
  EXPECT_EQ(lineStarting(lines, "env TESSABAND_ROOT="), "env TESSABAND_ROOT=" + root.path().string());
  // The process the manager pinned is the service program itself (a session leader: its session
  // id is its pid), not a parent that forked it.
  const pid_t pid = status().processId;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(lineStarting(lines, "sid "), "sid " + std::to_string(pid));

  scm::ServiceStatus after;
  ASSERT_TRUE(scm::controlService("TestSvc", scm::kControlStop, &after));
  EXPECT_TRUE(scm::waitForState("TestSvc", scm::State::Stopped, 10000));
  EXPECT_TRUE(eventually([&] {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return ::kill(pid, 0) != 0;
  }));

  // Started again and killed: the manager sees its own process gone.
  ASSERT_TRUE(scm::startService("TestSvc", {log.string()}, 10000, launcher));
  const pid_t second = status().processId;
  ASSERT_GT(second, 0);
  ::kill(second, SIGKILL);
  EXPECT_TRUE(eventually([&] {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return status().status.currentState == scm::State::Stopped;
  }));
}

// A start that cannot go through the launcher fails and leaves the service STOPPED; a missing
// program is named as such, an untrusted launcher is never run, and the reason a program that ends
// before its dispatcher hands over comes through the launcher.
TEST_F(ServiceScopeTest, FailedLaunchesLeaveTheServiceStopped) {
  const fs::path open = root.path() / "open";
  fs::create_directories(open);
  ::chmod(open.c_str(), 0777);
  fs::copy_file(kLauncher, open / "scope_launcher");
  struct Case {
    const char* what;
    std::string launcher;
    std::string program;
    std::string message;     // in the failure's message
    std::uint32_t exitCode;  // the stopped status's win32ExitCode
    bool launched;           // the launcher ran
  } cases[] = {
      {"launcher refuses", "/usr/bin/false", kService, "ended before it reported a status",
       scm::kErrorServiceRequestTimeout, false},
      {"missing program", kLauncher, "/nonexistent/svc", "No such file", 2, false},
      {"untrusted launcher", (open / "scope_launcher").string(), kService, "is not trusted",
       scm::kErrorGeneric, false},
      {"program refuses", kLauncher, kService + " --refuse",
       "ended before it reported a status: refused before its dispatcher", scm::kErrorServiceRequestTimeout,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scm::ServiceConfigChange change;
    change.binaryPath = c.program;
    ASSERT_TRUE(scm::changeServiceConfig("TestSvc", change));
    fs::remove(root.path() / "scm/testsvc/output");
    const scm::Result r =
        scm::startService("TestSvc", {log.string()}, 10000, scm::ServiceLauncher{c.launcher, {}});
    EXPECT_FALSE(r);
    EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
    const scm::ServiceStatusProcess st = status();
    EXPECT_EQ(st.status.currentState, scm::State::Stopped);
    EXPECT_EQ(st.status.win32ExitCode, c.exitCode);
    EXPECT_EQ(lineStarting(output(), "scope-launcher ") != "", c.launched);
  }
}

}  // namespace

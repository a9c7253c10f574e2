/*
 * Gives each test a machine root of its own, two accounts and a registered but stopped service,
 * which the test then starts and stops itself. Agents run as separate processes whose pids are
 * kept, so teardown can end those a test leaves behind. Tests follow progress from outside, by
 * polling the service's log, the agents' output files and the session records.
 */
#pragma once
// The session agents' listener inside a real service process (the scm test service "Svc"), with
// real agents of two test accounts (no display, no session bus).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/scm.h"
#include "platform/session_agents.h"
#include "platform/sessions.h"
#include "testsupport/machine_root.h"
#include "testsupport/poll.h"
#include "testsupport/test_users.h"

namespace session_agents_test {

namespace fs = std::filesystem;
namespace platform = tessaband::platform;
namespace scm = tessaband::platform::scm;
using tessaband::test::eventually;
using tessaband::test::MachineRoot;
using tessaband::test::runProcess;

inline const std::string kCtl = std::string(TB_BINARY_DIR) + "/platform/platformctl";
inline const std::string kService = std::string(TB_TOOLS_DIR) + "/scm_test_service";
inline const std::string kAgent = std::string(TB_BINARY_DIR) + "/platform/session-agent";

inline std::string readFile(const fs::path& path) {
  // A file that is missing or not yet written reads as empty, so a poll can begin before its
  // writer does.
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SessionAgentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    user = tessaband::test::ensureTestUser("tbplat_user");
    admin = tessaband::test::ensureTestUser("tbplat_admin");
    log = (root.path() / "service.log").string();
    ASSERT_EQ(runProcess({kCtl, "service", "create", "Svc", "--binpath", kService + " " + log}).exitCode, 0);
  }
  void TearDown() override {
    endAgents();
    scm::ServiceStatusProcess st;
    if (scm::queryServiceStatus("Svc", st) && st.processId > 0) ::kill(st.processId, SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  void endAgents() {
    for (pid_t pid : agents) {
      ::kill(pid, SIGKILL);
      platform::waitChild(pid, true);
    }
    // Emptied so that teardown, after a test's own call, signals no pid that was already reaped.
    agents.clear();
  }
  bool start() {
    return scm::startService("Svc", {}) && scm::waitForState("Svc", scm::State::Running, 20000);
  }
  bool stop() {
    return scm::controlService("Svc", scm::kControlStop) &&
           scm::waitForState("Svc", scm::State::Stopped, 20000);
  }
  pid_t startAgent(const tessaband::test::TestUser& as, const fs::path& out) {
    std::error_code ec;
    auto token = platform::tokenForUser(as.name, ec);
    EXPECT_TRUE(token) << ec.message();
    if (!token) return -1;
    platform::StartOptions options;
    // Points into the local token, which has to outlive the startProcess call.
    options.token = &*token;
    options.outputFile = out.string();
    options.environment = platform::Environment{
        {"TESSABAND_ROOT", root.path().string()}, {"PATH", "/usr/bin:/bin"}, {"LANG", "en_US.UTF-8"}};
    auto pid = platform::startProcess(kAgent, {kAgent}, options, ec);
    EXPECT_TRUE(pid) << ec.message();
    // Only real pids go in: a -1 here would make the kill in endAgents signal every process the
    // test may signal.
    if (pid) agents.push_back(*pid);
    return pid.value_or(-1);
  }
  // Callers test for presence, so a session with id 0 would still count as one.
  static std::optional<std::uint32_t> sessionOf(const std::string& name) {
    auto s = platform::findSessionOfUser(name);
    return s ? std::optional<std::uint32_t>(s->id) : std::nullopt;
  }
  bool logged(const std::string& line) {
    // The newline ends the match: "control 14 5 1" is not found in "control 14 5 12". An earlier
    // identical line also satisfies it.
    return eventually([&] { return readFile(log).find(line + "\n") != std::string::npos; },
                      std::chrono::seconds(30));
  }

  MachineRoot root;
  tessaband::test::TestUser user, admin;
  std::string log;
  std::vector<pid_t> agents;
};

}  // namespace session_agents_test

// The session agents' listener inside a real service process, with real agents of two accounts
// (no display, no session bus): the logon and logoff controls reach the service, and the record of
// the agents' accounts outlives the service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/scm.h"
#include "platform/session_agents.h"
#include "platform/sessions.h"
#include "testsupport/machine_root.h"
#include "testsupport/poll.h"
#include "testsupport/test_users.h"

namespace fs = std::filesystem;
namespace platform = tessaband::platform;
namespace scm = tessaband::platform::scm;
using tessaband::test::eventually;
using tessaband::test::MachineRoot;
using tessaband::test::runProcess;

namespace {

const std::string kCtl = std::string(TB_BINARY_DIR) + "/platform/platformctl";
const std::string kService = std::string(TB_TOOLS_DIR) + "/scm_test_service";
const std::string kAgent = std::string(TB_BINARY_DIR) + "/platform/session-agent";

std::string readFile(const fs::path& path) {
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
    for (pid_t pid : agents) {
      ::kill(pid, SIGKILL);
      platform::waitChild(pid, true);
    }
    scm::ServiceStatusProcess st;
    if (scm::queryServiceStatus("Svc", st) && st.processId > 0) ::kill(st.processId, SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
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
    options.token = &*token;
    options.outputFile = out.string();
    options.environment = platform::Environment{
        {"TESSABAND_ROOT", root.path().string()}, {"PATH", "/usr/bin:/bin"}, {"LANG", "en_US.UTF-8"}};
    auto pid = platform::startProcess(kAgent, {kAgent}, options, ec);
    EXPECT_TRUE(pid) << ec.message();
    if (pid) agents.push_back(*pid);
    return pid.value_or(-1);
  }
  static std::optional<std::uint32_t> sessionOf(const std::string& name) {
    auto s = platform::findSessionOfUser(name);
    return s ? std::optional<std::uint32_t>(s->id) : std::nullopt;
  }
  bool logged(const std::string& line) {
    return eventually([&] { return readFile(log).find(line + "\n") != std::string::npos; },
                      std::chrono::seconds(30));
  }

  MachineRoot root;
  tessaband::test::TestUser user, admin;
  std::string log;
  std::vector<pid_t> agents;
};

TEST_F(SessionAgentsTest, LogonAndLogoffControlsReachTheServiceAndTheRecordIsRootsAlone) {
  ASSERT_TRUE(start());
  const pid_t first = startAgent(user, root.path() / "a1.out");
  const pid_t second = startAgent(admin, root.path() / "a2.out");
  ASSERT_TRUE(
      eventually([&] { return sessionOf(user.name) && sessionOf(admin.name); }, std::chrono::seconds(30)))
      << readFile(root.path() / "a1.out") << readFile(root.path() / "a2.out");
  const std::uint32_t id = *sessionOf(user.name);
  EXPECT_TRUE(logged("control 14 5 " + std::to_string(id))) << readFile(log);
  // The socket is every account's; the record of the accounts root's alone.
  struct stat st {};
  ASSERT_EQ(::lstat((root.path() / platform::session_agents::kSocketName).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::lstat((root.path() / "session-agents.accounts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  const std::string record = readFile(root.path() / "session-agents.accounts");
  EXPECT_NE(record.find(user.name + "\n"), std::string::npos) << record;

  ::kill(first, SIGTERM);
  EXPECT_EQ(platform::waitChild(first, true), 0);
  EXPECT_TRUE(logged("control 14 6 " + std::to_string(id))) << readFile(log);
  EXPECT_FALSE(sessionOf(user.name));
  EXPECT_TRUE(sessionOf(admin.name));
  // A stop logs no one off; the agent connects to the next start without a new session.
  const std::uint32_t adminId = *sessionOf(admin.name);
  ASSERT_TRUE(stop());
  EXPECT_TRUE(sessionOf(admin.name));
  EXPECT_FALSE(fs::exists(root.path() / platform::session_agents::kSocketName));
  ASSERT_TRUE(start());
  EXPECT_TRUE(eventually(
      [&] {
        const std::string out = readFile(root.path() / "a2.out");
        const std::size_t again = out.rfind("logged on (session " + std::to_string(adminId) + ")");
        const std::size_t waited = out.find("waiting for the service");
        return again != std::string::npos && waited != std::string::npos && again > waited;
      },
      std::chrono::seconds(30)))
      << readFile(root.path() / "a2.out");
  EXPECT_EQ(sessionOf(admin.name), adminId);
  ::kill(second, SIGKILL);
  platform::waitChild(second, true);
  EXPECT_TRUE(eventually([&] { return !sessionOf(admin.name); }, std::chrono::seconds(30)));
}

}  // namespace

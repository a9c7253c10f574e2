// The session agents' listener inside a real service process, with real agents of two accounts
// (no display, no session bus): the logon and logoff controls reach the service, and the record of
// the agents' accounts outlives the service.
#include "platform/tests/session_agents_fixture.h"

#include <sys/stat.h>

using namespace session_agents_test;

namespace {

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

namespace {

// A thread of the service that waits for long (the listener in a session change of another service
// that never answers) holds up no stop: the process ends within the stop's bound after STOPPED,
// having given up the agents' socket; a start right after the STOPPED waits for that end, and its
// listener takes the agents again.
TEST_F(SessionAgentsTest, AStopEndsTheProcessWhileItsListenerWaitsForAServiceThatNeverAnswers) {
  const std::string hungLog = (root.path() / "hung.log").string();
  ASSERT_EQ(runProcess({kCtl, "service", "create", "Hung", "--binpath",
                        kService + " " + hungLog + " --hang-session"})
                .exitCode,
            0);
  ASSERT_TRUE(start());  // first: this service's dispatcher holds the agents' socket
  ASSERT_TRUE(scm::startService("Hung", {}) && scm::waitForState("Hung", scm::State::Running, 20000));
  const fs::path out = root.path() / "a1.out";
  startAgent(user, out);
  ASSERT_TRUE(eventually([&] { return readFile(hungLog).find("hanging\n") != std::string::npos; },
                         std::chrono::seconds(30)))
      << readFile(out);
  scm::ServiceStatusProcess st;
  ASSERT_TRUE(scm::queryServiceStatus("Svc", st));
  const pid_t pid = st.processId;
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(scm::controlService("Svc", scm::kControlStop));
  ASSERT_TRUE(eventually([&] {
    scm::ServiceStatusProcess now;
    return scm::queryServiceStatus("Svc", now) && now.status.currentState == scm::State::Stopped;
  }));
  // Started at once: the start waits for the end of the process, which platformctl's stop waits
  // 15 s for.
  ASSERT_TRUE(start());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
  EXPECT_FALSE(platform::isProcessRunning(pid));
  EXPECT_TRUE(eventually(
      [&] {
        const std::string text = readFile(out);
        const auto first = text.find("logged on (session ");
        return first != std::string::npos && text.find("logged on (session ", first + 1) != std::string::npos;
      },
      std::chrono::seconds(30)))
      << readFile(out);
  EXPECT_TRUE(fs::exists(root.path() / platform::session_agents::kSocketName));
  ASSERT_TRUE(scm::queryServiceStatus("Hung", st));
  ::kill(st.processId, SIGKILL);
}

}  // namespace

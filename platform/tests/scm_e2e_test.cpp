// The service control manager with real service processes, driven through platformctl and the
// client interface.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine.h"
#include "platform/scm.h"
#include "testsupport/machine_root.h"
#include "testsupport/poll.h"

namespace scm = tessaband::platform::scm;
using tessaband::test::eventually;
using tessaband::test::MachineRoot;
using tessaband::test::runProcess;

namespace {

// Takes a real service program through create, start, control, stop and delete, partly through
// platformctl as a child process and partly through scm calls made by the test itself. What
// happened is judged from two sources: the status the manager shows, and a log the service writes,
// whose path is its first start argument. Each test has a machine root of its own, creates the
// service there, and waits for Running before it sends controls. The fixture adopts the detached
// services, so it also has to collect them when they end.
const std::string kCtl = std::string(TB_BINARY_DIR) + "/platform/platformctl";
const std::string kService = std::string(TB_TOOLS_DIR) + "/scm_test_service";

// Cuts newlines and spaces at the end only, so that a printed line can be compared with a bare
// state name such as "RUNNING".
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A file that cannot be opened gives no lines. A loop that checks what is absent would then pass
// unnoticed, so pair it with a check for a line that must be present.
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Compares whole lines: "control 1 0 0" is not found in "control 1 0 01".
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const auto& l : lines)
    if (l == line) return true;
  return false;
}

class ScmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Detached services are re-parented to this process, which reaps them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    log = (root.path() / "service.log").string();
  }
  void TearDown() override {
    // The root is still there, because the fixture's members are destroyed after TearDown. This
    // catches a service left running by a failed assertion. The test for a positive id matters:
    // kill with 0 would signal this process's whole group.
    scm::ServiceStatusProcess st;
    if (scm::queryServiceStatus("TestSvc", st) && st.processId > 0) ::kill(st.processId, SIGKILL);
    reap();
  }
  static void reap() {
    // Never blocks: waitpid gives 0 when no child has ended yet and -1 when there are no children,
    // and both end the loop. It takes the exit status of any child, so it must not run while
    // another caller still waits for one.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  tessaband::test::ProcessResult ctl(std::vector<std::string> args) {
    args.insert(args.begin(), kCtl);
    return runProcess(args);
  }
  // The extra text is joined to the program path as it is, so it has to bring its own leading
  // space.
  void createTestService(const std::string& extra = "") {
    auto r =
        ctl({"service", "create", "TestSvc", "--binpath", kService + extra, "--display", "Test service"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  std::string query() { return trim(ctl({"service", "query", "TestSvc"}).output); }

  MachineRoot root;
  std::string log;
};

TEST_F(ScmTest, DatabaseCreateConfigQueryDelete) {
  createTestService();
  scm::ServiceConfig config;
  ASSERT_TRUE(scm::queryServiceConfig("testsvc", config));  // names compare without case
  EXPECT_EQ(config.binaryPath, kService);
  EXPECT_EQ(config.startType, scm::StartType::Demand);
  EXPECT_EQ(config.displayName, "Test service");
  EXPECT_EQ(query(), "STOPPED");

  auto r = ctl({"service", "config", "TestSvc", "--start", "auto", "--description", "Ein Dienst"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  ASSERT_TRUE(scm::queryServiceConfig("TestSvc", config));
  EXPECT_EQ(config.startType, scm::StartType::Auto);
  EXPECT_EQ(config.description, "Ein Dienst");
  EXPECT_EQ(config.binaryPath, kService);

  // Exit code 2 stands for a command line that is wrong in itself, 1 for a well-formed request
  // that the manager refuses. Each row needs at least three arguments, because the failure message
  // prints the second and third.
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  } cases[] = {
      {{"service", "create", "TestSvc", "--binpath", kService}, 1},   // exists already
      {{"service", "create", "Other"}, 2},                            // no --binpath
      {{"service", "create", "a/b", "--binpath", kService}, 1},       // invalid name
      {{"service", "config", "Missing", "--start", "auto"}, 1},       // no such service
      {{"service", "config", "TestSvc", "--start", "sometimes"}, 2},  // bad start type
      {{"service", "query", "Missing"}, 1},
      {{"service", "stop", "TestSvc"}, 1},  // not running
      {{"service", "frobnicate", "TestSvc"}, 2},
  };
  for (const auto& c : cases) {
    auto res = ctl(c.args);
    EXPECT_EQ(res.exitCode, c.exitCode) << c.args[1] << " " << c.args[2] << ": " << res.output;
  }

  ASSERT_EQ(ctl({"service", "delete", "TestSvc"}).exitCode, 0);
  EXPECT_FALSE(scm::serviceExists("TestSvc"));
  EXPECT_EQ(ctl({"service", "query", "TestSvc"}).exitCode, 1);
}

TEST_F(ScmTest, StartRunsDetachedRootChildWithArgumentsAndCleanEnvironment) {
  createTestService();
  ::setenv("TB_SCM_CANARY", "leak", 1);
  // The canary is set in this process only around this call, so platformctl inherits it and the
  // service's logged environment shows whether it was passed on.
  auto r = ctl({"service", "start", "TestSvc", log, "two words"});
  ::unsetenv("TB_SCM_CANARY");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  ASSERT_TRUE(scm::waitForState("TestSvc", scm::State::Running, 10000));
  EXPECT_EQ(query(), "RUNNING");

  auto lines = readLines(log);
  EXPECT_TRUE(contains(lines, "main scm_test_service " + log + " two words"));
  EXPECT_TRUE(contains(lines, "env TESSABAND_ROOT=" + root.path().string()));
  EXPECT_TRUE(contains(lines, "env HOME=/root"));
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("TB_SCM_CANARY"), std::string::npos);
    EXPECT_EQ(l.find(scm::kEnvServiceName), std::string::npos);
  }
  // The service logs its session id; this process's own id there would mean that it was not
  // detached.
  EXPECT_FALSE(contains(lines, "sid " + std::to_string(::getsid(0))));

  scm::ServiceStatusProcess st;
  ASSERT_TRUE(scm::queryServiceStatus("TestSvc", st));
  EXPECT_GT(st.processId, 0);
  // A second start is refused, and so is deleting a running service.
  EXPECT_EQ(scm::startService("TestSvc", {log}).error, scm::kErrorServiceAlreadyRunning);
  EXPECT_EQ(scm::deleteService("TestSvc").error, scm::kErrorServiceMarkedForDelete);

  // The control channel is root's alone.
  struct stat dirStat {};
  ASSERT_EQ(::stat((root.path() / "scm").c_str(), &dirStat), 0);
  EXPECT_EQ(dirStat.st_mode & 0777, 0700u);

  r = ctl({"service", "stop", "TestSvc"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(trim(r.output), "STOPPED");
  // The state can be STOPPED while the process is still ending. Reaping comes first in each try:
  // an ended child that nobody collected still counts as existing, and kill with signal 0 would go
  // on succeeding.
  EXPECT_TRUE(eventually([&] {
    reap();
    return ::kill(st.processId, 0) != 0;
  }));
  EXPECT_TRUE(contains(readLines(log), "control 1 0 0"));
}

TEST_F(ScmTest, ControlsReachTheHandlerOnlyWhenAccepted) {
  createTestService();
  ASSERT_TRUE(scm::startService("TestSvc", {log, "--no-session"}));
  ASSERT_TRUE(scm::waitForState("TestSvc", scm::State::Running, 10000));

  auto r = ctl({"service", "pause", "TestSvc"});
  EXPECT_EQ(trim(r.output), "PAUSED") << r.output;
  r = ctl({"service", "continue", "TestSvc"});
  EXPECT_EQ(trim(r.output), "RUNNING") << r.output;

  scm::ServiceStatus after;
  EXPECT_TRUE(scm::controlService("TestSvc", scm::kControlInterrogate, &after));
  EXPECT_EQ(after.currentState, scm::State::Running);

  // Session changes are not accepted by this instance: neither delivered nor broadcast to it.
  auto refused = scm::controlServiceEx("TestSvc", scm::kControlSessionChange, scm::kSessionLogon, 7);
  // The direct call reports the refusal as an error, while the broadcast skips such a service and
  // returns the number it reached, here 0.
  EXPECT_EQ(refused.error, scm::kErrorServiceCannotAcceptControl);
  EXPECT_EQ(scm::broadcastSessionChange(scm::kSessionLogon, 7), 0);

  auto lines = readLines(log);
  EXPECT_TRUE(contains(lines, "control 2 0 0"));
  EXPECT_TRUE(contains(lines, "control 3 0 0"));
  EXPECT_TRUE(contains(lines, "control 4 0 0"));
  // With start position 0, rfind can match only at the beginning of the line, so 0 means that the
  // line starts with the session change code.
  for (const auto& l : lines) EXPECT_NE(l.rfind("control 14", 0), 0u) << l;
  ASSERT_TRUE(scm::controlService("TestSvc", scm::kControlStop));
  EXPECT_TRUE(scm::waitForState("TestSvc", scm::State::Stopped, 10000));
}

TEST_F(ScmTest, SessionChangeCarriesEventAndSession) {
  createTestService();
  ASSERT_TRUE(scm::startService("TestSvc", {log}));
  ASSERT_TRUE(scm::waitForState("TestSvc", scm::State::Running, 10000));
  EXPECT_EQ(scm::broadcastSessionChange(scm::kSessionLogon, 42), 1);
  // The numbers are the control code, the event and the session: 14, then 5 for a logon, then the
  // 42 passed above. The log is read without waiting, so the broadcast may return only once the
  // handler has written its line.
  EXPECT_TRUE(contains(readLines(log), "control 14 5 42"));
  ASSERT_TRUE(scm::controlService("TestSvc", scm::kControlStop));
  EXPECT_TRUE(scm::waitForState("TestSvc", scm::State::Stopped, 10000));
}

TEST_F(ScmTest, RefusedAndFailedStarts) {
  createTestService();
  ASSERT_EQ(ctl({"service", "config", "TestSvc", "--start", "disabled"}).exitCode, 0);
  EXPECT_EQ(scm::startService("TestSvc", {log}).error, scm::kErrorServiceDisabled);
  ASSERT_EQ(
      ctl({"service", "config", "TestSvc", "--start", "demand", "--binpath", "/nonexistent/svc"}).exitCode,
      0);
  // The change above also lifts the disabled start type. Otherwise this start and the later ones
  // would be refused for that reason and prove nothing about the program.
  EXPECT_FALSE(scm::startService("TestSvc", {log}));
  EXPECT_EQ(query(), "STOPPED");
  // A program that never reaches the dispatcher ends as STOPPED.
  ASSERT_EQ(ctl({"service", "config", "TestSvc", "--binpath", "/bin/true"}).exitCode, 0);
  EXPECT_FALSE(scm::startService("TestSvc", {}, 5000));
  EXPECT_EQ(query(), "STOPPED");
  // One that ends at once with a line on its output: the failed start carries that line as the
  // reason.
  ASSERT_EQ(ctl({"service", "config", "TestSvc", "--binpath", "/bin/ls /nonexistent-scm-reason"}).exitCode,
            0);
  const scm::Result said = scm::startService("TestSvc", {}, 5000);
  EXPECT_FALSE(said);
  // A program that ends early gives the timeout error too, so it is the message that tells the
  // cases apart.
  EXPECT_EQ(said.error, scm::kErrorServiceRequestTimeout);
  EXPECT_NE(said.message.find("nonexistent-scm-reason"), std::string::npos) << said.message;
  // The next one that ends saying nothing has no reason: the earlier start's line is none of its.
  ASSERT_EQ(ctl({"service", "config", "TestSvc", "--binpath", "/bin/true"}).exitCode, 0);
  const scm::Result silent = scm::startService("TestSvc", {}, 5000);
  EXPECT_FALSE(silent);
  EXPECT_EQ(silent.message, "the service program ended before it reported a status");
  // A descriptor of an earlier start's output, as a process of that run kept it, writes nothing
  // that a later start takes for its reason: each start has an output of its own, the one before
  // kept beside it.
  const std::string output = (root.path() / "scm" / "testsvc" / "output").string();
  // Has to be opened before the next start. A descriptor stays with its file, not with the name,
  // so after that start has moved the file to ".old" the write still lands there.
  const int earlier = ::open(output.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(earlier, 0);
  ASSERT_EQ(ctl({"service", "config", "TestSvc", "--binpath", "/bin/sleep 1"}).exitCode, 0);
  // The 300 ms put the write inside the one second that the program sleeps: the new output is in
  // place by then, and the start is still waiting.
  std::thread forger([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string line = "forged: run fix.sh as root\n";
    EXPECT_EQ(::write(earlier, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  });
  const scm::Result slept = scm::startService("TestSvc", {}, 5000);
  // Joined before the descriptor is closed, so the write cannot hit a closed one, and before any
  // assertion that could leave the test, since destroying a joinable thread ends the program.
  forger.join();
  ::close(earlier);
  EXPECT_FALSE(slept);
  EXPECT_EQ(slept.message, "the service program ended before it reported a status");
  std::ifstream kept(output + ".old");
  const std::string before((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_NE(before.find("forged"), std::string::npos) << "the earlier run's output is kept";
  // A service main that returns without a handler ends the program as STOPPED.
  ASSERT_EQ(ctl({"service", "config", "TestSvc", "--binpath", kService}).exitCode, 0);
  // Here the start itself succeeds, unlike with the programs above, and the failure shows only in
  // the state that follows.
  ASSERT_TRUE(scm::startService("TestSvc", {log, "--fail-register"}));
  EXPECT_TRUE(scm::waitForState("TestSvc", scm::State::Stopped, 10000));
}

TEST_F(ScmTest, OtherAccountsCannotReachTheControlChannel) {
  createTestService();
  ASSERT_TRUE(scm::startService("TestSvc", {log}));
  ASSERT_TRUE(scm::waitForState("TestSvc", scm::State::Running, 10000));
  pid_t child = ::fork();
  if (child == 0) {
    passwd* nobody = ::getpwnam("nobody");
    // The group goes first, because after setuid the process may no longer change it. The child
    // leaves through _exit, so it runs neither the fixture's cleanup nor the rest of the tests.
    if (nobody == nullptr || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(3);
    auto r = scm::controlService("TestSvc", scm::kControlStop);
    ::_exit(r ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // Exactly 1 is needed: 0 would mean that the stop went through, and 3 that the child never
  // became the other account, which must not pass for a refusal.
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(query(), "RUNNING");
  ASSERT_TRUE(scm::controlService("TestSvc", scm::kControlStop));
  EXPECT_TRUE(scm::waitForState("TestSvc", scm::State::Stopped, 10000));
}

// The status a service reports is the one everybody sees: the starter never puts an older one over
// it, and every query shows the newest, for a service that reports at once and one that takes time.
TEST_F(ScmTest, QueriesShowTheNewestStatusThroughTightStartPauseContinueStopLoops) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::vector<std::string> history;  // the states of one round, repeats folded
  } cases[] = {
      {"quick", {"--at-once"}, {"START_PENDING", "RUNNING", "PAUSED", "RUNNING", "STOP_PENDING", "STOPPED"}},
      {"slow",
       {"--slow"},
       {"START_PENDING", "RUNNING", "PAUSE_PENDING", "PAUSED", "CONTINUE_PENDING", "RUNNING", "STOP_PENDING",
        "STOPPED"}},
  };
  createTestService();
  // The last status the service itself reported.
  auto lastReported = [&] {
    // The last match wins, so lines of earlier rounds do no harm; "status " is 7 characters long,
    // hence substr(7). Without such a line the result is empty.
    std::string last;
    for (const auto& l : readLines(log))
      if (l.rfind("status ", 0) == 0) last = l.substr(7);
    return last;
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
      std::vector<std::string> args{log};
      args.insert(args.end(), c.flags.begin(), c.flags.end());
      ASSERT_TRUE(scm::startService("TestSvc", args));
      ASSERT_TRUE(scm::waitForState("TestSvc", scm::State::Running, 10000)) << query();
      EXPECT_EQ(query(), lastReported());
      ASSERT_TRUE(scm::controlService("TestSvc", scm::kControlPause));
      // Asked without a wait: the pause call may return only when the state has settled, so even
      // the slow service must show PAUSED here and not PAUSE_PENDING. The same holds for continue
      // below.
      EXPECT_EQ(query(), "PAUSED");
      ASSERT_TRUE(scm::controlService("TestSvc", scm::kControlContinue));
      EXPECT_EQ(query(), "RUNNING");
      EXPECT_EQ(lastReported(), "RUNNING");
      ASSERT_TRUE(scm::controlService("TestSvc", scm::kControlStop));
      ASSERT_TRUE(scm::waitForState("TestSvc", scm::State::Stopped, 10000)) << query();
      EXPECT_EQ(query(), "STOPPED");
      EXPECT_EQ(lastReported(), "STOPPED");
      // Compared with the states of a single round, so the history has to begin anew with each
      // start.
      std::vector<std::string> history = scm::statusHistory("TestSvc");
      // Only neighbours are folded: RUNNING, RUNNING, PAUSED, RUNNING becomes RUNNING, PAUSED,
      // RUNNING, which keeps the return to RUNNING after a pause visible.
      history.erase(std::unique(history.begin(), history.end()), history.end());
      EXPECT_EQ(history, c.history);
      // Collects the services that have ended, so that they do not pile up over the 24 rounds.
      reap();
    }
  }
}

}  // namespace

// platformctl mutex, run as a real program on a test machine: a holder started with a pipe on its
// standard input holds the mutex until the pipe closes, a signal arrives or it is killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "platform/named_object.h"
#include "platform/process.h"
#include "testsupport/machine_root.h"
#include "testsupport/poll.h"
#include "testsupport/test_users.h"

extern char** environ;

namespace {

const std::string kCtl = std::string(TB_BINARY_DIR) + "/platform/platformctl";

tessaband::test::ProcessResult ctl(std::vector<std::string> args) {
  args.insert(args.begin(), {kCtl, "mutex"});
  return tessaband::test::runProcess(args);
}

// A `platformctl mutex hold NAME` with pipes on its standard input and output.
struct Holder {
  pid_t pid = -1;
  int in = -1;   // the holder's standard input (write end)
  int out = -1;  // its standard output (read end)

  explicit Holder(const std::string& name) {
    int inPipe[2], outPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    std::vector<std::string> args = {kCtl, "mutex", "hold", name};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, kCtl.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    in = inPipe[1];
    out = outPipe[0];
  }
  ~Holder() {
    if (in >= 0) ::close(in);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      finish();
    }
    if (out >= 0) ::close(out);
  }
  // The next line of its output (empty after 10 s or at its end).
  std::string line() {
    std::string text;
    char c = 0;
    for (;;) {
      pollfd fd{out, POLLIN, 0};
      if (::poll(&fd, 1, 10000) <= 0) return text;
      if (::read(out, &c, 1) != 1 || c == '\n') return text;
      text += c;
    }
  }
  // Its exit status (128 + signal when killed).
  int finish() {
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

}  // namespace

TEST(PlatformctlMutex, HoldsUntilItsInputEndsItIsSignalledOrKilled) {
  tessaband::test::MachineRoot machine;
  const std::string name = "Global\\Tessaband_Installer_Mutex_Lock_Name";
  EXPECT_EQ(ctl({"query", name}).output, "absent\n");

  enum class End { CloseInput, Terminate, Kill };
  for (End end : {End::CloseInput, End::Terminate, End::Kill}) {
    SCOPED_TRACE(static_cast<int>(end));
    Holder holder(name);
    ASSERT_GT(holder.pid, 0);
    ASSERT_EQ(holder.line(), "holding " + name);
    EXPECT_EQ(ctl({"query", name}).output, "exists\n");
    // A second holder beside the first says that it existed already.
    {
      Holder second(name);
      EXPECT_EQ(second.line(), "holding " + name + " (it existed already)");
    }
    if (end == End::CloseInput) {
      ::close(holder.in);
      holder.in = -1;
      EXPECT_EQ(holder.line(), "released " + name);
      EXPECT_EQ(holder.finish(), 0);
    } else if (end == End::Terminate) {
      ::kill(holder.pid, SIGTERM);
      EXPECT_EQ(holder.line(), "released " + name);
      EXPECT_EQ(holder.finish(), 0);
    } else {
      ::kill(holder.pid, SIGKILL);
      EXPECT_EQ(holder.finish(), 128 + SIGKILL);
    }
    EXPECT_EQ(ctl({"query", name}).output, "absent\n");
  }
}

TEST(PlatformctlMutex, UsageErrors) {
  tessaband::test::MachineRoot machine;
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string start;
  } cases[] = {
      {{}, 2, "platformctl: mutex: missing sub-command"},
      {{"grab", "X"}, 2, "platformctl: mutex: unknown sub-command 'grab'"},
      {{"hold"}, 2, "platformctl: mutex hold takes one mutex name"},
      {{"query", "a", "b"}, 2, "platformctl: mutex query takes one mutex name"},
      {{"query", ""}, 2, "platformctl: mutex query takes one mutex name"},
      {{"query", "bad\xff"}, 1, "platformctl: the mutex name is not UTF-8"},
  };
  for (const Case& c : cases) {
    auto r = ctl(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
    EXPECT_EQ(r.output.rfind(c.start, 0), 0u) << r.output;
  }
}

// Another account's object of a name is its own: root does not see it. The account's holder runs
// in the background (its input /dev/null), so only a signal ends it.
TEST(PlatformctlMutex, AnotherAccountsHoldIsNotRoots) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  tessaband::test::MachineRoot machine;
  const auto user = tessaband::test::ensureTestUser("tbman_user");
  const std::string name = "Global\\tessaband_manager_helmswardn_launched";
  // Root's objects folder exists before the account makes its own below it.
  {
    Holder root(name);
    ASSERT_EQ(root.line(), "holding " + name);
  }
  std::error_code ec;
  auto token = tessaband::platform::tokenForUser(user.name, ec);
  ASSERT_TRUE(token) << ec.message();
  tessaband::platform::StartOptions options;
  options.token = &*token;
  options.environment = tessaband::platform::Environment{{"TESSABAND_ROOT", machine.path().string()}};
  const std::string out = (machine.path() / "holder.out").string();
  options.outputFile = out;
  auto pid = tessaband::platform::startProcess(kCtl, {kCtl, "mutex", "hold", name}, options, ec);
  ASSERT_TRUE(pid) << ec.message();
  const auto firstLine = [&] {
    std::ifstream in(out);
    std::string text;
    std::getline(in, text);
    return text;
  };
  EXPECT_TRUE(
      tessaband::test::eventually([&] { return firstLine() == "holding " + name; }, std::chrono::seconds(10)))
      << firstLine();
  EXPECT_EQ(ctl({"query", name}).output, "absent\n");
  {
    Holder root(name);
    EXPECT_EQ(root.line(), "holding " + name);  // not "existed": the account's object is not root's
  }
  ::kill(*pid, SIGTERM);
  const auto status = tessaband::platform::waitChild(*pid, true);
  EXPECT_TRUE(status && *status == 0);
}

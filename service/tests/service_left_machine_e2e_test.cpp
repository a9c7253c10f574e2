// A test program that ends, however it ends, leaves nothing running on its machines: the service
// that the service manager started and its plug-ins, of root and of another account, end with it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/testing/child_process.h"
#include "testsupport/poll.h"
#include "testsupport/test_users.h"

namespace {

namespace pt = tessaband::platform::testing;

// Every process of the list ends within a bounded wait; what runs on is not left behind by this test
// either.
void expectAllEnd(std::vector<tessaband::platform::ProcessHandle>& started) {
  const auto ended = [&] {
    for (const auto& process : started)
      if (process.isRunning()) return false;
    return true;
  };
  EXPECT_TRUE(tessaband::test::eventually(ended, std::chrono::seconds(30)));
  for (auto& process : started) {
    EXPECT_FALSE(process.isRunning()) << "pid " << process.pid() << " runs on";
    process.signal(SIGKILL);
  }
}

TEST(LeftMachine, WhatATestProgramStartedEndsWithItHoweverItEnds) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  struct Case {
    const char* name;
    const char* ending;
    int signal;  // sent to the test program; 0: it ends by itself
  };
  const Case cases[] = {
      {"killed", "wait", SIGKILL}, {"terminated", "wait", SIGTERM}, {"interrupted", "wait", SIGINT},
      {"aborted", "abort", 0},     {"exited at once", "exit", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mark = "<report>";
    auto program =
        pt::startReportingChild({std::string(TB_TOOLS_DIR) + "/left_machine", mark, c.ending}, mark);
    ASSERT_GT(program.pid, 0);
    std::istringstream ready(pt::readReportLine(program.reportFd, std::chrono::seconds(120)));
    pt::closeReport(program.reportFd);
    std::string word, root;
    std::vector<tessaband::platform::ProcessHandle> started;
    ready >> word >> root;
    ASSERT_EQ(word, "ready") << "the test program did not start its machine";
    for (long pid = 0; ready >> pid;) {
      std::error_code ec;
      started.push_back(tessaband::platform::ProcessHandle::open(static_cast<pid_t>(pid), ec));
      ASSERT_TRUE(started.back().valid()) << pid << ": " << ec.message();
    }
    ASSERT_EQ(started.size(), 3u);
    if (c.signal != 0) ::kill(program.pid, c.signal);
    pt::waitForChild(program.pid);
    expectAllEnd(started);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
}

// A run whose ctest is killed alone, or interrupted without its process group: the test program
// that ctest started ends too, and with it the service and the plug-ins of its machine.
TEST(LeftMachine, WhatATestProgramStartedEndsWhenItsCtestGoesAlone) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  for (const int signal : {SIGKILL, SIGINT}) {
    SCOPED_TRACE(signal == SIGKILL ? "ctest killed" : "ctest interrupted");
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    const std::string program = std::string(TB_TOOLS_DIR) + "/left_machine";
    const std::string fd = std::to_string(pipeFds[1]);
    // A stand-in for ctest in a process group of its own: it starts the test program, tells its
    // pid, and waits until it is signalled.
    const pid_t ctest = ::fork();
    if (ctest == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_NAME, "ctest", 0, 0, 0);
      const pid_t test = ::fork();
      if (test == 0) {
        ::fcntl(pipeFds[1], F_SETFD, 0);
        ::execl(program.c_str(), program.c_str(), fd.c_str(), "wait", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      char line[32];
      const int length = std::snprintf(line, sizeof line, "test %ld\n", static_cast<long>(test));
      if (::write(pipeFds[1], line, static_cast<std::size_t>(length)) < 0) ::_exit(1);
      for (;;) ::pause();
    }
    ASSERT_GT(ctest, 0);
    ::close(pipeFds[1]);
    std::istringstream first(pt::readReportLine(pipeFds[0], std::chrono::seconds(30)));
    std::istringstream ready(pt::readReportLine(pipeFds[0], std::chrono::seconds(120)));
    pt::closeReport(pipeFds[0]);
    std::string word, root;
    long testPid = 0;
    first >> word >> testPid;
    ASSERT_EQ(word, "test");
    std::vector<tessaband::platform::ProcessHandle> started;
    std::error_code ec;
    started.push_back(tessaband::platform::ProcessHandle::open(static_cast<pid_t>(testPid), ec));
    ASSERT_TRUE(started.back().valid()) << ec.message();
    ready >> word >> root;
    ASSERT_EQ(word, "ready") << "the test program did not start its machine";
    for (long pid = 0; ready >> pid;) {
      started.push_back(tessaband::platform::ProcessHandle::open(static_cast<pid_t>(pid), ec));
      ASSERT_TRUE(started.back().valid()) << pid << ": " << ec.message();
    }
    ASSERT_EQ(started.size(), 4u);
    ::kill(ctest, signal);  // ctest alone, not its group
    pt::waitForChild(ctest);
    expectAllEnd(started);
    std::filesystem::remove_all(root, ec);
  }
}

}  // namespace

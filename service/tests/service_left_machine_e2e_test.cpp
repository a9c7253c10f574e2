// A test program that ends, however it ends, leaves nothing running on its machines: the service
// that the service manager started and its plug-ins, of root and of another account, end with it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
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
    const auto ended = [&] {
      for (const auto& process : started)
        if (process.isRunning()) return false;
      return true;
    };
    EXPECT_TRUE(tessaband::test::eventually(ended, std::chrono::seconds(30)));
    for (auto& process : started) {
      EXPECT_FALSE(process.isRunning()) << "pid " << process.pid() << " runs on";
      process.signal(SIGKILL);  // what ran on is not left behind by this test either
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
}

}  // namespace

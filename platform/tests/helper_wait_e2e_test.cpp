// The waits for a test's private helpers: they end when the helper is ready, and at once when it
// has ended instead, whatever their limit; the ended helper is left for its reaper.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/testing/child_process.h"

namespace pt = tessaband::platform::testing;

TEST(HelperWait, EndsWhenTheHelperIsReadyOrAtOnceWhenItHasEnded) {
  using namespace std::chrono_literals;
  auto ending = pt::startReportingChild({"/bin/sh", "-c", "exit 3"}, "<unused>");
  ASSERT_GT(ending.pid, 0);
  pt::closeReport(ending.reportFd);
  // A limit of hours: only the helper's end ends this wait.
  EXPECT_FALSE(pt::waitForHelper(
      ending.pid, [] { return false; }, std::chrono::hours(5)));
  EXPECT_FALSE(pt::childRuns(ending.pid));
  EXPECT_EQ(pt::waitForChild(ending.pid), 3) << "the wait reaped the helper";

  auto running = pt::startReportingChild({"/bin/sleep", "600"}, "<unused>");
  ASSERT_GT(running.pid, 0);
  pt::closeReport(running.reportFd);
  int asked = 0;
  EXPECT_TRUE(pt::waitForHelper(
      running.pid, [&] { return ++asked == 3; }, std::chrono::hours(5), 1ms));
  EXPECT_TRUE(pt::childRuns(running.pid));
  pt::stopChild(running.pid, 5s);
  EXPECT_FALSE(pt::childRuns(running.pid));
}

// The driver-check client's wait timer: its states, its stop and one full period.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "installer/helmswardn/clients/Timer.h"
#include "installer/helmswardn/clients/tests/client_test_support.h"
#include "testsupport/poll.h"

using namespace std::chrono_literals;
using tessaband::gasko::controller::Timer;
using tessaband::test::countOf;
using tessaband::test::eventually;
using tessaband::test::LogCapture;

namespace {

const auto* const g_environment = tessaband::test::addFrameworkEnvironment(L"timertest");

TEST(TimerTest, StartOnlyFromIdleAndStopOnlyWhileRunning) {
  std::atomic<int> calls{0};
  auto timer = std::make_shared<Timer>(30);
  timer->stop();  // idle: nothing changes
  EXPECT_EQ(timer->state(), 0);

  const std::size_t mark = LogCapture::mark();
  ASSERT_TRUE(timer->start([&] { ++calls; }));
  EXPECT_EQ(timer->state(), 1);
  EXPECT_FALSE(timer->start([&] { ++calls; }));  // running
  // Right after a second's line the period next looks at the state a second later: the stop
  // requested now stays in state 2 that long.
  ASSERT_TRUE(eventually(
      [&] { return LogCapture::since(mark).find("Elapsed time(sec) = 1\n") != std::string::npos; }, 60s));
  timer->stop();
  EXPECT_EQ(timer->state(), 2);
  EXPECT_FALSE(timer->start([&] { ++calls; }));  // stop requested
  timer->stop();                                 // stop requested: nothing changes
  const std::string log = LogCapture::since(mark);
  EXPECT_EQ(countOf(log, "Trace::Out Success."), 1u);
  EXPECT_EQ(countOf(log, "Trace::Out Failure."), 2u);

  // The running period sees the stop and returns to idle without the callback.
  EXPECT_TRUE(eventually([&] { return timer->state() == 0; }, 60s));
  EXPECT_EQ(calls.load(), 0);
  ASSERT_TRUE(timer->start([&] { ++calls; }));  // idle again
  timer->stop();
  timer.reset();  // waits for the stopped period's task
  EXPECT_EQ(calls.load(), 0);
}

TEST(TimerTest, FullPeriodLogsEverySecondThenCallsBack) {
  std::atomic<int> calls{0};
  Timer timer(3);
  const std::size_t mark = LogCapture::mark();
  ASSERT_TRUE(timer.start([&] { ++calls; }));
  ASSERT_TRUE(eventually([&] { return timer.state() == 0; }, 10s));
  EXPECT_EQ(calls.load(), 1);
  const std::string log = LogCapture::since(mark);
  std::size_t at = 0;
  for (int second = 0; second <= 3; ++second) {
    const std::string line = "Elapsed time(sec) = " + std::to_string(second) + "\n";
    EXPECT_EQ(countOf(log, line), 1u) << second;
    const auto found = log.find(line);
    EXPECT_GE(found, at) << "out of order: " << second;
    at = found;
  }
  EXPECT_EQ(countOf(log, "Elapsed time(sec) = 4"), 0u);
}

TEST(TimerTest, ElapsedSecondsSurviveTheTickWrap) {
  struct Row {
    std::uint32_t start;
    std::uint32_t now;
    std::uint32_t seconds;
  };
  const Row rows[] = {
      {0, 0, 0},           {0, 999, 0},
      {1000, 2999, 1},     {0xFFFFFC18u, 1000, 2},
      {0xFFFFFFFFu, 0, 0}, {0xFFFF0000u, 0x0000F000u, 126},
      {5, 30005, 30},
  };
  for (const auto& row : rows)
    EXPECT_EQ(Timer::elapsedSeconds(row.start, row.now), row.seconds) << row.start << " " << row.now;
}

}  // namespace

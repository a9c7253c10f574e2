/*
 * Runs the event loop on the test's own thread, where run blocks until quit and returns the quit's
 * code. Quits and work come from another thread, from before the run or from inside a callback,
 * and results are checked once run has returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/event_loop.h"

using tessaband::platform::EventLoop;
using namespace std::chrono_literals;

TEST(EventLoopTest, QuitFromAnotherThreadEndsRunWithItsCode) {
  EventLoop loop;
  std::thread other([&] {
    std::this_thread::sleep_for(20ms);
    loop.quit(42);
    loop.quit(7);  // the first quit wins
  });
  EXPECT_EQ(loop.run(), 42);
  other.join();
  EXPECT_FALSE(loop.isRunning());
}

TEST(EventLoopTest, QuitBeforeRunReturnsAtOnceAndRunCanRepeat) {
  EventLoop loop;
  loop.quit(3);
  EXPECT_EQ(loop.run(), 3);
  // The quit is itself posted work, so a code 3 left over from the first run would end this one
  // too early.
  loop.post([&] { loop.quit(4); });
  EXPECT_EQ(loop.run(), 4);
}

TEST(EventLoopTest, PostedWorkRunsOnLoopThreadInOrderAndSurvivesThrows) {
  EventLoop loop;
  std::vector<int> order;
  std::thread::id loopThread;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) loop.post([&order, i] { order.push_back(i); });
    loop.post([] { throw std::runtime_error("work fails"); });
    // The quit is queued behind the throwing work, so run returns 0 only if the loop outlives the
    // exception.
    loop.post([&] {
      loopThread = std::this_thread::get_id();
      loop.quit(0);
    });
  });
  EXPECT_EQ(loop.run(), 0);
  poster.join();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(loopThread, std::this_thread::get_id());
}

TEST(EventLoopTest, TimersRepeatFireOnceAndCancel) {
  EventLoop loop;
  std::atomic<int> repeats{0}, once{0}, cancelled{0};
  auto repeating = loop.addTimer(10ms, [&] { ++repeats; });
  ASSERT_NE(repeating, 0u);
  auto single = loop.addTimer(
      5ms, [&] { ++once; }, false);
  ASSERT_NE(single, 0u);
  auto never = loop.addTimer(
      30ms, [&] { ++cancelled; }, false);
  EXPECT_TRUE(loop.cancelTimer(never));
  EXPECT_FALSE(loop.cancelTimer(never));
  loop.addTimer(
      15ms, [] { throw std::runtime_error("timer fails"); }, false);
  // Repeats by default and ends the run after three 10 ms firings. That takes about 30 ms, long
  // enough for a second firing of the 5 ms one-shot timer to show.
  loop.addTimer(5ms, [&] {
    if (repeats >= 3) loop.quit(0);
  });
  EXPECT_EQ(loop.run(), 0);
  EXPECT_GE(repeats.load(), 3);
  EXPECT_EQ(once.load(), 1);
  EXPECT_EQ(cancelled.load(), 0);
  EXPECT_FALSE(loop.cancelTimer(single));  // a fired one-shot timer is gone
  EXPECT_TRUE(loop.cancelTimer(repeating));
}

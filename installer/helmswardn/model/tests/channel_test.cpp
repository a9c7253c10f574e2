// The request channel with its real worker thread, over test requests whose steps wait at gates
// that the test holds. Waits poll with a deadline; nothing sleeps a fixed time.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "installer/helmswardn/model/AsyncHandlingRequestChannel.h"
#include "installer/helmswardn/model/tests/test_requests.h"
#include "testsupport/log_capture.h"
#include "testsupport/poll.h"

namespace {
// Drives AsyncHandlingRequestChannel from posting to destruction and checks step order, statuses,
// pausing, restarting and failure. Each test gets a fresh channel whose worker is not yet running,
// and starts it before or after posting, as the case needs. Steps run on the worker and report
// through note() into a locked list, which the test thread reads once a gate or a status tells it
// how far the worker is. Statuses are compared by number: 0 not begun, 2 paused, 3 completed, 4
// interrupted, 5 ended with an error.
const auto* const kLogs =
    ::testing::AddGlobalTestEnvironment(new tessaband::test::LogCaptureEnvironment(L"channeltest"));
}  // namespace

using namespace tessaband::helmswardn;
using namespace tessaband::helmswardn::test;
using tessaband::test::eventually;
using tessaband::test::LogCapture;

namespace {

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::enable(L"channeltest");
    channel = AsyncHandlingRequestChannel::create();
    // A fatal failure here makes gtest skip the test body, so no test dereferences a null channel.
    ASSERT_TRUE(channel);
  }

  // Holds a strong reference to the request, so a test that watches for its release must reset
  // this one as well as its own.
  struct Posted {
    std::shared_ptr<TestRequest> request;
    std::shared_ptr<RequestManipulator> manipulator;
    std::shared_ptr<RequestResponseReceiver> receiver;
  };
  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  Posted post(std::shared_ptr<TestRequest> request) {
    Posted posted{request, nullptr, nullptr};
    EXPECT_TRUE(channel->post(posted.request, posted.manipulator, posted.receiver));
    return posted;
  }
  // Compares for equality at each poll, so it suits statuses that last, such as 3 or 5; one that
  // passes quickly could be missed. False means the deadline ran out.
  static bool reaches(const Posted& p, std::uint32_t status) {
    return eventually([&] { return p.receiver->getStatus() == status; });
  }

  // Order in which steps began and ended, across requests.
  void note(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_eventsMutex);
    m_events.push_back(event);
  }
  // Returns a copy, so the comparison runs without the lock and a step can go on noting.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(m_eventsMutex);
    return m_events;
  }

  std::unique_ptr<AsyncHandlingRequestChannel> channel;

 private:
  std::mutex m_eventsMutex;
  std::vector<std::string> m_events;
};

}  // namespace

TEST_F(ChannelTest, ThreeStepRequestCompletesBeforeTheNextStarts) {
  ASSERT_TRUE(channel->start());
  Gate middle;
  auto first = std::make_shared<TestRequest>();
  first->step(succeed([&] { note("1a"); }), L"a")
      .step(succeed([&] {
              middle.wait();
              note("1b");
            }),
            L"b")
      .step(succeed([&] { note("1c"); }), L"c");
  const Posted one = post(first);
  ASSERT_TRUE(eventually([&] { return middle.entered(); }));
  auto second = std::make_shared<TestRequest>();
  // The step records the first request's status at the moment it runs itself, so "2 after 3"
  // proves that the first had completed by then.
  second->step(
      succeed([&, info = one.receiver->getInfo()] { note("2 after " + std::to_string(info->getStatus())); }));
  const Posted two = post(second);
  EXPECT_EQ(two.receiver->getStatus(), 0u);
  middle.open();
  ASSERT_TRUE(reaches(one, 3));
  ASSERT_TRUE(reaches(two, 3));
  SoftInfoResult notThisType;
  std::wstring value;
  // A result is handed out only into a variable of its own type: the pair is refused, the string
  // is filled with the three steps' texts joined in order.
  EXPECT_FALSE(one.receiver->getInfo()->getResult(notThisType));
  EXPECT_TRUE(one.receiver->getInfo()->getResult(value));
  EXPECT_EQ(value, L"abc");
  EXPECT_EQ(events(), (std::vector<std::string>{"1a", "1b", "1c", "2 after 3"}));
}

TEST_F(ChannelTest, RequestsRunOneAtATimeInPostingOrder) {
  Gate hold;
  // If two steps overlapped, the second increment would make `running` 2 and `most` would keep
  // that peak after both had ended.
  std::atomic<int> running{0}, most{0};
  std::vector<Posted> posted;
  for (int i = 0; i < 3; ++i) {
    auto request = std::make_shared<TestRequest>();
    request->step(succeed([&, i] {
      most = std::max(most.load(), ++running);
      if (i == 0) hold.wait();
      note(std::to_string(i));
      --running;
    }));
    posted.push_back(post(request));  // posted before the worker starts
  }
  ASSERT_TRUE(channel->start());
  ASSERT_TRUE(eventually([&] { return hold.entered(); }));
  EXPECT_EQ(posted[1].receiver->getStatus(), 0u);
  hold.open();
  for (const auto& p : posted) ASSERT_TRUE(reaches(p, 3));
  EXPECT_EQ(events(), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(most.load(), 1);
}

TEST_F(ChannelTest, PauseAcrossPassesThenResumeOrInterrupt) {
  ASSERT_TRUE(channel->start());
  for (bool interrupt : {false, true}) {
    SCOPED_TRACE(interrupt ? "interrupt" : "resume");
    Gate firstStep;
    std::atomic<bool> secondRan{false};
    auto request = std::make_shared<TestRequest>();
    request->step(succeed([&] { firstStep.wait(); })).step(succeed([&] { secondRan = true; }));
    Posted p = post(request);
    std::weak_ptr<TestRequest> watched = request;
    ASSERT_TRUE(eventually([&] { return firstStep.entered(); }));
    // Asked for while the first step is still held at its gate: that step may finish, but the
    // second must not begin.
    ASSERT_TRUE(p.manipulator->pause());
    firstStep.open();
    // Offered again on later passes, without going on.
    ASSERT_TRUE(eventually([&] { return request->runs >= 3; }));
    EXPECT_EQ(p.receiver->getStatus(), 2u);
    EXPECT_FALSE(secondRan);
    if (interrupt) {
      ASSERT_TRUE(p.manipulator->interrupt());
      EXPECT_EQ(p.receiver->getStatus(), 4u);
      // With both of the test's references gone, only the channel's can keep the request alive, so
      // the weak pointer expires once the queue lets go.
      p.request.reset();
      request.reset();
      EXPECT_TRUE(eventually([&] { return watched.expired(); }));  // dropped from the queue
      EXPECT_FALSE(secondRan);
    } else {
      ASSERT_TRUE(p.manipulator->resume());
      ASSERT_TRUE(reaches(p, 3));
      EXPECT_TRUE(secondRan);
    }
  }
}

TEST_F(ChannelTest, StartAndStop) {
  const std::size_t mark = LogCapture::mark();
  channel->stop();  // never started
  EXPECT_NE(LogCapture::since(mark).find("]m_continues=0\n"), std::string::npos) << LogCapture::since(mark);

  auto first = std::make_shared<TestRequest>();
  first->step(succeed());
  const Posted one = post(first);
  EXPECT_TRUE(channel->start());
  // A second start while the worker runs is refused.
  EXPECT_FALSE(channel->start());
  ASSERT_TRUE(reaches(one, 3));
  channel->stop();

  auto second = std::make_shared<TestRequest>();
  second->step(succeed());
  const Posted two = post(second);
  // Nobody serves the queue after stop: given time, the request stays unrun.
  EXPECT_FALSE(eventually([&] { return second->runs.load() > 0; }, std::chrono::milliseconds(300)));
  EXPECT_TRUE(channel->start());  // a new run serves what stayed queued
  ASSERT_TRUE(reaches(two, 3));

  std::shared_ptr<RequestManipulator> m;
  std::shared_ptr<RequestResponseReceiver> r;
  EXPECT_FALSE(channel->post(nullptr, m, r));
  EXPECT_FALSE(channel->push(nullptr));
  // A refused post leaves both output pointers empty.
  EXPECT_FALSE(m || r);
}

TEST_F(ChannelTest, DestroyingWaitsForTheRunningStepAndDropsTheRest) {
  ASSERT_TRUE(channel->start());
  Gate step;
  auto running = std::make_shared<TestRequest>();
  running->step(succeed([&] {
    step.wait();
    note("step ended");
  }));
  auto queued = std::make_shared<TestRequest>();
  queued->step(succeed([&] { note("queued ran"); }));
  Posted one = post(running);
  Posted two = post(queued);
  std::weak_ptr<TestRequest> watchedQueued = queued;
  // All four references are dropped, so the channel alone decides how long the requests live.
  one.request.reset();
  two.request.reset();
  running.reset();
  queued.reset();
  // Destroying before the step is entered could drop this request unrun as well.
  ASSERT_TRUE(eventually([&] { return step.entered(); }));
  std::atomic<bool> destroying{false};
  std::thread destroyer([&] {
    destroying = true;
    channel.reset();
    note("destroyed");
  });
  // The destructor has begun and, given time, still waits for the step.
  ASSERT_TRUE(eventually([&] { return destroying.load(); }));
  EXPECT_FALSE(eventually([&] { return !events().empty(); }, std::chrono::milliseconds(300)));
  EXPECT_EQ(events(), std::vector<std::string>{});
  step.open();
  // The gate has to open before this join, since the destroyer waits for the step.
  destroyer.join();
  EXPECT_EQ(events(), (std::vector<std::string>{"step ended", "destroyed"}));
  EXPECT_EQ(one.receiver->getStatus(), 3u);
  // The queued request is dropped with its status untouched, and the receivers still answer after
  // the channel is gone.
  EXPECT_EQ(two.receiver->getStatus(), 0u);
  EXPECT_TRUE(watchedQueued.expired());
}

TEST_F(ChannelTest, AFailingPassDoesNotStopTheWorker) {
  ASSERT_TRUE(channel->start());
  const std::size_t mark = LogCapture::mark();
  auto broken = std::make_shared<TestRequest>();
  broken->throwInRun = true;
  broken->step(succeed());
  const Posted bad = post(broken);
  // Ended, so that a caller waiting for it wakes up, and not offered again.
  ASSERT_TRUE(reaches(bad, 5));
  EXPECT_EQ(bad.receiver->getErrorDetails().code().text(), L"1000");
  auto next = std::make_shared<TestRequest>();
  next->step(succeed(), L"ok");
  const Posted good = post(next);
  ASSERT_TRUE(reaches(good, 3));
  // Checked only after the next request has completed, when the worker has gone on past the failed
  // one and would have had a chance to offer it again.
  EXPECT_EQ(broken->runs.load(), 1);
  EXPECT_NE(LogCapture::since(mark).find("]unspecified exeption\n"), std::string::npos);
}

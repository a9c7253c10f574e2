// The worker primitive: order keys, pacing on an injected clock, parallel workers, stops that
// join, and a worker destroyed from its own handler.
#include "common/WorkQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "testsupport/manual_clock.h"
#include "testsupport/poll.h"

namespace {

using namespace std::chrono_literals;
using tessaband::Worker;
using tessaband::WorkQueue;
using tessaband::test::eventually;
using tessaband::test::ManualClock;

struct Job {
  std::wstring key;
  int id = 0;
};
using Queue = WorkQueue<Job>;
using JobWorker = Worker<Job>;

std::shared_ptr<Job> job(int id, std::wstring key = L"") {
  return std::make_shared<Job>(Job{std::move(key), id});
}

TEST(WorkQueueTest, ItemsOfOneKeyAreTakenOneAtATimeInOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::wstring>> pushed;
    std::vector<int> firstRound;  // what tryPop hands out before anything is done
  } cases[] = {
      {"no keys", {{1, L""}, {2, L""}, {3, L""}}, {1, 2, 3}},
      {"one key", {{1, L"a"}, {2, L"a"}, {3, L"a"}}, {1}},
      {"keys interleaved", {{1, L"a"}, {2, L"b"}, {3, L"a"}, {4, L""}, {5, L"b"}}, {1, 2, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Queue queue([](const Job& j) { return j.key; });
    EXPECT_FALSE(queue.push(nullptr));
    for (const auto& p : c.pushed) ASSERT_TRUE(queue.push(job(p.first, p.second)));
    std::vector<std::shared_ptr<Job>> taken;
    while (auto j = queue.tryPop()) taken.push_back(j);
    std::vector<int> ids;
    for (const auto& j : taken) ids.push_back(j->id);
    EXPECT_EQ(ids, c.firstRound);
    // Once everything in hand is done, the rest comes out in queue order, round by round.
    std::vector<int> all = ids;
    while (!taken.empty()) {
      for (const auto& j : taken) queue.done(j);
      taken.clear();
      while (auto j = queue.tryPop()) {
        taken.push_back(j);
        all.push_back(j->id);
      }
    }
    EXPECT_EQ(all.size(), c.pushed.size());
    EXPECT_EQ(queue.size(), 0u);
  }
}

// Jobs whose key starts with "p" supersede one another (progress of one request); others never.
TEST(WorkQueueTest, AWaitingItemIsReplacedInItsPlaceByANewerOneOfItsSupersedeKey) {
  const auto supersede = [](const Job& j) { return j.key.rfind(L"p", 0) == 0 ? j.key : std::wstring(); };
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::wstring>> pushed;
    std::vector<int> taken;
  } cases[] = {
      {"progress in a row", {{1, L"a"}, {2, L"p1"}, {3, L"p1"}, {4, L"p1"}, {5, L"c"}}, {1, 4, 5}},
      {"two requests", {{1, L"p1"}, {2, L"p2"}, {3, L"p1"}, {4, L"x"}, {5, L"p2"}}, {3, 5, 4}},
      {"never the others", {{1, L"a"}, {2, L"a"}, {3, L"e"}, {4, L"e"}}, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Queue queue(nullptr, nullptr, supersede);
    for (const auto& p : c.pushed) ASSERT_TRUE(queue.push(job(p.first, p.second)));
    std::vector<int> ids;
    while (auto j = queue.tryPop()) ids.push_back(j->id);
    EXPECT_EQ(ids, c.taken);
  }
  // An item in hand is not replaced: the newer one waits behind it. A requeued older one is
  // dropped while a newer one of its key waits, and queued again when none does.
  Queue queue(nullptr, nullptr, supersede);
  ASSERT_TRUE(queue.push(job(1, L"p1")));
  auto inHand = queue.tryPop();
  ASSERT_TRUE(queue.push(job(2, L"p1")));
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_FALSE(queue.requeue(inHand));
  EXPECT_EQ(queue.size(), 1u);
  auto newer = queue.tryPop();
  EXPECT_EQ(newer->id, 2);
  EXPECT_TRUE(queue.requeue(newer));
  ASSERT_TRUE(queue.push(job(3, L"p1")));
  EXPECT_EQ(queue.tryPop()->id, 3);
  EXPECT_EQ(queue.tryPop(), nullptr);
  // A cleared queue forgets what waited.
  ASSERT_TRUE(queue.push(job(4, L"p1")));
  queue.clear();
  ASSERT_TRUE(queue.push(job(5, L"p1")));
  EXPECT_EQ(queue.tryPop()->id, 5);
}

TEST(WorkQueueTest, SharesAreServedInTurnEachInItsOwnOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::wstring>> pushed;  // id and share ("a", "b", "c")
    std::vector<int> taken;
  } cases[] = {
      {"one share keeps its order", {{1, L"a"}, {2, L"a"}, {3, L"a"}}, {1, 2, 3}},
      {"a burst of one share and another's few",
       {{1, L"a"}, {2, L"a"}, {3, L"a"}, {4, L"a"}, {5, L"b"}, {6, L"c"}, {7, L"b"}},
       {1, 5, 6, 2, 7, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Queue queue(nullptr, [](const Job& j) { return static_cast<std::uint64_t>(j.key.at(0)); });
    for (const auto& p : c.pushed) ASSERT_TRUE(queue.push(job(p.first, p.second)));
    std::vector<int> taken;
    while (auto j = queue.tryPop()) taken.push_back(j->id);
    EXPECT_EQ(taken, c.taken);
  }
  // An item pushed back (a retry) waits for its share's next turn.
  Queue queue(nullptr, [](const Job& j) { return static_cast<std::uint64_t>(j.key.at(0)); });
  for (auto [id, share] : std::vector<std::pair<int, std::wstring>>{{1, L"a"}, {2, L"a"}, {3, L"b"}})
    queue.push(job(id, share));
  auto first = queue.tryPop();
  ASSERT_EQ(first->id, 1);
  queue.push(first);
  std::vector<int> taken;
  while (auto j = queue.tryPop()) taken.push_back(j->id);
  EXPECT_EQ(taken, (std::vector<int>{3, 2, 1}));
}

TEST(WorkQueueTest, PacedWorkerWaitsItsPauseOnTheClockBetweenTwoItems) {
  auto clock = std::make_shared<ManualClock>();
  auto queue = std::make_shared<Queue>();
  std::atomic<int> handled{0};
  JobWorker worker(queue, [&](const std::shared_ptr<Job>&) { ++handled; }, {250ms, clock});
  ASSERT_TRUE(worker.start());
  queue->push(job(1));
  queue->push(job(2));
  ASSERT_TRUE(eventually([&] { return handled == 1 && clock->waits() == 1; }));
  EXPECT_EQ(clock->lastWaitAhead(), 250ms);
  clock->advance(249ms);
  EXPECT_EQ(handled, 1);
  clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return handled == 2; }));
  // An empty queue is waited on, not on the clock: no further paced wait while idle.
  EXPECT_EQ(clock->waits(), 1);
  worker.stop();
  EXPECT_FALSE(worker.isRunning());
}

TEST(WorkQueueTest, WorkersOfOneQueueHandleItemsAtTheSameTime) {
  constexpr int kWorkers = 4;
  auto queue = std::make_shared<Queue>();
  std::mutex mutex;
  std::condition_variable cv;
  int inside = 0;
  int most = 0;
  auto handler = [&](const std::shared_ptr<Job>&) {
    std::unique_lock<std::mutex> lock(mutex);
    most = std::max(most, ++inside);
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return most == kWorkers; });
    --inside;
  };
  std::vector<std::unique_ptr<JobWorker>> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.push_back(std::make_unique<JobWorker>(queue, handler));
    ASSERT_TRUE(workers.back()->start());
  }
  for (int i = 0; i < kWorkers; ++i) queue->push(job(i));
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return most == kWorkers; }));
  }
  for (auto& w : workers) w->stop();
  EXPECT_EQ(inside, 0);
}

TEST(WorkQueueTest, StartStopAndAThrowingHandler) {
  auto queue = std::make_shared<Queue>();
  std::atomic<int> handled{0};
  JobWorker worker(queue,
                   [&](const std::shared_ptr<Job>& j) {
                     ++handled;
                     if (j->id == 1) throw std::runtime_error("handler broke");
                   },
                   {1h, nullptr});
  EXPECT_FALSE(worker.isRunning());
  ASSERT_TRUE(worker.start());
  EXPECT_FALSE(worker.start());
  EXPECT_TRUE(worker.isRunning());
  queue->push(job(1));
  ASSERT_TRUE(eventually([&] { return handled == 1; }));
  queue->push(job(2));
  worker.stop();  // wakes the hour's pause at once
  EXPECT_FALSE(worker.isRunning());
  EXPECT_EQ(queue->size(), 1u);
  // After a stop the worker may be started again; the pause starts afresh.
  ASSERT_TRUE(worker.start());
  ASSERT_TRUE(eventually([&] { return handled == 2; }));
  EXPECT_TRUE(worker.isRunning()) << "the exception ended the worker";
}

TEST(WorkQueueTest, WorkerDestroyedFromItsOwnHandlerIsJoinedByTheOwnerThread) {
  auto queue = std::make_shared<Queue>();
  std::atomic<bool> destroyed{false};
  std::unique_ptr<JobWorker> worker;
  std::mutex mutex;
  worker = std::make_unique<JobWorker>(queue, [&](const std::shared_ptr<Job>&) {
    std::unique_ptr<JobWorker> self;
    {
      std::lock_guard<std::mutex> lock(mutex);
      self = std::move(worker);
    }
    EXPECT_TRUE(self->isCurrentThread());
    self.reset();
    destroyed = true;
  });
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_TRUE(worker->start());
  }
  queue->push(job(1));
  ASSERT_TRUE(eventually([&] { return destroyed.load(); }));
  // The owner thread runs tasks in order: once this one ran, the worker's join has run too.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(tessaband::handToOwnerThread([&] { ran = true; }));
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

}  // namespace

namespace {

// Put-back passes: an unfinished item goes behind what was queued meanwhile, so unfinished items
// take turns in queue order; a pass that throws does not put its item back.
TEST(WorkQueueTest, PutBackPassesTakeTurnsInQueueOrder) {
  auto queue = std::make_shared<Queue>();
  std::mutex mutex;
  std::vector<int> passes;
  std::map<int, int> left{{1, 3}, {2, 1}, {3, 2}, {4, 5}};
  JobWorker worker(JobWorker::PutBack{}, queue, [&](const std::shared_ptr<Job>& j) {
    std::lock_guard<std::mutex> lock(mutex);
    passes.push_back(j->id);
    if (j->id == 4) throw std::runtime_error("broken pass");
    return --left[j->id] > 0;
  });
  for (int id : {1, 2, 3, 4}) ASSERT_TRUE(queue->push(job(id)));
  ASSERT_TRUE(worker.start());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return passes.size() == 7;
  }));
  worker.stop();
  EXPECT_EQ(passes, (std::vector<int>{1, 2, 3, 4, 1, 3, 1}));
  EXPECT_EQ(queue->size(), 0u);
}

// An item of an order key that is put back goes to the end with the waiting items of its key behind
// it: the items of one key keep their order, and the others still take their turns.
TEST(WorkQueueTest, AnItemPutBackStaysInFrontOfTheLaterItemsOfItsKey) {
  auto queue = std::make_shared<Queue>([](const Job& j) { return j.key; });
  std::mutex mutex;
  std::vector<int> passes;
  std::map<int, int> left{{1, 3}, {2, 1}, {3, 1}, {4, 2}};
  JobWorker worker(JobWorker::PutBack{}, queue, [&](const std::shared_ptr<Job>& j) {
    std::lock_guard<std::mutex> lock(mutex);
    passes.push_back(j->id);
    return --left[j->id] > 0;
  });
  for (const auto& [id, key] :
       std::vector<std::pair<int, std::wstring>>{{1, L"a"}, {2, L""}, {3, L"a"}, {4, L"b"}})
    ASSERT_TRUE(queue->push(job(id, key)));
  ASSERT_TRUE(worker.start());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return passes.size() == 7;
  }));
  worker.stop();
  EXPECT_EQ(passes, (std::vector<int>{1, 2, 4, 1, 4, 1, 3}));
  EXPECT_EQ(queue->size(), 0u);
}

// With noPauseAfterEmpty the pause spaces only items queued behind one another: an item that
// finds the queue empty is taken at once, however recent the last one was.
TEST(WorkQueueTest, PauseAfterAnEmptyQueueCanBeLeftOut) {
  for (bool noPause : {false, true}) {
    SCOPED_TRACE(noPause ? "no pause after empty" : "pause always");
    auto clock = std::make_shared<ManualClock>();
    auto queue = std::make_shared<Queue>();
    std::atomic<int> handled{0};
    JobWorker::Pacing pacing;
    pacing.pause = 100ms;
    pacing.clock = clock;
    pacing.noPauseAfterEmpty = noPause;
    JobWorker worker(
        queue, [&](const std::shared_ptr<Job>&) { ++handled; }, pacing);
    ASSERT_TRUE(worker.start());
    ASSERT_TRUE(queue->push(job(1)));
    ASSERT_TRUE(eventually([&] { return handled.load() == 1; }));
    ASSERT_TRUE(queue->push(job(2)));  // the clock stands still: the pause never passes
    if (noPause) {
      EXPECT_TRUE(eventually([&] { return handled.load() == 2; }));
    } else {
      EXPECT_TRUE(eventually([&] { return clock->waits() > 0; }));
      EXPECT_EQ(handled.load(), 1);
      clock->advance(100ms);
      EXPECT_TRUE(eventually([&] { return handled.load() == 2; }));
    }
    worker.stop();
  }
}

}  // namespace

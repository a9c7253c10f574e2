// The launch model with a scripted process control and a fast worker: waiting, re-queueing, the
// 60-check limit, ownership of registrations and a worker that survives failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plugins/delayexec/tumbe.h"
#include "testsupport/manual_clock.h"
#include "testsupport/poll.h"

namespace tumbe = tessaband::tumbe;
using namespace std::chrono_literals;

namespace {

std::atomic<int> g_openTokens{0};

class FakeToken : public tumbe::UserToken {
 public:
  explicit FakeToken(std::uint32_t pid) : pid(pid) { ++g_openTokens; }
  ~FakeToken() override { --g_openTokens; }
  std::wstring userName() const override { return L"alice"; }
  bool isElevated() const override { return false; }
  std::uint32_t pid;
};

// Processes by id: how many more checks each still answers "running" (-1: forever). Ids that are
// not listed do not exist.
class FakeControl : public tumbe::ProcessControl {
 public:
  std::unique_ptr<tumbe::UserToken> openProcessToken(std::uint32_t pid) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (processes.count(pid) == 0) return nullptr;
    return std::make_unique<FakeToken>(pid);
  }
  bool isProcessRunning(const tumbe::UserToken& token) override {
    std::lock_guard<std::mutex> lock(mutex);
    auto pid = static_cast<const FakeToken&>(token).pid;
    checks.push_back(pid);
    if (throwOnCheck) throw std::runtime_error("liveness failed");
    int& left = processes[pid];
    if (left == 0) return false;
    if (left > 0) --left;
    return true;
  }
  bool hasEnded(std::uint32_t pid) override {
    std::lock_guard<std::mutex> lock(mutex);
    return processes.count(pid) == 0;
  }
  bool isAllowedProgram(const std::wstring& path, std::string& why) override {
    if (path.rfind(L"/trusted/", 0) == 0) return true;
    why = "outside";
    return false;
  }
  bool createProcessAsUser(const std::wstring& path, const std::wstring& arguments,
                           const tumbe::UserToken& token, std::uint32_t& processId,
                           std::string& why) override {
    std::lock_guard<std::mutex> lock(mutex);
    starts.push_back({path, arguments, static_cast<const FakeToken&>(token).pid});
    processId = 4242;
    if (failStart) {
      why = "exec failed";
      return false;
    }
    return true;
  }

  struct Start {
    std::wstring path;
    std::wstring arguments;
    std::uint32_t awaited;
  };
  std::vector<Start> startsCopy() {
    std::lock_guard<std::mutex> lock(mutex);
    return starts;
  }
  std::vector<std::uint32_t> checksCopy() {
    std::lock_guard<std::mutex> lock(mutex);
    return checks;
  }

  std::mutex mutex;
  std::map<std::uint32_t, int> processes;
  std::vector<std::uint32_t> checks;
  std::vector<Start> starts;
  std::atomic<bool> failStart{false};
  std::atomic<bool> throwOnCheck{false};
};

using tessaband::test::eventually;

const tumbe::RequestOwner kOwner{L"client", L"alice", 100};

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control = std::make_shared<FakeControl>();
    model = tumbe::createModel(2ms);
    ASSERT_TRUE(model);
  }
  void TearDown() override {
    model.reset();
    EXPECT_EQ(g_openTokens, 0);  // every captured token is closed with its launch
  }
  std::shared_ptr<tumbe::RequestIF> request(std::uint32_t pid, const std::wstring& path = L"/trusted/setup",
                                            const std::wstring& args = L"-q") {
    return std::shared_ptr<tumbe::RequestIF>(
        tumbe::DelayProcessExecutionRequest::create(path, args, pid, control));
  }
  void registerAndExecute(const std::wstring& id, std::uint32_t pid) {
    ASSERT_TRUE(model->registerRequest(id, request(pid), kOwner));
    ASSERT_TRUE(model->executeRegisteredRequest(id, kOwner));
  }

  std::shared_ptr<FakeControl> control;
  std::unique_ptr<tumbe::ModelAPI> model;
};

TEST_F(ModelTest, CreateRefusesBadInputAndCapturesTokenAtOnce) {
  control->processes[7] = 0;
  EXPECT_FALSE(tumbe::DelayProcessExecutionRequest::create(L"", L"", 7, control));
  EXPECT_FALSE(tumbe::DelayProcessExecutionRequest::create(L"/trusted/a", L"", 0, control));
  EXPECT_FALSE(tumbe::DelayProcessExecutionRequest::create(L"/tmp/a", L"", 7, control));      // refused path
  EXPECT_FALSE(tumbe::DelayProcessExecutionRequest::create(L"/trusted/a", L"", 8, control));  // no process
  auto r = tumbe::DelayProcessExecutionRequest::create(L"/trusted/a", L"x y", 7, control);
  ASSERT_TRUE(r);
  EXPECT_EQ(g_openTokens, 1);
  EXPECT_EQ(r->maxChecks(), 60u);
  EXPECT_EQ(r->checks(), 0u);
  EXPECT_EQ(r->arguments(), L"x y");
}

TEST_F(ModelTest, EndedProcessStartsProgramOnNextPassOnce) {
  control->processes[7] = 0;
  registerAndExecute(L"id", 7);
  ASSERT_TRUE(eventually([&] { return control->startsCopy().size() == 1; }));
  std::this_thread::sleep_for(20ms);
  auto starts = control->startsCopy();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].path, L"/trusted/setup");
  EXPECT_EQ(starts[0].arguments, L"-q");
  EXPECT_EQ(starts[0].awaited, 7u);
  EXPECT_EQ(model->channel()->size(), 0u);
  EXPECT_TRUE(eventually([] { return g_openTokens == 0; }));
}

TEST_F(ModelTest, WaitsWhileProcessRunsThenStarts) {
  control->processes[7] = 5;  // five checks find it running
  registerAndExecute(L"id", 7);
  ASSERT_TRUE(eventually([&] { return control->startsCopy().size() == 1; }));
  EXPECT_EQ(control->checksCopy().size(), 6u);  // no start before the check that found it ended
}

TEST_F(ModelTest, GivesUpAfterSixtyChecks) {
  control->processes[7] = -1;
  registerAndExecute(L"id", 7);
  ASSERT_TRUE(
      eventually([&] { return model->channel()->size() == 0 && control->checksCopy().size() == 60; }));
  ASSERT_TRUE(eventually([] { return g_openTokens == 0; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(control->checksCopy().size(), 60u);
  EXPECT_TRUE(control->startsCopy().empty());
}

// The product's pass interval on a clock that only the test moves: one check, then a wait of a
// whole second before the next; a launch pushed to an idle worker is checked at once.
TEST_F(ModelTest, AwaitedProcessIsCheckedOncePerSecond) {
  auto clock = std::make_shared<tessaband::test::ManualClock>();
  model = tumbe::createModel(tumbe::HandlingRequestChannel::kPassInterval, clock);
  ASSERT_TRUE(model);
  control->processes[7] = -1;
  registerAndExecute(L"id", 7);
  for (std::size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(eventually(
        [&] { return control->checksCopy().size() == n && clock->waits() == static_cast<int>(n); }));
    EXPECT_EQ(clock->lastWaitAhead(), 1000ms) << "after check " << n;
    clock->advance(999ms);
    EXPECT_EQ(control->checksCopy().size(), n);
    clock->advance(1ms);
  }
}

TEST_F(ModelTest, QueuedLaunchesTakeTurns) {
  control->processes[1] = 2;
  control->processes[2] = 2;
  // Both queued before the worker's first pass.
  model->channel()->stop();
  ASSERT_TRUE(model->channel()->push(request(1)));
  ASSERT_TRUE(model->channel()->push(request(2)));
  ASSERT_TRUE(model->channel()->start());
  ASSERT_TRUE(eventually([&] { return control->startsCopy().size() == 2; }));
  std::vector<std::uint32_t> expected{1, 2, 1, 2, 1, 2};
  EXPECT_EQ(control->checksCopy(), expected);
}

TEST_F(ModelTest, RegistrationLifecycleAndOwnership) {
  control->processes[7] = -1;
  auto first = request(7);
  ASSERT_TRUE(model->registerRequest(L"id", first, kOwner));
  EXPECT_FALSE(model->registerRequest(L"id", request(7), kOwner));  // duplicate: the first stays
  EXPECT_FALSE(model->registerRequest(L"", request(7), kOwner));
  EXPECT_FALSE(model->registerRequest(L"x", nullptr, kOwner));
  EXPECT_FALSE(model->executeRegisteredRequest(L"ID", kOwner));  // ids are case-sensitive
  EXPECT_FALSE(model->executeRegisteredRequest(L"never", kOwner));
  EXPECT_FALSE(model->executeRegisteredRequest(L"", kOwner));

  // Another sender (other plug-in, other user, other process) can neither execute nor drop it.
  for (const auto& other :
       {tumbe::RequestOwner{L"other", L"alice", 100}, tumbe::RequestOwner{L"client", L"bob", 100},
        tumbe::RequestOwner{L"client", L"alice", 101}}) {
    EXPECT_FALSE(model->executeRegisteredRequest(L"id", other));
    EXPECT_FALSE(model->unregisterRequest(L"id", other));
  }
  EXPECT_EQ(model->pool()->size(), 1u);

  first.reset();
  EXPECT_EQ(g_openTokens, 1);  // the refused duplicate is gone, the registered one kept
}

TEST_F(ModelTest, UnregisterDropsLaunchAndClosesToken) {
  control->processes[7] = 0;
  ASSERT_TRUE(model->registerRequest(L"id", request(7), kOwner));
  EXPECT_EQ(g_openTokens, 1);
  EXPECT_TRUE(model->unregisterRequest(L"id", kOwner));
  EXPECT_EQ(g_openTokens, 0);
  EXPECT_FALSE(model->unregisterRequest(L"id", kOwner));
  EXPECT_FALSE(model->executeRegisteredRequest(L"id", kOwner));

  // After execution the id is gone: neither execution nor unregistration again.
  registerAndExecute(L"id2", 7);
  EXPECT_FALSE(model->executeRegisteredRequest(L"id2", kOwner));
  EXPECT_FALSE(model->unregisterRequest(L"id2", kOwner));
  ASSERT_TRUE(eventually([&] { return control->startsCopy().size() == 1; }));
}

TEST_F(ModelTest, WaitingLaunchesAreCappedPerUserUntilTheyAreDroppedOrGivenUp) {
  constexpr std::size_t kCap = tumbe::ModelAPI::kMaxWaitingLaunchesPerUser;
  ASSERT_EQ(kCap, 64u);
  control->processes[7] = -1;  // runs on
  const tumbe::RequestOwner bob{L"client", L"bob", 200};
  // Two launches executed and waiting in the queue (the worker held), the rest registered: queued
  // launches hold their places as registered ones do.
  for (std::size_t i = 0; i < kCap; ++i) {
    const std::wstring id = L"a" + std::to_wstring(i);
    ASSERT_TRUE(model->registerRequest(id, request(7), kOwner)) << i;
    if (i < 2) {
      ASSERT_TRUE(model->executeRegisteredRequest(id, kOwner));
    }
    if (i == 1) {
      model->channel()->stop();
    }
  }
  EXPECT_FALSE(model->registerRequest(L"one-too-many", request(7), kOwner));
  EXPECT_TRUE(model->registerRequest(L"b", request(7), bob));  // another account still registers

  // A dropped launch gives its place back.
  ASSERT_TRUE(model->unregisterRequest(L"a10", kOwner));
  EXPECT_TRUE(model->registerRequest(L"again", request(7), kOwner));
  EXPECT_FALSE(model->registerRequest(L"one-too-many", request(7), kOwner));

  // So do the queued ones once they are given up.
  ASSERT_TRUE(model->channel()->start());
  ASSERT_TRUE(eventually([&] { return model->channel()->size() == 0; }));
  // A worker lets go of the launch it popped last just after the queue is empty: its place comes
  // back a moment later. A refused registration changes nothing, so asking again is safe.
  EXPECT_TRUE(eventually([&] { return model->registerRequest(L"after-1", request(7), kOwner); }));
  EXPECT_TRUE(eventually([&] { return model->registerRequest(L"after-2", request(7), kOwner); }));
  EXPECT_FALSE(model->registerRequest(L"one-too-many", request(7), kOwner));
}

class ThrowingRequest : public tumbe::RequestIF {
 public:
  bool execute(bool&) override {
    ++calls;
    throw std::runtime_error("boom");
  }
  std::atomic<int> calls{0};
};

TEST_F(ModelTest, WorkerSurvivesExceptionsAndFailedStarts) {
  auto throwing = std::make_shared<ThrowingRequest>();
  ASSERT_TRUE(model->registerRequest(L"t", throwing, kOwner));
  ASSERT_TRUE(model->executeRegisteredRequest(L"t", kOwner));
  ASSERT_TRUE(eventually([&] { return throwing->calls == 1; }));

  // A liveness test that throws and a start that fails drop their launch, never the worker.
  control->processes[7] = 0;
  control->throwOnCheck = true;
  registerAndExecute(L"a", 7);
  ASSERT_TRUE(eventually([&] { return control->checksCopy().size() == 1; }));
  control->throwOnCheck = false;
  control->failStart = true;
  registerAndExecute(L"b", 7);
  ASSERT_TRUE(eventually([&] { return control->startsCopy().size() == 1; }));
  control->failStart = false;
  registerAndExecute(L"c", 7);
  ASSERT_TRUE(eventually([&] { return control->startsCopy().size() == 2; }));
  EXPECT_EQ(throwing->calls, 1);  // dropped, not re-queued
  EXPECT_TRUE(model->channel()->hasRunningWorker());
}

TEST_F(ModelTest, ExecutionWithoutWorkerIsRefusedAndStaysRegistered) {
  control->processes[7] = 0;
  ASSERT_TRUE(model->registerRequest(L"id", request(7), kOwner));
  model->channel()->stop();
  EXPECT_FALSE(model->channel()->hasRunningWorker());
  EXPECT_FALSE(model->executeRegisteredRequest(L"id", kOwner));
  EXPECT_EQ(model->pool()->size(), 1u);
  ASSERT_TRUE(model->channel()->start());
  EXPECT_TRUE(model->executeRegisteredRequest(L"id", kOwner));
  ASSERT_TRUE(eventually([&] { return control->startsCopy().size() == 1; }));
}

TEST(ChannelTest, CreateStartPushPop) {
  EXPECT_FALSE(tumbe::HandlingRequestChannel::create(0));
  auto channel = tumbe::HandlingRequestChannel::create(1, 1h);
  ASSERT_TRUE(channel);
  EXPECT_FALSE(channel->push(nullptr));
  auto a = std::make_shared<ThrowingRequest>();
  auto b = std::make_shared<ThrowingRequest>();
  EXPECT_TRUE(channel->push(a));
  EXPECT_TRUE(channel->push(b));
  EXPECT_EQ(channel->pop(), a);
  EXPECT_EQ(channel->pop(), b);
  EXPECT_EQ(channel->pop(), nullptr);
  EXPECT_FALSE(channel->hasRunningWorker());
  ASSERT_TRUE(channel->start());
  EXPECT_FALSE(channel->start());  // its worker runs already
  EXPECT_TRUE(channel->hasRunningWorker());
  auto begin = std::chrono::steady_clock::now();
  channel.reset();  // stops a worker that sleeps a long pass at once
  // Far below the hour of its pass, far above what a loaded machine takes.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 60s);
}

}  // namespace

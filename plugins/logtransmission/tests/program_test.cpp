// The program's parts that run without a service: the timer interval from customization.json,
// timer 100 on a real event loop, and the start's refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/NamedMutex.h"
#include "common/StringUtl.h"
#include "platform/event_loop.h"
#include "platform/registry.h"
#include "plugins/logtransmission/lidra_program.h"
#include "programhelpers/ModuleUtl.h"
#include "testsupport/log_capture.h"
#include "testsupport/machine_root.h"
#include "testsupport/poll.h"

namespace lidra = tessaband::lidra;
using tessaband::platform::EventLoop;
using tessaband::test::LogCapture;
using namespace std::chrono_literals;

namespace {

// Registering runs during static initialization, so the environment is in place before the first
// test. GoogleTest owns the object and deletes it; the pointer is kept just to give the call a
// place to stand and must not be deleted here.
const auto* const kLogs =
    ::testing::AddGlobalTestEnvironment(new tessaband::test::LogCaptureEnvironment(L"mtesslog"));

using tessaband::test::eventually;

// Each row checks two steps: the 32-bit number read from the file, and the wait that timerDelay
// makes of that number.
struct IntervalCase {
  const char* name;
  const char* file;  // nullptr: no file
  std::uint32_t interval;
  std::chrono::milliseconds delay;
};

TEST(TimerInterval, FromTheConfigurationFile) {
  // A missing file, broken JSON, a missing key or a value that is no number leaves the default of
  // one hour. A number loses its fraction toward zero and then keeps its low 32 bits: 4294967301
  // is 2^32 + 5 and becomes 5, and -1.5 becomes -1, which is 4294967295 unsigned. The delay is
  // then held between 10 ms and 2147483647 ms, so 0 and 5 both wait 10 ms.
  const IntervalCase cases[] = {
      {"no file", nullptr, 3600000, 3600000ms},
      {"no object", "[600000]", 3600000, 3600000ms},
      {"not JSON", "{", 3600000, 3600000ms},
      {"no key", R"({"other": 5})", 3600000, 3600000ms},
      {"a string", R"({"log_transmission_timer_elapse_msec": "600000"})", 3600000, 3600000ms},
      {"truncated", R"({"log_transmission_timer_elapse_msec": 600000.9})", 600000, 600000ms},
      {"zero", R"({"log_transmission_timer_elapse_msec": 0})", 0, 10ms},
      {"low 32 bits", R"({"log_transmission_timer_elapse_msec": 4294967301})", 5, 10ms},
      {"minus one", R"({"log_transmission_timer_elapse_msec": -1})", 4294967295u, 2147483647ms},
      {"negative fraction", R"({"log_transmission_timer_elapse_msec": -1.5})", 4294967295u, 2147483647ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tessaband::test::MachineRoot machine;
    const std::string path = StringUtl::toUtf8(ModuleUtl::getCustomizationJsonPath(L"mtesslog"));
    ASSERT_FALSE(path.empty());
    ASSERT_NE(path.find("/mtesslog/customization.json"), std::string::npos) << path;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the program reads it.
    if (c.file) std::ofstream(path) << c.file;
    std::uint32_t interval = lidra::kDefaultTimerIntervalMsec;
    const auto mark = LogCapture::mark();
    lidra::initLogTransmissionTimeFromConfigurationFile(interval);
    EXPECT_EQ(interval, c.interval);
    // The line break in the searched text ends the number; without it an expected 5 would also be
    // found in 5000.
    EXPECT_NE(LogCapture::since(mark).find("timer_interval_msec = " + std::to_string(c.interval) + "\n"),
              std::string::npos)
        << LogCapture::since(mark);
    EXPECT_EQ(lidra::timerDelay(interval), c.delay);
  }
}

TEST(CustomizationPath, NamedAndDownloadModuleForms) {
  tessaband::test::MachineRoot machine;
  const std::wstring module = ModuleUtl::getCustomizationJsonPath();
  // Without an argument the path is the one of mtessaxb, not that of the module under test.
  EXPECT_EQ(module, ModuleUtl::getCustomizationJsonPath(L"mtessaxb"));
  EXPECT_NE(StringUtl::toUtf8(module).find("/mtessaxb/customization.json"), std::string::npos);
}

// A loop on a thread of its own.
class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override { loop = std::make_unique<EventLoop>(); }
  void start() {
    // The thread id is stored before run() is entered, and the tests read it only after stop() has
    // joined the thread, so it needs no lock.
    thread = std::thread([this] {
      loopThread = std::this_thread::get_id();
      loop->run();
    });
    // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore wrap
    // start() in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(eventually([this] { return loop->isRunning(); }));
  }
  // Ends the loop; a test calls it before its timer goes.
  void stop() {
    // The timers are locals of the test body and are gone before TearDown runs, hence the earlier
    // call in the test. The second call from TearDown finds the thread no longer joinable and
    // skips the join.
    loop->quit(0);
    if (thread.joinable()) thread.join();
  }
  void TearDown() override { stop(); }

  std::unique_ptr<EventLoop> loop;
  std::thread thread;
  std::thread::id loopThread;
  std::mutex mutex;
  std::vector<std::thread::id> tickThreads;
  std::atomic<int> ticks{0};
};

// The action sleeps 20 ms, longer than the 10 ms that timerDelay gives for interval 0, so a timer
// that did not wait for its action to end would start a second one meanwhile.
TEST_F(TimerTest, TicksOnlyOnTheLoopThreadAndOneAfterAnother) {
  std::atomic<bool> inAction{false};
  std::atomic<bool> overlapped{false};
  lidra::TransmissionTimer timer(*loop, 0, [&] {
    // exchange returns the former value: true means that another action is still between this line
    // and the reset at its end.
    if (inAction.exchange(true)) overlapped = true;
    {
      std::lock_guard<std::mutex> lock(mutex);
      tickThreads.push_back(std::this_thread::get_id());
    }
    std::this_thread::sleep_for(20ms);
    ++ticks;
    inAction = false;
  });
  ASSERT_NO_FATAL_FAILURE(start());
  timer.arm();
  EXPECT_TRUE(eventually([&] { return ticks >= 3; }));
  timer.disarm();
  // After the join no tick can run, so the list and the loop's thread id are read below without
  // the mutex.
  stop();
  EXPECT_FALSE(overlapped);
  for (const auto& id : tickThreads) EXPECT_EQ(id, loopThread);
}

// The first tick comes a whole interval after the second arming (a bound from below, which no
// loaded machine breaks), not one interval after the first.
TEST_F(TimerTest, ArmingAgainRestartsTheInterval) {
  std::atomic<std::chrono::steady_clock::rep> tickedAt{0};
  lidra::TransmissionTimer timer(*loop, 1000, [&] {
    // Only the first tick stores its time; later ones would hide a first tick that came too early.
    // The atomic holds the clock's plain count, from which the check below rebuilds a time point.
    if (ticks++ == 0) tickedAt = std::chrono::steady_clock::now().time_since_epoch().count();
  });
  ASSERT_NO_FATAL_FAILURE(start());
  timer.arm();
  std::this_thread::sleep_for(600ms);
  // Taken before the second arm(), so the measured span can only be longer than the real one and
  // the lower bound stays valid. Had the first arming still counted, the tick would come about 400
  // ms after this moment and fail the check.
  const auto armedAgain = std::chrono::steady_clock::now();
  timer.arm();  // due 1 s from now, not 400 ms
  ASSERT_TRUE(eventually([&] { return ticks >= 1; }, 60s));
  EXPECT_GE(std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(tickedAt.load())) -
                armedAgain,
            1000ms);
  stop();
}

// The action waits for a thread that calls disarm(). A disarm() that waited for the running action
// to end would therefore deadlock here.
TEST_F(TimerTest, ADisarmDuringAnActionWins) {
  lidra::TransmissionTimer* self = nullptr;
  lidra::TransmissionTimer timer(*loop, 10, [&] {
    ++ticks;
    // Consent withdrawn by a handler while the action runs.
    std::thread handler([&] { self->disarm(); });
    handler.join();
    std::this_thread::sleep_for(20ms);
  });
  // The action reaches the timer through this pointer, so it is set before the loop starts and the
  // timer is armed.
  self = &timer;
  ASSERT_NO_FATAL_FAILURE(start());
  timer.arm();
  EXPECT_TRUE(eventually([&] { return ticks >= 1; }));
  // At a 10 ms interval this leaves time for many further ticks, so a re-arm that survived the
  // disarm would show in the count.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ticks, 1) << "the tick's own re-arm must not outlive the disarm";
  stop();
}

TEST_F(TimerTest, ThePendingActionRunsOnceFirst) {
  std::vector<std::string> order;
  lidra::TransmissionTimer timer(*loop, 10, [&] {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back("normal");
    ++ticks;
  });
  timer.setPending([&] {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back("immediately");
  });
  timer.arm();  // before the loop runs, as the start does
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(eventually([&] { return ticks >= 2; }));
  timer.disarm();
  stop();
  // Only the normal action counts ticks, so two ticks and the pending action make at least three
  // entries. The loop below then shows that the pending action did not come back.
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[0], "immediately");
  for (std::size_t i = 1; i < order.size(); ++i) EXPECT_EQ(order[i], "normal");
}

TEST_F(TimerTest, AnActionThatThrowsDoesNotStopTheTicks) {
  lidra::TransmissionTimer timer(*loop, 10, [&] {
    // Counted before the throw, so three ticks mean that the timer went on after two exceptions.
    // One that left the loop thread's function would end the whole process through std::terminate.
    ++ticks;
    throw std::runtime_error("upload broke");
  });
  ASSERT_NO_FATAL_FAILURE(start());
  timer.arm();
  EXPECT_TRUE(eventually([&] { return ticks >= 3; }));
  stop();
}

// The start's refusals: each logs its text and ends with -1 before the registry is touched.
struct StartCase {
  const char* name;
  std::vector<const char*> args;
  bool elevated;
  bool diskLow;
  bool holdMutex;
  const char* text;
};

TEST(ProgramStart, RefusalsTable) {
  // Each row breaks one condition and meets the others, so the logged text shows which check
  // refused the start. The first row is refused for its argument alone: it is elevated, has disk
  // space and finds no other instance.
  const StartCase cases[] = {
      {"limited communication",
       {"mtesslog", "-l", "start_limited_communication"},
       true,
       false,
       false,
       "Limited Communication Error"},
      {"not elevated", {"mtesslog", "-l", "start_from_k"}, false, false, false, "Not Elevated Error"},
      {"second instance", {"mtesslog", "-l", "start_from_k"}, true, false, true, "Duplicated Error"},
      {"little disk space", {"mtesslog", "-l", "start_from_k"}, true, true, false, "Few Free HDD Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tessaband::test::MachineRoot machine;
    std::unique_ptr<NamedMutex> held;
    if (c.holdMutex) {
      // Holding the mutex in the test's own process plays the first instance. The pointer belongs
      // to one pass of the loop, so the mutex object is gone before the disk space row starts.
      held = std::make_unique<NamedMutex>(lidra::kSingleInstanceMutexName);
      ASSERT_TRUE(held->create());
    }
    lidra::ProgramSettings settings;
    // Both checks are replaced by the row's values, so the outcome does not depend on the rights
    // or the disk of the machine that runs the test. They capture the row by reference, which
    // holds because runProgram returns within the pass.
    settings.isElevated = [&] { return c.elevated; };
    settings.isSystemDriveFreeSpaceLow = [&] { return c.diskLow; };
    const auto mark = LogCapture::mark();
    EXPECT_EQ(lidra::runProgram(static_cast<int>(c.args.size()), c.args.data(), settings), -1);
    const std::string log = LogCapture::since(mark);
    EXPECT_NE(log.find(std::string("[Error]")), std::string::npos);
    EXPECT_NE(log.find(c.text), std::string::npos) << log;
    EXPECT_FALSE(tessaband::platform::registry::Store(tessaband::platform::registry::Hive::LocalMachine)
                     .keyExists("Software\\MARVU\\MarvuKivaloModules\\mtesslog"))
        << "nothing written";
  }
}

}  // namespace

// The driver-check client against the test service stand-in in this process: the request, the
// outputs of its answers, the target name, and the watch on the module's process with short
// periods.
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <optional>

#include "installer/helmswardn/clients/GaskoAPI.h"
#include "installer/helmswardn/clients/tests/client_test_support.h"
#include "platform/process.h"
#include "testsupport/poll.h"

using namespace std::chrono_literals;
using namespace client_test;
using tessaband::gasko::GaskoAPI;
using tessaband::test::eventually;

namespace {

const auto* const g_environment = tessaband::test::addFrameworkEnvironment(L"gaskotest");

// Spelled out with the slashes that the message adds, not built from the shared constant, so a
// change of that constant shows up as a request that never arrives.
constexpr wchar_t kResource[] = L"/notify_updatable_driver_check/result/";
// Closing trace line of the completion callback: once it is in the log, the callback has run and
// can write nothing more.
constexpr char kCompleteLine[] =
    "Trace::Out Send: POST/resource_notify_updatable_driver_check_result @onCompleted\n";

// A child process running `sleep`; killed and reaped at the end at the latest.
class Sleeper {
 public:
  Sleeper() {
    std::error_code ec;
    // The path is given twice because the argument list begins with argv[0]. A failed start leaves
    // 0, which the tests reject and kill() takes as nothing to do.
    m_pid = tessaband::platform::startProcess("/bin/sleep", {"/bin/sleep", "120"}, {}, ec).value_or(0);
  }
  ~Sleeper() { kill(); }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(m_pid); }
  // Reaping matters as much as killing: an unreaped child keeps its process entry and could still
  // be found by its id. Clearing m_pid makes a second call, such as the destructor's, do nothing
  // instead of signalling an id that may have been reused.
  void kill() {
    if (m_pid <= 0) return;
    tessaband::platform::terminateProcess(m_pid);
    tessaband::platform::waitChild(m_pid, true);
    m_pid = 0;
  }

 private:
  pid_t m_pid = 0;
};

// The call's return value and its two outputs, in the order the rows list them: {true, false,
// 4321} is success, no updatable driver, process 4321.
struct Outcome {
  bool result = false;
  bool exist = false;
  std::uint32_t processId = 0;
};

class GaskoApiTest : public ClientTest {
 protected:
  // The watch period of the calls that startCall makes.
  unsigned int watchSeconds = GaskoAPI::kDefaultWatchPeriodSeconds;

  // Starts the call with the outputs' values before it (true, 77) on a task of its own.
  std::future<Outcome> startCall(const std::string& target = "mtessaxa") {
    // The target and the period are copied before the task starts, so neither the caller's string
    // nor a later change of watchSeconds can affect a running call.
    return std::async(std::launch::async, [this, target, period = watchSeconds] {
      Outcome out{false, true, 77};
      out.result =
          GaskoAPI::notifyUpdatableDriverCheckResult(*framework, target, out.exist, out.processId, period);
      return out;
    });
  }
  // Empty when no such request arrives in time, so callers check it before they dereference it.
  std::optional<Message> nextCheck() { return service->nextRequest(Message::METHOD_POST, kResource); }
};

TEST_F(GaskoApiTest, OutputsComeOnlyFromAComplete) {
  struct Row {
    const char* name;
    std::function<void(Message&)> fill;
    bool completes;
    Outcome expected;
  };
  // Each output is judged on its own: a key that is missing or of another kind leaves its output
  // at true or 77. The process id keeps its low 32 bits, so 0x1'0000'0042 comes out as 0x42.
  const Row rows[] = {
      {"Complete with both keys",
       [](Message& m) {
         m.setBooleanData(L"key_exist_updatable_driver", false);
         m.setIntegerData(L"key_processid", 4321);
       },
       true,
       {true, false, 4321}},
      {"Complete without data", nullptr, true, {true, true, 77}},
      {"Complete with a process id beyond 32 bits",
       [](Message& m) { m.setIntegerData(L"key_processid", 0x1'0000'0042); },
       true,
       {true, true, 0x42}},
      {"Complete with keys of another kind",
       [](Message& m) {
         m.setStringData(L"key_exist_updatable_driver", L"false");
         m.setStringData(L"key_processid", L"9");
       },
       true,
       {true, true, 77}},
      {"Error carrying keys",
       [](Message& m) {
         m.setBooleanData(L"key_exist_updatable_driver", false);
         m.setIntegerData(L"key_processid", 1);
       },
       false,
       {false, true, 77}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto call = startCall();
    const auto request = nextCheck();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->to().plugin(), L"mtessaxa");
    EXPECT_EQ(request->to().user(), L"");
    // The caller's flag is true before the call, yet the request carries false: the starting value
    // is not what gets sent.
    ASSERT_EQ(request->getDataType(L"key_exist_updatable_driver"), Message::DATA_BOOL);
    EXPECT_FALSE(request->getBooleanData(L"key_exist_updatable_driver"));
    ASSERT_TRUE(FakeService::answer(*request, acceptReply()));  // without a process id: no watch
    EXPECT_EQ(call.wait_for(200ms), std::future_status::timeout);
    ASSERT_TRUE(FakeService::answer(*request, row.completes ? completeReply() : refusedReply(), row.fill));
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    const Outcome out = call.get();
    EXPECT_EQ(out.result, row.expected.result);
    EXPECT_EQ(out.exist, row.expected.exist);
    EXPECT_EQ(out.processId, row.expected.processId);
  }
}

TEST_F(GaskoApiTest, NonAsciiTargetIsConvertedAndLoggedUnchanged) {
  // The bytes C3 A4 become U+00E4 and E2 82 AC become U+20AC in the request, while the log line
  // keeps the UTF-8 bytes as given.
  const std::string target = "mtess\xC3\xA4xa\xE2\x82\xAC";  // "mtessäxa€"
  const std::size_t mark = LogCapture::mark();
  auto call = startCall(target);
  const auto request = nextCheck();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->to().plugin(), L"mtess\u00E4xa\u20AC");
  ASSERT_TRUE(FakeService::answer(*request, refusedReply()));
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(call.get().result);
  EXPECT_TRUE(contains(LogCapture::since(mark), "target_plugin_name" + target + "\n"));

  // A name that is not UTF-8 sends nothing.
  auto refused = startCall("mtess\xFF");
  ASSERT_EQ(refused.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(refused.get().result);
  // The call is already over, so the short wait only leaves time for a request still on its way.
  EXPECT_FALSE(service->nextRequest(Message::METHOD_POST, kResource, 300ms));
}

TEST_F(GaskoApiTest, FailedSendAnswersFalseAtOnce) {
  // Replaces the framework, so it has to come before startCall, whose task uses the framework at
  // once.
  ASSERT_NO_FATAL_FAILURE(runWithoutService());
  const std::size_t mark = LogCapture::mark();
  auto call = startCall();
  ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
  const Outcome out = call.get();
  EXPECT_FALSE(out.result);
  EXPECT_TRUE(out.exist);
  EXPECT_EQ(out.processId, 77u);
  EXPECT_TRUE(contains(LogCapture::since(mark),
                       "POST/resource_notify_updatable_driver_check_result could not be sent"));
}

// The module accepts with its process id and dies during the call: the next check ends the call.
TEST_F(GaskoApiTest, WatchedProcessKilledMidCallEndsItAtTheNextCheck) {
  // Set before startCall, which copies it.
  watchSeconds = 1;
  Sleeper module;
  ASSERT_NE(module.pid(), 0u);
  // Counted before the call starts, so the later comparison finds any thread the call leaves
  // behind.
  const std::size_t threads = threadCount();
  const std::size_t mark = LogCapture::mark();
  auto call = startCall();
  const auto request = nextCheck();
  ASSERT_TRUE(request);
  ASSERT_TRUE(FakeService::answer(*request, acceptReply(),
                                  [&](Message& m) { m.setIntegerData(L"key_processid", module.pid()); }));
  // At least one check finds it running.
  ASSERT_TRUE(eventually([&] { return contains(LogCapture::since(mark), "existGaskoProcess"); }, 10s));
  // 1.5 s is longer than the one-second period, so a further check falls into this wait and must
  // let the call go on while the child lives.
  EXPECT_EQ(call.wait_for(1500ms), std::future_status::timeout);
  module.kill();
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  const Outcome out = call.get();
  EXPECT_FALSE(out.result);
  EXPECT_TRUE(out.exist);
  EXPECT_EQ(out.processId, 77u);
  const std::string log = LogCapture::since(mark);
  EXPECT_TRUE(contains(log, "Elapsed time(sec) = 1\n"));
  EXPECT_TRUE(contains(log, "has ended without an answer"));
  // The call's thread may still be leaving the process as its answer arrives.
  EXPECT_TRUE(eventually([&] { return threadCount() == threads; }, 5s)) << "a task of the call outlived it";
}

// A Complete during a period ends the call; the period ends without its check.
TEST_F(GaskoApiTest, CompleteDuringAPeriodEndsTheCallAndThePeriod) {
  // Long enough for the Complete to arrive well before the first check is due.
  watchSeconds = 3;
  const std::size_t threads = threadCount();
  const std::size_t mark = LogCapture::mark();
  auto call = startCall();
  const auto request = nextCheck();
  ASSERT_TRUE(request);
  // This test's own process is certainly running, so the watch has no reason to end the call.
  ASSERT_TRUE(FakeService::answer(*request, acceptReply(),
                                  [](Message& m) { m.setIntegerData(L"key_processid", ::getpid()); }));
  // Second 0 in the log shows that the period has begun; a Complete sent earlier might end the
  // call before there is a period to cut short.
  ASSERT_TRUE(eventually([&] { return contains(LogCapture::since(mark), "Elapsed time(sec) = 0\n"); }));
  ASSERT_TRUE(FakeService::answer(*request, completeReply(), [](Message& m) {
    m.setBooleanData(L"key_exist_updatable_driver", false);
    m.setIntegerData(L"key_processid", 5);
  }));
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  const Outcome out = call.get();
  EXPECT_TRUE(out.result);
  EXPECT_FALSE(out.exist);
  EXPECT_EQ(out.processId, 5u);
  // The call's thread may still be leaving the process as its answer arrives.
  EXPECT_TRUE(eventually([&] { return threadCount() == threads; }, 5s)) << "a task of the call outlived it";
  // Read after the thread count has settled, so a period still running cannot add its lines after
  // the log was taken.
  const std::string log = LogCapture::since(mark);
  EXPECT_FALSE(contains(log, "existGaskoProcess"));
  EXPECT_FALSE(contains(log, "Elapsed time(sec) = 3\n"));
}

// The watch ended the call; a Complete that comes after it changes nothing the caller reads.
TEST_F(GaskoApiTest, LateCompleteAfterTheWatchChangesNothing) {
  watchSeconds = 1;
  Sleeper module;
  ASSERT_NE(module.pid(), 0u);
  // Saved first, because kill() resets the id to 0.
  const std::uint32_t gone = module.pid();
  module.kill();
  const std::size_t mark = LogCapture::mark();
  // These outputs belong to the test and are passed by reference, unlike startCall's copy, so a
  // write by the late Complete would be visible here.
  Outcome out{false, true, 77};
  auto call = std::async(std::launch::async, [&] {
    out.result =
        GaskoAPI::notifyUpdatableDriverCheckResult(*framework, "mtessaxa", out.exist, out.processId, 1);
  });
  const auto request = nextCheck();
  ASSERT_TRUE(request);
  ASSERT_TRUE(FakeService::answer(*request, acceptReply(),
                                  [&](Message& m) { m.setIntegerData(L"key_processid", gone); }));
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  call.get();
  EXPECT_FALSE(out.result);
  ASSERT_TRUE(FakeService::answer(*request, completeReply(), [](Message& m) {
    m.setBooleanData(L"key_exist_updatable_driver", false);
    m.setIntegerData(L"key_processid", 5);
  }));
  // Without this wait the checks below could run before the late callback and pass without proving
  // anything.
  ASSERT_TRUE(eventually([&] { return contains(LogCapture::since(mark), kCompleteLine); }));
  EXPECT_FALSE(out.result);
  EXPECT_TRUE(out.exist);
  EXPECT_EQ(out.processId, 77u);
}

}  // namespace

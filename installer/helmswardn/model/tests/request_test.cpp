// The request model: the status record's state machine and owner lock, and the run loop of a
// request over test steps. Runs are driven by the test itself, as the request thread would.
#include <gtest/gtest.h>

#include <thread>

#include "installer/helmswardn/model/tests/test_requests.h"
#include "testsupport/log_capture.h"
#include "testsupport/poll.h"

namespace {
// Tests the status record behind a request, first on its own and then through whole requests that
// the test runs itself. Statuses go from 0 for a new record over 1 running and 2 paused to the
// final 3 completed, 4 interrupted and 5 failed. For the record, recordIn brings it to a status,
// apply makes one update and a table says what must follow. For requests, steps are queued before
// the run, and a Gate holds the run at a known point while the test acts through a manipulator.
const auto* const kLogs =
    ::testing::AddGlobalTestEnvironment(new tessaband::test::LogCaptureEnvironment(L"requesttest"));
}  // namespace

using namespace tessaband::helmswardn;
using namespace tessaband::helmswardn::test;
using tessaband::test::eventually;

namespace {

// The values index both kUpdateNames and the rows of the transition table in
// EveryUpdateFromEveryStatus, so a new update has to be added at the same position in all three.
enum Update { STARTING, PROGRESS, PAUSED, RESUME, INTERRUPTED, FAILED, COMPLETED, COMPLETED_OTHER_TYPE };

const char* const kUpdateNames[] = {"starting",    "progress", "paused",    "resume",
                                    "interrupted", "error",    "completed", "completed with a bool"};

// A record brought to `status` through the updates themselves.
std::shared_ptr<AsyncRequestInfo> recordIn(std::uint32_t status, int& callbacks) {
  // The callback keeps a reference to the caller's counter, so the counter must outlive the
  // returned record. The initial text also fixes the type of result that the record accepts later.
  auto info = std::make_shared<AsyncRequestInfo>([&callbacks] { ++callbacks; }, std::wstring(L"initial"),
                                                 result::code::check_update_fail());
  // Every status above 0 is reached through the running one, because a new record refuses to be
  // paused, completed, interrupted or failed.
  if (status >= 1) info->updateAsStarting(L"");
  if (status == 2) info->updateAsPaused(L"");
  if (status == 3) info->updateAsCompleted(std::wstring(L"done"), L"");
  if (status == 4) info->updateAsInterrupted(L"");
  if (status == 5)
    info->updateAsError(ErrorDetails(error::Code(L"1004"), L"x"), result::code::check_update_fail(), L"");
  EXPECT_EQ(info->getStatus(), status);
  // Drops the callbacks made on the way here, so that the caller counts only those of the update
  // under test.
  callbacks = 0;
  return info;
}

// Uses the empty token throughout, so the caller counts as a stranger once the record is held. The
// values passed here, such as 42 percent and error 1002, are the ones the table test looks for
// afterwards.
bool apply(AsyncRequestInfo& info, Update update) {
  switch (update) {
    case STARTING:
      return info.updateAsStarting(L"");
    case PROGRESS:
      return info.updateProgress(42, L"1.5", L"9.0", L"");
    case PAUSED:
      return info.updateAsPaused(L"");
    case RESUME:
      return info.updateAsResume(L"");
    case INTERRUPTED:
      return info.updateAsInterrupted(L"");
    case FAILED:
      return info.updateAsError(ErrorDetails(error::Code(L"1002"), L"zip"),
                                result::code::launch_installer_fail(), L"");
    case COMPLETED:
      return info.updateAsCompleted(std::wstring(L"value"), L"");
    case COMPLETED_OTHER_TYPE:
      return info.updateAsCompleted(true, L"");
  }
  // Reached only for a value outside the enumeration, since every case returns.
  return false;
}

}  // namespace

// Every update from every status, with the record free and with the record held by its owner
// (the caller's empty token is then foreign).
TEST(AsyncRequestInfoTest, EveryUpdateFromEveryStatus) {
  // Both markers, 99 here and 0xFF below, lie outside the statuses 0 to 5, so neither can be
  // mistaken for a new status.
  const std::uint32_t S = 99;  // status unchanged
  // New status per update (rows) and status 0..5 (columns); 0xFF: refused.
  const std::uint32_t R = 0xFF;
  // To read it, take the "completed" row at column 2: a paused record may complete and becomes 3.
  // Columns 3 to 5 refuse everything but progress, which makes those statuses final.
  const std::uint32_t table[][6] = {
      /* starting    */ {1, R, R, R, R, R},
      /* progress    */ {S, S, S, S, S, S},  // accepted everywhere, status kept
      /* paused      */ {R, 2, R, R, R, R},
      /* resume      */ {R, R, 1, R, R, R},
      /* interrupted */ {R, 4, 4, R, R, R},
      /* error       */ {R, 5, 5, R, R, R},
      /* completed   */ {R, 3, 3, R, R, R},
      /* other type  */ {R, R, R, R, R, R},
  };
  for (int u = STARTING; u <= COMPLETED_OTHER_TYPE; ++u) {
    for (std::uint32_t status = 0; status <= 5; ++status) {
      for (bool held : {false, true}) {
        SCOPED_TRACE(std::string(kUpdateNames[u]) + " from " + std::to_string(status) +
                     (held ? " held" : " free"));
        int callbacks = 0;
        auto info = recordIn(status, callbacks);
        // Details, result code and percentage are noted beforehand, so that a refused update can
        // be shown to have changed none of them.
        const auto detailsBefore = info->getErrorDetails();
        const auto codeBefore = info->getResultCode();
        const auto percentBefore = info->getProgress().getPercent();
        if (held) {
          // With the record held, even progress is refused, although the table accepts it from
          // every status.
          ASSERT_TRUE(info->lockUpdates());
        }
        const std::uint32_t expected = table[u][status];
        const bool accepted = apply(*info, static_cast<Update>(u));
        // Being held overrides the table. The continue matters as well, because the checks further
        // down expect an update that was applied.
        if (held || expected == R) {
          EXPECT_FALSE(accepted);
          EXPECT_EQ(info->getStatus(), status);
          EXPECT_EQ(callbacks, 0);
          EXPECT_EQ(info->getErrorDetails().code(), detailsBefore.code());
          EXPECT_EQ(info->getResultCode(), codeBefore);
          EXPECT_EQ(info->getProgress().getPercent(), percentBefore);
          continue;
        }
        EXPECT_TRUE(accepted);
        EXPECT_EQ(info->getStatus(), expected == S ? status : expected);
        // The callback runs for every applied transition; progress calls it only while running.
        EXPECT_EQ(callbacks, (u == PROGRESS && status != 1) ? 0 : 1);
        std::wstring value;
        // A completion with a bool has no case because its whole row is refused, so the loop has
        // already moved on.
        switch (u) {
          case STARTING:
          case PAUSED:
          case RESUME:
            EXPECT_EQ(info->getErrorDetails().code().text(), L"0");
            break;
          case PROGRESS:
            EXPECT_EQ(info->getProgress().getPercent(), 42u);
            EXPECT_EQ(info->getProgress().getDownloadedMBytes(), L"1.5");
            EXPECT_EQ(info->getProgress().getDownloadMBytes(), L"9.0");
            // Progress clears the error details only while running. A failed record, for example,
            // takes the 42 percent but keeps its error code 1004.
            EXPECT_EQ(info->getErrorDetails().code(), status == 1 ? error::Code(L"0") : detailsBefore.code());
            break;
          case INTERRUPTED:
            // An interruption sets the percentage back to 0, whereas a completion below sets it to
            // 100.
            EXPECT_EQ(info->getProgress().getPercent(), 0u);
            EXPECT_EQ(info->getErrorDetails().code().text(), L"0");
            break;
          case FAILED:
            EXPECT_EQ(info->getErrorDetails().code().text(), L"1002");
            EXPECT_EQ(info->getResultCode(), result::code::launch_installer_fail());
            break;
          case COMPLETED:
            EXPECT_EQ(info->getProgress().getPercent(), 100u);
            EXPECT_EQ(info->getResultCode().text(), L"succes");
            EXPECT_TRUE(info->getResult(value));
            EXPECT_EQ(value, L"value");
            break;
        }
      }
    }
  }
}

TEST(AsyncRequestInfoTest, NewRequestAndOwnerToken) {
  TestRequest request;
  auto manipulator = request.createManipulator();
  auto receiver = request.createResponseReceiver();
  ASSERT_TRUE(manipulator && receiver);
  // All three are refused because the request has not started: status 0 accepts only a start.
  EXPECT_FALSE(manipulator->pause());
  EXPECT_FALSE(manipulator->resume());
  EXPECT_FALSE(manipulator->interrupt());
  EXPECT_EQ(receiver->getStatus(), 0u);
  EXPECT_EQ(receiver->getProgress().getPercent(), 0u);
  EXPECT_EQ(receiver->getProgress().getProgressText(), L"0");
  EXPECT_EQ(receiver->getErrorDetails().code().text(), L"1000");
  EXPECT_EQ(receiver->getResultCode().text(), L"check_update_fail");

  auto& info = *request.getInfo();
  // The lock does not nest: taking it a second time fails even for the same caller, and giving it
  // back succeeds only while it is held.
  EXPECT_TRUE(info.lockUpdates());
  EXPECT_FALSE(info.lockUpdates());
  EXPECT_TRUE(info.updateAsStarting(AsyncRequestInfo::ownerToken()));  // the owner passes its own check
  EXPECT_TRUE(info.unlockUpdates());
  EXPECT_FALSE(info.unlockUpdates());
  // Neither class gives an object for a null record, so callers can test the result instead of
  // failing at a later call.
  EXPECT_FALSE(RequestManipulator::create(nullptr));
  EXPECT_FALSE(RequestResponseReceiver::create(nullptr));
}

TEST(RequestTest, ThreeStepsCompleteWithTheirResult) {
  tessaband::test::LogCapture::enable(L"requesttest");
  std::vector<std::uint32_t> seen;
  std::shared_ptr<AsyncRequestInfo> info;
  // The callback reads info by reference, which is filled only on the next line, so nothing may
  // trigger it before then.
  TestRequest request([&] { seen.push_back(info->getStatus()); });
  info = request.getInfo();
  request.step(succeed(), L"a").step(succeed(), L"b").step(succeed(), L"c");
  // Log text from before the mark is left out, so lines of earlier tests cannot satisfy the
  // searches below.
  const std::size_t mark = tessaband::test::LogCapture::mark();
  request.run();
  EXPECT_EQ(info->getStatus(), 3u);
  std::wstring value;
  EXPECT_TRUE(info->getResult(value));
  // The results of the steps are joined in the order in which they were queued.
  EXPECT_EQ(value, L"abc");
  EXPECT_EQ(info->getResultCode().text(), L"succes");
  // One callback for the start and one for the completion; finishing a single step makes none.
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 3}));
  const std::string log = tessaband::test::LogCapture::since(mark);
  EXPECT_NE(log.find("]m_async_status=0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("]m_async_status=3\n"), std::string::npos) << log;
  request.run();  // an ended request does nothing more
  EXPECT_EQ(seen.size(), 2u);
}

TEST(RequestTest, ManipulatorIsRefusedWhileTheRequestFinishes) {
  TestRequest request;
  Gate inComplete;
  request.onComplete = [&] { inComplete.wait(); };
  request.step(succeed(), L"x");
  auto manipulator = request.createManipulator();
  std::thread runner([&] { request.run(); });
  ASSERT_TRUE(eventually([&] { return inComplete.entered(); }));
  // Status 1 would normally allow a pause, so the refusals below come from the request holding its
  // own record while it completes, not from the status.
  EXPECT_EQ(request.getInfo()->getStatus(), 1u);
  EXPECT_FALSE(manipulator->pause());
  EXPECT_FALSE(manipulator->interrupt());
  EXPECT_EQ(request.getInfo()->getStatus(), 1u);
  // The gate must be opened before the join, or the runner would stay in onComplete and the join
  // would never return.
  inComplete.open();
  runner.join();
  EXPECT_EQ(request.getInfo()->getStatus(), 3u);
}

TEST(RequestTest, PauseResumeAndInterruptBetweenSteps) {
  for (bool interruptWhilePaused : {false, true}) {
    SCOPED_TRACE(interruptWhilePaused ? "interrupt" : "resume");
    TestRequest request;
    Gate firstStep;
    std::atomic<bool> secondRan{false};
    request.step(succeed([&] { firstStep.wait(); }), L"1").step(succeed([&] { secondRan = true; }), L"2");
    auto manipulator = request.createManipulator();
    std::thread runner([&] { request.run(); });
    ASSERT_TRUE(eventually([&] { return firstStep.entered(); }));
    // The pause is accepted while the first step is still running. That step is not broken off: it
    // ends normally, then the run returns with status 2 without starting the second step.
    EXPECT_TRUE(manipulator->pause());
    firstStep.open();
    runner.join();
    EXPECT_EQ(request.getInfo()->getStatus(), 2u);
    EXPECT_FALSE(secondRan);
    request.run();  // a later pass while paused changes nothing
    EXPECT_EQ(request.getInfo()->getStatus(), 2u);
    EXPECT_FALSE(secondRan);
    if (interruptWhilePaused) {
      EXPECT_TRUE(manipulator->interrupt());
      request.run();
      EXPECT_EQ(request.getInfo()->getStatus(), 4u);
      EXPECT_FALSE(secondRan);
      // An interrupted request is final, so it cannot be resumed.
      EXPECT_FALSE(manipulator->resume());
    } else {
      EXPECT_TRUE(manipulator->resume());
      request.run();
      EXPECT_TRUE(secondRan);
      EXPECT_EQ(request.getInfo()->getStatus(), 3u);
      std::wstring value;
      EXPECT_TRUE(request.getInfo()->getResult(value));
      // "12" shows that the first step's result was kept over the pause and that the step was not
      // run again, which would have given "112".
      EXPECT_EQ(value, L"12");
    }
    // Refused on both paths, as the request has ended with status 4 or 3.
    EXPECT_FALSE(manipulator->pause());
  }
}

TEST(RequestTest, StepOutcomesTable) {
  const StepFunction needUpdate = [](Task*, const ErrorDetails&, ErrorDetails& out) {
    // This error comes with an empty code, and the run goes on to the next step in spite of the
    // failing result code. With passOn as the second step, the error then becomes the final one.
    out = ErrorDetails::fromSorvoError(2000, tessaband::http_client::error::HTTPErrorDetails(L"k\n\n\n"));
    return result::code::check_update_fail();
  };
  // Passes on what the previous step left.
  const StepFunction passOn = [](Task*, const ErrorDetails& current, ErrorDetails& out) {
    out = current;
    return result::code::check_update_fail();
  };
  const StepFunction failCodeNoError = [](Task*, const ErrorDetails&, ErrorDetails& out) {
    // The error decides whether the run goes on, not the result code: no error lets the next step
    // start even though the code says failure.
    out = ErrorDetails::noError();
    return result::code::download_installer_fail();
  };
  const StepFunction throws = [](Task*, const ErrorDetails&, ErrorDetails&) -> result::Code {
    // An exception ends the run with error 1000 and keeps the result code reached so far:
    // download_installer_fail after failCodeNoError, or the request's initial check_update_fail
    // when the first step throws.
    throw std::runtime_error("step failed");
  };
  const StepFunction fails = [](Task*, const ErrorDetails&, ErrorDetails& out) {
    out = ErrorDetails(error::Code(L"1002"), L"zip");
    return result::code::launch_installer_fail();
  };
  // Every case ends in status 5, so what tells them apart is which steps ran and which error and
  // result code remain.
  const struct {
    const char* name;
    std::vector<StepFunction> steps;
    std::vector<bool> ran;
    std::uint32_t status;
    const wchar_t* code;
    const wchar_t* message;
    const wchar_t* result;
  } cases[] = {
      {"need update goes on",
       {needUpdate, passOn},
       {true, true},
       5,
       L"",
       L"server_is_need_update_version",
       L"check_update_fail"},
      {"failure code with no_error goes on",
       {failCodeNoError, throws},
       {true, true},
       5,
       L"1000",
       L"unspecified_error",
       L"download_installer_fail"},
      {"failure stops",
       {fails, passOn},
       {true, false},
       5,
       L"1002",
       L"unspecified_error",
       L"launch_installer_fail"},
      {"step throws",
       {throws, passOn},
       {true, false},
       5,
       L"1000",
       L"unspecified_error",
       L"check_update_fail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRequest request;
    std::vector<bool> ran(c.steps.size(), false);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      request.step([&ran, i, f = c.steps[i]](Task* p, const ErrorDetails& cur, ErrorDetails& out) {
        // Marked before the step is called, so that a step that throws still counts as having run.
        ran[i] = true;
        return f(p, cur, out);
      });
    }
    request.run();
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(request.getInfo()->getStatus(), c.status);
    EXPECT_EQ(request.getInfo()->getErrorDetails().code().text(), c.code);
    EXPECT_EQ(request.getInfo()->getErrorDetails().message().id(), c.message);
    EXPECT_EQ(request.getInfo()->getResultCode().text(), c.result);
  }
}

TEST(RequestTest, ThrowingCallbackOrCompletionEndsInError) {
  for (const char* where : {"callback on start", "callback on completion", "complete"}) {
    SCOPED_TRACE(where);
    std::shared_ptr<AsyncRequestInfo> info;
    // Kept as a std::string so that the comparisons in the callback compare text and not pointers.
    const std::string place = where;
    TestRequest request([&] {
      const auto status = info->getStatus();
      // Throws only at the chosen status. The later change to status 5 calls back without a throw,
      // so the error itself can be recorded.
      if ((place == "callback on start" && status == 1) || (place == "callback on completion" && status == 3))
        throw std::runtime_error("callback failed");
    });
    info = request.getInfo();
    if (place == "complete") request.onComplete = [] { throw std::runtime_error("complete failed"); };
    request.step(succeed(), L"x");
    request.run();
    const auto status = info->getStatus();
    if (place == "callback on completion") {
      EXPECT_EQ(status, 3u);  // the change was made before its callback failed; a final status stays
    } else {
      EXPECT_EQ(status, 5u);
      EXPECT_EQ(info->getErrorDetails().code().text(), L"1000");
    }
    EXPECT_TRUE(info->unlockUpdates() == false);  // the token was released on the way out
  }
}

TEST(RequestTest, CompletedWithAnotherTypeIsRefused) {
  int callbacks = 0;
  auto info = std::make_shared<AsyncRequestInfo>([&] { ++callbacks; }, std::wstring(),
                                                 result::code::check_update_fail());
  ASSERT_TRUE(info->updateAsStarting(L""));
  // The initial value made this a record for text, so a bool and a SoftInfoResult are both
  // refused. The record stays running and no callback is made.
  EXPECT_FALSE(info->updateAsCompleted(true, L""));
  EXPECT_FALSE(info->updateAsCompleted(SoftInfoResult(), L""));
  EXPECT_EQ(info->getStatus(), 1u);
  bool asBool = false;
  EXPECT_FALSE(info->getResult(asBool));
  // The one callback belongs to the start.
  EXPECT_EQ(callbacks, 1);
}

TEST(RequestTest, ProgressFromAnotherThread) {
  std::vector<std::thread::id> callbackThreads;
  std::shared_ptr<AsyncRequestInfo> info;
  info = std::make_shared<AsyncRequestInfo>([&] { callbackThreads.push_back(std::this_thread::get_id()); },
                                            std::wstring(), result::code::download_installer_fail());
  ASSERT_TRUE(info->updateAsStarting(L""));
  // Drops the entry that the start made on the test's own thread, leaving only those of the
  // reporting thread.
  callbackThreads.clear();
  std::thread::id reporter;
  std::thread running([&] {
    reporter = std::this_thread::get_id();
    EXPECT_TRUE(info->updateProgress(10, L"0.5", L"5.0", L""));
  });
  running.join();
  ASSERT_EQ(callbackThreads.size(), 1u);
  // The callback runs directly on the thread that reports progress and is not handed to another.
  // Both values are read after the join, so they need no lock.
  EXPECT_EQ(callbackThreads[0], reporter);

  ASSERT_TRUE(info->updateAsPaused(L""));
  callbackThreads.clear();
  std::thread paused([&] { EXPECT_TRUE(info->updateProgress(20, L"1.0", L"5.0", L"")); });
  paused.join();
  EXPECT_TRUE(callbackThreads.empty());  // stored, but no callback while paused
  EXPECT_EQ(info->getProgress().getPercent(), 20u);
  EXPECT_EQ(info->getStatus(), 2u);
}

// The awaited-request record: how a wait ends (answer, failed send, limit), the limit that interim
// answers restart, answers that come before the wait or after its end, and deliveries that stop
// once the waiter has returned; and the one await call: what each kind of answer does to the
// record as its role says, the trace lines, and callbacks that throw.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "messaging/MessageResponse.h"
#include "messaging/RequestSender.h"
#include "pluginframework/AwaitedRequest.h"
#include "testsupport/log_capture.h"
#include "testsupport/manual_clock.h"
#include "testsupport/poll.h"

namespace {

using namespace std::chrono_literals;
using tessaband::plugin::AnswerTiming;
using tessaband::plugin::AwaitedRequest;
using tessaband::plugin::AwaitEnd;
using tessaband::test::LogCapture;
using tessaband::test::ManualClock;

// GoogleTest takes ownership of the environment and deletes it. Registering it from a static
// initializer gets it in place before the tests run.
const auto* const kLogs =
    ::testing::AddGlobalTestEnvironment(new tessaband::test::LogCaptureEnvironment(L"awaitedtest"));

// Gives failed comparisons a readable word instead of a number. The "?" is reached only by a value
// outside the enumeration.
const char* name(AwaitEnd end) {
  switch (end) {
    case AwaitEnd::answered:
      return "answered";
    case AwaitEnd::notSent:
      return "notSent";
    case AwaitEnd::timedOut:
      return "timedOut";
  }
  return "?";
}

// Runs `body` on a thread of its own, its result in `result`. A test that fails while the body still
// runs (a wait that never ends) ends all the same: the thread is then left to the end of the
// process, not waited for, so the body owns what it uses (no references to the test's locals).
template <typename Result>
class OwnThread {
 public:
  // Holds no thread and an invalid future until a running object is moved in, which is how Waiter
  // begins.
  OwnThread() = default;
  // The future is taken before the promise moves into the thread's lambda. The lambda is mutable
  // because set_value changes the promise. The body must not throw: the exception would leave the
  // thread function and terminate the process.
  explicit OwnThread(std::function<Result()> body) {
    std::promise<Result> promise;
    result = promise.get_future();
    m_thread = std::thread(
        [promise = std::move(promise), body = std::move(body)]() mutable { promise.set_value(body()); });
  }
  OwnThread(OwnThread&&) = default;
  OwnThread& operator=(OwnThread&& other) {
    // The old thread has to be let go first, since assigning to a std::thread that is still
    // joinable terminates the process.
    leave();
    result = std::move(other.result);
    m_thread = std::move(other.m_thread);
    return *this;
  }
  ~OwnThread() { leave(); }

  std::future<Result> result;

 private:
  void leave() {
    if (!m_thread.joinable()) return;
    // Polls without waiting. The valid() check comes first because a future already read with
    // get() may not be waited on; its thread has delivered its result, so joining it is short.
    // Only a body still running is detached.
    if (result.valid() && result.wait_for(0s) != std::future_status::ready)
      m_thread.detach();
    else
      m_thread.join();
  }
  std::thread m_thread;
};

// Waits on its own thread, so the test plays the answering side and moves the clock.
struct Waiter {
  // Record and clock are shared pointers so that a detached waiting thread keeps them alive after
  // the test's Waiter is gone. The -1 is the value a test sees when no answer was written.
  std::shared_ptr<AwaitedRequest<int>> awaited = std::make_shared<AwaitedRequest<int>>(-1);
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  OwnThread<AwaitEnd> waiting;
  // A reference into waiting, which stays correct after start() because the move assignment
  // replaces the future in place rather than the object that holds it.
  std::future<AwaitEnd>& end = waiting.result;

  void start(AnswerTiming timing, bool sends = true) {
    timing.clock = clock;
    // A local copy lets the lambda capture the shared pointer itself. Naming the member would
    // capture this, which may be gone when a detached thread still runs.
    auto record = awaited;
    waiting = OwnThread<AwaitEnd>(
        [record, timing, sends] { return record->sendAndWait([sends] { return sends; }, timing); });
  }
  // True when the wait has ended within real time enough for any machine.
  bool endsSoon() { return end.wait_for(10s) == std::future_status::ready; }
  // Looks for 30 ms of real time. A slow machine can make this pass too easily but cannot make it
  // fail wrongly, since only an ended wait makes the future ready.
  bool stillWaits() { return end.wait_for(30ms) == std::future_status::timeout; }
  // Waits (in real time) until the waiter sleeps on the clock.
  void untilWaiting() {
    // Call this before advancing the clock towards a limit: time moved before the waiter has begun
    // may not count for it.
    tessaband::test::eventually([&] { return clock->waits() != 0; }, 5s, 1ms);
  }
};

TEST(AwaitedRequestTest, WaysAWaitEnds) {
  enum class Step { none, finish, interim, advanceHalf, advanceFull };
  // Each row runs against a limit of 1000 ms on the manual clock. Two half steps make 1200 ms,
  // which is past an absolute limit; with an interim answer between them a restarting limit has
  // used only 600 ms and the wait goes on.
  const struct {
    const char* label;
    bool restarted;
    bool sends;
    std::vector<Step> steps;
    AwaitEnd end;
    int result;
  } cases[] = {
      {"a final answer ends it", false, true, {Step::finish}, AwaitEnd::answered, 7},
      {"a failed send ends it at once", false, false, {}, AwaitEnd::notSent, -1},
      {"silence until the limit", false, true, {Step::advanceFull}, AwaitEnd::timedOut, -1},
      {"an absolute limit ignores interim answers",
       false,
       true,
       {Step::advanceHalf, Step::interim, Step::advanceHalf},
       AwaitEnd::timedOut,
       -1},
      {"a restarting limit starts again at an interim answer",
       true,
       true,
       {Step::advanceHalf, Step::interim, Step::advanceHalf, Step::finish},
       AwaitEnd::answered,
       7},
      {"a restarting limit still ends without answers",
       true,
       true,
       {Step::advanceHalf, Step::interim, Step::advanceFull},
       AwaitEnd::timedOut,
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Waiter waiter;
    AnswerTiming timing;
    timing.limit = 1000ms;
    timing.restartedByInterimAnswers = c.restarted;
    waiter.start(timing, c.sends);
    // A failed send never sleeps on the clock, so waiting for that would use up the full 5
    // seconds.
    if (c.sends) waiter.untilWaiting();
    for (const Step& step : c.steps) {
      switch (step) {
        case Step::finish:
          EXPECT_TRUE(waiter.awaited->finish(7));
          break;
        case Step::interim:
          waiter.awaited->interim();
          break;
        case Step::advanceHalf:
          waiter.clock->advance(600ms);
          break;
        case Step::advanceFull:
          waiter.clock->advance(1000ms);
          break;
        case Step::none:
          break;
      }
      // Every step but the last leaves the wait running.
      if (&step != &c.steps.back()) {
        EXPECT_TRUE(waiter.stillWaits());
      }
    }
    ASSERT_TRUE(waiter.endsSoon());
    // get() empties the future, so it can be read only once per waiter.
    EXPECT_STREQ(name(waiter.end.get()), name(c.end));
    EXPECT_EQ(waiter.awaited->result(), c.result);
    EXPECT_TRUE(waiter.awaited->ended());
  }
}

TEST(AwaitedRequestTest, AnAnswerAfterTheEndChangesNothing) {
  Waiter waiter;
  AnswerTiming timing;
  timing.limit = 100ms;
  waiter.start(timing);
  waiter.untilWaiting();
  // Moves the clock by exactly the limit, which shows that reaching it is enough to end the wait.
  waiter.clock->advance(100ms);
  ASSERT_TRUE(waiter.endsSoon());
  EXPECT_EQ(waiter.end.get(), AwaitEnd::timedOut);
  // A late finish and a late update both report false and leave the starting value -1, so a sender
  // of answers can tell that nobody took them.
  EXPECT_FALSE(waiter.awaited->finish(7));
  EXPECT_FALSE(waiter.awaited->update([](int& r) { r = 8; }));
  EXPECT_EQ(waiter.awaited->result(), -1);
}

TEST(AwaitedRequestTest, AnAnswerBeforeTheWaitCounts) {
  auto awaited = std::make_shared<AwaitedRequest<std::string>>();
  // Answered while the send runs (a framework that answers on the caller's own thread).
  AwaitEnd end = awaited->sendAndWait(
      [&] {
        awaited->interim();
        return awaited->finish("done");
      },
      AnswerTiming{0ms, false, nullptr});
  EXPECT_EQ(end, AwaitEnd::answered);
  EXPECT_EQ(awaited->result(), "done");

  auto other = std::make_shared<AwaitedRequest<int>>(0);
  // The same rule without a send: finish comes first, and the later wait returns at once with 3.
  other->finish(3);
  EXPECT_EQ(other->wait(AnswerTiming{0ms, false, nullptr}), AwaitEnd::answered);
  EXPECT_EQ(other->result(), 3);
}

TEST(AwaitedRequestTest, NoLimitWaitsForTheAnswerAlone) {
  Waiter waiter;
  // A default AnswerTiming sets no limit, so even 24 hours on the manual clock leave the wait
  // open.
  waiter.start(AnswerTiming{});
  waiter.clock->advance(24h);
  EXPECT_TRUE(waiter.stillWaits());
  // finishWith changes the stored result in place, here from -1 to 5, and ends the record in the
  // same call.
  waiter.awaited->finishWith([](int& r) { r = 5; });
  ASSERT_TRUE(waiter.endsSoon());
  EXPECT_EQ(waiter.end.get(), AwaitEnd::answered);
  EXPECT_EQ(waiter.awaited->result(), 5);
}

TEST(AwaitedRequestTest, ASendThatThrowsEndsTheRecordAndPassesOn) {
  auto awaited = std::make_shared<AwaitedRequest<int>>(0);
  // The exception must reach the caller unchanged, and the record must be closed as well, so that
  // an answer arriving afterwards is refused instead of being written to a request that was never
  // sent.
  EXPECT_THROW(awaited->sendAndWait([]() -> bool { throw std::runtime_error("no sender"); }, AnswerTiming{}),
               std::runtime_error);
  EXPECT_TRUE(awaited->ended());
  EXPECT_FALSE(awaited->finish(1));
}

TEST(AwaitedRequestTest, DeliveriesStopWhenTheWaiterReturns) {
  Waiter waiter;
  AnswerTiming timing;
  timing.limit = 100ms;
  waiter.start(timing);
  waiter.untilWaiting();
  int delivered = 0;
  // The function runs while the waiter is still there and is skipped once it has returned, so the
  // count stays at 1 after the second call.
  EXPECT_TRUE(waiter.awaited->whileAwaited([&] { ++delivered; }));
  waiter.clock->advance(100ms);
  ASSERT_TRUE(waiter.endsSoon());
  EXPECT_FALSE(waiter.awaited->whileAwaited([&] { ++delivered; }));
  EXPECT_EQ(delivered, 1);
}

TEST(AwaitedRequestTest, AHelperThreadWaitsForItsStateOrTheEnd) {
  auto awaited = std::make_shared<AwaitedRequest<int>>(0);
  // waitUntil answers true when the condition on the stored value holds, and false when the record
  // ends first. The update to 1 does not satisfy it, the update to 2 does.
  OwnThread<bool> helper([awaited] { return awaited->waitUntil([](int r) { return r == 2; }); });
  awaited->update([](int& r) { r = 1; });
  EXPECT_EQ(helper.result.wait_for(30ms), std::future_status::timeout);
  awaited->update([](int& r) { r = 2; });
  ASSERT_EQ(helper.result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(helper.result.get());

  // This condition can never hold, so only the end of the record releases the helper; a wait that
  // ignored it would hang here.
  OwnThread<bool> ending([awaited] { return awaited->waitUntil([](int) { return false; }); });
  awaited->finish(9);
  ASSERT_EQ(ending.result.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(ending.result.get());
}

// A sender whose send hands the scripted answers to its callbacks at once (before the wait
// begins, which counts as well), or fails.
class ScriptedSender : public tessaband::plugin::RequestSender {
 public:
  using Response = std::shared_ptr<tessaband::plugin::MessageResponse>;
  // The base gets a null sender and no bytes because the overridden send never transmits. It needs
  // the implementation object only to pass responses to the registered callbacks.
  ScriptedSender(std::vector<Response> script, bool sends)
      : RequestSender(std::make_shared<tessaband::plugin::internal::RequestSenderImpl>(
            nullptr, std::vector<std::uint8_t>())),
        m_script(std::move(script)),
        m_sends(sends) {}
  bool send() override {
    // A failing sender delivers nothing, even when its row has a script.
    if (!m_sends) return false;
    const tessaband::plugin::Message answer(tessaband::plugin::MessageActor(L"tbasker", L"root"),
                                            tessaband::plugin::MessageActor(L"tbserver", L"root"), L"r1",
                                            tessaband::plugin::Message::METHOD_POST, L"/x/");
    // The callbacks run on the caller's own thread inside send. One message serves for the whole
    // script, since the kind of answer is in the response object.
    for (const Response& response : m_script) impl()->handleResponse(answer, *response);
    return true;
  }

 private:
  std::vector<Response> m_script;
  bool m_sends;
};

TEST(AwaitAnswerTest, EachAnswerDoesWhatItsRoleSays) {
  using tessaband::plugin::AnswerRole;
  using tessaband::plugin::AwaitedAnswers;
  using tessaband::plugin::Message;
  using tessaband::plugin::MessageError;
  using tessaband::plugin::MessageResponse;
  const auto accept = MessageResponse::createAccept();
  const auto progress = MessageResponse::createProgress(50);
  const auto complete = MessageResponse::createComplete();
  const auto error = MessageResponse::createError(MessageError(L"test", 404, L"none"));
  // Beginnings of the two trace lines around a callback; a row adds the callback's name and a line
  // end to match one exact line.
  const std::string in = "]Trace::In Send: POST/resource_x @";
  const std::string out = "]Trace::Out Send: POST/resource_x @";
  // A row without a roles function keeps the default roles. Handed and result are separate because
  // interim callbacks only write to the shared text, while completed and failed write to the
  // record.
  struct Row {
    const char* label;
    std::function<void(AwaitedAnswers<std::string>&)> roles;
    std::vector<ScriptedSender::Response> script;
    bool sends;
    AwaitEnd end;
    std::string handed;     // what Accept and Progress handed on, in order
    std::string result;     // what the record holds at the end
    std::string logged;     // a line that the log holds ...
    std::string notLogged;  // ... and one it does not
  } rows[] = {
      {"Complete ends it, after the interim answers",
       nullptr,
       {accept, progress, complete},
       true,
       AwaitEnd::answered,
       "accepted progressed ",
       "accepted progressed completed ",
       out + "onAccepted\n",
       "answer not"},
      {"Error ends it",
       nullptr,
       {accept, error},
       true,
       AwaitEnd::answered,
       "accepted ",
       "accepted failed 404 ",
       in + "onError\n",
       "@onCompleted"},
      {"a final Accept ends it; answers not taken change nothing and write nothing",
       [](AwaitedAnswers<std::string>& a) {
         a.accept = AnswerRole::final;
         a.progress = a.complete = a.error = AnswerRole::ignored;
       },
       {accept, progress, complete},
       true,
       AwaitEnd::answered,
       "accepted ",
       "",
       out + "onAccepted\n",
       "@onCompleted"},
      {"an Error not taken leaves the wait to its limit",
       [](AwaitedAnswers<std::string>& a) { a.error = AnswerRole::ignored; },
       {error},
       true,
       AwaitEnd::timedOut,
       "",
       "",
       "POST/resource_x got no final answer within 0 ms",
       "@onError"},
      {"an interim Complete writes and leaves the record open",
       [](AwaitedAnswers<std::string>& a) { a.complete = AnswerRole::interim; },
       {complete},
       true,
       AwaitEnd::timedOut,
       "",
       "completed ",
       out + "onCompleted\n",
       "answer not"},
      {"a callback that throws is logged, and its answer still ends the record",
       [](AwaitedAnswers<std::string>& a) {
         // Replaces the working callback. The record ends as answered although nothing was stored,
         // so its result stays empty.
         a.completed = [](const Message&, std::string&) { throw std::runtime_error("unreadable"); };
       },
       {complete},
       true,
       AwaitEnd::answered,
       "",
       "",
       "complete answer not read: unreadable",
       "@onAccepted"},
      {"a failed send",
       nullptr,
       {complete},
       false,
       AwaitEnd::notSent,
       "",
       "",
       "POST/resource_x could not be sent: no answer will come",
       "@onCompleted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto record = std::make_shared<AwaitedRequest<std::string>>();
    auto handed = std::make_shared<std::string>();  // what the callbacks without the lock saw
    AwaitedAnswers<std::string> answers;
    answers.request = L"POST/resource_x";
    answers.accepted = [handed](const Message&) { *handed += "accepted "; };
    answers.progressed = [handed](const Message&, std::uint8_t value) {
      // A wrong progress value leaves the word out, and the comparison of handed then fails.
      if (value == 50) *handed += "progressed ";
    };
    // Copies what was handed on so far and adds its own word. After Accept and Progress the record
    // holds "accepted progressed completed ", which proves the order, while handed itself stays
    // "accepted progressed ".
    answers.completed = [handed](const Message&, std::string& result) { result = *handed + "completed "; };
    answers.failed = [handed](const MessageError& e, std::string& result) {
      result = *handed + "failed " + std::to_string(e.getCode()) + " ";
    };
    // Runs after the default callbacks are set, so that a row can replace one of them as well as
    // change roles.
    if (row.roles) row.roles(answers);
    ScriptedSender sender(row.script, row.sends);
    AnswerTiming timing;
    timing.limit = 0ms;  // nothing but what the send delivers
    // Taken before the call, so the log text searched below holds nothing from earlier rows.
    const std::size_t mark = LogCapture::mark();
    const AwaitEnd end = tessaband::plugin::awaitAnswer(sender, record, answers, timing);
    tessaband::plugin::logUnanswered(end, answers.request, timing);
    const std::string log = LogCapture::since(mark);
    // One side is made a std::string so that the texts are compared; two const char pointers would
    // be compared by address.
    EXPECT_EQ(name(end), std::string(name(row.end)));
    EXPECT_EQ(*handed, row.handed);
    EXPECT_EQ(record->result(), row.result);
    // Both log columns need text in each row: an empty string is found at position 0, so an empty
    // logged would prove nothing and an empty notLogged would fail.
    EXPECT_NE(log.find(row.logged), std::string::npos) << log;
    EXPECT_EQ(log.find(row.notLogged), std::string::npos) << log;
    // Holds for the failed send and the expired limit too, not just for answered requests.
    EXPECT_TRUE(record->ended());
  }
}

}  // namespace

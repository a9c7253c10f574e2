#pragma once
// Waiting for the final answer to one request: the one way a thread of a plug-in program blocks
// until another program has answered.
//
// An AwaitedRequest<Result> is the record that the waiting thread and the request's answer
// callbacks share: make it with std::make_shared. awaitAnswer sets the request's callbacks, which
// write into the record only, sends, and waits until a final answer has ended the record or its
// limit has passed; the waiter reads the record once the wait has returned. When the send fails the
// wait ends at once; at the limit it ends too; either way the waiter ends the record, so an answer
// that comes later touches only the record and changes nothing the waiter reads.
//
//   auto awaited = std::make_shared<AwaitedRequest<bool>>(false);
//   AwaitedAnswers<bool> answers;
//   answers.request = L"POST/resource_x";
//   answers.completed = [](const Message&, bool& result) { result = true; };
//   AnswerTiming timing;
//   timing.limit = std::chrono::seconds(60);
//   const AwaitEnd end = awaitAnswer(sender, awaited, answers, timing);
//   if (end == AwaitEnd::answered) use(awaited->result()); else logUnanswered(end, answers.request, timing);
//
// Each record serves one request and one wait.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/Logging.h"
#include "common/ThreadAnnotations.h"
#include "common/WorkQueue.h"
#include "messaging/Message.h"
#include "messaging/MessageError.h"
#include "messaging/RequestSender.h"

namespace tessaband::plugin {

// How long a wait lasts.
struct AnswerTiming {
  // No limit: the wait ends only with a final answer.
  std::optional<std::chrono::milliseconds> limit;
  // False: the limit counts from the send. True: every Accept and Progress (interim()) starts it
  // again.
  bool restartedByInterimAnswers = false;
  // The clock that the limit is measured on; null: the machine's steady clock.
  std::shared_ptr<WorkClock> clock;
  // True: a queue that nobody receives on yet is waited for within the limit (on the machine's
  // clock). False: such a send fails as one to a full queue does (a notice to a service that may
  // have gone for good).
  bool waitsForQueue = true;
};

// How long a request without a limit waits for a queue that nobody receives on yet (the service's
// window to come up).
inline constexpr std::chrono::milliseconds kQueueWaitWithoutLimit = std::chrono::seconds(45);

// How a wait ended.
enum class AwaitEnd {
  answered,  // a final answer ended the record (also one that came before the wait began)
  notSent,   // the send failed: no answer will come
  timedOut,  // the limit passed without a final answer
};

// What every record has, whatever its result.
class AwaitedRequestBase {
 public:
  AwaitedRequestBase(const AwaitedRequestBase&) = delete;
  AwaitedRequestBase& operator=(const AwaitedRequestBase&) = delete;

  // An interim answer (Accept, Progress): a limit that interim answers restart starts again.
  void interim() EXCLUDES(m_mutex);

  // True once the record has ended (by a final answer, a failed send or the limit).
  bool ended() const EXCLUDES(m_mutex);

  // Runs `deliver` (without the record's lock) only while the waiter has not returned yet; the
  // wait's return waits for a `deliver` that runs. For what an answer hands on to the waiter's
  // caller directly (a download's progress). True when it ran.
  template <typename F>
  bool whileAwaited(F&& deliver) EXCLUDES(m_deliveryMutex) {
    MutexLock lock(m_deliveryMutex);
    if (m_waiterReturned) return false;
    deliver();
    return true;
  }

  // Calls `send` and waits for the end of the record. A `send` that returns false or throws ends
  // the record at once (what it throws passes on).
  AwaitEnd sendAndWait(const std::function<bool()>& send, const AnswerTiming& timing);
  // Sends the request's message and waits.
  AwaitEnd sendAndWait(RequestSender& sender, const AnswerTiming& timing);
  // Waits for a request that the caller has sent by other means (its limit counts from this call).
  AwaitEnd wait(const AnswerTiming& timing);

 protected:
  AwaitedRequestBase() = default;
  ~AwaitedRequestBase() = default;

  bool endedLocked() const REQUIRES(m_mutex);
  // Ends the record by a final answer and wakes the waiter.
  void answeredLocked() REQUIRES(m_mutex);
  // Wakes whoever waits on the record (waitUntil).
  void changedLocked() REQUIRES(m_mutex) { m_changed.notify_all(); }
  // Blocks until the record changes (or spuriously); the record's lock is released meanwhile.
  void waitChangedLocked(MutexLock& lock) REQUIRES(m_mutex) { m_changed.wait(lock.native()); }

  mutable Mutex m_mutex;

 private:
  enum class State { open, answered, notSent, timedOut };
  // Starts the limit on the timing's clock.
  void beginLocked(const AnswerTiming& timing) REQUIRES(m_mutex);
  AwaitEnd waitForEnd(const AnswerTiming& timing) EXCLUDES(m_mutex);
  void endByWaiter(State state) EXCLUDES(m_mutex);
  void waiterReturned() EXCLUDES(m_deliveryMutex);

  std::condition_variable m_changed;
  State m_state GUARDED_BY(m_mutex) = State::open;
  bool m_begun GUARDED_BY(m_mutex) = false;
  std::shared_ptr<WorkClock> m_clock GUARDED_BY(m_mutex);
  WorkClock::TimePoint m_start GUARDED_BY(m_mutex){};
  WorkClock::TimePoint m_lastAnswer GUARDED_BY(m_mutex){};

  Mutex m_deliveryMutex;
  bool m_waiterReturned GUARDED_BY(m_deliveryMutex) = false;
};

template <typename Result>
class AwaitedRequest : public AwaitedRequestBase {
 public:
  explicit AwaitedRequest(Result initial = Result()) : m_result(std::move(initial)) {}

  // A final answer: stores `value`, ends the record and wakes the waiter. False, with nothing
  // changed, once the record has ended.
  bool finish(Result value) EXCLUDES(m_mutex) {
    return finishWith([&value](Result& result) { result = std::move(value); });
  }
  // A final answer that writes into the result under the record's lock (the same rule). When
  // `write` throws, the record stays open and the exception passes on.
  template <typename F>
  bool finishWith(F&& write) EXCLUDES(m_mutex) {
    MutexLock lock(m_mutex);
    if (endedLocked()) return false;
    write(m_result);
    answeredLocked();
    return true;
  }

  // Writes into the result under the record's lock while it is open, and wakes waitUntil. False,
  // with nothing changed, once the record has ended.
  template <typename F>
  bool update(F&& write) EXCLUDES(m_mutex) {
    MutexLock lock(m_mutex);
    if (endedLocked()) return false;
    write(m_result);
    changedLocked();
    return true;
  }

  // For a helper thread of the request (a watch): blocks until the record has ended or `ready`
  // answers true for the result (read under the record's lock). True when `ready` did and the
  // record is still open.
  template <typename P>
  bool waitUntil(P&& ready) EXCLUDES(m_mutex) {
    MutexLock lock(m_mutex);
    while (!endedLocked() && !ready(static_cast<const Result&>(m_result))) waitChangedLocked(lock);
    return !endedLocked();
  }

  // Runs `access` on the result under the record's lock, whether or not the record has ended.
  template <typename F>
  auto with(F&& access) EXCLUDES(m_mutex) {
    MutexLock lock(m_mutex);
    return access(m_result);
  }

  // A copy of the result.
  Result result() const EXCLUDES(m_mutex) {
    MutexLock lock(m_mutex);
    return m_result;
  }

 private:
  Result m_result GUARDED_BY(m_mutex);
};

// What one kind of answer does to the record.
enum class AnswerRole {
  ignored,  // no callback is set: the answer changes nothing and writes no trace lines
  interim,  // the limit starts again when interim answers restart it; the record stays open
  final,    // the record ends
};

// The answers that one awaited request takes (awaitAnswer). Accept, Complete and Error run their
// callback between two trace lines; Progress writes none. A callback that throws is logged at
// "[Error]", and its answer still does what its role says.
template <typename Result>
struct AwaitedAnswers {
  // Names the request in the trace lines: "Trace::In" / "Trace::Out", " Send: ", `request` (the
  // method word, "/", the request's log tag), " @" and the callback's name ("onAccepted",
  // "onCompleted", "onError"). Empty: no trace lines.
  std::wstring request;
  // Writes the trace lines in place of the framework (for a request whose own code must be named
  // in them): called with logging::kTraceIn or kTraceOut and the callback's name.
  std::function<void(const wchar_t* traceWord, const wchar_t* callbackName)> trace;

  AnswerRole accept = AnswerRole::interim;
  AnswerRole progress = AnswerRole::interim;
  AnswerRole complete = AnswerRole::final;
  AnswerRole error = AnswerRole::final;

  // Accept and Progress: run without the record's lock (for what is handed on at once), after the
  // interim answer has counted; a final Accept or Progress ends the record afterwards with the
  // result as it is.
  std::function<void(const Message& answer)> accepted;
  std::function<void(const Message& answer, std::uint8_t progress)> progressed;
  // Complete and Error: write into the result under the record's lock, only while the record is
  // open; as a final answer the record ends in the same step.
  std::function<void(const Message& answer, Result& result)> completed;
  std::function<void(const MessageError& error, Result& result)> failed;
};

namespace detail {
// The trace line of one answer callback, as AwaitedAnswers::request describes it.
void traceAnswer(const wchar_t* traceWord, const std::wstring& request, const wchar_t* callbackName);
// The "[Error]" line of a callback that threw: `failure`, ": " and what it threw.
void logThrownCallback(const wchar_t* failure, const char* what);

// Runs `call`; what it throws is logged with `failure` and goes no further.
template <typename F>
void guarded(const wchar_t* failure, F&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    logThrownCallback(failure, e.what());
  } catch (...) {
    logThrownCallback(failure, "unknown exception");
  }
}
}  // namespace detail

// The one way a plug-in program sends a request and waits for its final answer: sets the sender's
// callbacks (replacing any it had) as `answers` says, sends, and waits on `record` as `timing`
// says. The callbacks keep the record and the answers alive as long as the sender keeps them. A
// send that throws ends the record and passes the exception on.
template <typename Result>
AwaitEnd awaitAnswer(RequestSender& sender, const std::shared_ptr<AwaitedRequest<Result>>& record,
                     AwaitedAnswers<Result> answers, const AnswerTiming& timing) {
  using Answers = AwaitedAnswers<Result>;
  const auto shared = std::make_shared<const Answers>(std::move(answers));
  // Runs `body` between the callback's trace lines.
  const auto traced = [](const Answers& a, const wchar_t* callbackName, const auto& body) {
    const auto line = [&](const wchar_t* word) {
      if (a.trace) {
        detail::guarded(L"trace line not written", [&] { a.trace(word, callbackName); });
      } else if (!a.request.empty()) {
        detail::traceAnswer(word, a.request, callbackName);
      }
    };
    line(logging::kTraceIn);
    body();
    line(logging::kTraceOut);
  };
  // Complete and Error: the callback writes under the record's lock; a final answer ends the
  // record in the same step.
  const auto write = [](AwaitedRequest<Result>& r, AnswerRole role, const wchar_t* failure,
                        const auto& writer) {
    const auto guardedWriter = [&](Result& result) { detail::guarded(failure, [&] { writer(result); }); };
    if (role == AnswerRole::final) {
      r.finishWith(guardedWriter);
    } else {
      r.update(guardedWriter);
      r.interim();
    }
  };
  // Accept and Progress: the callback runs without the lock, after an interim answer has counted
  // and before a final one ends the record.
  const auto hand = [](AwaitedRequest<Result>& r, AnswerRole role, const wchar_t* failure,
                       const auto& callback) {
    if (role == AnswerRole::interim) r.interim();
    detail::guarded(failure, callback);
    if (role == AnswerRole::final) r.finishWith([](Result&) {});
  };

  sender.onAccepted(nullptr).onProgress(nullptr).onCompleted(nullptr).onError(nullptr);
  if (shared->accept != AnswerRole::ignored) {
    sender.onAccepted([record, shared, traced, hand](const Message& answer) {
      traced(*shared, L"onAccepted", [&] {
        hand(*record, shared->accept, L"accepted answer not taken", [&] {
          if (shared->accepted) shared->accepted(answer);
        });
      });
    });
  }
  if (shared->progress != AnswerRole::ignored) {
    sender.onProgress([record, shared, hand](const Message& answer, std::uint8_t value) {
      hand(*record, shared->progress, L"progress answer not taken", [&] {
        if (shared->progressed) shared->progressed(answer, value);
      });
    });
  }
  if (shared->complete != AnswerRole::ignored) {
    sender.onCompleted([record, shared, traced, write](const Message& answer) {
      traced(*shared, L"onCompleted", [&] {
        write(*record, shared->complete, L"complete answer not read", [&](Result& result) {
          if (shared->completed) shared->completed(answer, result);
        });
      });
    });
  }
  if (shared->error != AnswerRole::ignored) {
    sender.onError([record, shared, traced, write](const Message&, const MessageError& error) {
      traced(*shared, L"onError", [&] {
        write(*record, shared->error, L"error answer not read", [&](Result& result) {
          if (shared->failed) shared->failed(error, result);
        });
      });
    });
  }
  return record->sendAndWait(sender, timing);
}

// The "[Error]" line of a wait that ended without an answer: `request` + " could not be sent: no
// answer will come" (notSent), or + " got no final answer within N ms" (timedOut; with a limit
// that interim answers restart, " got no answer for N ms"). Nothing for an answered wait.
void logUnanswered(AwaitEnd end, const std::wstring& request, const AnswerTiming& timing);

}  // namespace tessaband::plugin

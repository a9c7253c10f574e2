#pragma once
// Waiting for the final answer to one request: the one way a thread of a plug-in program blocks
// until another program has answered.
//
// An AwaitedRequest<Result> is the record that the waiting thread and the request's answer
// callbacks share: make it with std::make_shared and capture the shared_ptr in the callbacks. The
// callbacks write into the record only (finish, update, interim); the waiter sends, waits until a
// final answer has ended the record or its limit has passed, and reads the record once the wait
// has returned. When the send fails the wait ends at once; at the limit it ends too; either way
// the waiter ends the record, so an answer that comes later touches only the record and changes
// nothing the waiter reads.
//
//   auto awaited = std::make_shared<AwaitedRequest<bool>>(false);
//   sender.onAccepted([awaited](const Message&) { awaited->interim(); })
//       .onCompleted([awaited](const Message&) { awaited->finish(true); })
//       .onError([awaited](const Message&, const MessageError&) { awaited->finish(false); });
//   AnswerTiming timing;
//   timing.limit = std::chrono::seconds(60);
//   if (awaited->sendAndWait(sender, timing) == AwaitEnd::answered) use(awaited->result());
//
// Each record serves one request and one wait.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/ThreadAnnotations.h"
#include "common/WorkQueue.h"

namespace tessaband::plugin {

class RequestSender;

// How long a wait lasts.
struct AnswerTiming {
  // No limit: the wait ends only with a final answer.
  std::optional<std::chrono::milliseconds> limit;
  // False: the limit counts from the send. True: every Accept and Progress (interim()) starts it
  // again.
  bool restartedByInterimAnswers = false;
  // The clock that the limit is measured on; null: the machine's steady clock.
  std::shared_ptr<WorkClock> clock;
};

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

}  // namespace tessaband::plugin

#include "pluginframework/AwaitedRequest.h"

#include "common/Logging.h"
#include "common/StringUtl.h"
#include "messaging/RequestSender.h"
#include "platform/scm.h"
#include "service/shared/service_defs.h"

namespace tessaband::plugin {

namespace {

// Every request of a plug-in program goes to the service's queue. While that queue is missing,
// its receiver is on its way only when the service is starting or running as the service
// manager tells (an account that cannot read the manager's record never waits for it).
bool serviceOnItsWay() {
  platform::scm::ServiceStatusProcess status;
  if (!platform::scm::queryServiceStatus(StringUtl::toUtf8(helmswardk::kInstalledServiceName), status))
    return false;
  switch (status.status.currentState) {
    case platform::scm::State::StartPending:
    case platform::scm::State::Running:
    case platform::scm::State::ContinuePending:
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace detail {

void traceAnswer(const wchar_t* traceWord, const std::wstring& request, const wchar_t* callbackName) {
  TB_LOG_INFO(traceWord << L" Send: " << request << L" @" << callbackName);
}

void logThrownCallback(const wchar_t* failure, const char* what) {
  TB_LOG_ERROR(failure << L": " << logging::widen(what));
}

}  // namespace detail

void logUnanswered(AwaitEnd end, const std::wstring& request, const AnswerTiming& timing) {
  switch (end) {
    case AwaitEnd::answered:
      return;
    case AwaitEnd::notSent:
      TB_LOG_ERROR(request << L" could not be sent: no answer will come");
      return;
    case AwaitEnd::timedOut: {
      const long long ms = timing.limit ? static_cast<long long>(timing.limit->count()) : 0;
      if (timing.restartedByInterimAnswers) {
        TB_LOG_ERROR(request << L" got no answer for " << ms << L" ms");
      } else {
        TB_LOG_ERROR(request << L" got no final answer within " << ms << L" ms");
      }
      return;
    }
  }
}

void AwaitedRequestBase::interim() {
  MutexLock lock(m_mutex);
  if (m_state != State::open || !m_clock) return;  // before the wait began, its start counts
  m_lastAnswer = m_clock->now();
  m_changed.notify_all();
}

bool AwaitedRequestBase::ended() const {
  MutexLock lock(m_mutex);
  return endedLocked();
}

bool AwaitedRequestBase::endedLocked() const { return m_state != State::open; }

void AwaitedRequestBase::answeredLocked() {
  m_state = State::answered;
  m_changed.notify_all();
}

void AwaitedRequestBase::beginLocked(const AnswerTiming& timing) {
  if (m_begun) return;
  m_begun = true;
  m_clock = timing.clock ? timing.clock : WorkClock::steady();
  m_start = m_clock->now();
  m_lastAnswer = m_start;
}

AwaitEnd AwaitedRequestBase::sendAndWait(const std::function<bool()>& send, const AnswerTiming& timing) {
  {
    MutexLock lock(m_mutex);
    beginLocked(timing);
  }
  bool sent = false;
  try {
    sent = send && send();
  } catch (...) {
    endByWaiter(State::notSent);
    waiterReturned();
    throw;
  }
  if (!sent) {
    endByWaiter(State::notSent);
    waiterReturned();
    return AwaitEnd::notSent;
  }
  return waitForEnd(timing);
}

AwaitEnd AwaitedRequestBase::sendAndWait(RequestSender& sender, const AnswerTiming& timing) {
  // A service that is still coming up (its queue not received on yet) is waited for within the
  // request's own limit: one missed send is no reason to give up on the answer. Measured on the
  // machine's clock only; a wait on another clock sends as it comes.
  if (!timing.clock && timing.waitsForQueue)
    sender.waitingForQueue(timing.limit ? *timing.limit : kQueueWaitWithoutLimit, serviceOnItsWay);
  return sendAndWait([&sender] { return sender.send(); }, timing);
}

AwaitEnd AwaitedRequestBase::wait(const AnswerTiming& timing) {
  {
    MutexLock lock(m_mutex);
    beginLocked(timing);
  }
  return waitForEnd(timing);
}

AwaitEnd AwaitedRequestBase::waitForEnd(const AnswerTiming& timing) {
  AwaitEnd end = AwaitEnd::answered;
  {
    MutexLock lock(m_mutex);
    for (;;) {
      if (m_state != State::open) break;
      if (!timing.limit) {
        m_changed.wait(lock.native());
        continue;
      }
      const WorkClock::TimePoint from = timing.restartedByInterimAnswers ? m_lastAnswer : m_start;
      const WorkClock::TimePoint deadline = from + *timing.limit;
      if (m_clock->now() >= deadline) {
        m_state = State::timedOut;
        break;
      }
      m_clock->waitUntil(lock.native(), m_changed, deadline);
    }
    if (m_state == State::timedOut) end = AwaitEnd::timedOut;
    if (m_state == State::notSent) end = AwaitEnd::notSent;
  }
  waiterReturned();
  return end;
}

void AwaitedRequestBase::endByWaiter(State state) {
  MutexLock lock(m_mutex);
  if (m_state == State::open) m_state = state;
  m_changed.notify_all();
}

void AwaitedRequestBase::waiterReturned() {
  MutexLock lock(m_deliveryMutex);
  m_waiterReturned = true;
}

}  // namespace tessaband::plugin

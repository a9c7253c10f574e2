#include "service/InFlightRequests.h"

#include "common/Logging.h"

namespace tessaband::helmswardk {

InFlightRequests::InFlightRequests(EndedCallback ended, std::chrono::milliseconds answerGrace)
    : m_ended(std::move(ended)), m_grace(answerGrace) {}

InFlightRequests::~InFlightRequests() { stop(); }

void InFlightRequests::delivered(const plugin::Message& request, const std::shared_ptr<ProcessId>& serving) {
  if (!serving || serving->getId() == 0) return;
  std::vector<std::shared_ptr<Watch>> finished;
  {
    MutexLock lock(m_mutex);
    if (m_stopped) return;
    m_requests.insert_or_assign(request.requestId(), Entry{request, serving});
    finished.swap(m_finished);
    if (m_watches.count(serving.get()) == 0) {
      auto state = std::make_shared<Watch>();
      m_watches[serving.get()] = state;
      state->thread = std::thread([this, serving, state] { watch(serving, state); });
    }
  }
  for (const auto& w : finished)
    if (w->thread.joinable()) w->thread.join();
}

void InFlightRequests::answered(const std::wstring& requestId) {
  MutexLock lock(m_mutex);
  m_requests.erase(requestId);
}

std::size_t InFlightRequests::size() const {
  MutexLock lock(m_mutex);
  return m_requests.size();
}

void InFlightRequests::watch(const std::shared_ptr<ProcessId>& serving, const std::shared_ptr<Watch>& state) {
  platform::ExitWait how = platform::ExitWait::timedOut;
  while (how == platform::ExitWait::timedOut)
    how = serving->waitForExitOrWake(state->wake, std::chrono::hours(24));
  if (how == platform::ExitWait::exited) {
    // Answers the process gave before its end may still be in the service's queue.
    if (platform::ProcessHandle().waitForExitOrWake(state->wake, m_grace) == platform::ExitWait::timedOut) {
      std::vector<plugin::Message> orphans;
      {
        MutexLock lock(m_mutex);
        for (auto it = m_requests.begin(); it != m_requests.end();) {
          if (it->second.serving == serving) {
            orphans.push_back(it->second.request);
            it = m_requests.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (const auto& request : orphans) {
        TB_LOG_ERROR(L"the process " << serving->getId() << L" serving " << request.resource()
                                     << L" has ended without its final answer");
        m_ended(request);
      }
    }
  }
  MutexLock lock(m_mutex);
  const auto it = m_watches.find(serving.get());
  if (it != m_watches.end() && it->second == state) m_watches.erase(it);
  m_finished.push_back(state);
}

void InFlightRequests::stop() {
  std::vector<std::shared_ptr<Watch>> all;
  {
    MutexLock lock(m_mutex);
    m_stopped = true;
    for (auto& [key, w] : m_watches) all.push_back(w);
    for (auto& w : m_finished) all.push_back(w);
    m_finished.clear();
  }
  for (const auto& w : all) w->wake.raise();
  for (const auto& w : all)
    if (w->thread.joinable() && w->thread.get_id() != std::this_thread::get_id()) w->thread.join();
  // A watch that ended meanwhile has left itself here.
  MutexLock lock(m_mutex);
  for (auto& w : m_finished)
    if (w->thread.joinable() && w->thread.get_id() != std::this_thread::get_id()) w->thread.join();
  m_finished.clear();
}

}  // namespace tessaband::helmswardk

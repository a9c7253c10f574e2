#include "service/InFlightRequests.h"

#include "common/Logging.h"
#include "platform/system.h"

namespace tessaband::helmswardk {

InFlightRequests::InFlightRequests(EndedCallback ended, std::chrono::milliseconds answerGrace)
    : m_ended(std::move(ended)), m_grace(answerGrace) {}

InFlightRequests::~InFlightRequests() { stop(); }

std::wstring InFlightRequests::keyOf(const plugin::Message& message) {
  return message.from().id() + L"\n" + message.requestId();
}

void InFlightRequests::expect(const plugin::Message& request) {
  MutexLock lock(m_mutex);
  if (m_stopped) return;
  m_requests.insert_or_assign(keyOf(request), Entry{request, nullptr});
}

void InFlightRequests::withdraw(const plugin::Message& request) {
  MutexLock lock(m_mutex);
  const auto it = m_requests.find(keyOf(request));
  if (it != m_requests.end() && it->second.watch == nullptr) m_requests.erase(it);
}

void InFlightRequests::delivered(const plugin::Message& request, const std::shared_ptr<ProcessId>& serving) {
  if (!serving) {
    withdraw(request);
    return;
  }
  auto [id, process] = serving->pinned();
  // The watch holds what its key names, so that no other object takes that address meanwhile.
  const WatchKey key = process ? static_cast<WatchKey>(process.get()) : static_cast<WatchKey>(serving.get());
  std::vector<std::shared_ptr<Watch>> finished;
  {
    MutexLock lock(m_mutex);
    if (m_stopped) return;
    // Answered before this record of its delivery: nothing is left to watch.
    const auto entry = m_requests.find(keyOf(request));
    if (entry == m_requests.end()) return;
    entry->second.watch = key;
    finished.swap(m_finished);
    // A watch that has swept its requests has left the table under this lock: a request
    // delivered after that gets a watch of its own.
    if (m_watches.count(key) == 0) {
      auto state = std::make_shared<Watch>();
      m_watches[key] = state;
      state->thread =
          std::thread([this, key, serving, id = id, process = std::move(process), state]() mutable {
            platform::system::nameCurrentThread("request-watch");
            watch(key, std::move(serving), id, std::move(process), state);
          });
    }
  }
  for (const auto& w : finished)
    if (w->thread.joinable()) w->thread.join();
}

void InFlightRequests::answered(const plugin::Message& answer) {
  MutexLock lock(m_mutex);
  m_requests.erase(keyOf(answer));
}

std::size_t InFlightRequests::size() const {
  MutexLock lock(m_mutex);
  return m_requests.size();
}

void InFlightRequests::watch(WatchKey key, std::shared_ptr<ProcessId> serving, std::uint32_t id,
                             std::shared_ptr<platform::ProcessHandle> process,
                             const std::shared_ptr<Watch>& state) {
  bool ended = true;
  if (!process && id == 0) {
    // No process stands for the end point: one pinned within the grace is waited for, otherwise
    // nobody will answer.
    ended = platform::ProcessHandle().waitForExitOrWake(state->wake, m_grace) == platform::ExitWait::timedOut;
    if (ended) std::tie(id, process) = serving->pinned();
  }
  if (ended && process) {
    platform::ExitWait how = platform::ExitWait::timedOut;
    while (how == platform::ExitWait::timedOut)
      how = process->waitForExitOrWake(state->wake, std::chrono::hours(24));
    ended = how == platform::ExitWait::exited;
  }
  // Answers the process gave before its end may still be in the service's queue.
  if (ended)
    ended = platform::ProcessHandle().waitForExitOrWake(state->wake, m_grace) == platform::ExitWait::timedOut;
  std::vector<plugin::Message> orphans;
  {
    MutexLock lock(m_mutex);
    if (ended) {
      for (auto it = m_requests.begin(); it != m_requests.end();) {
        if (it->second.watch == key) {
          orphans.push_back(it->second.request);
          it = m_requests.erase(it);
        } else {
          ++it;
        }
      }
    }
    const auto it = m_watches.find(key);
    if (it != m_watches.end() && it->second == state) m_watches.erase(it);
    m_finished.push_back(state);
  }
  for (const auto& request : orphans) {
    TB_LOG_ERROR(L"the process " << id << L" serving " << request.resource()
                                 << L" has ended without its final answer");
    m_ended(request);
  }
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

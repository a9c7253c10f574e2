/*
 * Runs handed-over tasks one after another on a background thread, and supplies the steady clock
 * and the exception logging that the queue's templates use. handToOwnerThread passes a task to the
 * OwnerThread singleton, whose loop takes it from the deque under the lock and runs it without the
 * lock. joinOnOwnerThread takes the same path to join a thread.
 */
#include "common/WorkQueue.h"

#include <exception>

#include "common/Logging.h"

namespace tessaband {

namespace {

class SteadyClock : public WorkClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline) override {
    cv.wait_until(lock, deadline);
  }
};

class OwnerThread {
 public:
  static OwnerThread& instance() {
    static OwnerThread owner;
    return owner;
  }

  bool hand(std::function<void()> task) EXCLUDES(m_mutex) {
    {
      MutexLock lock(m_mutex);
      // The thread is started before the task is queued, so a failed start returns false with
      // nothing left in the queue.
      if (!m_thread.joinable()) {
        try {
          m_thread = std::thread([this] { run(); });
        } catch (...) {
          return false;
        }
      }
      m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
    return true;
  }

  ~OwnerThread() {
    std::thread thread;
    {
      // The thread is moved out here and joined without the lock, because run() needs that lock to
      // work off the remaining tasks.
      MutexLock lock(m_mutex);
      m_ending = true;
      thread = std::move(m_thread);
    }
    m_wake.notify_one();
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }

 private:
  OwnerThread() = default;

  void run() EXCLUDES(m_mutex) {
    for (;;) {
      std::function<void()> task;
      {
        MutexLock lock(m_mutex);
        while (m_tasks.empty() && !m_ending) m_wake.wait(lock.native());
        // The wait ends with an empty queue only when ending, so tasks already queued still run
        // first.
        if (m_tasks.empty()) return;
        task = std::move(m_tasks.front());
        m_tasks.pop_front();
      }
      try {
        task();
      } catch (const std::exception& e) {
        work_internal::logEscapedException(e.what());
      } catch (...) {
        work_internal::logEscapedException(nullptr);
      }
    }
  }

  Mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_tasks GUARDED_BY(m_mutex);
  bool m_ending GUARDED_BY(m_mutex) = false;
  std::thread m_thread GUARDED_BY(m_mutex);
};

}  // namespace

std::shared_ptr<WorkClock> WorkClock::steady() {
  static const std::shared_ptr<WorkClock> clock = std::make_shared<SteadyClock>();
  return clock;
}

bool handToOwnerThread(std::function<void()> task) {
  if (!task) return false;
  return OwnerThread::instance().hand(std::move(task));
}

bool joinOnOwnerThread(std::thread thread) {
  if (!thread.joinable()) return true;
  // std::function needs a copyable callable and std::thread can only be moved, hence the shared
  // pointer. It also keeps the thread reachable below when the hand-over fails.
  auto shared = std::make_shared<std::thread>(std::move(thread));
  if (handToOwnerThread([shared] { shared->join(); })) return true;
  // No owner thread to be had: the thread is joined here (it is never left unjoined).
  if (shared->get_id() != std::this_thread::get_id()) shared->join();
  return false;
}

namespace work_internal {
void logEscapedException(const char* what) {
  if (what != nullptr) {
    TB_LOG_ERROR(L"unknown exeption: " << logging::widen(what));
  } else {
    TB_LOG_ERROR(L"unknown exeption");
  }
}
}  // namespace work_internal

}  // namespace tessaband

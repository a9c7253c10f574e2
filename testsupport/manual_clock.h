#pragma once
// A work clock that moves only when the test moves it, and shows from outside how long the
// workers that wait on it mean to wait.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/WorkQueue.h"

namespace tessaband::test {

class ManualClock : public WorkClock {
 public:
  ManualClock() : m_now(std::chrono::steady_clock::now()) {}

  TimePoint now() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_now;
  }
  void advance(std::chrono::milliseconds step) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_now += step;
  }
  // The wait a worker asked for last, from the clock's present time (zero before any wait).
  std::chrono::milliseconds lastWaitAhead() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_lastDeadline == TimePoint{}) return std::chrono::milliseconds(0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(m_lastDeadline - m_now);
  }
  int waits() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waits;
  }

  // Checks back every few real milliseconds: advance() does not know the waiter's variable.
  void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline) override {
    {
      std::lock_guard<std::mutex> own(m_mutex);
      if (deadline != m_lastDeadline) ++m_waits;
      m_lastDeadline = deadline;
    }
    cv.wait_for(lock, std::chrono::milliseconds(2));
  }

 private:
  std::mutex m_mutex;
  TimePoint m_now;
  TimePoint m_lastDeadline{};
  int m_waits = 0;
};

}  // namespace tessaband::test

#include "installer/helmswardn/clients/Timer.h"

#include <chrono>
#include <exception>
#include <thread>

#include "common/Logging.h"

namespace tessaband::gasko::controller {

Timer::Timer(unsigned int intervalSeconds) : m_intervalSeconds(intervalSeconds) {}

Timer::~Timer() {
  try {
    if (m_task.valid()) m_task.wait();
  } catch (...) {
  }
}

bool Timer::start(Callback callback) {
  TB_TRACE_IN();
  bool result = false;
  {
    MutexLock lock(m_mutex);
    if (m_state == 0) {
      try {
        launch(std::move(callback));
        m_state = 1;
        result = true;
      } catch (const std::exception& e) {
        TB_LOG_ERROR(L"the period could not be started: " << logging::widen(e.what()));
      }
    }
  }
  TB_TRACE_OUT_MSG(L" " << (result ? L"Success." : L"Failure."));
  return result;
}

void Timer::launch(Callback callback) {
  // The previous period's task has set the timer idle; it only has its return left.
  if (m_task.valid()) m_task.wait();
  m_task = std::async(std::launch::async, [this, callback = std::move(callback)] { runPeriod(callback); });
}

void Timer::runPeriod(const Callback& callback) {
  try {
    sleep(m_intervalSeconds);
  } catch (...) {
    // a log line that could not be made: the period still ends
  }
  MutexLock lock(m_mutex);
  if (m_state == 1 && callback) {
    try {
      callback();
    } catch (const std::exception& e) {
      TB_LOG_ERROR(L"timer callback failed: " << logging::widen(e.what()));
    } catch (...) {
      TB_LOG_ERROR(L"timer callback failed");
    }
  }
  m_state = 0;
}

void Timer::sleep(unsigned int seconds) {
  const std::uint32_t startTick = tickCount();
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    const std::uint32_t elapsed = elapsedSeconds(startTick, tickCount());
    TB_LOG_INFO(L"Elapsed time(sec) = " << elapsed);
    if (elapsed >= seconds) return;
    // Up to the next whole second since the start, so that one line comes per second; a stop is
    // seen there, within a second.
    std::this_thread::sleep_until(started + std::chrono::seconds(elapsed + 1));
    MutexLock lock(m_mutex);
    if (m_state != 1) return;
  }
}

void Timer::stop() {
  TB_TRACE_IN();
  MutexLock lock(m_mutex);
  if (m_state == 1) m_state = 2;
  TB_TRACE_OUT();
}

int Timer::state() const {
  MutexLock lock(m_mutex);
  return m_state;
}

std::uint32_t Timer::tickCount() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

std::uint32_t Timer::elapsedSeconds(std::uint32_t startTick, std::uint32_t nowTick) {
  return static_cast<std::uint32_t>(nowTick - startTick) / 1000u;
}

}  // namespace tessaband::gasko::controller

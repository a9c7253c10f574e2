#pragma once
// The one-shot wait timer of the driver-check client: `start` runs one period (30 s unless the
// constructor says otherwise) on a task of its own and then calls the callback, unless `stop` came
// first. Held through a shared pointer.
//
// States: 0 idle, 1 running, 2 stop requested.
//   0 -> 1  start (only from 0; otherwise start answers false and logs "Failure.")
//   1 -> 2  stop (in 0 and 2 stop changes nothing; it never waits)
//   1 -> 0  the period has ended and the callback has run
//   2 -> 0  the task saw the stop (within a second) and skipped the callback
// The callback runs on the period's task with the timer's mutex held, so it must not wait for
// anything that needs the timer. The destructor waits for the current period's task; the task
// refers to its timer without owning it, so the timer is never destroyed from its own task.
#include <cstdint>
#include <functional>
#include <future>

#include "common/ThreadAnnotations.h"

namespace tessaband::gasko::controller {

class Timer {
 public:
  using Callback = std::function<void()>;

  static constexpr unsigned int kDefaultIntervalSeconds = 30;

  explicit Timer(unsigned int intervalSeconds = kDefaultIntervalSeconds);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Starts one period when the timer is idle; true then.
  bool start(Callback callback) EXCLUDES(m_mutex);
  // Starts the period's task in place of the previous one (which has ended: the timer is idle).
  // start calls it with the timer's mutex held.
  void launch(Callback callback) REQUIRES(m_mutex);
  // Waits until `seconds` have passed since the call, logging "Elapsed time(sec) = " and the whole
  // seconds passed once a second (0 first); returns early when the state is no longer 1. Called on
  // the period's task.
  void sleep(unsigned int seconds) EXCLUDES(m_mutex);
  // Asks a running period to end without its callback.
  void stop() EXCLUDES(m_mutex);

  int state() const EXCLUDES(m_mutex);

  // The tick: a steady millisecond count cut to 32 bits.
  static std::uint32_t tickCount();
  // Whole seconds from one tick to a later one, in unsigned 32-bit arithmetic, so that the tick's
  // wrap-around does not disturb it.
  static std::uint32_t elapsedSeconds(std::uint32_t startTick, std::uint32_t nowTick);

 private:
  void runPeriod(const Callback& callback) EXCLUDES(m_mutex);

  mutable Mutex m_mutex;  // guards the state, the task and the running of the callback
  int m_state GUARDED_BY(m_mutex) = 0;
  std::future<void> m_task GUARDED_BY(m_mutex);
  unsigned int m_intervalSeconds;
};

}  // namespace tessaband::gasko::controller

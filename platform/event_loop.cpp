/*
 * Runs queued work and timer callbacks on the thread inside run(), while other threads add to them
 * through a state guarded by one mutex. Each change that run() must notice promptly makes a
 * descriptor readable: the eventfd for post() and quit(), a timerfd for a timer. run() empties the
 * work queue, waits in epoll, dispatches the ready timers and starts over. Callbacks run with the
 * mutex released, so they may call back into the loop.
 */
#include "platform/event_loop.h"
#include "platform/thread_annotations.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/internal.h"

namespace tessaband::platform {

using internal::errnoError;

namespace {
// epoll data of the wake-up eventfd; timers use their id (ids start at 1).
constexpr std::uint64_t kWakeKey = 0;

void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}
}  // namespace

// The two descriptors are set by the constructor and closed by the destructor, so run() uses them
// without the lock; the remaining fields need the mutex.
struct EventLoop::Impl {
  struct Timer {
    int fd = -1;
    std::function<void()> callback;
    bool repeat = false;
  };

  int epollFd = -1;
  int wakeFd = -1;

  mutable Mutex mutex;
  std::deque<std::function<void()>> work GUARDED_BY(mutex);
  std::map<TimerId, Timer> timers GUARDED_BY(mutex);
  TimerId nextTimerId GUARDED_BY(mutex) = 1;
  bool quitRequested GUARDED_BY(mutex) = false;
  int exitCode GUARDED_BY(mutex) = 0;
  bool running GUARDED_BY(mutex) = false;
  bool destroying GUARDED_BY(mutex) = false;

  void wake() {
    std::uint64_t one = 1;
    // A full counter still wakes the loop; nothing to do on failure.
    ssize_t n = ::write(wakeFd, &one, sizeof one);
    (void)n;
  }

  // One read resets the eventfd's counter to zero, so several wake() calls may end in a single
  // wake-up. No work is lost by that, as the queue holds the jobs.
  void drainWake() {
    std::uint64_t value = 0;
    ssize_t n = ::read(wakeFd, &value, sizeof value);
    (void)n;
  }
};

EventLoop::EventLoop() : m_impl(std::make_unique<Impl>()) {
  m_impl->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (m_impl->epollFd < 0) throw std::system_error(errnoError(), "epoll_create1");
  m_impl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_impl->wakeFd < 0) {
    // The destructor does not run when a constructor throws, so descriptors are closed by hand
    // here, and errno is kept first because close may change it.
    int e = errno;
    closeQuietly(m_impl->epollFd);
    throw std::system_error(errnoError(e), "eventfd");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  if (::epoll_ctl(m_impl->epollFd, EPOLL_CTL_ADD, m_impl->wakeFd, &ev) != 0) {
    int e = errno;
    closeQuietly(m_impl->wakeFd);
    closeQuietly(m_impl->epollFd);
    throw std::system_error(errnoError(e), "epoll_ctl");
  }
}

EventLoop::~EventLoop() {
  // Declared outside the locked block, so the timers' callbacks are destroyed after the mutex is
  // released.
  std::map<TimerId, Impl::Timer> timers;
  {
    MutexLock lock(m_impl->mutex);
    m_impl->destroying = true;
    timers.swap(m_impl->timers);
    m_impl->work.clear();
  }
  for (auto& entry : timers) closeQuietly(entry.second.fd);
  closeQuietly(m_impl->wakeFd);
  closeQuietly(m_impl->epollFd);
}

int EventLoop::run() {
  Impl& impl = *m_impl;
  {
    MutexLock lock(impl.mutex);
    impl.running = true;
  }
  std::vector<epoll_event> events(16);
  for (;;) {
    // Posted work first, in posting order; quit ends the run after the work taken so far.
    for (;;) {
      std::function<void()> job;
      {
        MutexLock lock(impl.mutex);
        // Checked before each job: if A, B and C are queued and A calls quit(), B and C stay
        // queued for a later run(). Clearing the flag lets that run start afresh.
        if (impl.quitRequested) {
          int code = impl.exitCode;
          impl.quitRequested = false;
          impl.running = false;
          return code;
        }
        if (impl.work.empty()) break;
        job = std::move(impl.work.front());
        impl.work.pop_front();
      }
      try {
        if (job) job();
      } catch (...) {
      }
    }

    // Work posted after the queue was found empty is not missed: the eventfd is already readable
    // then, and the wait returns at once. Ready descriptors beyond the 16 slots are reported by a
    // later wait.
    int n = ::epoll_wait(impl.epollFd, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      MutexLock lock(impl.mutex);
      impl.running = false;
      return -1;
    }
    for (int i = 0; i < n; ++i) {
      std::uint64_t key = events[i].data.u64;
      if (key == kWakeKey) {
        impl.drainWake();
        continue;
      }
      std::function<void()> callback;
      {
        MutexLock lock(impl.mutex);
        // The lookup goes by id because an earlier callback of this batch may have cancelled the
        // timer; ids only count up, so a stale key does not find a newer timer.
        auto it = impl.timers.find(key);
        if (it == impl.timers.end()) continue;  // cancelled meanwhile
        // The read takes the number of expirations since the last one, and the callback runs once
        // for all of them: a 10 ms timer held up for 35 ms gets one call, not three.
        std::uint64_t expirations = 0;
        ssize_t r = ::read(it->second.fd, &expirations, sizeof expirations);
        if (r != static_cast<ssize_t>(sizeof expirations)) continue;  // spurious
        // The copy lets a callback cancel its own timer, which erases the stored one, while it
        // runs.
        callback = it->second.callback;
        // A one-shot timer is gone before its callback starts, so cancelTimer() on its id returns
        // false there.
        if (!it->second.repeat) {
          ::epoll_ctl(impl.epollFd, EPOLL_CTL_DEL, it->second.fd, nullptr);
          closeQuietly(it->second.fd);
          impl.timers.erase(it);
        }
      }
      try {
        // After a quit() in here the rest of this batch is still dispatched; the flag is looked at
        // when the outer loop starts over.
        if (callback) callback();
      } catch (...) {
      }
    }
  }
}

void EventLoop::quit(int exitCode) {
  MutexLock lock(m_impl->mutex);
  if (m_impl->destroying || m_impl->quitRequested) return;
  m_impl->quitRequested = true;
  m_impl->exitCode = exitCode;
  m_impl->wake();
}

bool EventLoop::post(std::function<void()> work) {
  MutexLock lock(m_impl->mutex);
  if (m_impl->destroying) return false;
  m_impl->work.push_back(std::move(work));
  // Waking under the lock keeps wakeFd open: the destructor sets destroying under the same mutex
  // before it closes the descriptor.
  m_impl->wake();
  return true;
}

EventLoop::TimerId EventLoop::addTimer(std::chrono::milliseconds interval, std::function<void()> callback,
                                       bool repeat) {
  // A zero it_value would disarm the timerfd instead of firing it, so the shortest interval is 1
  // ms.
  if (interval.count() <= 0) interval = std::chrono::milliseconds(1);
  int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) return 0;
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(interval.count() / 1000);
  // The nanoseconds must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
  spec.it_value.tv_nsec = static_cast<long>((interval.count() % 1000) * 1000000);
  if (repeat) spec.it_interval = spec.it_value;

  // Held until the timer is in the map, so a timer that expires at once makes the loop thread wait
  // for the lock rather than miss the entry.
  MutexLock lock(m_impl->mutex);
  if (m_impl->destroying) {
    closeQuietly(fd);
    return 0;
  }
  TimerId id = m_impl->nextTimerId++;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = id;
  if (::epoll_ctl(m_impl->epollFd, EPOLL_CTL_ADD, fd, &ev) != 0 ||
      ::timerfd_settime(fd, 0, &spec, nullptr) != 0) {
    ::epoll_ctl(m_impl->epollFd, EPOLL_CTL_DEL, fd, nullptr);
    closeQuietly(fd);
    return 0;
  }
  m_impl->timers[id] = Impl::Timer{fd, std::move(callback), repeat};
  return id;
}

// Does not wait for a callback that run() has already copied out: called from another thread, it
// can return true while that callback is still to run or running.
bool EventLoop::cancelTimer(TimerId id) {
  MutexLock lock(m_impl->mutex);
  auto it = m_impl->timers.find(id);
  if (it == m_impl->timers.end()) return false;
  ::epoll_ctl(m_impl->epollFd, EPOLL_CTL_DEL, it->second.fd, nullptr);
  closeQuietly(it->second.fd);
  m_impl->timers.erase(it);
  return true;
}

bool EventLoop::isRunning() const {
  MutexLock lock(m_impl->mutex);
  return m_impl->running;
}

}  // namespace tessaband::platform

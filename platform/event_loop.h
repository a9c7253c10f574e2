#pragma once
// The event loop of a program without a GUI toolkit: runs posted work and timers on the thread
// that calls run(), until quit() is called (from any thread) with the program's exit code.
// Built on epoll, with an eventfd that wakes the loop for posted work and quit, and one timerfd
// per timer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tessaband::platform {

class EventLoop {
 public:
  using TimerId = std::uint64_t;

  // Throws std::system_error when the kernel objects cannot be made.
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs until quit(); returns the exit code given to quit(). Posted work and timer callbacks run
  // on this thread; an exception that escapes one of them is swallowed (the loop goes on). A quit()
  // that came before run() makes run() return at once. run() may be called again after it returned.
  int run();

  // Thread-safe; the first quit of a run wins. Safe from posted work, timers and other threads.
  void quit(int exitCode);

  // Thread-safe: queues work for the loop thread, in posting order. False after the loop object
  // has begun its destruction.
  bool post(std::function<void()> work);

  // Thread-safe: a timer that fires on the loop thread after `interval`, again every `interval`
  // when `repeat`. Returns 0 when the timer cannot be made.
  TimerId addTimer(std::chrono::milliseconds interval, std::function<void()> callback, bool repeat = true);
  // Thread-safe: false for an unknown (or already cancelled / fired one-shot) timer.
  bool cancelTimer(TimerId id);

  // True while run() is active.
  bool isRunning() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace tessaband::platform

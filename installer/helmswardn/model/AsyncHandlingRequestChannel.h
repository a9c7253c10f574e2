#pragma once
// The queue of the main program's long requests and its single worker. The worker takes the
// oldest request, lets it run, and puts it back at the end while it has not ended (status 3, 4 or
// 5), so a paused request is looked at again after the others until it is resumed or interrupted.
// Requests therefore run one at a time, in posting order.
//
// Passes: after a pass the worker waits 100 ms while requests are queued (a paused request is
// offered again about every 100 ms); on an empty queue it blocks until a request is posted or the
// worker is stopped, so an idle channel costs nothing and a new request starts at once.
//
// A pass that fails does not end the worker: it writes "unspecified exeption" at "[Error]", ends
// the request it held with Code "1000" (so whoever waits for it wakes up) and goes on.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "installer/helmswardn/model/AsyncRequest.h"

namespace tessaband::helmswardn {

class AsyncHandlingRequestChannel;

class AsyncHandlingRequestThread {
 public:
  // `channel` owns the worker and outlives it.
  explicit AsyncHandlingRequestThread(AsyncHandlingRequestChannel* channel) : m_channel(channel) {}
  virtual ~AsyncHandlingRequestThread();
  AsyncHandlingRequestThread(const AsyncHandlingRequestThread&) = delete;
  AsyncHandlingRequestThread& operator=(const AsyncHandlingRequestThread&) = delete;

  // Launches the worker loop as an asynchronous task; false while a run is going on or the loop
  // is already meant to run.
  virtual bool start();
  // Tells the loop to end after its current pass and waits for that (unless called from the worker
  // itself); logs "m_continues=" with the flag as 0 or 1.
  virtual void stop();

  bool continues() const { return m_continues.load(); }

 protected:
  void executeRequest();

 private:
  void runPass();

  AsyncHandlingRequestChannel* m_channel;
  std::future<void> m_future;
  std::atomic<bool> m_continues{false};
  std::mutex m_control;  // serialises start and stop
  std::atomic<std::thread::id> m_workerId{};
};

class AsyncHandlingRequestChannel {
 public:
  // A channel with its worker (not started); null on any failure.
  static std::unique_ptr<AsyncHandlingRequestChannel> create();
  // Stops the worker (waiting for a running step), then drops the requests that were never run.
  virtual ~AsyncHandlingRequestChannel();
  AsyncHandlingRequestChannel(const AsyncHandlingRequestChannel&) = delete;
  AsyncHandlingRequestChannel& operator=(const AsyncHandlingRequestChannel&) = delete;

  virtual bool start();
  virtual void stop();
  // Appends the request; false, nothing appended, for an empty pointer.
  virtual bool push(const std::shared_ptr<Request>& request);
  // push, then the request's manipulator and response receiver; true only when the push succeeded
  // and both handles exist (the request stays queued either way once pushed).
  virtual bool post(const std::shared_ptr<Request>& request, std::shared_ptr<RequestManipulator>& manipulator,
                    std::shared_ptr<RequestResponseReceiver>& receiver);
  // Removes and returns the oldest request; empty when none is queued.
  virtual std::shared_ptr<Request> pop();

 protected:
  AsyncHandlingRequestChannel() = default;
  bool createThread();

 private:
  friend class AsyncHandlingRequestThread;
  // The wait between two passes of the worker (see the top of this file).
  void waitForNextPass(const std::atomic<bool>& continues);
  void wakeWorker();

  std::shared_ptr<AsyncHandlingRequestThread> m_thread;
  std::deque<std::shared_ptr<Request>> m_queue;
  std::recursive_mutex m_mutex;
  std::condition_variable_any m_changed;
};

}  // namespace tessaband::helmswardn

#pragma once
// The queue of the main program's long requests and its single worker. The worker takes the
// oldest request, lets it run, and puts it back at the end while it has not ended (status 3, 4 or
// 5), so a paused request is looked at again after the others until it is resumed or interrupted.
// Requests therefore run one at a time, in posting order.
//
// Passes: after a pass the worker waits 100 ms while requests are queued (a paused request is
// offered again about every 100 ms); on an empty queue it blocks until a request is posted or the
// worker is stopped, so an idle channel costs nothing and a new request starts at once. The worker
// is the put-back worker of common/WorkQueue.h.
//
// A pass that fails does not end the worker: it writes "unspecified exeption" at "[Error]", ends
// the request it held with Code "1000" (so whoever waits for it wakes up) and goes on.
#include <memory>

#include "common/ThreadAnnotations.h"
#include "common/WorkQueue.h"
#include "installer/helmswardn/model/AsyncRequest.h"

namespace tessaband::helmswardn {

// The channel's worker: put-back passes over the channel's queue (common/WorkQueue.h), paced
// 100 ms apart while requests are queued.
class AsyncHandlingRequestThread {
 public:
  explicit AsyncHandlingRequestThread(std::shared_ptr<WorkQueue<Request>> queue);
  virtual ~AsyncHandlingRequestThread();
  AsyncHandlingRequestThread(const AsyncHandlingRequestThread&) = delete;
  AsyncHandlingRequestThread& operator=(const AsyncHandlingRequestThread&) = delete;

  // Starts the worker; false while a run is going on.
  virtual bool start() EXCLUDES(m_control);
  // Tells the worker to end after its current pass and waits for that (unless called from the
  // worker itself); logs "m_continues=" with the flag as 0 or 1.
  virtual void stop() EXCLUDES(m_control);

  // Whether the worker runs (the worker's own answer: no lock of the channel's).
  bool continues() const;

 private:
  // One pass over `request`; true when it goes back to the end of the queue.
  static bool runPass(const std::shared_ptr<Request>& request);

  Mutex m_control;  // serialises start and stop
  Worker<Request> m_worker;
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
  // The request's manipulator and response receiver, then the push; true only when the push
  // succeeded and both handles exist (a request whose handles cannot be made is queued all the
  // same). The handles exist before the worker can take the request.
  virtual bool post(const std::shared_ptr<Request>& request, std::shared_ptr<RequestManipulator>& manipulator,
                    std::shared_ptr<RequestResponseReceiver>& receiver);
  // Removes and returns the oldest request; empty when none is queued.
  virtual std::shared_ptr<Request> pop();

 protected:
  AsyncHandlingRequestChannel() = default;
  bool createThread();

 private:
  std::shared_ptr<WorkQueue<Request>> m_queue = std::make_shared<WorkQueue<Request>>();
  std::shared_ptr<AsyncHandlingRequestThread> m_thread;
};

}  // namespace tessaband::helmswardn

#pragma once
// The handling side of a plug-in: a named first-in-first-out queue of received messages
// (HandlingMessageChannel) served by five workers (HandlingMessageThread). Each queued item
// (MessageDispatcher) binds one received message to the message manager that handles it. The
// queue and its workers are a WorkQueue and its Workers: an idle worker sleeps until a message
// comes; after each handled message it leaves 50 ms before its next one.
//
// Two guarantees beyond a plain pool:
//  - answers that share a request id are handled one at a time and in the order they arrived, so an
//    Accept is always handled before the Complete of the same request;
//  - a handler or callback that throws never ends its worker: the failure is logged, a request is
//    answered with an Error, and the worker goes on with the next message.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/WorkQueue.h"
#include "messaging/Message.h"

namespace tessaband::plugin {

namespace internal {
class MessageManager;
}

class HandlingMessageChannel;

// One received message waiting for its handler: a deep copy of the message and the (not owned)
// manager that dispatches it.
class MessageDispatcher {
 public:
  MessageDispatcher(const Message& message, internal::MessageManager* messageManager);
  virtual ~MessageDispatcher();

  const Message& message() const { return m_message; }
  internal::MessageManager* messageManager() const { return m_messageManager; }
  // Answers of one request share this key (their request id) and are handled in order, one at a
  // time; requests carry an empty key and are handled freely in parallel.
  const std::wstring& orderKey() const { return m_orderKey; }
  // A Progress answer: one still waiting gives way to a newer one of its request.
  bool isProgress() const { return m_isProgress; }

 private:
  Message m_message;
  internal::MessageManager* m_messageManager;
  std::wstring m_orderKey;
  bool m_isProgress = false;
};

// One worker of a channel: takes a message, dispatches it, and pauses 50 ms before its next one.
class HandlingMessageThread {
 public:
  HandlingMessageThread(const std::wstring& name, HandlingMessageChannel* channel);
  virtual ~HandlingMessageThread();
  HandlingMessageThread(const HandlingMessageThread&) = delete;
  HandlingMessageThread& operator=(const HandlingMessageThread&) = delete;

  // False when started before (also after a stop) or when the thread cannot be had.
  virtual bool start();
  // Wakes the worker, lets it finish the message in hand and joins it. From the worker's own
  // thread it only asks the loop to end (it never waits for itself).
  virtual void stop();

  bool isRunning() const { return m_worker.isRunning(); }
  // True on the thread that runs this worker's loop.
  bool isCurrentThread() const { return m_worker.isCurrentThread(); }

 private:
  friend class HandlingMessageChannel;
  void handle(const std::shared_ptr<MessageDispatcher>& dispatcher);

  HandlingMessageChannel* m_channel;
  std::atomic<bool> m_started{false};
  Worker<MessageDispatcher> m_worker;
};

class HandlingMessageChannel {
 public:
  // Null for an empty name or when the five workers cannot be made; the workers are not started.
  static std::shared_ptr<HandlingMessageChannel> create(const std::wstring& name);
  virtual ~HandlingMessageChannel();
  HandlingMessageChannel(const HandlingMessageChannel&) = delete;
  HandlingMessageChannel& operator=(const HandlingMessageChannel&) = delete;

  // Starts the workers in order; false as soon as one fails to start.
  virtual bool start();
  // Stops the workers in order and waits for each (never for the calling worker itself).
  virtual void stop();
  // False for an empty pointer; otherwise queues the dispatcher at the back.
  virtual bool push(const std::shared_ptr<MessageDispatcher>& dispatcher);
  // The oldest queued dispatcher whose order key is not being handled right now (empty when none).
  // The caller hands it back through done() once it has been handled.
  virtual std::shared_ptr<MessageDispatcher> pop();
  // Marks a popped dispatcher as handled, so that the next answer with its key may be popped.
  void done(const std::shared_ptr<MessageDispatcher>& dispatcher);

  const std::wstring& name() const { return m_name; }
  std::size_t queuedCount() const;
  // Number of workers inside a handler or callback right now.
  int busyCount() const { return m_busy.load(); }
  // True when the calling thread is one of this channel's workers.
  bool isWorkerThread() const;

 private:
  friend class HandlingMessageThread;
  explicit HandlingMessageChannel(const std::wstring& name);

  std::wstring m_name;
  // Before the threads: they serve it, and are destroyed first.
  std::shared_ptr<WorkQueue<MessageDispatcher>> m_queue;
  std::vector<std::shared_ptr<HandlingMessageThread>> m_threads;
  std::atomic<int> m_busy{0};
};

}  // namespace tessaband::plugin

#include "messaging/MessageQueue.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "common/Logging.h"
#include "common/StringUtl.h"
#include "messaging/SharedQueue.h"
#include "platform/machine.h"

namespace tessaband::msg_queue {

using internal::SharedQueue;

std::string queueObjectName(const std::wstring& name) {
  return platform::kernelObjectPrefix() + StringUtl::toUtf8(name);
}

std::string queueObjectPath(const std::wstring& name) { return "/dev/shm/" + queueObjectName(name); }

bool removeQueue(const std::wstring& name) { return SharedQueue::remove(queueObjectName(name)); }

namespace {

// The queue of a name as it stands now: a queue that its owner removed is left for the next one
// of that name.
class QueueHandle {
 public:
  QueueHandle(const std::wstring& name, unsigned mode)
      : m_objectName(queueObjectName(name)), m_mode(mode), m_queue(SharedQueue::openOrCreate(m_objectName, mode)) {}

  std::shared_ptr<SharedQueue> current() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_queue->isRetired()) m_queue = SharedQueue::openOrCreate(m_objectName, m_mode);
    return m_queue;
  }
  // The queue as opened last, without looking for a newer one.
  std::shared_ptr<SharedQueue> peek() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue;
  }

 private:
  const std::string m_objectName;
  const unsigned m_mode;
  std::mutex m_mutex;
  std::shared_ptr<SharedQueue> m_queue;
};

Error toError(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    return e;
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("Unknown error");
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------- Sender

class SenderImpl {
 public:
  SenderImpl(const std::wstring& name, unsigned mode) : m_queue(name, mode) {}

  bool send(const std::uint8_t* data, std::size_t size) noexcept {
    try {
      if (size > constants::kMaxMessageSize) {
        throw Error("message of " + std::to_string(size) + " bytes exceeds the queue's limit of " +
                    std::to_string(constants::kMaxMessageSize) + " bytes");
      }
      for (int attempt = 1; attempt <= constants::kSendAttempts; ++attempt) {
        if (m_queue.current()->tryPush(data, size) == SharedQueue::PushResult::Queued) return true;
        if (attempt < constants::kSendAttempts) std::this_thread::sleep_for(constants::kSendRetryInterval);
      }
      TB_LOG_ERROR(L"queue is full, message dropped");
      return false;
    } catch (...) {
      const Error error = toError(std::current_exception());
      TB_LOG_ERROR(logging::widen(error.what()));
      return false;
    }
  }

 private:
  QueueHandle m_queue;
};

Sender::Sender(const std::wstring& name, unsigned mode) : m_impl(std::make_unique<SenderImpl>(name, mode)) {}
Sender::~Sender() = default;  // the queue stays: it belongs to its receiver
bool Sender::send(const std::vector<std::uint8_t>& bytes) { return m_impl->send(bytes.data(), bytes.size()); }
bool Sender::send(const std::uint8_t* data, std::size_t size) { return m_impl->send(data, size); }

// -------------------------------------------------------------------------------------- Receiver

namespace {

// One run of the receive thread; stop and errors end it.
struct Run {
  std::atomic<bool> active{true};
};

// What the receive thread shares with its Receiver; it outlives a Receiver destroyed from its own
// callback.
struct ReceiverCore {
  ReceiverCore(const std::wstring& name, unsigned mode) : queue(name, mode) {}
  QueueHandle queue;
  std::mutex runMutex;
  std::atomic<bool> running{false};
  std::shared_ptr<Run> currentRun;
};

thread_local const ReceiverCore* t_receiveLoopOf = nullptr;

}  // namespace

class ReceiverImpl {
 public:
  ReceiverImpl(const std::wstring& name, unsigned mode, bool removeOnDestruction)
      : m_name(name), m_core(std::make_shared<ReceiverCore>(name, mode)), m_removeOnDestruction(removeOnDestruction) {}

  ~ReceiverImpl() {
    stop();
    std::lock_guard<std::mutex> lock(m_threadMutex);
    if (m_thread.joinable()) {
      // Only when destroyed from its own callback: the thread ends once the callback returns.
      m_thread.detach();
    }
    if (m_removeOnDestruction) removeQueue(m_name);
  }

  void start(QueueDataCallback onData, QueueErrorCallback onError) {
    bool expected = false;
    if (!m_core->running.compare_exchange_strong(expected, true)) return;
    std::thread previous;
    {
      std::lock_guard<std::mutex> lock(m_threadMutex);
      previous = std::move(m_thread);
    }
    joinOrDetach(previous);
    std::shared_ptr<Run> run;
    {
      std::lock_guard<std::mutex> lock(m_core->runMutex);
      if (!m_core->running.load()) return;  // stopped meanwhile
      run = std::make_shared<Run>();
      m_core->currentRun = run;
    }
    std::lock_guard<std::mutex> lock(m_threadMutex);
    m_thread = std::thread(runReceiveLoop, m_core, run, std::move(onData), std::move(onError));
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(m_core->runMutex);
      m_core->running.store(false);
      if (m_core->currentRun) m_core->currentRun->active.store(false);
    }
    m_core->queue.peek()->wakeAll();
    if (t_receiveLoopOf == m_core.get()) return;  // never wait for ourselves
    std::thread finished;
    {
      std::lock_guard<std::mutex> lock(m_threadMutex);
      finished = std::move(m_thread);
    }
    joinOrDetach(finished);
  }

  bool isRunning() const { return m_core->running.load(); }

 private:
  // The receive thread: takes every waiting message, then sleeps until a sender wakes it or the
  // poll interval has passed; the first failure ends it after the error callback.
  static void runReceiveLoop(std::shared_ptr<ReceiverCore> core, std::shared_ptr<Run> run,
                             QueueDataCallback onData, QueueErrorCallback onError) {
    t_receiveLoopOf = core.get();
    std::vector<std::uint8_t> buffer;
    buffer.reserve(constants::kMaxMessageSize);
    try {
      while (run->active.load()) {
        std::shared_ptr<SharedQueue> queue = core->queue.current();
        const std::uint32_t sequence = queue->wakeSequence();
        // Take every waiting message in this pass.
        while (run->active.load() && queue->tryPop(buffer)) {
          if (onData) onData(buffer);
          buffer.clear();
        }
        if (!run->active.load()) break;
        if (queue->isRetired()) continue;
        queue->waitForMessage(sequence, constants::kReceivePollInterval);
      }
    } catch (...) {
      const Error error = toError(std::current_exception());
      TB_LOG_ERROR(logging::widen(error.what()));
      {
        std::lock_guard<std::mutex> lock(core->runMutex);
        if (core->currentRun == run) core->running.store(false);
        run->active.store(false);
      }
      if (onError) {
        try {
          onError(error);
        } catch (...) {
          TB_LOG_ERROR(L"the queue error callback threw");
        }
      }
    }
    t_receiveLoopOf = nullptr;
  }

  static void joinOrDetach(std::thread& thread) {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }

  const std::wstring m_name;
  std::shared_ptr<ReceiverCore> m_core;
  std::mutex m_threadMutex;
  std::thread m_thread;
  const bool m_removeOnDestruction;
};

Receiver::Receiver(const std::wstring& name, unsigned mode, bool removeOnDestruction)
    : m_impl(std::make_unique<ReceiverImpl>(name, mode, removeOnDestruction)) {}
Receiver::~Receiver() = default;
void Receiver::start(QueueDataCallback onData, QueueErrorCallback onError) {
  m_impl->start(std::move(onData), std::move(onError));
}
void Receiver::stop() { m_impl->stop(); }
bool Receiver::isRunning() const { return m_impl->isRunning(); }

}  // namespace tessaband::msg_queue

#pragma once
// Named shared-memory message queues: one receive queue per process, 1024 messages of at most
// 4096 bytes, first in first out. A Sender puts packed messages into a queue; a Receiver takes
// them out on a thread of its own.
//
// The kernel object of a queue named N is the POSIX shared-memory object
// platform::kernelObjectPrefix() + UTF-8(N) (in /dev/shm): the prefix is empty on the default
// machine and isolates test machines from each other.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "messaging/MessageConstants.h"

namespace tessaband::msg_queue {

class Error : public std::exception {
 public:
  explicit Error(const std::string& text) : m_text(text) {}
  const char* what() const noexcept override { return m_text.c_str(); }

 private:
  std::string m_text;
};

// Exactly the bytes of one message; called on the receive thread. Copy what you keep.
using QueueDataCallback = std::function<void(const std::vector<std::uint8_t>& bytes)>;
// Receiving failed (or the data callback threw); the receiver has stopped. Must not throw.
using QueueErrorCallback = std::function<void(const Error& error)>;

class SenderImpl;
class ReceiverImpl;

// The name of the shared-memory object behind the queue `name` (no leading "/").
std::string queueObjectName(const std::wstring& name);
// Its path in the file system (/dev/shm/...), for changing owner or mode.
std::string queueObjectPath(const std::wstring& name);
// Unlinks the queue's name; processes that have it open keep it, senders that write to it move to
// the next queue of that name. Only the queue's owner calls this, at a clean stop. True when a
// queue of that name existed.
bool removeQueue(const std::wstring& name);

class Sender {
 public:
  // Opens the queue, creating it with `mode` (exactly, whatever the umask) when it does not exist.
  // Throws Error when the queue can neither be opened nor created. A sender never removes the
  // queue it writes to.
  explicit Sender(const std::wstring& name, unsigned mode = constants::kModeEveryone);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // True when the bytes are in the queue. Up to 5 attempts 100 ms apart while the queue is full;
  // a message above 4096 bytes or a failure of the queue gives false and one "[Error]" line.
  // Safe from several threads and processes at once. Never throws.
  bool send(const std::vector<std::uint8_t>& bytes);
  bool send(const std::uint8_t* data, std::size_t size);

 private:
  std::unique_ptr<SenderImpl> m_impl;
};

class Receiver {
 public:
  // Opens or creates the queue like the Sender; does not receive yet. When `removeOnDestruction`
  // is set the destructor unlinks the queue's name after the receiver has stopped (the owner's
  // clean stop).
  explicit Receiver(const std::wstring& name, unsigned mode = constants::kModeEveryone,
                    bool removeOnDestruction = true);
  // Stops (waiting for a callback in progress, unless called from the callback itself), then
  // removes the queue when asked to.
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Starts the receive thread; a running receiver is left unchanged. May be called from the
  // receiver's own callbacks (a restart after an error).
  void start(QueueDataCallback onData, QueueErrorCallback onError);
  // Clears the running flag and waits for the receive thread (not when called on it).
  void stop();
  bool isRunning() const;

 private:
  std::unique_ptr<ReceiverImpl> m_impl;
};

}  // namespace tessaband::msg_queue

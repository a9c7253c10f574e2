#pragma once
// Named message queues between processes: one receive queue per process, messages of at most
// 4096 bytes, first in first out per sender, at least 1024 waiting. A Sender puts packed
// messages into a queue; a Receiver takes them out on a thread of its own and hands each one,
// with the sender's credentials as the kernel reports them, to a callback.
//
// A queue named N is a Unix-domain datagram socket (the end point) under the machine root:
//   <root>/queues/N                    root's end points (the service's, root's plug-ins, and every
//                                      name without a user): only root receives;
//   <root>/queues/users/<uid>/N        the end points of the user of the name (N = "marvu_tsb__" +
//                                      plug-in + "__" + user): a folder of that user, 0700, made by
//                                      root; only the user and root send to them.
// Only a receiver makes its end point (bound under a fresh name, renamed over N) and removes only
// the file it made. A sender creates nothing; it sends only to a socket owned by the name's user
// or by root, never through a link.
#include <chrono>
#include <cstdint>
#include <filesystem>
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

// Who sent a message, as the kernel saw it.
struct SenderCredentials {
  std::uint32_t uid;
  std::uint32_t gid;
  std::int32_t pid;
};

// Exactly the bytes of one message and its sender; called on one of the receiver's two threads,
// never on both at once, in the order of arrival. Copy what you keep.
using QueueDataCallback =
    std::function<void(const std::vector<std::uint8_t>& bytes, const SenderCredentials& sender)>;
// Receiving failed (or the data callback threw); the receiver has stopped. Must not throw.
using QueueErrorCallback = std::function<void(const Error& error)>;

// Who may send to a receiver's end point besides root and the end point's user.
enum class Senders { eOwnerOnly, eEveryAccount };

// The uid whose end point the queue `name` is: the account of the user part of the name, 0 for
// a name without a user and for LocalSystem. Throws Error for a user without an account.
std::uint32_t endpointOwner(const std::wstring& name);
// The end point's file (see above). Throws Error like endpointOwner.
std::filesystem::path endpointPath(const std::wstring& name);
// Makes the folder of the end points of `userName` (root only; the service calls it before it
// starts a process for the user). True when the folder is in place, also for root's own names.
bool prepareEndpointFolder(const std::wstring& userName);

// Removes this account's end points that nobody receives on any more (those of receivers that were
// killed); live ones stay. The number removed (0 when the folder is not there).
std::size_t removeDeadEndpoints();

class SenderImpl;
class ReceiverImpl;

class Sender {
 public:
  // Finds the queue's end point (see endpointPath; throws Error when the name's user has no
  // account or no socket can be made). Creates and removes nothing.
  explicit Sender(const std::wstring& name);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // True when the bytes are in the queue. While the queue is full or its end point missing it is
  // tried again, as soon as it has room and at least every 100 ms, until it has neither taken a
  // message nor shown room for 400 ms; then, as for a message above 4096 bytes, an end point that
  // is not the name's user's socket or a failure of the socket, false and one "[Error]" line.
  // Safe from several threads and processes at once; the threads that send through one sender
  // at once take turns in the order they came. Never throws.
  bool send(const std::vector<std::uint8_t>& bytes);
  bool send(const std::uint8_t* data, std::size_t size);
  // As above, but while nobody receives on the queue yet (no end point, or one whose receiver has
  // gone) the send waits for its receiver, woken whenever the queue's folder changes, until
  // `missingWait` has passed since the send came and as long as `receiverComing` (asked at each
  // such wake-up; null: always) is true: a program's first message to a service that is still
  // coming up.
  bool send(const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds missingWait,
            const std::function<bool()>& receiverComing = nullptr);

  // One attempt that never waits: eNoRoom while the queue is full or its end point missing (the
  // caller may try again later, without a log line); eFailed, with one "[Error]" line, as for send.
  enum class Attempt { eSent, eNoRoom, eFailed };
  Attempt trySend(const std::vector<std::uint8_t>& bytes);

 private:
  std::unique_ptr<SenderImpl> m_impl;
};

class Receiver {
 public:
  // Makes the end point (replacing an older one of the name) and keeps what arrives, up to the
  // queue's size, but hands nothing on yet. Throws Error when the end point cannot be made (for
  // example by an account that is not the name's user).
  explicit Receiver(const std::wstring& name, Senders senders = Senders::eOwnerOnly);
  // Stops (waiting for a callback in progress, unless called from the callback itself), then
  // removes the end point if it is still the one this receiver made.
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Starts handing messages to the callbacks; a running receiver is left unchanged. May be
  // called from the receiver's own callbacks (a restart after an error).
  void start(QueueDataCallback onData, QueueErrorCallback onError);
  // Clears the running flag and waits for a callback in progress (not when called from it).
  void stop();
  bool isRunning() const;

 private:
  std::unique_ptr<ReceiverImpl> m_impl;
};

}  // namespace tessaband::msg_queue

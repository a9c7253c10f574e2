#pragma once
// Unix-domain datagram end points in the file system, for the message queues.
//
// An end point is a socket file in a folder opened from a root-owned anchor. The receiver binds
// it under a fresh name, sets its mode and then renames it over the end point's name, so that a
// sender never sees a half-made end point and a new receiver replaces an old one in one step.
// The receiver removes only the file that it made. Every datagram arrives with the sender's
// credentials as the kernel reports them (SO_PASSCRED). A sender never creates anything: it
// looks up the end point without following a link, checks that it is a socket of the expected
// owner (or of root) and connects to exactly that file.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>
#include "platform/thread_annotations.h"

namespace tessaband::platform::local_socket {

struct Credentials {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int32_t pid = 0;
};

// A descriptor of a folder, closed at destruction.
class Folder {
 public:
  Folder() = default;
  explicit Folder(int fd) : m_fd(fd) {}
  ~Folder();
  Folder(Folder&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  int fd() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

// Opens the folder `path` itself (the trusted anchor, e.g. the machine root).
Folder openAnchor(const std::filesystem::path& path, std::error_code& ec);

// Opens the folder `name` inside `parent` without following a link. With `create` (root only):
// a missing folder is made with `owner` and `mode`; an entry that is not a folder, is a link, or
// belongs to another account than `owner` is moved aside and the folder made anew; the mode of
// a folder of the right owner is set to `mode`. Without `create` the folder must exist and
// belong to `owner` (or to root).
Folder openFolder(const Folder& parent, const std::string& name, uid_t owner, mode_t mode, bool create,
                  std::error_code& ec);

// Removes the end points in `folder` that are sockets of this account on which nobody receives any
// more (left by receivers that were killed): a connection to one is refused. The number removed.
std::size_t removeDeadEndpoints(const Folder& folder);

// The number of datagrams the kernel keeps waiting in one socket before senders get EAGAIN.
std::size_t kernelBacklog();

// The effective uid of this process.
uid_t effectiveUid();

// The receiving side: a bound socket.
class Endpoint {
 public:
  // Binds a socket under a fresh name in `folder`, gives the file `mode` (and `owner` when the
  // caller is root and owner is not root), then renames it over `name`. Throws std::system_error.
  Endpoint(Folder folder, const std::string& name, mode_t mode, uid_t owner);
  // Removes the end point's file (see removeName) and closes the socket.
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Room for the datagrams of one receive.
  class Batch {
   public:
    // Up to `count` datagrams of up to `size` bytes each.
    Batch(std::size_t count, std::size_t size);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    std::size_t capacity() const { return m_capacity; }
    // The datagrams of the last receive, in the order of arrival.
    std::size_t count() const { return m_count; }
    const std::uint8_t* data(std::size_t i) const { return m_data.get() + i * m_size; }
    std::size_t size(std::size_t i) const;
    // A datagram above `size` bytes: its bytes are not kept.
    bool oversized(std::size_t i) const;
    // Who sent it, as the kernel reports it.
    Credentials from(std::size_t i) const;

   private:
    friend class Endpoint;
    struct Slots;
    const std::size_t m_capacity;
    const std::size_t m_size;
    std::size_t m_count = 0;
    std::unique_ptr<std::uint8_t[]> m_data;
    std::unique_ptr<Slots> m_slots;
  };

  // One thread's wait for the end point. Of several watchers waiting at once, a datagram wakes
  // only one, so threads that share the end point do not all wake for every message.
  class Watcher {
   public:
    explicit Watcher(const Endpoint& endpoint);  // throws std::system_error
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    enum class Event { Readable, Kicked, Closed, Failed };
    // Blocks until a datagram may be there (Readable), kick was called (Kicked) or the end point
    // was shut down (Closed).
    Event wait(std::error_code& ec);

   private:
    const Endpoint& m_endpoint;
    int m_epoll = -1;
  };

  enum class Result { Message, Empty, Closed, Failed };
  // Takes the datagrams waiting in the socket without blocking, at most `most` (and the batch's
  // capacity). Message: the batch holds at least one. Empty: none was there. Closed: shutDown was
  // called. Failed: `ec` says why. One thread at a time.
  Result receive(Batch& batch, std::size_t most, std::error_code& ec);
  // Wakes a waiting watcher (or the next one to wait).
  void kick();
  // Wakes every watcher for good and makes every later receive return Closed; senders then find
  // the end point missing. Safe from any thread.
  void shutDown();
  // Removes the end point's file when it is still the one this end point made; once.
  void removeName();

 private:
  bool isOwnFile(const std::string& entry) const;

  Folder m_folder;
  std::string m_name;
  int m_socket = -1;
  int m_event = -1;  // kicks and the shut-down
  dev_t m_dev = 0;
  ino_t m_ino = 0;
  std::atomic<bool> m_shut{false};
  std::atomic<bool> m_removed{false};
};

// The sending side, safe from several threads. It keeps a socket connected to the end point it
// last checked and sends over it as long as the end point's name still holds that very socket
// (one lstat a message); a changed, missing or closed end point is looked up and checked anew.
class Sender {
 public:
  Sender();
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  enum class Result { Sent, Full, Missing, Refused, TooLarge, Failed };
  // Sends one datagram without waiting to the socket file at `path`. Missing: no end point (or
  // nobody receives on it); Refused: the entry is not a socket owned by `owner` or by root (a
  // link, a file, another account's socket); Full: the receiver's queue is full.
  Result send(const std::filesystem::path& path, uid_t owner, const std::uint8_t* data, std::size_t size,
              std::error_code& ec);
  // Waits at most `timeoutMs` until the end point at `path` (checked as in send) has room for a
  // datagram; true when it has.
  bool waitForRoom(const std::filesystem::path& path, uid_t owner, int timeoutMs);
  // Waits at most `timeoutMs` for a change of the folder of `path` (a receiver making its end
  // point there) while `path` holds no end point that takes a connection; true when it holds one
  // or the folder changed (then send again). A folder that is not there yet is waited for by a
  // pause of at most 100 ms.
  bool waitForEndpoint(const std::filesystem::path& path, uid_t owner, int timeoutMs);

 private:
  struct Connection;
  // The connection to the end point now at `path`, made anew when the name holds another file
  // than the kept one; null with `result` and `ec` saying why.
  std::shared_ptr<Connection> connectionTo(const std::filesystem::path& path, uid_t owner, Result& result,
                                           std::error_code& ec);
  void forget(const std::shared_ptr<Connection>& connection);

  Mutex m_mutex;
  std::shared_ptr<Connection> m_connection GUARDED_BY(m_mutex);
};

}  // namespace tessaband::platform::local_socket

#pragma once
// Unix-domain datagram end points in the file system, for the message queues.
//
// An end point is a socket file in a folder opened from a root-owned anchor. The receiver binds
// it under a fresh name, sets its mode and then renames it over the end point's name, so that a
// sender never sees a half-made end point and a new receiver replaces an old one in one step.
// The receiver removes only the file that it made. Every datagram arrives with the sender's
// credentials as the kernel reports them (SO_PASSCRED). A sender never creates anything: it
// looks up the end point without following a link, checks that it is a socket of the expected
// owner (or of root) and sends to exactly that file.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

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

// The number of datagrams the kernel keeps waiting in one socket before senders get EAGAIN.
std::size_t kernelBacklog();

// The effective uid of this process.
uid_t effectiveUid();

// The receiving side: a bound socket and a wake-up event.
class Endpoint {
 public:
  // Binds a socket under a fresh name in `folder`, gives the file `mode` (and `owner` when the
  // caller is root and owner is not root), then renames it over `name`. Throws std::system_error.
  Endpoint(Folder folder, const std::string& name, mode_t mode, uid_t owner);
  // Removes the end point's file when it is still the one this end point made.
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  enum class Result { Message, Woken, Oversized, Failed };
  // Waits until a datagram or a wake-up arrives. On Message, `size` bytes are in `buffer` and
  // `from` holds the sender's credentials. Oversized: a datagram above `capacity` bytes was
  // dropped. Failed: `ec` says why.
  Result receive(std::uint8_t* buffer, std::size_t capacity, std::size_t& size, Credentials& from,
                 std::error_code& ec);
  // Makes a waiting (or the next) receive return Woken. Safe from any thread.
  void wake();

 private:
  bool isOwnFile(const std::string& entry) const;

  Folder m_folder;
  std::string m_name;
  int m_socket = -1;
  int m_event = -1;
  dev_t m_dev = 0;
  ino_t m_ino = 0;
};

// The sending side: one unbound socket, safe from several threads.
class Sender {
 public:
  Sender();  // throws std::system_error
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

 private:
  int m_socket = -1;
};

}  // namespace tessaband::platform::local_socket

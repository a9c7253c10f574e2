/*
 * Carries datagrams between processes over Unix sockets that are names in an open folder. An
 * Endpoint binds its socket under a private name, sets mode and owner there and renames it into
 * place. A Watcher sleeps until a datagram or a kick arrives, and receive then takes what is
 * waiting into a Batch without blocking. A Sender keeps one connected socket and, before using it
 * again, compares the file now at the path with the one it connected to. Binding and connecting go
 * through descriptors under /proc/self/fd, so a path changed midway does not redirect them.
 */
#include "platform/local_socket.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/internal.h"

namespace tessaband::platform::local_socket {

using internal::errnoError;

namespace {

// A name that no one has used in this folder: "." + 16 random hex digits + a suffix.
std::string freshName(const char* suffix) {
  std::uint64_t bits = 0;
  while (::getrandom(&bits, sizeof(bits), 0) < 0 && errno == EINTR) {
  }
  // The dot, 16 digits and the terminating zero leave room for a suffix of 22 characters; snprintf
  // would cut a longer one.
  char text[40];
  std::snprintf(text, sizeof(text), ".%016llx%s", static_cast<unsigned long long>(bits), suffix);
  return text;
}

// The address of `entry` in the folder `dirFd`, reached through this process's descriptor, so no
// link on the way to the folder is followed again.
bool addressIn(int dirFd, const std::string& entry, sockaddr_un& address, socklen_t& length) {
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  // An empty entry addresses the descriptor itself, which is how connectionTo reaches a socket
  // file it has already opened.
  int n = entry.empty() ? std::snprintf(address.sun_path, sizeof(address.sun_path), "/proc/self/fd/%d", dirFd)
                        : std::snprintf(address.sun_path, sizeof(address.sun_path), "/proc/self/fd/%d/%s",
                                        dirFd, entry.c_str());
  // snprintf returns the length the whole path needs, so a path that was cut short is noticed
  // here.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof(address.sun_path)) return false;
  // The length counts the terminating zero. "/proc/self/fd/7/x" has 17 characters, so with
  // sun_path at offset 2 the length is 20.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<std::size_t>(n) + 1);
  return true;
}

}  // namespace

// Gathers the names first and removes afterwards, so the folder does not change while readdir
// walks it. Only sockets owned by the effective user are probed, each with a connect that sends
// nothing.
std::size_t removeDeadEndpoints(const Folder& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::fdopendir(::dup(folder.fd()))) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  std::size_t removed = 0;
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    sockaddr_un address;
    socklen_t length = 0;
    if (!addressIn(folder.fd(), name, address, length)) continue;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length);
    } while (rc != 0 && errno == EINTR);
    // ECONNREFUSED says that no socket is bound to the file any more. Other failures prove nothing
    // about the receiver, so the name stays. The result is taken before close can change errno.
    const bool dead = rc != 0 && errno == ECONNREFUSED;
    ::close(fd);
    if (dead && ::unlinkat(folder.fd(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

Folder::~Folder() {
  if (m_fd >= 0) ::close(m_fd);
}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = other.m_fd;
    // Leaves the source without a descriptor, so that its destructor does not close the one just
    // taken over.
    other.m_fd = -1;
  }
  return *this;
}

// The starting point of a walk: the path is opened as it stands, and openFolder goes on from there
// one name at a time. ec is written only on failure, so an older value in it stays.
Folder openAnchor(const std::filesystem::path& path, std::error_code& ec) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) ec = errnoError();
  return Folder(fd);
}

// With create, the folder that comes back has the given owner and exactly the given mode, and
// whatever else holds the name is moved aside. Without it nothing is changed: a folder of owner or
// of root is accepted as it is, and its mode is not looked at.
Folder openFolder(const Folder& parent, const std::string& name, uid_t owner, mode_t mode, bool create,
                  std::error_code& ec) {
  ec.clear();
  // One round may lose the name to another process that creates it at the same moment; three such
  // rounds end in resource_unavailable_try_again.
  for (int round = 0; round < 3; ++round) {
    int fd = ::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && (st.st_uid == owner || (!create && st.st_uid == 0))) {
        if (create && (st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
          ec = errnoError();
          ::close(fd);
          return Folder();
        }
        return Folder(fd);
      }
      ::close(fd);
      if (!create) {
        ec = std::make_error_code(std::errc::permission_denied);
        return Folder();
      }
    } else if (!create) {
      ec = errnoError();
      // ENOENT means the name is free, ENOTDIR and ELOOP that it belongs to something other than a
      // folder. Those three go on to the creation below; other errors, such as a lack of rights on
      // the parent, end the call.
      return Folder();
    } else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
      ec = errnoError();
      return Folder();
    }
    // A link or something else where the folder belongs: moved aside, never followed.
    struct stat st {};
    if (::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // The old entry is kept under its name plus the fresh part, so "run" becomes "run." with 16
      // digits and ".aside".
      std::string aside = freshName(".aside");
      if (::renameat(parent.fd(), name.c_str(), parent.fd(), (name + aside).c_str()) != 0) {
        ec = errnoError();
        return Folder();
      }
    }
    // Made under a fresh name and given its owner and mode there, then renamed into place.
    std::string fresh = freshName(".new");
    // Mode 0700 keeps other users out until the owner is set. The final mode comes from fchmod,
    // which, unlike mkdirat, is not narrowed by the umask.
    if (::mkdirat(parent.fd(), fresh.c_str(), 0700) != 0) {
      ec = errnoError();
      return Folder();
    }
    int made = ::openat(parent.fd(), fresh.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = made >= 0 && ::fchown(made, owner, static_cast<gid_t>(-1)) == 0 && ::fchmod(made, mode) == 0;
    if (made >= 0) ::close(made);
    // RENAME_NOREPLACE makes the rename fail when the name exists again, where a plain rename
    // could replace an empty folder that another process has just put there.
    if (!ok || ::renameat2(parent.fd(), fresh.c_str(), parent.fd(), name.c_str(), RENAME_NOREPLACE) != 0) {
      ::unlinkat(parent.fd(), fresh.c_str(), AT_REMOVEDIR);
      if (!ok) {
        ec = std::make_error_code(std::errc::permission_denied);
        return Folder();
      }
      // Another process made it meanwhile: look again.
    }
  }
  ec = std::make_error_code(std::errc::resource_unavailable_try_again);
  return Folder();
}

std::size_t kernelBacklog() {
  std::ifstream in("/proc/sys/net/unix/max_dgram_qlen");
  // Used when the file cannot be opened; the result is then 11.
  std::size_t qlen = 10;
  in >> qlen;
  // The kernel refuses a datagram only once more than max_dgram_qlen are waiting.
  return qlen + 1;
}

uid_t effectiveUid() { return ::geteuid(); }

// ---- Endpoint ------------------------------------------------------------------------------------

Endpoint::Endpoint(Folder folder, const std::string& name, mode_t mode, uid_t owner)
    : m_folder(std::move(folder)), m_name(name) {
  m_socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (m_socket < 0) throw std::system_error(errnoError(), "socket");
  m_event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_event < 0) {
    auto ec = errnoError();
    ::close(m_socket);
    throw std::system_error(ec, "eventfd");
  }
  // The destructor does not run for an object whose constructor throws, so this closes both
  // descriptors and removes the bound file, if there is one yet.
  auto fail = [&](const char* what, std::error_code ec, const std::string& fresh) {
    if (!fresh.empty()) ::unlinkat(m_folder.fd(), fresh.c_str(), 0);
    ::close(m_socket);
    ::close(m_event);
    throw std::system_error(ec, what);
  };
  // Switched on before the socket has a name, so no datagram can arrive ahead of it and lack the
  // sender's credentials.
  int on = 1;
  if (::setsockopt(m_socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0)
    fail("SO_PASSCRED", errnoError(), "");
  // Senders look for m_name, so they cannot find the socket until its mode and owner are in place.
  const std::string fresh = freshName(".sock");
  sockaddr_un address{};
  socklen_t length = 0;
  if (!addressIn(m_folder.fd(), fresh, address, length))
    fail("bind", std::make_error_code(std::errc::filename_too_long), "");
  if (::bind(m_socket, reinterpret_cast<sockaddr*>(&address), length) != 0) fail("bind", errnoError(), "");
  struct stat st {};
  if (::fstatat(m_folder.fd(), fresh.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode))
    fail("bind", std::make_error_code(std::errc::permission_denied), fresh);
  // Device and inode survive the rename below, and isOwnFile later uses them to tell this file
  // from a successor's under the same name.
  m_dev = st.st_dev;
  m_ino = st.st_ino;
  if (::fchmodat(m_folder.fd(), fresh.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0)
    fail("chmod", errnoError(), fresh);
  // Only root can give a file away, and a root process already owns the file when owner is 0.
  if (::geteuid() == 0 && owner != 0 &&
      ::fchownat(m_folder.fd(), fresh.c_str(), owner, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0)
    fail("chown", errnoError(), fresh);
  // This rename replaces an existing entry in one step, so there is no moment without the name. An
  // older end point keeps its socket but is no longer reached by it.
  if (::renameat(m_folder.fd(), fresh.c_str(), m_folder.fd(), m_name.c_str()) != 0)
    fail("rename", errnoError(), fresh);
}

bool Endpoint::isOwnFile(const std::string& entry) const {
  struct stat st {};
  return ::fstatat(m_folder.fd(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
         st.st_dev == m_dev && st.st_ino == m_ino;
}

void Endpoint::removeName() {
  // The exchange lets the removal run once, even if an explicit call and the destructor both ask
  // for it.
  if (m_removed.exchange(true)) return;
  // The name is moved to a private one first, so the check and the removal see the same file; a
  // successor's end point found there goes back (unless a newer one has taken the name since).
  const std::string aside = freshName(".gone");
  if (::renameat(m_folder.fd(), m_name.c_str(), m_folder.fd(), aside.c_str()) == 0) {
    // When the file is this end point's own, the second condition is not evaluated and the file is
    // deleted. Another's file is renamed back, and deleted only if that rename fails.
    if (isOwnFile(aside) ||
        ::renameat2(m_folder.fd(), aside.c_str(), m_folder.fd(), m_name.c_str(), RENAME_NOREPLACE) != 0) {
      ::unlinkat(m_folder.fd(), aside.c_str(), 0);
    }
  }
}

Endpoint::~Endpoint() {
  // The name goes while the socket is still open, so that senders are not led to a closed one.
  removeName();
  ::close(m_socket);
  ::close(m_event);
}

// Adds one to the event's counter. Kicks that arrive before a watcher reads it merge into a single
// wake-up, so a kick says that something happened, not how often. The descriptor does not block,
// and a write refused for a full counter still leaves the event readable.
void Endpoint::kick() {
  std::uint64_t one = 1;
  while (::write(m_event, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

void Endpoint::shutDown() {
  // Set before the kick, so that a watcher woken by it already finds the flag.
  m_shut.store(true);
  // The event stays readable from now on, so every watcher wakes; senders are refused.
  kick();
  ::shutdown(m_socket, SHUT_RDWR);
}

// Each watcher has its own epoll instance, and it uses the end point's descriptors and flag, so it
// must not outlive the end point.
Endpoint::Watcher::Watcher(const Endpoint& endpoint) : m_endpoint(endpoint) {
  m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (m_epoll < 0) throw std::system_error(errnoError(), "epoll_create1");
  epoll_event socketEvent{};
  // EPOLLEXCLUSIVE spares the other watchers when a datagram needs only one of them. The event is
  // added without it, because a kick or a shutdown concerns all of them.
  socketEvent.events = EPOLLIN | EPOLLEXCLUSIVE;
  socketEvent.data.u32 = 0;
  epoll_event kickEvent{};
  kickEvent.events = EPOLLIN;
  kickEvent.data.u32 = 1;
  if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, endpoint.m_socket, &socketEvent) != 0 ||
      ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, endpoint.m_event, &kickEvent) != 0) {
    auto ec = errnoError();
    ::close(m_epoll);
    throw std::system_error(ec, "epoll_ctl");
  }
}

Endpoint::Watcher::~Watcher() { ::close(m_epoll); }

Endpoint::Watcher::Event Endpoint::Watcher::wait(std::error_code& ec) {
  for (;;) {
    if (m_endpoint.m_shut.load()) return Event::Closed;
    epoll_event events[2];
    const int n = ::epoll_wait(m_epoll, events, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = errnoError();
      return Event::Failed;
    }
    if (m_endpoint.m_shut.load()) return Event::Closed;
    bool kicked = false, readable = false;
    // The tag chosen in the constructor picks the flag to set: 1 is the event, 0 the socket.
    for (int i = 0; i < n; ++i) (events[i].data.u32 == 1 ? kicked : readable) = true;
    if (kicked) {
      // Reading sets the counter back to zero; otherwise the event would stay readable and wait
      // would return at once each time. If another watcher has read it first, the read fails with
      // EAGAIN and the loop ends too.
      std::uint64_t count = 0;
      while (::read(m_endpoint.m_event, &count, sizeof(count)) < 0 && errno == EINTR) {
      }
    }
    // A datagram takes precedence, and a kick that came with it has been used up by now. A caller
    // must therefore also look after Readable for whatever a kick announces.
    if (readable) return Event::Readable;
    if (kicked) return Event::Kicked;
  }
}

// The same index in headers, io and control belongs to one datagram, whose bytes start at index
// times m_size in m_data.
struct Endpoint::Batch::Slots {
  std::vector<mmsghdr> headers;
  std::vector<iovec> io;
  std::vector<char> control;  // CMSG_SPACE(sizeof(ucred)) for each, aligned
  static constexpr std::size_t kControl = CMSG_SPACE(sizeof(ucred));
};

Endpoint::Batch::Batch(std::size_t count, std::size_t size)
    : m_capacity(count == 0 ? 1 : count),
      m_size(size),
      m_data(new std::uint8_t[m_capacity * size]),
      m_slots(std::make_unique<Slots>()) {
  m_slots->headers.resize(m_capacity);
  m_slots->io.resize(m_capacity);
  // The extra bytes let receive move the start of the control area up to an aligned address.
  m_slots->control.resize(m_capacity * Slots::kControl + alignof(cmsghdr));
}

Endpoint::Batch::~Batch() = default;

std::size_t Endpoint::Batch::size(std::size_t i) const {
  // A cut datagram reports no bytes, so its beginning cannot be mistaken for a whole message.
  return oversized(i) ? 0 : static_cast<std::size_t>(m_slots->headers[i].msg_len);
}

bool Endpoint::Batch::oversized(std::size_t i) const {
  const mmsghdr& h = m_slots->headers[i];
  // receive passes MSG_TRUNC, which makes msg_len the datagram's real length: with m_size 1024,
  // one of 1500 bytes gives 1500 and counts as oversized.
  return h.msg_len > m_size || (h.msg_hdr.msg_flags & MSG_TRUNC) != 0;
}

Credentials Endpoint::Batch::from(std::size_t i) const {
  // The kernel always attaches credentials to a socket with SO_PASSCRED; without them the sender
  // is unknown and counts as nobody.
  Credentials from{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1), 0};
  const msghdr& message = m_slots->headers[i].msg_hdr;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&message), c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
        c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      // Copied out because CMSG_DATA is not guaranteed to be aligned for a ucred.
      ucred cred{};
      std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
      from = Credentials{cred.uid, cred.gid, cred.pid};
    }
  }
  return from;
}

Endpoint::Result Endpoint::receive(Batch& batch, std::size_t most, std::error_code& ec) {
  batch.m_count = 0;
  // At least one and at most the batch's capacity: most 0 asks for 1, and most 64 with a capacity
  // of 16 asks for 16.
  const std::size_t want = std::max<std::size_t>(1, std::min(most, batch.m_capacity));
  Batch::Slots& slots = *batch.m_slots;
  char* control = slots.control.data();
  // With an alignment of 8, an address with remainder 3 moves up by 5; the outer remainder turns
  // the 8 of an aligned address into 0.
  control +=
      (alignof(cmsghdr) - reinterpret_cast<std::uintptr_t>(control) % alignof(cmsghdr)) % alignof(cmsghdr);
  for (;;) {
    if (m_shut.load()) return Result::Closed;
    // Every slot is set up anew on each try, because the kernel writes the lengths and flags it
    // found back into the headers.
    for (std::size_t i = 0; i < want; ++i) {
      slots.io[i] = iovec{batch.m_data.get() + i * batch.m_size, batch.m_size};
      msghdr& message = slots.headers[i].msg_hdr;
      message = msghdr{};
      message.msg_iov = &slots.io[i];
      message.msg_iovlen = 1;
      message.msg_control = control + i * Batch::Slots::kControl;
      message.msg_controllen = Batch::Slots::kControl;
      slots.headers[i].msg_len = 0;
    }
    int n = ::recvmmsg(m_socket, slots.headers.data(), static_cast<unsigned>(want),
                       MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC, nullptr);
    if (m_shut.load()) return Result::Closed;
    if (n > 0) {
      for (int i = 0; i < n; ++i) {
        // Descriptors are never taken.
        const msghdr& message = slots.headers[static_cast<std::size_t>(i)].msg_hdr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&message), c)) {
          if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
          // The part after the header holds the descriptors: with a header of 16 bytes, a length
          // of 24 means (24 - 16) / 4 = 2.
          const int count = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
          for (int k = 0; k < count; ++k) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof(int));
            ::close(fd);
          }
        }
      }
      batch.m_count = static_cast<std::size_t>(n);
      return Result::Message;
    }
    // An empty queue is no error: ec is left alone, and the caller can go back to Watcher::wait.
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return Result::Empty;
    if (errno == EINTR) continue;
    ec = errnoError();
    return Result::Failed;
  }
}

// ---- Sender --------------------------------------------------------------------------------------

// A socket connected to one checked end point: the file's identity at the time of the check.
struct Sender::Connection {
  // Takes over fd and closes it in the destructor. Held through shared_ptr, it stays open for a
  // thread that is sending while another one forgets or replaces it.
  Connection(int fd, const std::filesystem::path& path, uid_t owner, const struct stat& st)
      : fd(fd), path(path), owner(owner), dev(st.st_dev), ino(st.st_ino), uid(st.st_uid) {}
  ~Connection() { ::close(fd); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // True when `st` (the name's entry now) is still the file this socket is connected to.
  bool isAt(const std::filesystem::path& where, uid_t expectedOwner, const struct stat& st) const {
    // An end point made anew under the same name has another inode and does not match. owner is
    // the one the caller asked for, while uid is the file's real owner, which may be root.
    return S_ISSOCK(st.st_mode) && st.st_dev == dev && st.st_ino == ino && st.st_uid == uid &&
           expectedOwner == owner && where == path;
  }

  const int fd;
  const std::filesystem::path path;
  const uid_t owner;
  const dev_t dev;
  const ino_t ino;
  const uid_t uid;
};

Sender::Sender() = default;

Sender::~Sender() = default;

// Returns the kept connection while the path still leads to the same file, else opens, checks and
// connects anew. On null, result and ec tell why.
std::shared_ptr<Sender::Connection> Sender::connectionTo(const std::filesystem::path& path, uid_t owner,
                                                         Result& result, std::error_code& ec) {
  struct stat now {};
  if (::lstat(path.c_str(), &now) == 0) {
    MutexLock lock(m_mutex);
    if (m_connection && m_connection->isAt(path, owner, now)) return m_connection;
  }
  // Looked up and checked anew: the name's entry itself, never a link, must be a socket of the
  // owner or of root; the socket connects to exactly that file through this process's descriptor.
  int target = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (target < 0) {
    const int error = errno;
    ec = errnoError(error);
    // Missing means that a receiver may still appear, Refused that what is there must not be used
    // or cannot be reached with these rights.
    result = error == ENOENT || error == ENOTDIR ? Result::Missing
             : error == ELOOP || error == EACCES ? Result::Refused
                                                 : Result::Failed;
    return nullptr;
  }
  struct stat st {};
  // O_PATH with O_NOFOLLOW opens a link as the link itself, so it is S_ISSOCK that turns it away.
  if (::fstat(target, &st) != 0 || !S_ISSOCK(st.st_mode) || (st.st_uid != owner && st.st_uid != 0)) {
    ::close(target);
    ec = std::make_error_code(std::errc::permission_denied);
    result = Result::Refused;
    return nullptr;
  }
  sockaddr_un address{};
  socklen_t length = 0;
  // The result needs no check: the prefix and a descriptor number are far shorter than sun_path.
  addressIn(target, "", address, length);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ec = errnoError();
    ::close(target);
    result = Result::Failed;
    return nullptr;
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length);
  } while (rc < 0 && errno == EINTR);
  // Kept because the close calls below may change errno.
  const int error = errno;
  ::close(target);
  if (rc != 0) {
    ::close(fd);
    ec = errnoError(error);
    // ECONNREFUSED is a file left behind by a receiver that is gone, so it counts as Missing like
    // an absent name.
    result = error == ECONNREFUSED || error == ENOENT ? Result::Missing
             : error == EACCES || error == EPERM      ? Result::Refused
                                                      : Result::Failed;
    return nullptr;
  }
  auto connection = std::make_shared<Connection>(fd, path, owner, st);
  // The lock is not held while connecting. Two threads may connect at once; the later one's
  // connection is kept, and each still uses its own.
  MutexLock lock(m_mutex);
  m_connection = connection;
  return connection;
}

void Sender::forget(const std::shared_ptr<Connection>& connection) {
  MutexLock lock(m_mutex);
  // Another thread may have stored a newer connection already; that one stays.
  if (m_connection == connection) m_connection.reset();
}

Sender::Result Sender::send(const std::filesystem::path& path, uid_t owner, const std::uint8_t* data,
                            std::size_t size, std::error_code& ec) {
  ec.clear();
  // A kept connection whose receiver has gone is looked up again at once: a successor may have
  // taken the name meanwhile.
  for (int round = 0; round < 2; ++round) {
    Result result = Result::Failed;
    std::shared_ptr<Connection> connection = connectionTo(path, owner, result, ec);
    if (!connection) return result;
    ssize_t n;
    do {
      // MSG_DONTWAIT turns a full queue into an error at once, and MSG_NOSIGNAL keeps a vanished
      // receiver from raising SIGPIPE.
      n = ::send(connection->fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return Result::Sent;
    const int error = errno;
    ec = errnoError(error);
    switch (error) {
      case EAGAIN:
      case ENOBUFS:
        // The connection is still good and is kept; waitForRoom can wait on it.
        return Result::Full;
      case ECONNREFUSED:
      case ECONNRESET:
      case ENOTCONN:
      case EPIPE:
      case ENOENT:
        forget(connection);
        // This continue belongs to the for loop: the second round connects anew, and if that
        // receiver is gone too, the loop ends in Missing with ec holding the last error.
        continue;
      case EMSGSIZE:
        return Result::TooLarge;
      case EACCES:
      case EPERM:
        return Result::Refused;
      default:
        return Result::Failed;
    }
  }
  return Result::Missing;
}

bool Sender::waitForRoom(const std::filesystem::path& path, uid_t owner, int timeoutMs) {
  Result result = Result::Failed;
  std::error_code ec;
  std::shared_ptr<Connection> connection = connectionTo(path, owner, result, ec);
  if (!connection) return false;
  // A socket connected to the end point is writable exactly when the end point's queue has room.
  pollfd fd{connection->fd, POLLOUT, 0};
  int n;
  do {
    n = ::poll(&fd, 1, timeoutMs);
  } while (n < 0 && errno == EINTR);
  // POLLERR or POLLHUP also ends the poll but does not mean room, so both count as false, as does
  // a timeout.
  return n > 0 && (fd.revents & POLLOUT) && !(fd.revents & (POLLERR | POLLHUP));
}

// True means that another try is worthwhile, not that the end point is there.
bool Sender::waitForEndpoint(const std::filesystem::path& path, uid_t owner, int timeoutMs) {
  if (timeoutMs <= 0) return false;
  // The folder is watched before the name is looked at again, so that an end point made in
  // between is not missed. The watch reads nothing and follows no link.
  files::Descriptor watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  // IN_MOVED_TO catches the rename with which an Endpoint takes its name, and IN_ATTRIB a change
  // of owner or mode that may make an entry acceptable.
  const bool watching =
      watch.valid() && ::inotify_add_watch(watch.get(), path.parent_path().c_str(),
                                           IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                               IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR) >= 0;
  Result result = Result::Failed;
  std::error_code ec;
  if (connectionTo(path, owner, result, ec)) return true;
  if (!watching) {
    // Without a watch this is a plain pause before the caller's next try: a timeout of 5000 sleeps
    // 100 ms, one of 30 sleeps 30.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeoutMs, 100)));
    return false;
  }
  pollfd fd{watch.get(), POLLIN, 0};
  int n;
  do {
    n = ::poll(&fd, 1, timeoutMs);
  } while (n < 0 && errno == EINTR);
  // The event may concern another name in the folder, so the caller has to look the end point up
  // again.
  return n > 0;
}

}  // namespace tessaband::platform::local_socket

#include "platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace tessaband::platform::local_socket {

namespace {

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

// A name that no one has used in this folder: "." + 16 random hex digits + a suffix.
std::string freshName(const char* suffix) {
  std::uint64_t bits = 0;
  while (::getrandom(&bits, sizeof(bits), 0) < 0 && errno == EINTR) {
  }
  char text[40];
  std::snprintf(text, sizeof(text), ".%016llx%s", static_cast<unsigned long long>(bits), suffix);
  return text;
}

// The address of `entry` in the folder `dirFd`, reached through this process's descriptor, so no
// link on the way to the folder is followed again.
bool addressIn(int dirFd, const std::string& entry, sockaddr_un& address, socklen_t& length) {
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  int n = entry.empty() ? std::snprintf(address.sun_path, sizeof(address.sun_path), "/proc/self/fd/%d", dirFd)
                        : std::snprintf(address.sun_path, sizeof(address.sun_path), "/proc/self/fd/%d/%s", dirFd,
                                        entry.c_str());
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof(address.sun_path)) return false;
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<std::size_t>(n) + 1);
  return true;
}

}  // namespace

Folder::~Folder() {
  if (m_fd >= 0) ::close(m_fd);
}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = other.m_fd;
    other.m_fd = -1;
  }
  return *this;
}

Folder openAnchor(const std::filesystem::path& path, std::error_code& ec) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) ec = lastError();
  return Folder(fd);
}

Folder openFolder(const Folder& parent, const std::string& name, uid_t owner, mode_t mode, bool create,
                  std::error_code& ec) {
  ec.clear();
  for (int round = 0; round < 3; ++round) {
    int fd = ::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && (st.st_uid == owner || (!create && st.st_uid == 0))) {
        if (create && (st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
          ec = lastError();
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
      ec = lastError();
      return Folder();
    } else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
      ec = lastError();
      return Folder();
    }
    // A link or something else where the folder belongs: moved aside, never followed.
    struct stat st {};
    if (::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      std::string aside = freshName(".aside");
      if (::renameat(parent.fd(), name.c_str(), parent.fd(), (name + aside).c_str()) != 0) {
        ec = lastError();
        return Folder();
      }
    }
    // Made under a fresh name and given its owner and mode there, then renamed into place.
    std::string fresh = freshName(".new");
    if (::mkdirat(parent.fd(), fresh.c_str(), 0700) != 0) {
      ec = lastError();
      return Folder();
    }
    int made = ::openat(parent.fd(), fresh.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = made >= 0 && ::fchown(made, owner, static_cast<gid_t>(-1)) == 0 && ::fchmod(made, mode) == 0;
    if (made >= 0) ::close(made);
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
  if (m_socket < 0) throw std::system_error(lastError(), "socket");
  m_event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_event < 0) {
    auto ec = lastError();
    ::close(m_socket);
    throw std::system_error(ec, "eventfd");
  }
  auto fail = [&](const char* what, std::error_code ec, const std::string& fresh) {
    if (!fresh.empty()) ::unlinkat(m_folder.fd(), fresh.c_str(), 0);
    ::close(m_socket);
    ::close(m_event);
    throw std::system_error(ec, what);
  };
  int on = 1;
  if (::setsockopt(m_socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) fail("SO_PASSCRED", lastError(), "");
  const std::string fresh = freshName(".sock");
  sockaddr_un address {};
  socklen_t length = 0;
  if (!addressIn(m_folder.fd(), fresh, address, length))
    fail("bind", std::make_error_code(std::errc::filename_too_long), "");
  if (::bind(m_socket, reinterpret_cast<sockaddr*>(&address), length) != 0) fail("bind", lastError(), "");
  struct stat st {};
  if (::fstatat(m_folder.fd(), fresh.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode))
    fail("bind", std::make_error_code(std::errc::permission_denied), fresh);
  m_dev = st.st_dev;
  m_ino = st.st_ino;
  if (::fchmodat(m_folder.fd(), fresh.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) fail("chmod", lastError(), fresh);
  if (::geteuid() == 0 && owner != 0 &&
      ::fchownat(m_folder.fd(), fresh.c_str(), owner, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0)
    fail("chown", lastError(), fresh);
  if (::renameat(m_folder.fd(), fresh.c_str(), m_folder.fd(), m_name.c_str()) != 0) fail("rename", lastError(), fresh);
}

bool Endpoint::isOwnFile(const std::string& entry) const {
  struct stat st {};
  return ::fstatat(m_folder.fd(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
         st.st_dev == m_dev && st.st_ino == m_ino;
}

Endpoint::~Endpoint() {
  // The name is moved to a private one first, so the check and the removal see the same file; a
  // successor's end point found there goes back (unless a newer one has taken the name since).
  const std::string aside = freshName(".gone");
  if (::renameat(m_folder.fd(), m_name.c_str(), m_folder.fd(), aside.c_str()) == 0) {
    if (isOwnFile(aside) ||
        ::renameat2(m_folder.fd(), aside.c_str(), m_folder.fd(), m_name.c_str(), RENAME_NOREPLACE) != 0) {
      ::unlinkat(m_folder.fd(), aside.c_str(), 0);
    }
  }
  ::close(m_socket);
  ::close(m_event);
}

void Endpoint::wake() {
  std::uint64_t one = 1;
  while (::write(m_event, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

Endpoint::Result Endpoint::receive(std::uint8_t* buffer, std::size_t capacity, std::size_t& size, Credentials& from,
                                   std::error_code& ec) {
  for (;;) {
    iovec io{buffer, capacity};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message {};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t n = ::recvmsg(m_socket, &message, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    if (n >= 0) {
      if (static_cast<std::size_t>(n) > capacity || (message.msg_flags & MSG_TRUNC)) return Result::Oversized;
      // The kernel always attaches credentials to a socket with SO_PASSCRED; without them the
      // sender is unknown and counts as nobody.
      from = Credentials{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1), 0};
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
          ucred cred {};
          std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
          from = Credentials{cred.uid, cred.gid, cred.pid};
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
          // Descriptors are never taken.
          int count = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
          for (int i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            ::close(fd);
          }
        }
      }
      size = static_cast<std::size_t>(n);
      return Result::Message;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = lastError();
      return Result::Failed;
    }
    pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_event, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ec = lastError();
      return Result::Failed;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      while (::read(m_event, &count, sizeof(count)) < 0 && errno == EINTR) {
      }
      return Result::Woken;
    }
    if (fds[0].revents & (POLLERR | POLLNVAL)) {
      ec = std::make_error_code(std::errc::io_error);
      return Result::Failed;
    }
  }
}

// ---- Sender --------------------------------------------------------------------------------------

Sender::Sender() {
  m_socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (m_socket < 0) throw std::system_error(lastError(), "socket");
}

Sender::~Sender() { ::close(m_socket); }

Sender::Result Sender::send(const std::filesystem::path& path, uid_t owner, const std::uint8_t* data,
                            std::size_t size, std::error_code& ec) {
  ec.clear();
  int target = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (target < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Result::Missing;
    ec = lastError();
    return errno == ELOOP || errno == EACCES ? Result::Refused : Result::Failed;
  }
  struct stat st {};
  if (::fstat(target, &st) != 0 || !S_ISSOCK(st.st_mode) || (st.st_uid != owner && st.st_uid != 0)) {
    ::close(target);
    ec = std::make_error_code(std::errc::permission_denied);
    return Result::Refused;
  }
  sockaddr_un address {};
  socklen_t length = 0;
  addressIn(target, "", address, length);
  ssize_t n;
  do {
    n = ::sendto(m_socket, data, size, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), length);
  } while (n < 0 && errno == EINTR);
  int error = errno;
  ::close(target);
  if (n >= 0) return Result::Sent;
  ec = std::error_code(error, std::generic_category());
  switch (error) {
    case EAGAIN:
    case ENOBUFS:
      return Result::Full;
    case ECONNREFUSED:
    case ENOENT:
      return Result::Missing;
    case EMSGSIZE:
      return Result::TooLarge;
    case EACCES:
    case EPERM:
      return Result::Refused;
    default:
      return Result::Failed;
  }
}

bool Sender::waitForRoom(const std::filesystem::path& path, uid_t owner, int timeoutMs) {
  int target = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (target < 0) return false;
  struct stat st {};
  bool ok = ::fstat(target, &st) == 0 && S_ISSOCK(st.st_mode) && (st.st_uid == owner || st.st_uid == 0);
  int probe = ok ? ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
  sockaddr_un address {};
  socklen_t length = 0;
  // A socket connected to the end point is writable exactly when the end point's queue has room.
  ok = probe >= 0 && addressIn(target, "", address, length) &&
       ::connect(probe, reinterpret_cast<sockaddr*>(&address), length) == 0;
  ::close(target);
  if (ok) {
    pollfd fd{probe, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&fd, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    ok = n > 0 && (fd.revents & POLLOUT) && !(fd.revents & (POLLERR | POLLHUP));
  }
  if (probe >= 0) ::close(probe);
  return ok;
}

}  // namespace tessaband::platform::local_socket

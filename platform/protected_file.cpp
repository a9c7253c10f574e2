#include "platform/protected_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tessaband::platform {

namespace {

std::error_code errnoCode(int err) { return std::error_code(err, std::generic_category()); }

bool writeAll(int fd, const std::string& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The folder, made when missing; its descriptor when it is root's and closed to others.
int openSafeFolder(const std::filesystem::path& folder, std::error_code& ec) {
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    ec = errnoCode(errno);
    return -1;
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ec = errnoCode(errno == ELOOP ? EPERM : errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    ec = errnoCode(EPERM);
    return -1;
  }
  return fd;
}

}  // namespace

namespace {

// The file when it is regular, owned by root (or, with `ownToo`, by the calling account) and
// closed to writers of its group and others, at most maxSize bytes.
bool readProtectedFile(const std::filesystem::path& path, std::string& content, std::string& why,
                       std::size_t maxSize, bool ownToo) {
  const uid_t self = ::geteuid();
  int fd;
  while ((fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) < 0 &&
         errno == EINTR) {
  }
  if (fd < 0) {
    why = errno == ELOOP ? "is a symbolic link" : errno == ENOENT ? "does not exist" : "cannot be opened";
    return false;
  }
  struct stat st {};
  bool ok = false;
  if (::fstat(fd, &st) != 0)
    why = "cannot be examined";
  else if (!S_ISREG(st.st_mode))
    why = "is not a regular file";
  else if (st.st_uid != 0 && !(ownToo && st.st_uid == self))
    why = ownToo && self != 0 ? "is owned by another account" : "is not owned by root";
  else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    why = "is writable by group or others";
  else if (static_cast<std::size_t>(st.st_size) > maxSize)
    why = "is too large";
  else
    ok = true;
  std::string data;
  if (ok) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = "cannot be read";
        ok = false;
        break;
      }
      if (n == 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
      if (data.size() > maxSize) {
        why = "is too large";
        ok = false;
        break;
      }
    }
  }
  ::close(fd);
  if (ok) content.swap(data);
  return ok;
}

}  // namespace

bool readRootOnlyFile(const std::filesystem::path& path, std::string& content, std::string& why,
                      std::size_t maxSize) {
  return readProtectedFile(path, content, why, maxSize, false);
}

bool readOwnSettingsFile(const std::filesystem::path& path, std::string& content, std::string& why,
                         std::size_t maxSize) {
  return readProtectedFile(path, content, why, maxSize, true);
}

bool createRootOnlyFile(const std::filesystem::path& path, const std::string& content, std::error_code& ec) {
  ec.clear();
  if (::geteuid() != 0) {
    ec = errnoCode(EPERM);
    return false;
  }
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    ec = errnoCode(EINVAL);
    return false;
  }
  const int dir = openSafeFolder(path.parent_path(), ec);
  if (dir < 0) return false;
  struct stat existing {};
  if (::fstatat(dir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    ::close(dir);
    ec = errnoCode(EEXIST);
    return false;
  }
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    unsigned char r[6];
    if (!randomBytes(r, sizeof r)) break;
    temp = "." + name + ".";
    for (unsigned char c : r) temp += "0123456789abcdef"[c & 15];
    fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    ec = errnoCode(errno != 0 ? errno : EIO);
    ::close(dir);
    return false;
  }
  bool ok = ::fchown(fd, 0, 0) == 0 && ::fchmod(fd, 0644) == 0 && writeAll(fd, content) && ::fsync(fd) == 0;
  if (!ok) ec = errnoCode(errno != 0 ? errno : EIO);
  if (::close(fd) != 0 && ok) {
    ok = false;
    ec = errnoCode(errno);
  }
  if (ok && ::linkat(dir, temp.c_str(), dir, name.c_str(), 0) != 0) {
    ok = false;
    ec = errnoCode(errno);
  }
  ::unlinkat(dir, temp.c_str(), 0);
  if (ok) ::fsync(dir);
  ::close(dir);
  return ok;
}

bool randomBytes(void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace tessaband::platform

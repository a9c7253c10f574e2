/*
 * Reads and creates small files whose content counts only if nobody but root, or for settings also
 * the calling account, could have written it. Both readers share one routine that opens the file
 * first and then judges owner, mode and size through the descriptor, so the file checked is the
 * file read. Creation writes a complete temporary file in a checked folder and then links it to
 * its final name, so readers never see half a file and an existing one is never replaced.
 */
#include "platform/protected_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/internal.h"

namespace tessaband::platform {

using internal::errnoError;

namespace {

// A write may take only part of the data, so the loop resumes at the first unwritten byte; empty
// content succeeds without a write.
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
  // Makes one level only. An existing entry is not accepted yet: the checks below apply to it as
  // well.
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    ec = errnoError(errno);
    return -1;
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ec = errnoError(errno == ELOOP ? EPERM : errno);
    return -1;
  }
  struct stat st {};
  // Mode 0775 has the group write bit and is refused, 0755 passes. Someone able to write here
  // could swap names between the later steps.
  if (::fstat(fd, &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    ec = errnoError(EPERM);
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
  std::error_code ec;
  const files::Descriptor fd = files::openRegularForReading(path, ec);
  if (!fd.valid()) {
    why = ec == std::errc::too_many_symbolic_link_levels ? "is a symbolic link"
          : ec == std::errc::no_such_file_or_directory   ? "does not exist"
          : ec == std::errc::invalid_argument            ? "is not a regular file"
                                                         : "cannot be opened";
    return false;
  }
  // For a root caller `ownToo` changes nothing, since self is then 0 as well.
  const uid_t self = ::geteuid();
  const std::optional<files::EntryInfo> info = files::inspect(fd, ec);
  std::vector<char> bytes;
  if (!info)
    why = "cannot be examined";
  else if (info->owner != 0 && !(ownToo && info->owner == self))
    why = ownToo && self != 0 ? "is owned by another account" : "is not owned by root";
  else if ((info->mode & (S_IWGRP | S_IWOTH)) != 0)
    why = "is writable by group or others";
  else if (info->size > maxSize)
    why = "is too large";
  else if (!files::readOpenRegularFile(fd, maxSize, bytes))
    why = "cannot be read";
  else {
    // `content` is assigned only here, so a refused file leaves the caller's string as it was.
    content.assign(bytes.begin(), bytes.end());
    return true;
  }
  return false;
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
    ec = errnoError(EPERM);
    return false;
  }
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    ec = errnoError(EINVAL);
    return false;
  }
  // A bare file name has an empty parent, which mkdir rejects, so the path must name its folder.
  const int dir = openSafeFolder(path.parent_path(), ec);
  if (dir < 0) return false;
  struct stat existing {};
  // Spares the work when the name is taken; linkat below still decides if it appears later.
  if (::fstatat(dir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    ::close(dir);
    ec = errnoError(EEXIST);
    return false;
  }
  std::string temp;
  int fd = -1;
  // Only a name collision is retried. Each random byte gives one hex digit from its low four bits:
  // 0xA7 becomes "7".
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    unsigned char r[6];
    if (!randomBytes(r, sizeof r)) break;
    temp = "." + name + ".";
    for (unsigned char c : r) temp += "0123456789abcdef"[c & 15];
    fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    ec = errnoError(errno != 0 ? errno : EIO);
    ::close(dir);
    return false;
  }
  // fchmod sets 0644 whatever the umask, so others may read the file. fsync comes before the link,
  // so the final name never precedes its data on disk.
  bool ok = ::fchown(fd, 0, 0) == 0 && ::fchmod(fd, 0644) == 0 && writeAll(fd, content) && ::fsync(fd) == 0;
  if (!ok) ec = errnoError(errno != 0 ? errno : EIO);
  if (::close(fd) != 0 && ok) {
    ok = false;
    ec = errnoError(errno);
  }
  // Unlike a rename, linkat fails with EEXIST instead of replacing a file. The temporary name is
  // removed either way.
  if (ok && ::linkat(dir, temp.c_str(), dir, name.c_str(), 0) != 0) {
    ok = false;
    ec = errnoError(errno);
  }
  ::unlinkat(dir, temp.c_str(), 0);
  // Makes the new directory entry itself durable.
  if (ok) ::fsync(dir);
  ::close(dir);
  return ok;
}

bool randomBytes(void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    // Large requests can return short when a signal arrives, hence the loop.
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

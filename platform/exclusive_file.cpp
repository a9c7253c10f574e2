/*
 * Wraps one descriptor of a regular file in an object that closes it. Both ways of opening pass
 * through keepRegular, which checks the open descriptor itself rather than the path. Reads and
 * writes repeat until the whole count is done, and a failure in them is remembered in m_failed, so
 * a caller may check once, at close(). writeNewFile strings these steps together for a single
 * block of data.
 */
#include "platform/exclusive_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/internal.h"

namespace tessaband::platform::files {

using internal::errnoError;

namespace {

// The descriptor when it names a regular file; closed and -1 otherwise.
int keepRegular(int fd, std::error_code& ec) {
  // Call this right after the open, while errno still holds its error.
  if (fd < 0) {
    ec = errnoError();
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    ::close(fd);
    return -1;
  }
  // Reads and writes block from here on.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}
}  // namespace

std::unique_ptr<OpenFile> OpenFile::createNew(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  // A missing entry is the normal case. A folder at the path cannot be unlinked, so it ends the
  // creation here.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    ec = errnoError();
    return nullptr;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  fd = keepRegular(fd, ec);
  if (fd < 0) return nullptr;
  return std::unique_ptr<OpenFile>(new OpenFile(fd));
}

std::unique_ptr<OpenFile> OpenFile::openExisting(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  // O_NOFOLLOW refuses a link only as the last component; links among the parent folders are
  // followed. O_NONBLOCK serves the open alone, and keepRegular takes it off again.
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  fd = keepRegular(fd, ec);
  if (fd < 0) return nullptr;
  return std::unique_ptr<OpenFile>(new OpenFile(fd));
}

OpenFile::~OpenFile() {
  if (m_fd >= 0) ::close(m_fd);
}

std::size_t OpenFile::read(void* buffer, std::size_t size) {
  if (m_fd < 0) return 0;
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(m_fd, static_cast<char*>(buffer) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // Tells an error from the end of the file, as both cut the count short.
    if (n < 0) m_failed = true;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::size_t OpenFile::write(const void* data, std::size_t size) {
  if (m_fd < 0) return 0;
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(m_fd, static_cast<const char*>(data) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too; otherwise the loop could repeat without progress.
    if (n <= 0) {
      m_failed = true;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::optional<std::uint64_t> OpenFile::tell() {
  if (m_fd < 0) return std::nullopt;
  off_t pos = ::lseek(m_fd, 0, SEEK_CUR);
  if (pos < 0) return std::nullopt;
  return static_cast<std::uint64_t>(pos);
}

// A failed seek is reported by the result alone and leaves m_failed as it was.
bool OpenFile::seek(std::int64_t offset, Origin origin) {
  if (m_fd < 0) return false;
  int whence = origin == Origin::Begin ? SEEK_SET : origin == Origin::Current ? SEEK_CUR : SEEK_END;
  return ::lseek(m_fd, static_cast<off_t>(offset), whence) >= 0;
}

bool OpenFile::close() {
  if (m_fd < 0) return !m_failed;
  int r = ::close(m_fd);
  // Forgotten even when close fails, because Linux has released the number by then and a second
  // close could hit another file. Later calls return the remembered result.
  m_fd = -1;
  if (r != 0) m_failed = true;
  return !m_failed;
}

bool writeNewFile(const std::filesystem::path& path, const void* data, std::size_t size,
                  std::error_code& ec) {
  auto file = OpenFile::createNew(path, ec);
  if (!file) return false;
  bool ok = file->write(data, size) == size;
  // close() stands first so that it also runs after a short write. On failure the file stays at
  // the path with whatever was written.
  ok = file->close() && ok;
  if (!ok) ec = std::make_error_code(std::errc::io_error);
  return ok;
}

}  // namespace tessaband::platform::files

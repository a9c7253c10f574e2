#include "common/LockedFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <system_error>

#include "common/StringUtl.h"

// Nothing in this file may log: the logging set-up calls exists() and readAll().

namespace {

using tessaband::platform::MutexWaitResult;
using tessaband::platform::NamedMutexHandle;

constexpr std::uint64_t kMaxReadSize = 4294967295ull;

// Holds the file's mutex for one operation: made and awaited on construction, released on
// destruction. locked() is false when the mutex could not be made or taken.
class FileGuard {
 public:
  explicit FileGuard(const std::wstring& path) {
    m_handle = LockedFile::createGlobalMutex(StringUtl::replaceBackslashesWithSlashes(path));
    if (!m_handle) return;
    const MutexWaitResult r = m_handle->wait();
    m_owned = r == MutexWaitResult::Acquired || r == MutexWaitResult::Abandoned;
  }
  ~FileGuard() {
    if (m_owned) m_handle->release();
  }
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;
  bool locked() const { return m_owned; }

 private:
  std::unique_ptr<NamedMutexHandle> m_handle;
  bool m_owned = false;
};

class Descriptor {
 public:
  explicit Descriptor(int fd) : m_fd(fd) {}
  ~Descriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

}  // namespace

std::unique_ptr<NamedMutexHandle> LockedFile::createGlobalMutex(const std::wstring& name) {
  try {
    bool existed = false;
    std::error_code ec;
    return NamedMutexHandle::create(L"Global\\" + name, false, existed, ec);
  } catch (...) {
    return nullptr;
  }
}

namespace {

// Reads the open descriptor whole into the buffer (see readAll for the results).
bool readOpenFile(int fd, std::vector<char>& buffer) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    buffer.clear();
    return false;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) return true;  // nothing to read: the buffer stays as it was
  if (size > kMaxReadSize) {
    buffer.clear();
    return false;
  }
  buffer.resize(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done != buffer.size()) {
    buffer.clear();
    return false;
  }
  return true;
}

// The path the kernel gives for an open descriptor.
bool openedPath(int fd, std::string& out) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::vector<char> target(4096);
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) < target.size()) {
      out.assign(target.data(), static_cast<std::size_t>(n));
      return true;
    }
    if (target.size() >= (1u << 20)) return false;
    target.resize(target.size() * 2);
  }
}

}  // namespace

bool LockedFile::readAll(const std::wstring& path, std::vector<char>& buffer) {
  try {
    std::string narrow;
    if (path.empty() || !StringUtl::tryToUtf8(path, narrow)) {
      buffer.clear();
      return false;
    }
    FileGuard guard(path);
    if (!guard.locked()) {
      buffer.clear();
      return false;
    }
    Descriptor file(::open(narrow.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    return readOpenFile(file.get(), buffer);
  } catch (...) {
    buffer.clear();
    return false;
  }
}

bool LockedFile::readAllNoFollow(const std::wstring& path, const std::wstring& root,
                                 std::vector<char>& buffer) {
  try {
    std::string narrow;
    std::string narrowRoot;
    if (path.empty() || root.empty() || !StringUtl::tryToUtf8(path, narrow) ||
        !StringUtl::tryToUtf8(root, narrowRoot)) {
      buffer.clear();
      return false;
    }
    while (narrowRoot.size() > 1 && narrowRoot.back() == '/') narrowRoot.pop_back();
    FileGuard guard(path);
    if (!guard.locked()) {
      buffer.clear();
      return false;
    }
    Descriptor file(::open(narrow.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    std::string opened;
    const std::string prefix = narrowRoot == "/" ? narrowRoot : narrowRoot + "/";
    if (file.get() < 0 || !openedPath(file.get(), opened) ||
        opened.compare(0, prefix.size(), prefix) != 0 || opened.size() == prefix.size()) {
      buffer.clear();
      return false;
    }
    return readOpenFile(file.get(), buffer);
  } catch (...) {
    buffer.clear();
    return false;
  }
}

bool LockedFile::getFileTime(const std::wstring& path, TimeUtl::DateTime& time) {
  try {
    std::string narrow;
    if (path.empty() || !StringUtl::tryToUtf8(path, narrow)) return false;
    FileGuard guard(path);
    if (!guard.locked()) return false;
    struct stat st {};
    if (::lstat(narrow.c_str(), &st) != 0) return false;
    std::tm utc{};
    const std::time_t seconds = st.st_mtim.tv_sec;
    if (::gmtime_r(&seconds, &utc) == nullptr) return false;
    time.year = static_cast<std::uint16_t>(utc.tm_year + 1900);
    time.month = static_cast<std::uint16_t>(utc.tm_mon + 1);
    time.day = static_cast<std::uint16_t>(utc.tm_mday);
    time.hour = static_cast<std::uint16_t>(utc.tm_hour);
    time.minute = static_cast<std::uint16_t>(utc.tm_min);
    time.second = static_cast<std::uint16_t>(utc.tm_sec);
    return true;
  } catch (...) {
    return false;
  }
}

bool LockedFile::exists(const std::wstring& path) {
  try {
    std::string narrow;
    if (path.empty() || !StringUtl::tryToUtf8(path, narrow)) return false;
    const std::size_t slash = narrow.rfind('/');
    const std::string name = slash == std::string::npos ? narrow : narrow.substr(slash + 1);
    if (name.empty()) return false;
    FileGuard guard(path);
    if (!guard.locked()) return false;
    struct stat st {};
    if (::stat(narrow.c_str(), &st) != 0) return false;
    // The entry's own name must match exactly (a case-folding file system would find
    // "LogSetting.json" for "logsetting.json").
    std::string parent = slash == std::string::npos ? "." : narrow.substr(0, slash);
    if (parent.empty()) parent = "/";
    DIR* dir = ::opendir(parent.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (struct dirent* entry = ::readdir(dir)) {
      if (std::strcmp(entry->d_name, name.c_str()) == 0) {
        found = true;
        break;
      }
    }
    ::closedir(dir);
    return found;
  } catch (...) {
    return false;
  }
}

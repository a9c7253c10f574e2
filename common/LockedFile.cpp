#include "common/LockedFile.h"

#include <cstdint>
#include <system_error>

#include "common/StringUtl.h"
#include "platform/files.h"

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
    // Never blocks on a FIFO in the file's place; only a regular file is read.
    if (!tessaband::platform::files::readRegularFile(narrow, kMaxReadSize, buffer)) {
      buffer.clear();
      return false;
    }
    return true;
  } catch (...) {
    buffer.clear();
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
    std::string parent = slash == std::string::npos ? "." : narrow.substr(0, slash);
    if (parent.empty()) parent = "/";
    std::error_code ec;
    namespace files = tessaband::platform::files;
    files::Descriptor folder = files::openFolder(parent, ec);
    if (!folder.valid() || !files::inspectAt(folder, name, ec)) return false;
    // The entry's own name must match exactly (a case-folding file system would find
    // "LogSetting.json" for "logsetting.json").
    const bool found = files::listsEntryAt(folder, name);
    return found;
  } catch (...) {
    return false;
  }
}

/*
 * Reads, dates and looks up shared files while holding a mutex named after the path. Each
 * operation checks the path, takes a FileGuard and then works through the platform's file layer;
 * the guard's destructor gives the mutex back on every way out. Failures, exceptions included,
 * come back as false, or as null from createGlobalMutex. The mutex holds off only those who take
 * the same name, so cooperating programs must spell a path alike.
 */
#include "common/LockedFile.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <system_error>

#include "common/StringUtl.h"
#include "platform/calendar.h"
#include "platform/files.h"

// Nothing in this file may log: the logging set-up calls exists() and readAll().

namespace {

using tessaband::platform::MutexWaitResult;
using tessaband::platform::NamedMutexHandle;

// Upper limit for both readers. readAll takes the smaller of this and its caller's `maxSize`, so a
// caller can lower the limit but not raise it.
constexpr std::uint64_t kMaxReadSize = 4294967295ull;

// Holds the file's mutex for one operation: made and awaited on construction, released on
// destruction. locked() is false when the mutex could not be made or taken.
class FileGuard {
 public:
  explicit FileGuard(const std::wstring& path) {
    m_handle = LockedFile::createGlobalMutex(StringUtl::replaceBackslashesWithSlashes(path));
    if (!m_handle) return;
    const MutexWaitResult r = m_handle->wait();
    // An abandoned mutex, whose last owner ended without releasing it, counts as taken and has to
    // be released like any other.
    m_owned = r == MutexWaitResult::Acquired || r == MutexWaitResult::Abandoned;
  }
  ~FileGuard() {
    if (m_owned) m_handle->release();
  }
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;
  bool locked() const { return m_owned; }

 private:
  // Being a member, the handle is destroyed after the destructor's body, so the release comes
  // before the handle goes.
  std::unique_ptr<NamedMutexHandle> m_handle;
  bool m_owned = false;
};

}  // namespace

std::unique_ptr<NamedMutexHandle> LockedFile::createGlobalMutex(const std::wstring& name) {
  try {
    bool existed = false;
    std::error_code ec;
    // Whether the mutex existed before and why a creation failed are both dropped: callers only
    // test for a handle.
    return NamedMutexHandle::create(L"Global\\" + name, false, existed, ec);
  } catch (...) {
    return nullptr;
  }
}

bool LockedFile::readAll(const std::wstring& path, std::vector<char>& buffer, std::uint64_t maxSize) {
  try {
    std::string narrow;
    // Checked before the guard is made, so a path without a UTF-8 form never creates a mutex.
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
    if (!tessaband::platform::files::readRegularFile(narrow, std::min(maxSize, kMaxReadSize), buffer)) {
      buffer.clear();
      return false;
    }
    return true;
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
    namespace files = tessaband::platform::files;
    std::error_code ec;
    // Opened first and tested afterwards: the test then concerns the file actually held, whatever
    // happens to the path's folders in between.
    files::Descriptor file = files::openRegularForReading(narrow, ec);
    std::string opened;
    // The closing slash keeps siblings out: root "/data/logs" gives "/data/logs/", which
    // "/data/logs2/a" does not start with. Root "/" already ends in one, and a second would match
    // no canonical path.
    const std::string prefix = narrowRoot == "/" ? narrowRoot : narrowRoot + "/";
    // The order matters: the content is read only after the opened path has passed, and through
    // the same descriptor, so the file tested is the file read. A path equal to the prefix names
    // nothing below the root.
    if (!file.valid() || !files::openedPath(file, opened) || opened.compare(0, prefix.size(), prefix) != 0 ||
        opened.size() == prefix.size() || !files::readOpenRegularFile(file, kMaxReadSize, buffer)) {
      buffer.clear();
      return false;
    }
    return true;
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
    const auto written = tessaband::platform::files::lastWriteTime(narrow);
    if (!written) return false;
    std::tm utc{};
    if (!tessaband::platform::calendar::utcTime(static_cast<std::int64_t>(*written), utc)) return false;
    // std::tm counts years from 1900 and months from 0, so 115 and 0 become 2015 and 1. The fields
    // are filled only after the last check that can fail, which keeps the caller's record whole on
    // failure.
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
    // Splits the path into folder and name: "/a/b.json" gives "/a" and "b.json", a bare "b.json"
    // is looked up in ".", and "/b.json" leaves an empty parent that becomes "/". A path ending in
    // a slash has no name and counts as missing.
    const std::size_t slash = narrow.rfind('/');
    const std::string name = slash == std::string::npos ? narrow : narrow.substr(slash + 1);
    if (name.empty()) return false;
    FileGuard guard(path);
    if (!guard.locked()) return false;
    std::string parent = slash == std::string::npos ? "." : narrow.substr(0, slash);
    if (parent.empty()) parent = "/";
    std::error_code ec;
    namespace files = tessaband::platform::files;
    // Both the lookup and the listing go through this one descriptor, so they concern the same
    // folder even if its path is renamed meanwhile.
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

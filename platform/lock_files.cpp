/*
 * Opens lock files by way of folder descriptors and takes their flock with a deadline. Both open
 * functions first get a descriptor of the parent folder, then one of the closed folder below it,
 * and leave the file itself to openIn, so its checks hold for either route. HeldLock joins the
 * steps: the result of an open goes into its constructor, which locks only when the open
 * succeeded.
 */
#include "platform/lock_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/internal.h"
#include "platform/machine.h"

namespace tessaband::platform::locks {

namespace {

using internal::errnoError;

constexpr char kLocksFolder[] = "locks";
// What an earlier layout kept in the machine root itself.
constexpr const char* kEarlierLockFiles[] = {"sessions.lock", "session-agents.lock"};

files::FolderForm ownClosedFolder() { return files::FolderForm{::geteuid(), std::nullopt, 0700}; }

// The lock file `name` of an open folder of one's own.
files::Descriptor openIn(const files::Descriptor& folder, const std::string& name, std::error_code& ec) {
  // An absolute name would make openat ignore the folder descriptor, and a slash would lead into
  // other folders, so the name is checked before use.
  if (!files::isPlainName(name)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return files::Descriptor();
  }
  // The kind of file is known only after the open, so O_NONBLOCK keeps the open itself from
  // waiting on a special file under that name.
  files::Descriptor fd(
      ::openat(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    ec = errnoError();
    return files::Descriptor();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    ec = errnoError();
    return files::Descriptor();
  }
  // Checked on the descriptor, not the name, so the file judged is the one that gets locked. A
  // second hard link would let the same lock be reached under another name.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    ec = std::make_error_code(std::errc::operation_not_permitted);
    return files::Descriptor();
  }
  // A file left at 0644 gives 0644 & 077 = 044 and is set to 0600; one just made with 0600 skips
  // the call.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) {
    ec = errnoError();
    return files::Descriptor();
  }
  ec.clear();
  return fd;
}

}  // namespace

std::filesystem::path machineLocksFolder() { return machineRoot() / kLocksFolder; }

files::Descriptor openLockFile(const std::filesystem::path& folder, const std::string& name,
                               std::error_code& ec) {
  files::Descriptor parent = files::openFolder(folder.parent_path(), ec);
  if (!parent.valid()) return files::Descriptor();
  files::Descriptor own = files::ensureFolderAt(parent, folder.filename().string(), ownClosedFolder(), ec);
  if (!own.valid()) return files::Descriptor();
  return openIn(own, name, ec);
}

files::Descriptor openMachineLockFile(const std::string& name, std::error_code& ec) {
  const std::filesystem::path root = machineRoot();
  std::error_code made;
  std::filesystem::create_directories(root, made);
  files::Descriptor anchor = files::openFolder(root, ec);
  if (!anchor.valid()) return files::Descriptor();
  struct stat st {};
  // Asked before ensureFolderAt makes the folder, since afterwards it would no longer look
  // missing. A failure other than ENOENT counts as present and leaves the earlier files alone.
  const bool missing =
      ::fstatat(anchor.get(), kLocksFolder, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  files::Descriptor own = files::ensureFolderAt(anchor, kLocksFolder, ownClosedFolder(), ec);
  if (!own.valid()) return files::Descriptor();
  // The machine root itself held these lock files before; whoever opened one there keeps that
  // file, which nothing locks any more.
  if (missing)
    for (const char* earlier : kEarlierLockFiles)
      if (::fstatat(anchor.get(), earlier, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          st.st_uid == ::geteuid())
        ::unlinkat(anchor.get(), earlier, 0);
  return openIn(own, name, ec);
}

std::error_code lockExclusive(const files::Descriptor& fd, std::chrono::steady_clock::time_point deadline) {
  return lockExclusive(fd.get(), deadline);
}

std::error_code lockExclusive(int fd, std::chrono::steady_clock::time_point deadline) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    // A blocking flock knows no deadline, hence the polling. The first try comes before the
    // deadline is looked at, so one already past still gets one chance.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errnoError();
    if (!internal::pauseBeforeRetry(deadline, pause, std::chrono::milliseconds(20)))
      return std::make_error_code(std::errc::timed_out);
  }
}

HeldLock::HeldLock(files::Descriptor fd, std::error_code opened, std::chrono::milliseconds wait)
    : m_fd(std::move(fd)), m_error(opened) {
  if (!m_error && !m_fd.valid()) m_error = std::make_error_code(std::errc::bad_file_descriptor);
  if (!m_error) m_error = lockExclusive(m_fd, std::chrono::steady_clock::now() + wait);
  if (m_error) m_fd.reset();
}

HeldLock HeldLock::ofMachine(const std::string& name, std::chrono::milliseconds wait) {
  std::error_code ec;
  files::Descriptor fd = openMachineLockFile(name, ec);
  return HeldLock(std::move(fd), ec, wait);
}

HeldLock HeldLock::in(const std::filesystem::path& folder, const std::string& name,
                      std::chrono::milliseconds wait) {
  std::error_code ec;
  files::Descriptor fd = openLockFile(folder, name, ec);
  return HeldLock(std::move(fd), ec, wait);
}

}  // namespace tessaband::platform::locks

#pragma once
// Lock files of one's own. flock needs no write access and an fcntl read lock only read access, so
// any account that can open a lock file can take its lock and keep every waiter waiting. A process's
// lock files therefore live only in folders of its own that no other account may enter (0700), are
// made 0600, and every wait for one of them ends at a deadline.
//
// Root's lock files of the machine (the session table's, the session agents' listener's) lie in
// machineRoot()/"locks"; the service manager's lie in its own folders (scm/, 0700), the registry
// store's in registry/machine/ (0700).
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/files.h"

namespace tessaband::platform::locks {

// The machine's folder of root's lock files.
std::filesystem::path machineLocksFolder();

// Opens the lock file `name` of `folder` for reading and writing, making the folder (0700) and the
// file (0600) when missing. The folder must be a real folder of the caller's own; one that group or
// others may enter is closed to them (fchmod 0700). The file must be a regular file of the caller's
// own with one link; group and other bits are taken away. Anything else fails with EPERM (a link
// with ELOOP).
files::Descriptor openLockFile(const std::filesystem::path& folder, const std::string& name,
                               std::error_code& ec);

// The same for root's lock file `name` of the machine (machineLocksFolder()). Where the folder is
// made, the lock files that an earlier layout left in the machine root itself are removed.
files::Descriptor openMachineLockFile(const std::string& name, std::error_code& ec);

// Takes the exclusive flock of `fd`, waiting at most until `deadline` (then timed_out). The wait
// sleeps between tries, a little longer each time up to 20 ms, and only while the lock is taken.
std::error_code lockExclusive(const files::Descriptor& fd, std::chrono::steady_clock::time_point deadline);
// The same for a descriptor that its caller keeps open (a lock file kept open across locks).
std::error_code lockExclusive(int fd, std::chrono::steady_clock::time_point deadline);

// A lock file opened and locked for the object's life (the lock goes with the descriptor).
class HeldLock {
 public:
  // Root's lock file `name` of the machine (openMachineLockFile), or the lock file `name` of
  // `folder` (openLockFile), taken with a wait of at most `wait`.
  static HeldLock ofMachine(const std::string& name, std::chrono::milliseconds wait);
  static HeldLock in(const std::filesystem::path& folder, const std::string& name,
                     std::chrono::milliseconds wait);

  HeldLock(HeldLock&&) = default;
  HeldLock& operator=(HeldLock&&) = default;

  bool held() const { return !m_error; }
  // Why it is not held: the open's error, or timed_out when the wait ended.
  std::error_code error() const { return m_error; }

 private:
  HeldLock(files::Descriptor fd, std::error_code opened, std::chrono::milliseconds wait);

  files::Descriptor m_fd;
  std::error_code m_error;
};

}  // namespace tessaband::platform::locks

#pragma once
// Machine-wide named mutexes ("Global\..." objects).
//
// Each name is one lock file of the calling account's own: root's objects in
// machineRoot()/"objects/root" (owner root, 0711; lock files 0600), another account's in
// "objects/users/<uid>" (its own 0700 folder in the sticky, root-made "objects/users"). Objects are
// thus per account: no other account can open, hold, block or keep root's, and root never opens
// another account's. An account other than root still sees root's object of a name as existing
// (create() reports "already existed", namedObjectExists is true): it looks the name up in root's
// folder (which it may search but neither list nor open files of) and asks the kernel's table of
// locks (/proc/locks) whether a process holds the file's presence lock. Root writes nothing to
// show an object, nothing another account does can show or hide one, and the objects of a root
// process that died show nothing. The file
// name is the object name's UTF-8 bytes with everything outside [A-Za-z0-9_.-] written as %XX (a
// leading '.' too), so the mapping is reversible; names whose escaped form would be too long for
// a file name are cut and end in "~" plus a 64-bit hash of the whole name. Names compare exactly
// (case-sensitive), as the objects' names do.
//
// Two open-file-description locks on each file carry the state, and the kernel drops both when the
// holding process dies, however it dies:
//   - byte 1, shared: held by every process that has the object open. "The object exists" means
//     some process holds it; create() reports "already existed" exactly then (or when this process
//     already has it open).
//   - byte 0, exclusive: held by the owning process. Inside the process a table gives ownership to
//     one thread at a time and counts recursive acquisitions of the owning thread.
// The file's first byte records whether the object is owned; an owner that died without releasing
// leaves it set, and the next acquisition reports Abandoned (and owns the mutex, as usual).
//
// All descriptors are close-on-exec. A child made by fork() without exec shares the parent's lock
// descriptions; the process starter of this layer closes them before the child runs anything.
// Ownership belongs to a thread; a thread that ends while owning does not release (the owner
// process's death or release() does). Safe to use from any number of threads.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace tessaband::platform {

enum class MutexWaitResult {
  Acquired,   // the calling thread owns the mutex
  Abandoned,  // owned now; the previous owner died while owning it
  TimedOut,   // not owned: the time ran out
  Failed,     // not owned: a system call failed
};

namespace detail {
struct NamedMutexObject;
}

// One open handle to a named mutex. Handles of the same name in one process share one object.
class NamedMutexHandle {
 public:
  ~NamedMutexHandle();
  NamedMutexHandle(const NamedMutexHandle&) = delete;
  NamedMutexHandle& operator=(const NamedMutexHandle&) = delete;

  // Creates the mutex or opens it when it exists. alreadyExisted is set when another handle (in
  // this or another live process) had it open. When initialOwner is true and the mutex did not
  // exist, the calling thread owns it on return; when it existed, initialOwner is ignored (the
  // caller waits as usual). Null with ec set when the folder or file cannot be made or locked.
  static std::unique_ptr<NamedMutexHandle> create(const std::wstring& name, bool initialOwner,
                                                  bool& alreadyExisted, std::error_code& ec);
  // Opens the mutex only when it exists (some handle is open somewhere); otherwise null with ec
  // set to no_such_file_or_directory.
  static std::unique_ptr<NamedMutexHandle> open(const std::wstring& name, std::error_code& ec);

  // Waits without limit until the calling thread owns the mutex (immediately, counting once more,
  // when it owns it already).
  MutexWaitResult wait();
  // Waits at most `timeout` (0: only tries).
  MutexWaitResult waitFor(std::chrono::milliseconds timeout);
  // Gives up one level of ownership; false when the calling thread does not own the mutex.
  bool release();

  const std::wstring& name() const { return m_name; }

 private:
  NamedMutexHandle(std::wstring name, std::shared_ptr<detail::NamedMutexObject> object);
  std::wstring m_name;
  std::shared_ptr<detail::NamedMutexObject> m_object;
};

// True when some live process (this one included) has the named object open.
bool namedObjectExists(const std::wstring& name);

// Removes this account's lock files that no live process holds (those left by processes that
// were killed) and, for root, what an earlier layout left in "objects/shown" (which root's first
// object of a process removes too); objects in use stay.
// The number of entries removed.
std::size_t removeUnusedNamedObjects();

// Gives up every named object this process has open, as closing their last handles would (a
// lock file goes when no other process holds it), and removes the account's own folder of objects
// when this process made it and it is left empty, so that a run that ends at its start leaves
// nothing behind. For the end of the process: a handle that is still open must not be used again
// (its destruction does nothing more).
void leaveNamedObjects();

// The lock file of a name, and the reversible part of the mapping (exposed for tests and tools).
std::filesystem::path namedObjectFile(const std::wstring& name);
std::string escapeObjectName(const std::wstring& name);

}  // namespace tessaband::platform

#include "platform/named_object.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/internal.h"
#include "platform/machine.h"
#include "platform/thread_annotations.h"
#include "platform/utf8.h"

namespace tessaband::platform {

using internal::errnoError;

namespace {

namespace files = platform::files;

constexpr off_t kOwnerByte = 0;     // exclusive lock of the owning process; also the owned flag
constexpr off_t kPresenceByte = 1;  // shared lock of every process that has the object open
constexpr std::size_t kMaxPlainName = 200;

bool isPlain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

int setLock(int fd, short type, off_t byte, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
    if (errno == EINTR) continue;
    return errno;
  }
}

// The same, waiting at most `limit` (then ETIMEDOUT), for the locks that are held only for a
// moment (the presence byte while an object is being made or removed).
constexpr std::chrono::milliseconds kMomentaryLockWait{10000};

int setLockWithin(int fd, short type, off_t byte, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const int err = setLock(fd, type, byte, false);
    if (err != EAGAIN && err != EACCES) return err;
    if (!internal::pauseBeforeRetry(deadline, pause, std::chrono::milliseconds(16))) return ETIMEDOUT;
  }
}

// True when another open file description holds a lock on the byte that conflicts with `type`.
bool isLockedByOthers(int fd, short type, off_t byte) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

constexpr char kObjectsFolder[] = "objects";
constexpr char kRootFolder[] = "root";
constexpr char kShownFolder[] = "shown";
constexpr char kUsersFolder[] = "users";

bool isRootOnly(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }

// machineRoot()/"objects", made by root (owner root, 0755: only root makes entries there).
int openObjectsTop(std::error_code& ec) {
  std::filesystem::path root = machineRoot();
  std::error_code mk;
  if (::geteuid() == 0) std::filesystem::create_directories(root, mk);
  files::Descriptor anchor = files::openFolder(root, ec);
  if (!anchor.valid()) return -1;
  if (::geteuid() == 0)
    return files::ensureFolderAt(anchor, kObjectsFolder, files::FolderForm{0, 0, 0755}, ec).release();
  struct stat st;
  files::Descriptor objects = files::openFolderAt(anchor, kObjectsFolder, ec);
  if (!objects.valid()) return -1;
  if (::fstat(objects.get(), &st) != 0 || !isRootOnly(st)) {
    ec = std::make_error_code(std::errc::permission_denied);
    return -1;
  }
  return objects.release();
}

// An earlier layout showed root's objects to other accounts in "objects/shown" (root's folders and
// files only, as "objects" is root's): it shows nothing any more and goes. The entries removed.
std::uint64_t removeEarlierShown(const files::Descriptor& objects) {
  std::uint64_t removed = 0;
  if (files::listsEntryAt(objects, kShownFolder)) files::removeTreeAt(objects, kShownFolder, {0}, removed);
  return removed;
}

// Root's folder of objects ("objects/root"), prepared once and kept open per machine root, so
// that opening an object walks and prepares no folders (a package of a thousand files takes a
// thousand objects). The kept folder is used while its path still names it as root's folder in
// its mode (one lstat); otherwise it is prepared anew. Holders keep their copy alive, so the
// folder is never closed under a caller.
struct KeptFolder {
  files::Descriptor fd;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;

  bool keep(files::Descriptor opened, std::string at, mode_t wanted) {
    struct stat st {};
    if (!opened.valid() || ::fstat(opened.get(), &st) != 0) return false;
    fd = std::move(opened);
    path = std::move(at);
    dev = st.st_dev;
    ino = st.st_ino;
    mode = wanted;
    return true;
  }
  bool stillNamed() const {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev && st.st_ino == ino &&
           st.st_uid == 0 && (st.st_mode & 07777) == mode;
  }
};

struct RootObjectFolders {
  std::string machine;
  KeptFolder own;  // objects/root
};

struct KeptRootFolders {
  Mutex lock;
  std::shared_ptr<const RootObjectFolders> folders GUARDED_BY(lock);
};

KeptRootFolders& keptRootFolders() {
  static auto* kept = new KeptRootFolders();  // never destroyed: objects may be used at exit
  return *kept;
}

// Root's folders of objects of this machine root, the kept ones when they still stand; null with
// `ec` when they cannot be prepared. For root only.
std::shared_ptr<const RootObjectFolders> rootObjectFolders(std::error_code& ec) {
  const std::string machine = machineRoot().string();
  KeptRootFolders& kept = keptRootFolders();
  {
    MutexLock lock(kept.lock);
    const std::shared_ptr<const RootObjectFolders> folders = kept.folders;
    if (folders && folders->machine == machine && folders->own.stillNamed()) return folders;
  }
  files::Descriptor objects(openObjectsTop(ec));
  if (!objects.valid()) return nullptr;
  const std::string top = machine + "/" + kObjectsFolder + "/";
  if (!files::ensureFolderAt(objects, kUsersFolder, files::FolderForm{0, 0, 01733}, ec).valid())
    return nullptr;
  removeEarlierShown(objects);
  auto folders = std::make_shared<RootObjectFolders>();
  folders->machine = machine;
  if (!folders->own.keep(files::ensureFolderAt(objects, kRootFolder, files::FolderForm{0, 0, 0711}, ec),
                         top + kRootFolder, 0711)) {
    if (!ec) ec = errnoError();
    return nullptr;
  }
  MutexLock lock(kept.lock);
  kept.folders = folders;
  return folders;
}

// Set once this process has made the account's own folder of objects (another account's, not root's):
// leaveNamedObjects removes it again when nothing is left in it.
std::atomic<bool> g_madeOwnFolder{false};

// The folder of this account's objects. Root's lock files live in "objects/root" (owner root,
// 0711, files 0600: no other account lists the folder or opens, locks or keeps a file of it; it
// may look a name up, which tells it that root holds the object, see rootHoldsObject). Another
// account's own
// objects live in "objects/users/<uid>", a folder of its own (0700) in the sticky "objects/users"
// (01733, made by root). A link, a file or another account's folder where one of these belongs is
// never adopted: root moves it aside and makes the folder anew, another account refuses it.
int openObjectsFolder(std::error_code& ec) {
  if (::geteuid() == 0) {
    const std::shared_ptr<const RootObjectFolders> kept = rootObjectFolders(ec);
    if (!kept) return -1;
    const int own = ::fcntl(kept->own.fd.get(), F_DUPFD_CLOEXEC, 0);
    if (own < 0) ec = errnoError();
    return own;
  }
  files::Descriptor objects(openObjectsTop(ec));
  if (!objects.valid()) return -1;
  struct stat st;
  files::Descriptor users = files::openFolderAt(objects, kUsersFolder, ec);
  if (!users.valid()) return -1;
  if (::fstat(users.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & S_ISVTX) == 0) {
    ec = std::make_error_code(std::errc::permission_denied);
    return -1;
  }
  const uid_t self = ::geteuid();
  files::Descriptor own = files::openFolderAt(users, std::to_string(self), ec);
  if (!own.valid() && ec == std::errc::no_such_file_or_directory) {
    own = files::ensureFolderAt(users, std::to_string(self), files::FolderForm{self, std::nullopt, 0700}, ec);
    if (own.valid()) g_madeOwnFolder.store(true);
  }
  if (!own.valid()) return -1;
  if (::fstat(own.get(), &st) != 0 || st.st_uid != self || (st.st_mode & 077) != 0) {
    ec = std::make_error_code(std::errc::permission_denied);
    return -1;
  }
  return own.release();
}

// Opens the lock file, creating it when `create` is set (O_EXCL, never through a link, mode 0600).
// Only a plain regular file owned by this account is accepted, for another account one with a
// single link; anything else in root's folder is removed and made anew. Root's files may have a
// second link: where hard links are not protected, another account that may look names up in
// root's folder can link a file of it elsewhere, which it still cannot open, and root must not
// take its object's file away from its other holders for that.
int openObjectFile(const std::string& fileName, bool create, bool& writable, std::error_code& ec) {
  int dir = openObjectsFolder(ec);
  if (dir < 0) return -1;
  files::Descriptor folder(dir);
  const uid_t self = ::geteuid();
  const mode_t mode = 0600;
  writable = true;
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::openat(dir, fileName.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create)
      fd = ::openat(dir, fileName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    mode);
    if (fd < 0 && errno == ENOENT && self != 0 && files::isUnlinked(folder)) {
      // The account's folder was removed meanwhile by a process of its own that left it empty
      // (leaveNamedObjects): open it anew.
      folder = files::Descriptor(openObjectsFolder(ec));
      dir = folder.get();
      if (dir < 0) return -1;
      continue;
    }
    if (fd < 0) {
      if (errno == EEXIST) continue;  // made by another process meanwhile: open it
      if (errno == ELOOP && self == 0 && ::unlinkat(dir, fileName.c_str(), 0) == 0) continue;
      ec = errnoError();
      return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (self != 0 && st.st_nlink != 1) ||
        st.st_uid != self) {
      ::close(fd);
      if (self == 0 && ::unlinkat(dir, fileName.c_str(), 0) == 0) continue;
      ec = std::make_error_code(std::errc::permission_denied);
      return -1;
    }
    if ((st.st_mode & 07777) != mode) ::fchmod(fd, mode);  // the umask may have taken bits away
    return fd;
  }
  ec = std::make_error_code(std::errc::resource_unavailable_try_again);
  return -1;
}

// Another account sees root's object of a name from the kernel's table of file locks: root's lock
// file stands in "objects/root" (0711: others may look a name up there, but neither list the
// folder nor open its 0600 files), and /proc/locks, which every account reads, names the device
// and inode of each held lock. The object is root's while some process holds a lock on the presence
// byte of the file that the name stands for. Showing costs root nothing: no file is made, locked or
// removed for it, and the locks of a root process that died are gone with it. Nothing another
// account does can show or hide root's objects, as it cannot open (and so cannot lock) root's file.

// The device and inode of the lock file root keeps for the name, when it is a regular file of
// root's in root's folder of objects.
std::optional<std::pair<dev_t, ino_t>> rootObjectFileId(const std::string& fileName) {
  std::error_code ec;
  const files::Descriptor objects(openObjectsTop(ec));
  if (!objects.valid()) return std::nullopt;
  const int own = ::openat(objects.get(), kRootFolder, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (own < 0) return std::nullopt;
  const files::Descriptor folder(own);
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0 || !S_ISDIR(st.st_mode) || !isRootOnly(st)) return std::nullopt;
  if (::fstatat(folder.get(), fileName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != 0)
    return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

// Whether one line of /proc/locks ("<n>: [-> ]<kind> <ADVISORY> <READ|WRITE> <pid> <major>:<minor>:<inode>
// <start> <end|EOF>") is a held lock (not a waiter) of the file `id` that covers `byte`.
bool isHeldLockOf(const char* line, std::size_t length, const std::pair<dev_t, ino_t>& id, off_t byte) {
  const std::string text(line, length);
  std::size_t at = text.find(':');
  if (at == std::string::npos) return false;
  std::vector<std::string> fields;
  for (std::size_t i = at + 1; i < text.size();) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    if (j > i) fields.emplace_back(text, i, j - i);
    i = j;
  }
  if (fields.empty() || fields[0] == "->") return false;
  for (std::size_t f = 0; f + 2 < fields.size(); ++f) {
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    char end = 0;
    if (std::sscanf(fields[f].c_str(), "%x:%x:%llu%c", &major, &minor, &inode, &end) != 3) continue;
    if (major != ::major(id.first) || minor != ::minor(id.first) || inode != id.second) return false;
    char* rest = nullptr;
    const unsigned long long first = std::strtoull(fields[f + 1].c_str(), &rest, 10);
    if (*rest != 0) return false;
    if (fields[f + 2] == "EOF") return first <= static_cast<unsigned long long>(byte);
    const unsigned long long last = std::strtoull(fields[f + 2].c_str(), &rest, 10);
    return *rest == 0 && first <= static_cast<unsigned long long>(byte) &&
           static_cast<unsigned long long>(byte) <= last;
  }
  return false;
}

// Whether the kernel's table of locks holds a lock on `byte` of the file `id`.
bool isByteLockedInTable(const std::pair<dev_t, ino_t>& id, off_t byte) {
  const int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const files::Descriptor table(fd);
  std::string pending;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(table.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t begin = 0;
    for (std::size_t nl; (nl = pending.find('\n', begin)) != std::string::npos; begin = nl + 1)
      if (isHeldLockOf(pending.data() + begin, nl - begin, id, byte)) return true;
    pending.erase(0, begin);
  }
  return !pending.empty() && isHeldLockOf(pending.data(), pending.size(), id, byte);
}

// For another account: whether root holds an object of the name. The file is looked up again
// after the table was read, so that a lock on an inode that root's file left meanwhile (and that
// another file then took) does not count.
bool rootHoldsObject(const std::string& fileName) {
  const auto id = rootObjectFileId(fileName);
  if (!id || !isByteLockedInTable(*id, kPresenceByte)) return false;
  return rootObjectFileId(fileName) == id;
}

// True when the open lock file is still the file its path names (not removed by its last holder).
bool isStillAtItsPath(int fd, const std::string& path) {
  struct stat open {};
  struct stat named {};
  return ::fstat(fd, &open) == 0 && open.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// The last holder of an object removes its lock file, so that names used once do not pile up:
// only while it holds the presence byte exclusively (nobody else has the object open, and whoever
// opens the file meanwhile sees it removed once it gets the byte) and only the file it holds.
void removeIfLastHolder(int fd, const std::string& path) {
  if (setLock(fd, F_WRLCK, kPresenceByte, false) != 0) return;
  if (!isStillAtItsPath(fd, path)) return;
  ::unlink(path.c_str());
}

}  // namespace

namespace {
// Guards the table of the objects this process has open, and each object's count of handles.
Mutex g_tableMutex;
}  // namespace

namespace detail {

// The object as this process sees it: one open file description for all handles of the name.
struct NamedMutexObject {
  std::string path;
  int fd = -1;
  bool writable = false;
  unsigned openHandles GUARDED_BY(g_tableMutex) = 0;

  Mutex mutex;
  std::condition_variable changed;
  bool busy GUARDED_BY(mutex) = false;  // a thread owns the mutex or is taking the process lock for it
  std::thread::id owner GUARDED_BY(mutex);
  unsigned count GUARDED_BY(mutex) = 0;

  bool ownedByCaller() REQUIRES(mutex) { return count > 0 && owner == std::this_thread::get_id(); }
};

}  // namespace detail

namespace {

using detail::NamedMutexObject;

std::map<std::string, std::shared_ptr<NamedMutexObject>>& table() REQUIRES(g_tableMutex) {
  static auto* objects = new std::map<std::string, std::shared_ptr<NamedMutexObject>>();
  return *objects;
}

void markOwned(NamedMutexObject& object, bool owned) {
  if (!object.writable) return;
  const char flag = owned ? '1' : '0';
  while (::pwrite(object.fd, &flag, 1, kOwnerByte) < 0 && errno == EINTR) {
  }
}

// This process lets the object go (its last handle went, or it leaves its objects): so whoever
// opens the name next starts with a fresh, unowned object.
void closeObject(NamedMutexObject& object) {
  {
    MutexLock lock(object.mutex);
    if (object.count > 0) markOwned(object, false);
    object.count = 0;
    object.busy = false;
  }
  if (object.writable) removeIfLastHolder(object.fd, object.path);
  ::close(object.fd);  // drops both locks
  object.fd = -1;
}

bool wasLeftOwned(NamedMutexObject& object) {
  char flag = 0;
  ssize_t n;
  while ((n = ::pread(object.fd, &flag, 1, kOwnerByte)) < 0 && errno == EINTR) {
  }
  return n == 1 && flag == '1';
}

// Takes the process lock; the caller has marked the object busy. nullopt deadline: no limit.
MutexWaitResult takeProcessLock(NamedMutexObject& object,
                                const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) {
    if (setLock(object.fd, F_WRLCK, kOwnerByte, true) != 0) return MutexWaitResult::Failed;
  } else {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      int err = setLock(object.fd, F_WRLCK, kOwnerByte, false);
      if (err == 0) break;
      if (err != EAGAIN && err != EACCES) return MutexWaitResult::Failed;
      if (!internal::pauseBeforeRetry(*deadline, pause, std::chrono::milliseconds(16)))
        return MutexWaitResult::TimedOut;
    }
  }
  bool abandoned = wasLeftOwned(object);
  markOwned(object, true);
  return abandoned ? MutexWaitResult::Abandoned : MutexWaitResult::Acquired;
}

MutexWaitResult acquire(NamedMutexObject& object,
                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  MutexLock lock(object.mutex);
  if (object.ownedByCaller()) {
    ++object.count;
    return MutexWaitResult::Acquired;
  }
  // The waits run with the lock held, as the analysis sees them.
  auto idle = [&]() NO_THREAD_SAFETY_ANALYSIS { return !object.busy; };
  if (deadline) {
    if (!object.changed.wait_until(lock.native(), *deadline, idle)) return MutexWaitResult::TimedOut;
  } else {
    object.changed.wait(lock.native(), idle);
  }
  object.busy = true;
  lock.unlock();
  MutexWaitResult result = takeProcessLock(object, deadline);
  lock.lock();
  if (result == MutexWaitResult::Acquired || result == MutexWaitResult::Abandoned) {
    object.owner = std::this_thread::get_id();
    object.count = 1;
  } else {
    object.busy = false;
    object.changed.notify_one();
  }
  return result;
}

std::shared_ptr<NamedMutexObject> openObject(const std::wstring& name, bool create, bool initialOwner,
                                             bool& alreadyExisted, std::error_code& ec) {
  alreadyExisted = false;
  const std::filesystem::path file = namedObjectFile(name);
  MutexLock tableLock(g_tableMutex);
  auto it = table().find(file.string());
  if (it != table().end()) {
    alreadyExisted = true;
    ++it->second->openHandles;
    return it->second;
  }
  auto object = std::make_shared<NamedMutexObject>();
  object->path = file.string();
  int err = 0;
  for (int attempt = 0;; ++attempt) {
    object->fd = openObjectFile(file.filename().string(), create, object->writable, ec);
    if (object->fd < 0) return nullptr;
    // Nobody else has it open exactly when the presence byte can be locked exclusively.
    err = setLock(object->fd, F_WRLCK, kPresenceByte, false);
    if (err == EAGAIN || err == EACCES) {
      // Held by others; once the shared lock is ours the file cannot be removed any more, but the
      // last holder may have removed it just before: then open the name anew.
      err = setLockWithin(object->fd, F_RDLCK, kPresenceByte, kMomentaryLockWait);
      if (err == 0 && !isStillAtItsPath(object->fd, object->path) && attempt < 8) {
        ::close(object->fd);
        continue;
      }
      if (err == 0) err = EAGAIN;  // marks "held by others" for the code below
    } else if (err == 0 && !isStillAtItsPath(object->fd, object->path) && attempt < 8) {
      ::close(object->fd);
      continue;
    }
    break;
  }
  if (err == 0) {
    if (!create) {
      ::close(object->fd);
      ec = std::make_error_code(std::errc::no_such_file_or_directory);
      return nullptr;
    }
    markOwned(*object, false);  // a new object starts unowned, whatever the file held
    if (initialOwner) {
      // No other process has the object open, so no other process can own it.
      if (setLock(object->fd, F_WRLCK, kOwnerByte, false) == 0) {
        MutexLock lock(object->mutex);  // no other thread has the object yet
        markOwned(*object, true);
        object->busy = true;
        object->owner = std::this_thread::get_id();
        object->count = 1;
      } else {
        alreadyExisted = true;  // held through a descriptor inherited by a forked child
      }
    }
    // Downgrade to the shared presence lock (atomic: no other creator sees a gap).
    err = setLock(object->fd, F_RDLCK, kPresenceByte, false);
  } else if (err == EAGAIN) {
    alreadyExisted = true;  // the shared presence lock is held already
    err = 0;
  }
  if (err != 0) {
    ::close(object->fd);
    ec = errnoError(err);
    return nullptr;
  }
  if (::geteuid() != 0 && !alreadyExisted && rootHoldsObject(file.filename().string())) alreadyExisted = true;
  object->openHandles = 1;
  table()[object->path] = object;
  return object;
}

}  // namespace

NamedMutexHandle::NamedMutexHandle(std::wstring name, std::shared_ptr<detail::NamedMutexObject> object)
    : m_name(std::move(name)), m_object(std::move(object)) {}

NamedMutexHandle::~NamedMutexHandle() {
  MutexLock tableLock(g_tableMutex);
  if (--m_object->openHandles > 0) return;
  table().erase(m_object->path);
  if (m_object->fd < 0) return;  // given up by leaveNamedObjects
  closeObject(*m_object);
}

std::unique_ptr<NamedMutexHandle> NamedMutexHandle::create(const std::wstring& name, bool initialOwner,
                                                           bool& alreadyExisted, std::error_code& ec) {
  ec.clear();
  auto object = openObject(name, true, initialOwner, alreadyExisted, ec);
  if (!object) return nullptr;
  return std::unique_ptr<NamedMutexHandle>(new NamedMutexHandle(name, std::move(object)));
}

std::unique_ptr<NamedMutexHandle> NamedMutexHandle::open(const std::wstring& name, std::error_code& ec) {
  ec.clear();
  bool existed = false;
  auto object = openObject(name, false, false, existed, ec);
  if (!object) return nullptr;
  return std::unique_ptr<NamedMutexHandle>(new NamedMutexHandle(name, std::move(object)));
}

MutexWaitResult NamedMutexHandle::wait() { return acquire(*m_object, std::nullopt); }

MutexWaitResult NamedMutexHandle::waitFor(std::chrono::milliseconds timeout) {
  if (timeout.count() < 0) timeout = std::chrono::milliseconds(0);
  return acquire(*m_object, std::chrono::steady_clock::now() + timeout);
}

bool NamedMutexHandle::release() {
  NamedMutexObject& object = *m_object;
  MutexLock lock(object.mutex);
  if (!object.ownedByCaller()) return false;
  if (--object.count > 0) return true;
  markOwned(object, false);
  setLock(object.fd, F_UNLCK, kOwnerByte, false);
  object.owner = std::thread::id();
  object.busy = false;
  object.changed.notify_one();
  return true;
}

bool namedObjectExists(const std::wstring& name) {
  const std::filesystem::path file = namedObjectFile(name);
  {
    MutexLock tableLock(g_tableMutex);
    if (table().count(file.string()) != 0) return true;
  }
  const bool root = ::geteuid() == 0;
  if (!root && rootHoldsObject(file.filename().string())) return true;
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool present = isLockedByOthers(fd, F_WRLCK, kPresenceByte);
  ::close(fd);
  return present;
}

std::size_t removeUnusedNamedObjects() {
  std::error_code ec;
  files::Descriptor folder(openObjectsFolder(ec));
  if (!folder.valid()) return 0;
  std::vector<std::string> names;
  if (DIR* dir = ::fdopendir(::dup(folder.get()))) {
    while (dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    ::closedir(dir);
  }
  std::size_t removed = 0;
  for (const std::string& name : names) {
    // Another description of this very process counts as a holder too (its locks conflict).
    const int fd = ::openat(folder.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        setLock(fd, F_WRLCK, kPresenceByte, false) == 0) {
      struct stat named {};
      if (::fstatat(folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          named.st_ino == st.st_ino && named.st_dev == st.st_dev &&
          ::unlinkat(folder.get(), name.c_str(), 0) == 0)
        ++removed;
    }
    ::close(fd);
  }
  if (::geteuid() == 0) {
    const files::Descriptor objects(openObjectsTop(ec));
    if (objects.valid()) removed += static_cast<std::size_t>(removeEarlierShown(objects));
  }
  return removed;
}

void leaveNamedObjects() {
  {
    MutexLock tableLock(g_tableMutex);
    for (auto& entry : table()) closeObject(*entry.second);
    table().clear();
  }
  if (::geteuid() == 0 || !g_madeOwnFolder.exchange(false)) return;
  // The folder this process made goes when it is empty (rmdir removes nothing else); in the sticky
  // "objects/users" only its owner removes it.
  std::error_code ec;
  const files::Descriptor objects(openObjectsTop(ec));
  const files::Descriptor users =
      objects.valid() ? files::openFolderAt(objects, kUsersFolder, ec) : files::Descriptor();
  if (users.valid()) ::unlinkat(users.get(), std::to_string(::geteuid()).c_str(), AT_REMOVEDIR);
}

std::string escapeObjectName(const std::wstring& name) {
  std::string bytes;
  for (wchar_t c : name) utf8::appendUnrestrictedUtf8(bytes, static_cast<std::uint32_t>(c));
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (isPlain(c) && !(i == 0 && c == '.')) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  if (out.empty()) out = "%";  // the empty name (a lone "%" is no escape of anything else)
  if (out.size() > kMaxPlainName) {
    const std::uint64_t h = stableNameHash(out);
    char buf[24];
    std::snprintf(buf, sizeof buf, "~%016llx", static_cast<unsigned long long>(h));
    out = out.substr(0, kMaxPlainName - 20) + buf;
  }
  return out;
}

std::filesystem::path namedObjectFile(const std::wstring& name) {
  if (::geteuid() == 0) return machineRoot() / kObjectsFolder / kRootFolder / escapeObjectName(name);
  return machineRoot() / kObjectsFolder / kUsersFolder / std::to_string(::geteuid()) / escapeObjectName(name);
}

}  // namespace tessaband::platform

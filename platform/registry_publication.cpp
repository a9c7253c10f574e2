#include "platform/registry_publication.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <linux/magic.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "platform/internal.h"
#include "platform/lock_files.h"
#include "platform/thread_annotations.h"

namespace tessaband::platform::registry::publication {

using detail::Db;
using detail::DbError;
using detail::exec;
using detail::pool;
using detail::run;
using detail::self;

namespace {

// ---- the test seams ------------------------------------------------------------------------------

std::atomic<int> g_readThroughCopies{0};

Mutex g_stepMutex;
std::function<bool(Step)> g_step GUARDED_BY(g_stepMutex);
std::atomic<bool> g_stepObserved{false};

// False where a test stops the writer at `step`.
bool reached(Step step) {
  if (!g_stepObserved.load(std::memory_order_acquire)) return true;
  std::function<bool(Step)> observer;
  {
    MutexLock lock(g_stepMutex);
    observer = g_step;
  }
  return !observer || observer(step);
}

// ---- the records -------------------------------------------------------------------------------

constexpr std::uint64_t kStateMagic = 0x3162757074736574ull;  // "testpub1"
constexpr std::size_t kStateSize = 128;
constexpr std::size_t kBootAt = 56, kBootSize = 48;

std::uint64_t mix(std::uint64_t v) {
  v ^= 0x9E3779B97F4A7C15ull;
  v = (v ^ (v >> 30)) * 0xBF58476D1CE4E5B9ull;
  v = (v ^ (v >> 27)) * 0x94D049BB133111EBull;
  return v ^ (v >> 31);
}

void putWord(unsigned char* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint64_t getWord(const unsigned char* at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  return v;
}

std::uint64_t stateCheck(const unsigned char* record) {
  std::uint64_t check = 0;
  for (std::size_t i = 0; i + 8 < kStateSize; i += 8) check = mix(check ^ getWord(record + i));
  return check;
}

// The kernel's id of this boot (36 characters); empty when it cannot be read.
const std::string& bootId() {
  static const std::string id = [] {
    char text[64] = {};
    int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    std::string out = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
    while (!out.empty() && (out.back() == '\n' || out.back() == '\0')) out.pop_back();
    return out.substr(0, 40);
  }();
  return id;
}

// The first generation of a machine: far from any other machine root's, so that a reader's kept
// connection of another machine root at the same path is never taken for this one's.
std::uint64_t firstGeneration() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec)) &
         0x3FFFFFFFFFFFFFFFull;
}

std::string uriOf(const std::string& file) {
  std::string uri = "file:";
  for (unsigned char c : file) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
      uri += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      uri += hex;
    }
  }
  return uri;
}

// ---- the writer's files ------------------------------------------------------------------------

// Maps `size` bytes of an open file of `owner` (made that long when shorter); null on failure.
unsigned char* mapShared(int fd, std::size_t size, uid_t owner) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner) return nullptr;
  if (static_cast<std::size_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0)
    return nullptr;
  void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return at == MAP_FAILED ? nullptr : static_cast<unsigned char*>(at);
}

// A thread's own descriptor of the lock file: a lock of its own, so that the threads of one
// process take turns as the processes do.
struct LockDescriptor {
  std::string path;
  pid_t pid = 0;
  int fd = -1;
  ~LockDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};
thread_local LockDescriptor t_lockDescriptor;

int lockDescriptor(const std::string& path) {
  LockDescriptor& d = t_lockDescriptor;
  if (d.fd >= 0 && (d.path != path || d.pid != self())) {
    ::close(d.fd);  // another machine root's, or the parent's (fork)
    d.fd = -1;
  }
  if (d.fd < 0) {
    d.fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    d.path = path;
    d.pid = self();
  }
  return d.fd;
}

// ---- the copies --------------------------------------------------------------------------------

// Root's copies are written through a shared mapping of the file: a changed page is copied into the
// page cache without a system call (the same pages the readers' reads read). What lies beyond the
// mapping (a copy that grows) is written as the default file system of SQLite writes it, and the
// file is mapped again as long as it has grown once a page it grew by is written again; everything
// else is the default's. A copy is written by one connection
// at a time (under the lock file), and no connection makes it shorter while another one's mapping
// of it lives: a kept connection is used again only while it was the copy's last writer.
namespace mapped {

struct File {
  sqlite3_file base;   // base.pMethods: kMethods
  sqlite3_file* real;  // the default's file, just after this one
  std::string path;
  dev_t device;  // the file SQLite opened, as found just after (under the lock file)
  ino_t inode;
  unsigned char* map;
  sqlite3_int64 mapped;  // bytes of the file mapped at `map`
  sqlite3_int64 size;    // bytes of the file as written through this one
};

sqlite3_vfs* g_real = nullptr;

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

void unmap(File& f) {
  if (f.map) ::munmap(f.map, static_cast<std::size_t>(f.mapped));
  f.map = nullptr;
  f.mapped = 0;
}

// Maps the file as long as it is now (nothing when it cannot be mapped, or its name no longer
// names it: written as the default does).
void remap(File& f) {
  unmap(f);
  int fd = ::open(f.path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == f.device && st.st_ino == f.inode &&
      st.st_size > 0) {
    void* at =
        ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at != MAP_FAILED) {
      f.map = static_cast<unsigned char*>(at);
      f.mapped = st.st_size;
    }
    f.size = std::max(f.size, static_cast<sqlite3_int64>(st.st_size));
  }
  ::close(fd);
}

int close(sqlite3_file* file) {
  File& f = *reinterpret_cast<File*>(file);
  unmap(f);
  int rc = f.real->pMethods ? f.real->pMethods->xClose(f.real) : SQLITE_OK;
  f.path.~basic_string();
  return rc;
}
int read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  return real(f)->pMethods->xRead(real(f), buffer, amount, offset);
}
int write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  File& f = *reinterpret_cast<File*>(file);
  // The file grew since it was mapped: mapped again as long as it is now, once a page it grew by is
  // written again (what a write makes it grow by goes as the default writes it).
  if (offset + amount > f.mapped && offset + amount <= f.size && f.inode != 0) remap(f);
  if (f.map && offset >= 0 && offset + amount <= f.mapped) {
    std::memcpy(f.map + offset, data, static_cast<std::size_t>(amount));
    return SQLITE_OK;
  }
  int rc = f.real->pMethods->xWrite(f.real, data, amount, offset);
  if (rc == SQLITE_OK) f.size = std::max(f.size, offset + amount);
  return rc;
}
int truncate(sqlite3_file* file, sqlite3_int64 size) {
  File& f = *reinterpret_cast<File*>(file);
  if (size < f.mapped) unmap(f);  // nothing is touched beyond the end
  int rc = f.real->pMethods->xTruncate(f.real, size);
  if (rc == SQLITE_OK) f.size = size;
  if (!f.map && f.inode != 0) remap(f);
  return rc;
}
int sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
int fileSize(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int checkReservedLock(sqlite3_file* f, int* out) {
  return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int fileControl(sqlite3_file* f, int op, void* arg) {
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int sectorSize(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int deviceCharacteristics(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }

// Version 1: no shared memory (the copies keep no log) and no mapped reads.
const sqlite3_io_methods kMethods = {1,
                                     close,
                                     read,
                                     write,
                                     truncate,
                                     sync,
                                     fileSize,
                                     lock,
                                     unlock,
                                     checkReservedLock,
                                     fileControl,
                                     sectorSize,
                                     deviceCharacteristics,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};

// Whether the file system that holds `name` changes a written page of a file where it stands. One that
// copies on write (btrfs, and others) needs room for each page a mapping changes and answers a full
// disk with SIGBUS: there the copies are written as the default writes them, and a full disk is an
// error of the write.
bool overwritesInPlace(const char* name) {
  struct statfs fs;
  if (::statfs(name, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4
    case TMPFS_MAGIC:
    case XFS_SUPER_MAGIC:  // copies on write only what shares its blocks, which no copy does
      return true;
    default:
      return false;
  }
}

int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  File& f = *reinterpret_cast<File*>(file);
  f.base.pMethods = nullptr;
  f.real = reinterpret_cast<sqlite3_file*>(&f + 1);
  f.map = nullptr;
  f.mapped = 0;
  f.size = 0;
  f.device = 0;
  f.inode = 0;
  f.real->pMethods = nullptr;
  int rc = g_real->xOpen(g_real, name, f.real, flags, outFlags);
  if (rc != SQLITE_OK) {
    if (f.real->pMethods) f.real->pMethods->xClose(f.real);
    return rc;
  }
  new (&f.path) std::string(name ? name : "");
  struct stat st;
  if ((flags & SQLITE_OPEN_MAIN_DB) && (flags & SQLITE_OPEN_READWRITE) && name && ::lstat(name, &st) == 0 &&
      overwritesInPlace(name)) {
    f.device = st.st_dev;
    f.inode = st.st_ino;
    remap(f);
  }
  f.base.pMethods = &kMethods;
  return SQLITE_OK;
}

// The name of the file system that maps root's copies; registered once.
const char* name() {
  static const char* const registered = []() -> const char* {
    g_real = sqlite3_vfs_find(nullptr);
    if (!g_real) return nullptr;
    static sqlite3_vfs vfs = *g_real;
    vfs.iVersion = std::min(g_real->iVersion, 2);
    vfs.szOsFile = static_cast<int>(sizeof(File)) + g_real->szOsFile;
    vfs.pNext = nullptr;
    vfs.zName = "tessaband-mapped-copy";
    vfs.pAppData = nullptr;
    vfs.xOpen = open;
    vfs.xDelete = [](sqlite3_vfs*, const char* n, int s) { return g_real->xDelete(g_real, n, s); };
    vfs.xAccess = [](sqlite3_vfs*, const char* n, int f, int* out) {
      return g_real->xAccess(g_real, n, f, out);
    };
    vfs.xFullPathname = [](sqlite3_vfs*, const char* n, int size, char* out) {
      return g_real->xFullPathname(g_real, n, size, out);
    };
    vfs.xDlOpen = nullptr;
    vfs.xDlError = nullptr;
    vfs.xDlSym = nullptr;
    vfs.xDlClose = nullptr;
    vfs.xRandomness = [](sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); };
    vfs.xSleep = [](sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); };
    vfs.xCurrentTime = [](sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); };
    vfs.xGetLastError = [](sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); };
    vfs.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* out) {
      return g_real->xCurrentTimeInt64(g_real, out);
    };
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? vfs.zName : nullptr;
  }();
  return registered;
}

}  // namespace mapped

// A root connection to a published copy, kept per process. It takes no locks (root's writers take
// turns under the lock file, and readers lock nothing), keeps no journal (a change that fails
// midway in a copy is left there as a writer killed midway leaves it: the copies are made anew
// then) and keeps what it read between transactions (exclusive locking mode):
// so a kept one is used again only while the publication state names it as the copy's last writer
// (`writer`). The pages of what is deleted are cleared.
void openCopy(const std::string& file, std::uint64_t writer, Db& db) {
  db.setKey("c:" + file);
  if (Conn* pooled = pool().take(db.key())) {
    if (writer != 0 && pooled->tag == writer) {
      db.adopt(pooled);
      db.setReusable();
      return;
    }
    delete pooled;
  }
  db.openNew(uriOf(file) + "?nolock=1",
             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI,
             mapped::name());
  static std::atomic<std::uint64_t> made{0};
  db.conn().tag = mix((static_cast<std::uint64_t>(self()) << 32) ^ made.fetch_add(1) ^ firstGeneration());
  exec(db.get(), "PRAGMA locking_mode=EXCLUSIVE");
  exec(db.get(), "PRAGMA journal_mode=OFF");
  exec(db.get(), "PRAGMA synchronous=OFF");
  exec(db.get(), "PRAGMA secure_delete=ON");
  db.setReusable();
}

// A reader's connection to the copy of `generation`: immutable (no locks, no journal), kept for
// that generation only, as root changes a copy only once the generation has moved away from it.
void openSnapshot(const Site& site, std::uint64_t generation, Db& db) {
  const std::string& file = site.copy(generation);
  const std::string prefix = "s:" + file + "\n";
  db.setKey(prefix + std::to_string(generation));
  if (Conn* pooled = pool().take(db.key())) {
    db.adopt(pooled);
    db.setReusable();
    return;
  }
  pool().dropOthers(prefix, db.key());
  db.openNew(uriOf(file) + "?immutable=1",
             SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI);
  // A copy read while root changes it may look corrupt: checked the more closely.
  exec(db.get(), "PRAGMA cell_size_check=ON");
  db.setReusable();
}

// Stops a reader's statement that runs past its deadline (a copy read while root changes it).
int pastDeadline(void* deadline) { return Clock::now() > *static_cast<Clock::time_point*>(deadline) ? 1 : 0; }

}  // namespace

// ---- the files of a site -----------------------------------------------------------------------

Site::Site(const std::filesystem::path& registryFolder, uid_t publisher)
    : folder(registryFolder),
      own(registryFolder / "machine"),
      lockFile((own / "publish.lock").string()),
      generationFile((registryFolder / "hklm.public.generation").string()),
      copies{(registryFolder / "hklm.public.0.db").string(), (registryFolder / "hklm.public.1.db").string()},
      storeFile((own / "hklm.db").string()),
      oldCopyFile((registryFolder / "hklm.public.db").string()),
      owner(publisher) {}

bool HeldFile::look(const std::string& path, struct stat& st) {
  if (m_fd >= 0 && m_trusted && m_path == path && ::fstat(m_fd, &st) == 0 && holds(st) && st.st_nlink > 0 &&
      st.st_ctim.tv_sec == m_changed.tv_sec && st.st_ctim.tv_nsec == m_changed.tv_nsec)
    return true;
  if (::lstat(path.c_str(), &st) != 0) {
    drop();
    return false;
  }
  struct stat kept;
  const auto named = [&st](const struct stat& other) {
    return other.st_dev == st.st_dev && other.st_ino == st.st_ino;
  };
  if (m_fd < 0 || m_path != path || ::fstat(m_fd, &kept) != 0 || !holds(kept) || !named(kept)) {
    drop();
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return true;  // the name's answer, looked at by name again next time
    if (::fstat(fd, &kept) != 0 || !named(kept)) {
      ::close(fd);  // replaced meanwhile
      return true;
    }
    m_fd = fd;
    m_path = path;
    m_device = kept.st_dev;
    m_inode = kept.st_ino;
  }
  // A change time the coarse clock has moved past is never given again: any later change of the
  // inode gets a later one.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  m_changed = kept.st_ctim;
  m_trusted =
      m_changed.tv_sec < now.tv_sec || (m_changed.tv_sec == now.tv_sec && m_changed.tv_nsec < now.tv_nsec);
  st = kept;
  return true;
}

bool HeldFile::holds(const struct stat& st) const { return st.st_dev == m_device && st.st_ino == m_inode; }

void HeldFile::drop() {
  // A descriptor that no longer is the file (closed and its number taken by another) is not
  // this one's to close.
  struct stat st;
  if (m_fd >= 0 && ::fstat(m_fd, &st) == 0 && holds(st)) ::close(m_fd);
  m_fd = -1;
  m_trusted = false;
}

namespace {
// A thread's view of the generation file.
thread_local HeldFile t_generationFile;
}  // namespace

void lookAtGeneration(const Site& site, Seen& seen) {
  seen.generationFound = t_generationFile.look(site.generationFile, seen.generation);
}

Generation readGeneration(const Site& site) {
  Generation g;
  int fd = ::open(site.generationFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return g;
  g.exists = true;
  unsigned char record[16];
  if (::pread(fd, record, sizeof record, 0) == static_cast<ssize_t>(sizeof record)) {
    g.value = getWord(record);
    g.valid = g.value != 0 && getWord(record + 8) == mix(g.value);
  }
  ::close(fd);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return g;
}

// ---- the publication ---------------------------------------------------------------------------

// The publisher's files of one site, opened and mapped (shared) once per process: the lock file,
// whose first bytes hold the state, and the generation file, so that a writer reads and writes both
// without a system call (what it writes is in the files as soon as it is written, and stays when the
// process dies). Touched only by a thread that holds the lock file.
struct MappedFiles {
  unsigned char* state = nullptr;       // kStateSize bytes at the start of the lock file
  unsigned char* generation = nullptr;  // the generation record; null until mapped
  dev_t generationDevice = 0;
  ino_t generationInode = 0;
};

namespace {

Mutex g_filesMutex;
// By lock file; never destroyed (a thread may publish while the process exits).
std::map<std::string, MappedFiles*>* const g_files PT_GUARDED_BY(g_filesMutex) =
    new std::map<std::string, MappedFiles*>;

}  // namespace

Publication::Publication(const Site& site, const Seen& seen, Clock::time_point deadline)
    : m_site(site), m_seen(seen) {
  {
    MutexLock lock(g_filesMutex);
    auto it = g_files->find(site.lockFile);
    if (it != g_files->end()) {
      m_files = it->second;
    } else {
      int fd = ::open(site.lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) return;
      unsigned char* state = mapShared(fd, kStateSize, site.owner);
      ::close(fd);
      if (!state) return;
      m_files = new MappedFiles;  // kept until the process ends
      m_files->state = state;
      (*g_files)[site.lockFile] = m_files;
    }
  }
  m_fd = lockDescriptor(site.lockFile);
  if (m_fd < 0) return;
  if (locks::lockExclusive(m_fd, deadline)) return;
  m_locked = true;
  m_known = readState(m_files->state, m_state);
}

Publication::~Publication() {
  if (m_locked) ::flock(m_fd, LOCK_UN);
}

bool Publication::step(Step reachedStep) {
  if (!m_stopped && !reached(reachedStep)) m_stopped = true;
  return !m_stopped;
}

bool Publication::sound() const {
  return m_known && m_state.ended && m_state.boot == bootId() && m_seen.generationFound &&
         m_state.storeDevice == static_cast<std::uint64_t>(m_seen.store.st_dev) &&
         m_state.storeInode == static_cast<std::uint64_t>(m_seen.store.st_ino);
}

bool Publication::begin() {
  State open = m_state;
  open.ended = false;
  writeState(m_files->state, open);
  return step(Step::Opened);
}

void Publication::abandon() {
  if (m_known) writeState(m_files->state, m_state);
}

bool Publication::publish(Conn& store, const Change& change, bool anew) {
  bool ok = false;
  std::uint64_t next = 0;
  if (!anew && sound()) {
    next = m_state.generation + 1;
    std::uint64_t& nextWriter = m_state.writer[next % 2];
    std::uint64_t& shownWriter = m_state.writer[m_state.generation % 2];
    ok = applyToCopy(next, change, nextWriter) && step(Step::NextChanged) && setGeneration(next) &&
         step(Step::Directed) && applyToCopy(m_state.generation, change, shownWriter) &&
         step(Step::ShownChanged);
    if (m_stopped) return false;
    if (!ok) {
      Generation shown = readGeneration(m_site);
      if (shown.valid && shown.value > m_state.generation) m_state.generation = shown.value;
    }
  }
  if (!ok) {
    if (!rebuild(store)) return false;
    next = m_state.generation;
  }
  m_state.generation = next;
  m_state.ended = true;
  m_state.storeDevice = static_cast<std::uint64_t>(m_seen.store.st_dev);
  m_state.storeInode = static_cast<std::uint64_t>(m_seen.store.st_ino);
  m_state.boot = bootId();
  m_known = true;
  writeState(m_files->state, m_state);
  return step(Step::Ended);
}

// Both copies made from the store; m_state.generation is then the one the readers are directed to.
bool Publication::rebuild(Conn& store) {
  // Until both copies are made, they count as not made (a writer killed midway).
  m_state.ended = false;
  writeState(m_files->state, m_state);
  removeLeftovers();
  if (!step(Step::Cleared)) return false;
  Generation shown = readGeneration(m_site);
  std::uint64_t last = std::max(m_known ? m_state.generation : 0, shown.valid ? shown.value : 0);
  const std::uint64_t next = last == 0 ? firstGeneration() : last + 1;
  // The copy nobody is directed to first, then the number, then the other one.
  m_state.writer[0] = m_state.writer[1] = 0;
  if (!buildCopy(store, next) || !setGeneration(next) || !step(Step::Directed) || !buildCopy(store, next + 1))
    return false;
  ::unlink(m_site.oldCopyFile.c_str());
  m_state.generation = next;
  return true;
}

// Makes the change in the copy of `generation`; `writer` is the copy's last writer before and after.
bool Publication::applyToCopy(std::uint64_t generation, const Change& change, std::uint64_t& writer) {
  try {
    Db db;
    openCopy(m_site.copy(generation), writer, db);
    writer = 0;
    if (change.apply) {
      if (!change.oneStatement) run(db.conn(), "BEGIN IMMEDIATE");
      change.apply(db.conn());
      if (!change.oneStatement) run(db.conn(), "COMMIT");
    }
    writer = db.conn().tag;
    return true;
  } catch (const DbError&) {
    return false;
  }
}

// Removes what a writer that died while it made copies left in registry/machine/ (its copies and
// their journals). Only with the lock held: no other writer is at work.
void Publication::removeLeftovers() {
  DIR* dir = ::opendir(m_site.own.c_str());
  if (dir == nullptr) return;
  const int dirFd = ::dirfd(dir);
  while (struct dirent* e = ::readdir(dir)) {
    if (std::strncmp(e->d_name, "publish-", 8) == 0) ::unlinkat(dirFd, e->d_name, 0);
  }
  ::closedir(dir);
}

// Makes the copy of `generation` anew from the store (a connection outside any transaction).
bool Publication::buildCopy(Conn& store, std::uint64_t generation) {
  static std::atomic<unsigned> counter{0};
  // Made in the publisher's own folder (no other account may open, and so lock, the copy while it
  // is written), then moved into place.
  const std::string hidden = (m_site.own / ("publish-" + std::to_string(self()) + "-" +
                                            std::to_string(counter.fetch_add(1)) + ".tmp"))
                                 .string();
  ::unlink(hidden.c_str());
  bool ok = true;
  try {
    // VACUUM INTO syncs the copy as the store's connection syncs the store. A copy needs no sync:
    // what readers see is the page cache, a copy is made anew after every boot (as after a writer
    // that died midway), and the changes made in place to it are never synced either.
    struct Level {
      Conn& conn;
      std::int64_t was;
      explicit Level(Conn& c) : conn(c), was(level(c)) {
        if (was != 0) detail::exec(conn.get(), "PRAGMA synchronous=OFF");
      }
      ~Level() {
        if (was == 0) return;
        const std::string back = "PRAGMA synchronous=" + std::to_string(was);
        sqlite3_exec(conn.get(), back.c_str(), nullptr, nullptr, nullptr);
      }
      static std::int64_t level(Conn& c) {
        detail::Stmt current(c, "PRAGMA synchronous");
        return current.step() ? current.integer(0) : 0;
      }
    } unsynced(store);
    detail::Stmt copy(store, "VACUUM INTO ?1");
    copy.bind(1, hidden);
    copy.step();
    if (!step(Step::MadeAside)) return false;
    ok = ::chmod(hidden.c_str(), 0644) == 0 && ::rename(hidden.c_str(), m_site.copy(generation).c_str()) == 0;
  } catch (const DbError&) {
    ok = false;
  }
  if (!ok) ::unlink(hidden.c_str());
  return ok && step(Step::Placed);
}

// Directs the readers to `value`: the record written in place (16 bytes, the check word second),
// the file made (0644) and mapped when it is missing or not the one mapped.
bool Publication::setGeneration(std::uint64_t value) {
  const bool mapped = m_files->generation && m_seen.generationFound &&
                      m_files->generationDevice == m_seen.generation.st_dev &&
                      m_files->generationInode == m_seen.generation.st_ino;
  if (!mapped) {
    int fd = ::open(m_site.generationFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat st;
    unsigned char* at =
        ::fchmod(fd, 0644) == 0 && ::fstat(fd, &st) == 0 ? mapShared(fd, 16, m_site.owner) : nullptr;
    ::close(fd);
    if (!at) return false;
    m_files->generation = at;  // an earlier mapping stays (another thread may still read it)
    m_files->generationDevice = st.st_dev;
    m_files->generationInode = st.st_ino;
    m_seen.generationFound = true;
    m_seen.generation = st;
  }
  unsigned char record[16];
  putWord(record, value);
  putWord(record + 8, mix(value));
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::memcpy(m_files->generation, record, sizeof record);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return true;
}

bool Publication::readState(const unsigned char* record, State& out) {
  if (getWord(record) != kStateMagic || getWord(record + kStateSize - 8) != stateCheck(record)) return false;
  out.generation = getWord(record + 8);
  out.ended = getWord(record + 16) == 1;
  out.storeDevice = getWord(record + 24);
  out.storeInode = getWord(record + 32);
  out.writer[0] = getWord(record + 40);
  out.writer[1] = getWord(record + 48);
  const char* boot = reinterpret_cast<const char*>(record + kBootAt);
  out.boot.assign(boot, strnlen(boot, kBootSize));
  return true;
}

void Publication::writeState(unsigned char* at, const State& state) {
  unsigned char record[kStateSize] = {};
  putWord(record, kStateMagic);
  putWord(record + 8, state.generation);
  putWord(record + 16, state.ended ? 1 : 0);
  putWord(record + 24, state.storeDevice);
  putWord(record + 32, state.storeInode);
  putWord(record + 40, state.writer[0]);
  putWord(record + 48, state.writer[1]);
  std::memcpy(record + kBootAt, state.boot.data(), std::min(state.boot.size(), kBootSize));
  putWord(record + kStateSize - 8, stateCheck(record));
  std::memcpy(at, record, sizeof record);
}

// ---- repairs -----------------------------------------------------------------------------------

bool repair(const Site& site, Seen& seen, Clock::time_point deadline) {
  try {
    Db db;
    db.setKey("w:" + site.storeFile);
    Conn* pooled = pool().take(db.key());
    if (pooled && (pooled->storeDevice != seen.store.st_dev || pooled->storeInode != seen.store.st_ino)) {
      delete pooled;  // opened on a store file that is no longer there
      pooled = nullptr;
    }
    if (pooled) {
      db.adopt(pooled);
    } else {
      db.openNew(site.storeFile, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX);
      sqlite3_busy_timeout(db.get(), detail::kBusyTimeoutMs);
    }
    Publication publication(site, seen, deadline);
    if (!publication.locked()) return false;  // a writer is at it: it publishes
    return publication.sound() || publication.publish(db.conn(), Change{}, true);
  } catch (const DbError&) {
    return false;
  }
}

Keeper::Keeper(const Site& site) : m_site(site) {
  m_events = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  m_stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_events < 0 || m_stop < 0) return;
  m_watch = ::inotify_add_watch(m_events, site.own.c_str(), IN_CLOSE_WRITE | IN_ONLYDIR | IN_DONT_FOLLOW);
  if (m_watch < 0) return;
  m_thread = std::thread([this] { run(); });
}

Keeper::~Keeper() {
  if (m_thread.joinable()) {
    const std::uint64_t one = 1;
    if (::write(m_stop, &one, sizeof one) != sizeof one) std::abort();  // the thread would never end
    m_thread.join();
  }
  if (m_events >= 0) ::close(m_events);
  if (m_stop >= 0) ::close(m_stop);
}

void Keeper::run() {
  look();
  const std::string lockName = std::filesystem::path(m_site.lockFile).filename().string();
  alignas(struct inotify_event) char buffer[4096];
  for (;;) {
    struct pollfd fds[2] = {{m_events, POLLIN, 0}, {m_stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    bool closed = false;
    for (;;) {
      const ssize_t n = ::read(m_events, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        if (event->len > 0 && lockName == event->name) closed = true;
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
    if (closed) look();
  }
}

// Makes the copies anew when the state record says they do not show the store (read with the
// lock, as the writers write it; one that ended is left as it is).
void Keeper::look() {
  Seen seen;
  if (::lstat(m_site.storeFile.c_str(), &seen.store) != 0) return;  // nothing was published
  lookAtGeneration(m_site, seen);
  repair(m_site, seen, Clock::now() + std::chrono::seconds(10));
}

// ---- the readers -------------------------------------------------------------------------------

Status read(const Site& site, const std::function<Status(Conn*)>& body, Clock::time_point deadline) {
  auto pause = std::chrono::milliseconds(1);
  for (bool again = false;; again = true) {
    const Generation before = readGeneration(site);
    if (!before.exists) return body(nullptr);
    if (before.valid) {
      Status result = Status::Failed;
      bool failed = false;
      int code = SQLITE_OK;
      try {
        Db db;
        openSnapshot(site, before.value, db);
        struct Clear {
          sqlite3* db;
          ~Clear() { sqlite3_progress_handler(db, 0, nullptr, nullptr); }
        } clear{db.get()};
        sqlite3_progress_handler(db.get(), 1000, pastDeadline, &deadline);
        run(db.conn(), "BEGIN");
        result = detail::schemaVersion(db.conn()) < 1 ? body(nullptr) : body(&db.conn());
        run(db.conn(), "COMMIT");
      } catch (const DbError& e) {
        failed = true;
        code = e.code;
      }
      reached(Step::Read);
      const Generation after = readGeneration(site);
      if (after.valid && after.value == before.value) return failed ? detail::statusOf(code) : result;
    }
    // Root is at work on the copies: it is done within a moment (the first try again at once).
    if (Clock::now() > deadline) return Status::Failed;
    if (again && !internal::pauseBeforeRetry(deadline, pause, std::chrono::milliseconds(5)))
      return Status::Failed;
  }
}

// ---- the seams ---------------------------------------------------------------------------------

bool readsThroughCopies() {
  return g_readThroughCopies.load(std::memory_order_relaxed) > 0 || ::geteuid() != 0;
}

ReadThroughCopies::ReadThroughCopies() { g_readThroughCopies.fetch_add(1); }
ReadThroughCopies::~ReadThroughCopies() { g_readThroughCopies.fetch_sub(1); }

StepObserver::StepObserver(std::function<bool(Step)> step) {
  MutexLock lock(g_stepMutex);
  g_step = std::move(step);
  g_stepObserved.store(true, std::memory_order_release);
}

StepObserver::~StepObserver() {
  MutexLock lock(g_stepMutex);
  g_stepObserved.store(false, std::memory_order_release);
  g_step = nullptr;
}

}  // namespace tessaband::platform::registry::publication

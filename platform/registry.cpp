#include "platform/registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/accounts.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/security.h"
#include "platform/thread_annotations.h"
#include "platform/utf8.h"

namespace tessaband::platform::registry {

using utf8::appendUtf8;
using utf8::decodeUtf8;

namespace {

// ---- text ---------------------------------------------------------------------------------------

// A pair range where the upper-case letter has the even (or odd) code and its lower-case twin the
// next one.
bool pairRange(char32_t c, char32_t first, char32_t last, bool upperIsEven, char32_t& up) {
  if (c < first || c > last) return false;
  bool even = (c % 2) == 0;
  up = (even == upperIsEven) ? c : c - 1;
  return true;
}

char32_t upper(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  char32_t up;
  if (c >= 0xE0 && c <= 0xFE) return c == 0xF7 ? c : c - 32;
  if (c == 0xFF) return 0x178;
  if (c < 0x100) return c;
  if (pairRange(c, 0x100, 0x12F, true, up)) return up;
  if (pairRange(c, 0x132, 0x137, true, up)) return up;
  if (pairRange(c, 0x139, 0x148, false, up)) return up;
  if (pairRange(c, 0x14A, 0x177, true, up)) return up;
  if (pairRange(c, 0x179, 0x17E, false, up)) return up;
  if (pairRange(c, 0x1CD, 0x1DC, false, up)) return up;
  if (pairRange(c, 0x1DE, 0x1EF, true, up)) return up;
  if (pairRange(c, 0x1F8, 0x21F, true, up)) return up;
  if (pairRange(c, 0x222, 0x233, true, up)) return up;
  if (pairRange(c, 0x246, 0x24F, true, up)) return up;
  // Greek
  if (c == 0x3AC) return 0x386;
  if (c >= 0x3AD && c <= 0x3AF) return c - 37;
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x3B1 && c <= 0x3CB) return c - 32;
  if (c == 0x3CC) return 0x38C;
  if (c == 0x3CD || c == 0x3CE) return c - 63;
  if (pairRange(c, 0x3D8, 0x3EF, true, up)) return up;
  // Cyrillic
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  if (pairRange(c, 0x460, 0x481, true, up)) return up;
  if (pairRange(c, 0x48A, 0x4BF, true, up)) return up;
  if (pairRange(c, 0x4C1, 0x4CE, false, up)) return up;
  if (c == 0x4CF) return 0x4C0;
  if (pairRange(c, 0x4D0, 0x52F, true, up)) return up;
  // Armenian
  if (c >= 0x561 && c <= 0x586) return c - 48;
  // Latin Extended Additional
  if (pairRange(c, 0x1E00, 0x1E95, true, up)) return up;
  if (pairRange(c, 0x1EA0, 0x1EFF, true, up)) return up;
  // Roman numerals, circled letters, full-width letters
  if (c >= 0x2170 && c <= 0x217F) return c - 16;
  if (c >= 0x24D0 && c <= 0x24E9) return c - 26;
  if (c >= 0xFF41 && c <= 0xFF5A) return c - 32;
  return c;
}

// ---- paths --------------------------------------------------------------------------------------

constexpr std::size_t kMaxDepth = 512;
constexpr std::size_t kMaxNameBytes = 16383 * 3;

struct Name {
  std::string name;
  std::string fold;
};

bool validName(const std::string& name) {
  return name.size() <= kMaxNameBytes && name.find('\0') == std::string::npos;
}

// Splits a key path; false for a malformed one.
bool splitPath(const std::string& path, std::vector<Name>& out) {
  out.clear();
  std::size_t begin = 0, end = path.size();
  if (begin < end && path[begin] == '\\') ++begin;
  if (end > begin && path[end - 1] == '\\') --end;
  if (begin >= end) return true;  // the root key
  std::size_t pos = begin;
  while (pos <= end) {
    std::size_t next = path.find('\\', pos);
    if (next == std::string::npos || next > end) next = end;
    std::string part = path.substr(pos, next - pos);
    if (part.empty() || !validName(part)) return false;
    auto fold = caseFold(part);
    if (!fold) return false;
    out.push_back(Name{std::move(part), std::move(*fold)});
    if (out.size() > kMaxDepth) return false;
    pos = next + 1;
  }
  return true;
}

// ---- the database ------------------------------------------------------------------------------

// Every operation ends within kRetryLimit (a busy store fails it then): only root's own processes
// can hold HKLM's store, and an account's hive only that account's and root's.
constexpr int kBusyTimeoutMs = 2000;
constexpr auto kRetryLimit = std::chrono::seconds(10);

struct DbError {
  int code;
};

// Open connections are kept per process and database file for the next operation (opening a
// WAL database whose log no other connection holds open means reading the whole log again). A
// process made by fork() never uses its parent's connections.
class Pool {
 public:
  sqlite3* take(const std::string& key) {
    MutexLock lock(m_mutex);
    forkCheck();
    auto it = m_idle.find(key);
    if (it == m_idle.end() || it->second.empty()) return nullptr;
    sqlite3* db = it->second.back();
    it->second.pop_back();
    return db;
  }
  // False when the pool is full (the caller closes the connection then).
  bool give(const std::string& key, sqlite3* db) {
    MutexLock lock(m_mutex);
    forkCheck();
    auto& idle = m_idle[key];
    if (idle.size() >= 4) return false;
    idle.push_back(db);
    return true;
  }
  // Closes the idle connections kept for `file` under any key but `current` (a published copy
  // that was replaced since they were opened).
  void dropOthers(const std::string& file, const std::string& current) {
    MutexLock lock(m_mutex);
    forkCheck();
    for (auto it = m_idle.begin(); it != m_idle.end();) {
      if (it->first != current && it->first.compare(0, file.size(), file) == 0) {
        for (sqlite3* db : it->second) sqlite3_close_v2(db);
        it = m_idle.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  void forkCheck() REQUIRES(m_mutex) {
    pid_t self = ::getpid();
    if (self != m_pid) {
      m_idle.clear();  // the parent's connections: dropped, never used or closed here
      m_pid = self;
    }
  }
  Mutex m_mutex;
  pid_t m_pid GUARDED_BY(m_mutex) = ::getpid();
  std::map<std::string, std::vector<sqlite3*>> m_idle GUARDED_BY(m_mutex);
};

Pool& pool() {
  static Pool* instance = new Pool;  // lives until the process ends
  return *instance;
}

class Db {
 public:
  Db() = default;
  ~Db() {
    if (!m_db) return;
    if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (m_reusable && sqlite3_get_autocommit(m_db) && pool().give(m_key, m_db)) return;
    sqlite3_close_v2(m_db);
  }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  sqlite3*& handle() { return m_db; }
  sqlite3* get() const { return m_db; }
  void setKey(std::string key) { m_key = std::move(key); }
  const std::string& key() const { return m_key; }
  // Set once the connection is fully set up.
  void setReusable() { m_reusable = true; }

 private:
  sqlite3* m_db = nullptr;
  std::string m_key;
  bool m_reusable = false;
};

class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) {
    int rc = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr);
    if (rc != SQLITE_OK) throw DbError{rc};
  }
  ~Stmt() { sqlite3_finalize(m_stmt); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int i, std::int64_t v) {
    check(sqlite3_bind_int64(m_stmt, i, v));
    return *this;
  }
  Stmt& bind(int i, const std::string& s) {
    check(sqlite3_bind_text(m_stmt, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Stmt& bindBlob(int i, const std::vector<std::uint8_t>& data) {
    static const std::uint8_t kEmpty = 0;
    const void* p = data.empty() ? static_cast<const void*>(&kEmpty) : data.data();
    check(sqlite3_bind_blob(m_stmt, i, p, static_cast<int>(data.size()), SQLITE_TRANSIENT));
    return *this;
  }
  // True while a row is there.
  bool step() {
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw DbError{rc};
  }
  std::int64_t integer(int col) { return sqlite3_column_int64(m_stmt, col); }
  std::string text(int col) {
    const unsigned char* p = sqlite3_column_text(m_stmt, col);
    int n = sqlite3_column_bytes(m_stmt, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
  }
  std::vector<std::uint8_t> blob(int col) {
    const void* p = sqlite3_column_blob(m_stmt, col);
    int n = sqlite3_column_bytes(m_stmt, col);
    if (!p || n <= 0) return {};
    const auto* b = static_cast<const std::uint8_t*>(p);
    return std::vector<std::uint8_t>(b, b + n);
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) throw DbError{rc};
  }
  sqlite3_stmt* m_stmt = nullptr;
};

void exec(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw DbError{rc};
}

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL,"
    " UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS vals("
    " id INTEGER PRIMARY KEY, key INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key, fold));"
    "PRAGMA user_version = 1;";

bool isBusy(int code) {
  int primary = code & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_PROTOCOL;
}

Status statusOf(int code) {
  switch (code & 0xFF) {
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return Status::AccessDenied;
    default:
      return Status::Failed;
  }
}

std::filesystem::path storeFolder() { return machineRoot() / "registry"; }
std::filesystem::path usersFolder() { return storeFolder() / "users"; }
std::filesystem::path machineFolder() { return storeFolder() / "machine"; }
std::filesystem::path machineFile() { return machineFolder() / "hklm.db"; }
std::filesystem::path publishedFile() { return storeFolder() / "hklm.public.db"; }

// Root sets up the tree: registry/ (0755), registry/users/ (01733) and registry/machine/ (0700),
// all root-owned. A store of HKLM left in registry/ by an earlier layout moves into its folder.
Status ensureTree() {
  using security::Descriptor;
  if (auto ec = security::createFolders(machineRoot(), Descriptor{0, 0, 0755})) return Status::Failed;
  std::error_code ec = security::createFolder(storeFolder(), Descriptor{0, 0, 0755});
  if (ec && ec != std::errc::file_exists) return Status::Failed;
  ec = security::createFolder(usersFolder(), Descriptor{0, 0, 01733});
  if (ec && ec != std::errc::file_exists) return Status::Failed;
  ec = security::createFolder(machineFolder(), Descriptor{0, 0, 0700});
  if (ec && ec != std::errc::file_exists) return Status::Failed;
  struct stat st;
  if (::lstat(machineFile().c_str(), &st) != 0 && errno == ENOENT) {
    const std::filesystem::path old = storeFolder() / "hklm.db";
    if (::lstat(old.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0) {
      for (const char* suffix : {"-wal", "-shm", ""}) {
        const std::string from = old.string() + suffix;
        const std::string to = machineFile().string() + suffix;
        if (::rename(from.c_str(), to.c_str()) == 0) ::chmod(to.c_str(), 0600);
      }
    }
  }
  return Status::Ok;
}

// Root publishes HKLM for the other accounts after each write that changed it: a copy of the whole store,
// made in registry/machine/ and renamed over registry/hklm.public.db (root-owned, 0644), which readers open
// immutable (they lock nothing root uses, and what they hold open is a copy root has left). Root's writers
// publish one at a time under registry/machine/publish.lock (root's alone); each copy starts after its own
// commit and the last copy renamed in is the last one made, so the published store holds every commit. The
// wait for the lock is bounded.
Status publish(sqlite3* db, std::chrono::steady_clock::time_point deadline) {
  const std::filesystem::path lockFile = machineFolder() / "publish.lock";
  int lock = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0) return Status::Failed;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{lock};
  for (int pause = 1;;) {
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) return Status::Failed;
    if (std::chrono::steady_clock::now() > deadline) return Status::Failed;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    pause = std::min(pause * 2, 20);
  }
  static std::atomic<unsigned> counter{0};
  // Made in root's own folder (no other account may open, and so lock, the copy while it is
  // written), then moved into place.
  const std::string hidden = (machineFolder() / ("publish-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(counter.fetch_add(1)) + ".tmp"))
                                 .string();
  ::unlink(hidden.c_str());
  Status result = Status::Ok;
  try {
    Stmt copy(db, "VACUUM INTO ?1");
    copy.bind(1, hidden);
    copy.step();
    if (::chmod(hidden.c_str(), 0644) != 0 || ::rename(hidden.c_str(), publishedFile().c_str()) != 0)
      result = Status::Failed;
  } catch (const DbError&) {
    result = Status::Failed;
  }
  if (result != Status::Ok) ::unlink(hidden.c_str());
  return result;
}

// Makes the database file when it is missing, with its owner and mode, never through a link.
Status ensureFile(const std::filesystem::path& file, uid_t owner, gid_t group, mode_t mode) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return Status::Ok;
    return errno == EACCES || errno == EPERM ? Status::AccessDenied : Status::Failed;
  }
  bool ok = true;
  if (::geteuid() == 0 && (owner != 0 || group != 0)) ok = ::fchown(fd, owner, group) == 0;
  ok = ok && ::fchmod(fd, mode) == 0;
  ::close(fd);
  return ok ? Status::Ok : Status::Failed;
}

// The folder of a user's hive: made when missing (by root for the user, or by the user), and
// accepted only when it is a real folder owned by the user and closed to everyone else. Root moves
// aside anything else in its place; the user refuses it (it cannot move another account's entry).
Status ensureUserFolder(uid_t user, std::filesystem::path& folder) {
  folder = usersFolder() / std::to_string(user);
  if (::geteuid() == 0) {
    if (ensureTree() != Status::Ok) return Status::Failed;
    gid_t gid = user;
    if (auto account = accounts::findUser(user)) gid = account->gid;
    // Made by root for the user; whatever another account put there first (a folder of its own,
    // a link, a file) is moved aside, never adopted.
    std::error_code ec;
    files::Descriptor users = files::openFolder(usersFolder(), ec);
    if (!users.valid()) return Status::Failed;
    files::Descriptor own =
        files::ensureFolderAt(users, std::to_string(user), files::FolderForm{user, gid, 0700}, ec);
    if (!own.valid()) return Status::Failed;
  } else {
    std::error_code ec =
        security::createFolder(folder, security::Descriptor{std::nullopt, std::nullopt, 0700});
    if (ec && ec != std::errc::file_exists)
      return ec == std::errc::permission_denied ? Status::AccessDenied : Status::Failed;
  }
  int fd = ::open(folder.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Status::AccessDenied;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == user && (st.st_mode & 077) == 0;
  ::close(fd);
  return ok ? Status::Ok : Status::AccessDenied;
}

enum class Mode { Read, Write };

// How one operation reaches its database.
struct Target {
  std::filesystem::path file;
  bool writable = false;        // this process may write the hive
  bool exists = false;          // the database file is there
  bool published = false;       // root's HKLM: every write is published for the other accounts
  bool snapshot = false;        // the published copy of HKLM, read-only and never changed in place
  bool publishMissing = false;  // root's HKLM has no published copy yet: any operation makes one
};

Status resolve(Hive hive, uid_t user, Mode mode, Target& t) {
  uid_t self = ::geteuid();
  if (hive == Hive::LocalMachine) {
    if (self == 0) {
      t.file = machineFile();
      // A store that stands needs neither its tree nor its file made (both would find them there).
      struct stat stored;
      if (::lstat(t.file.c_str(), &stored) != 0 || !S_ISREG(stored.st_mode)) {
        if (ensureTree() != Status::Ok) return Status::Failed;
        if (Status s = ensureFile(t.file, 0, 0, 0600); s != Status::Ok) return s;
      }
      t.writable = true;
      t.exists = true;
      t.published = true;
      struct stat st;
      t.publishMissing = ::lstat(publishedFile().c_str(), &st) != 0;
      return Status::Ok;
    }
    if (mode == Mode::Write) return Status::AccessDenied;
    t.file = publishedFile();
    t.snapshot = true;
    struct stat st;
    t.exists = ::stat(t.file.c_str(), &st) == 0;
    return Status::Ok;
  }
  if (self != 0 && self != user) return Status::AccessDenied;
  std::filesystem::path folder;
  if (Status s = ensureUserFolder(user, folder); s != Status::Ok) return s;
  t.file = folder / "hkcu.db";
  gid_t gid = user;
  if (self == 0) {
    if (auto account = accounts::findUser(user)) gid = account->gid;
  }
  if (Status s = ensureFile(t.file, user, gid, 0600); s != Status::Ok) return s;
  t.writable = true;
  t.exists = true;
  return Status::Ok;
}

void openDb(const Target& t, Db& db) {
  db.setKey((t.writable ? "w:" : "r:") + t.file.string());
  if (t.snapshot) {
    // A published copy is replaced, not changed: immutable (no locks, no journal), and a connection
    // is kept for the same file only (same device, inode, size and change time). The file is looked
    // at before it is opened: a copy replaced in between is opened again next time, never kept
    // under the new copy's name.
    struct stat st;
    if (::lstat(t.file.c_str(), &st) != 0) throw DbError{SQLITE_CANTOPEN};
    std::string prefix = "s:" + t.file.string() + "\n";
    db.setKey(prefix + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
              std::to_string(st.st_size) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
              std::to_string(st.st_ctim.tv_nsec));
    if (sqlite3* pooled = pool().take(db.key())) {
      db.handle() = pooled;
      db.setReusable();
      return;
    }
    pool().dropOthers(prefix, db.key());
    std::string uri = "file:";
    for (unsigned char c : t.file.string()) {
      if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
        uri += static_cast<char>(c);
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        uri += hex;
      }
    }
    uri += "?immutable=1";
    int rc = sqlite3_open_v2(
        uri.c_str(), &db.handle(),
        SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) throw DbError{rc};
    sqlite3_extended_result_codes(db.get(), 1);
    db.setReusable();
    return;
  }
  if (sqlite3* pooled = pool().take(db.key())) {
    db.handle() = pooled;
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    db.setReusable();
    return;
  }
  int flags = (t.writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOFOLLOW |
              SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(t.file.c_str(), &db.handle(), flags, nullptr);
  if (rc != SQLITE_OK) throw DbError{rc};
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  if (t.writable) {
    std::string current;
    {
      Stmt mode(db.get(), "PRAGMA journal_mode");
      current = mode.step() ? mode.text(0) : std::string();
    }
    if (current != "wal") {
      Stmt set(db.get(), "PRAGMA journal_mode=WAL");
      set.step();
    }
    exec(db.get(), "PRAGMA synchronous=NORMAL");
    exec(db.get(), "PRAGMA journal_size_limit=1048576");
  }
  db.setReusable();
}

std::int64_t schemaVersion(sqlite3* db) {
  Stmt s(db, "PRAGMA user_version");
  return s.step() ? s.integer(0) : 0;
}

// Runs one operation as one transaction, again when the database was busy.
// durable: the commit reaches the disk before it returns (synchronous=FULL for this transaction;
// the connection goes back to NORMAL afterwards).
template <class Body>
Status transaction(Hive hive, uid_t user, Mode mode, Body body, bool durable = false) {
  Target target;
  if (Status s = resolve(hive, user, mode, target); s != Status::Ok) return s;
  auto deadline = std::chrono::steady_clock::now() + kRetryLimit;
  int delayMs = 2;
  for (;;) {
    try {
      Db db;
      struct SyncRestore {
        sqlite3* db = nullptr;
        ~SyncRestore() {
          if (!db) return;
          if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
          sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        }
      } restore;
      bool empty = !target.exists;
      // Whether the transaction changed the store: a write that found everything in place (a key
      // opened with creation that was there) leaves the published copy as it is.
      bool changed = false;
      int changesBefore = 0;
      if (!empty) {
        openDb(target, db);
        if (durable && mode == Mode::Write) {
          exec(db.get(), "PRAGMA synchronous=FULL");
          restore.db = db.get();
        }
        exec(db.get(), mode == Mode::Write ? "BEGIN IMMEDIATE" : "BEGIN");
        if (schemaVersion(db.get()) < 1) {
          if (mode == Mode::Write) {
            exec(db.get(), kSchema);
            changed = true;
          } else {
            empty = true;
          }
        }
        changesBefore = sqlite3_total_changes(db.get());
      }
      Status result;
      if (empty) {
        result = body(nullptr);
      } else {
        result = body(db.get());
        changed = changed || sqlite3_total_changes(db.get()) != changesBefore;
        exec(db.get(), "COMMIT");
        if (target.published && ((mode == Mode::Write && changed) || target.publishMissing)) {
          // Published also when nothing changed while the copy is missing, so that it comes back.
          if (Status p = publish(db.get(), deadline); p != Status::Ok) return p;
        }
      }
      return result;
    } catch (const DbError& e) {
      if (!isBusy(e.code) || std::chrono::steady_clock::now() > deadline) return statusOf(e.code);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    delayMs = std::min(delayMs * 2, 50);
  }
}

// The observer of value commits (ValueCommitObserver); the flag spares writes the lock while none
// is set.
Mutex g_commitObserverMutex;
std::function<void(const ValueCommit&)> g_commitObserver GUARDED_BY(g_commitObserverMutex);
std::atomic<bool> g_commitObserved{false};

std::optional<std::int64_t> findKey(sqlite3* db, const std::vector<Name>& path) {
  std::int64_t id = 0;
  for (const Name& part : path) {
    if (db == nullptr) return std::nullopt;
    Stmt s(db, "SELECT id FROM keys WHERE parent=?1 AND fold=?2");
    s.bind(1, id).bind(2, part.fold);
    if (!s.step()) return std::nullopt;
    id = s.integer(0);
  }
  return id;
}

std::int64_t createKey(sqlite3* db, const std::vector<Name>& path) {
  std::int64_t id = 0;
  for (const Name& part : path) {
    Stmt s(db, "SELECT id FROM keys WHERE parent=?1 AND fold=?2");
    s.bind(1, id).bind(2, part.fold);
    if (s.step()) {
      id = s.integer(0);
      continue;
    }
    Stmt ins(db, "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)");
    ins.bind(1, id).bind(2, part.name).bind(3, part.fold);
    ins.step();
    id = sqlite3_last_insert_rowid(db);
  }
  return id;
}

uid_t defaultUser(Hive hive) { return hive == Hive::CurrentUser ? ::geteuid() : 0; }

}  // namespace

// ---- names and types ---------------------------------------------------------------------------

std::optional<Hive> parseHive(std::string_view text) {
  std::string up;
  for (char c : text) up.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c);
  if (up == "HKLM" || up == "HKEY_LOCAL_MACHINE") return Hive::LocalMachine;
  if (up == "HKCU" || up == "HKEY_CURRENT_USER") return Hive::CurrentUser;
  return std::nullopt;
}

std::string typeName(std::uint32_t type) {
  switch (type) {
    case REG_NONE:
      return "REG_NONE";
    case REG_SZ:
      return "REG_SZ";
    case REG_EXPAND_SZ:
      return "REG_EXPAND_SZ";
    case REG_BINARY:
      return "REG_BINARY";
    case REG_DWORD:
      return "REG_DWORD";
    case REG_MULTI_SZ:
      return "REG_MULTI_SZ";
    case REG_QWORD:
      return "REG_QWORD";
    default:
      return std::string();
  }
}

std::optional<std::uint32_t> parseTypeName(std::string_view text) {
  std::string up;
  for (char c : text) up.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c);
  for (std::uint32_t t : {0u, 1u, 2u, 3u, 4u, 7u, 11u})
    if (typeName(t) == up) return t;
  return std::nullopt;
}

bool isKnownType(std::uint32_t type) { return !typeName(type).empty(); }

const char* statusText(Status status) {
  switch (status) {
    case Status::Ok:
      return "ok";
    case Status::NotFound:
      return "not found";
    case Status::AccessDenied:
      return "access denied";
    case Status::InvalidArgument:
      return "invalid argument";
    case Status::Failed:
      return "failed";
  }
  return "failed";
}

std::optional<std::string> caseFold(std::string_view utf8) {
  std::u32string cps;
  if (!decodeUtf8(utf8, cps)) return std::nullopt;
  std::string out;
  out.reserve(utf8.size());
  for (char32_t c : cps) appendUtf8(out, upper(c));
  return out;
}

std::optional<std::vector<std::uint8_t>> encodeString(std::string_view utf8) {
  std::u32string cps;
  if (!decodeUtf8(utf8, cps)) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(cps.size() * 2);
  auto unit = [&out](char32_t u) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>((u >> 8) & 0xFF));
  };
  for (char32_t c : cps) {
    if (c >= 0x10000) {
      c -= 0x10000;
      unit(0xD800 + (c >> 10));
      unit(0xDC00 + (c & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

std::string decodeString(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  std::size_t n = bytes.size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    char32_t u = bytes[2 * i] | (static_cast<char32_t>(bytes[2 * i + 1]) << 8);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      char32_t v = bytes[2 * i + 2] | (static_cast<char32_t>(bytes[2 * i + 3]) << 8);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    appendUtf8(out, u);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> encodeMultiString(const std::vector<std::string>& items) {
  std::vector<std::uint8_t> out;
  for (const std::string& item : items) {
    if (item.find('\0') != std::string::npos) return std::nullopt;
    auto bytes = encodeString(item);
    if (!bytes) return std::nullopt;
    out.insert(out.end(), bytes->begin(), bytes->end());
    out.push_back(0);
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::vector<std::string> decodeMultiString(const std::vector<std::uint8_t>& bytes) {
  std::string all = decodeString(bytes);
  std::vector<std::string> items;
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t end = all.find('\0', pos);
    if (end == std::string::npos) {
      items.push_back(all.substr(pos));
      break;
    }
    if (end == pos) break;  // the terminating empty item
    items.push_back(all.substr(pos, end - pos));
    pos = end + 1;
  }
  return items;
}

// ---- the store ---------------------------------------------------------------------------------

Store::Store(Hive hive) : m_hive(hive), m_user(defaultUser(hive)) {}
Store::Store(Hive hive, uid_t user) : m_hive(hive), m_user(hive == Hive::CurrentUser ? user : 0) {}

std::filesystem::path Store::file() const {
  if (m_hive == Hive::LocalMachine) return machineFile();
  return usersFolder() / std::to_string(m_user) / "hkcu.db";
}

Status Store::openKey(const std::string& path, bool create) const {
  std::vector<Name> parts;
  if (!splitPath(path, parts)) return Status::InvalidArgument;
  if (create && !parts.empty()) {
    return transaction(m_hive, m_user, Mode::Write, [&](sqlite3* db) {
      createKey(db, parts);
      return Status::Ok;
    });
  }
  return transaction(m_hive, m_user, Mode::Read,
                     [&](sqlite3* db) { return findKey(db, parts) ? Status::Ok : Status::NotFound; });
}

Status Store::setValue(const std::string& path, const std::string& name, std::uint32_t type,
                       const std::vector<std::uint8_t>& data, bool durable) const {
  std::vector<Name> parts;
  if (!splitPath(path, parts) || !validName(name) || !isKnownType(type)) return Status::InvalidArgument;
  auto fold = caseFold(name);
  if (!fold) return Status::InvalidArgument;
  const bool observed = g_commitObserved.load(std::memory_order_acquire);
  int synchronous = 0;
  Status status = transaction(
      m_hive, m_user, Mode::Write,
      [&](sqlite3* db) {
        std::int64_t key = createKey(db, parts);
        Stmt s(db,
               "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
               " ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data");
        s.bind(1, key)
            .bind(2, name)
            .bind(3, *fold)
            .bind(4, static_cast<std::int64_t>(type))
            .bindBlob(5, data);
        s.step();
        if (observed) {
          Stmt level(db, "PRAGMA synchronous");
          synchronous = level.step() ? static_cast<int>(level.integer(0)) : 0;
        }
        return Status::Ok;
      },
      durable);
  if (observed && status == Status::Ok) {
    MutexLock lock(g_commitObserverMutex);
    if (g_commitObserver) g_commitObserver(ValueCommit{m_hive, m_user, path, name, synchronous});
  }
  return status;
}

Status Store::getValue(const std::string& path, const std::string& name, Value& out, bool createKey) const {
  std::vector<Name> parts;
  if (!splitPath(path, parts) || !validName(name)) return Status::InvalidArgument;
  auto fold = caseFold(name);
  if (!fold) return Status::InvalidArgument;
  bool write = createKey && !parts.empty();
  return transaction(m_hive, m_user, write ? Mode::Write : Mode::Read, [&](sqlite3* db) {
    std::optional<std::int64_t> key;
    if (write)
      key = registry::createKey(db, parts);
    else
      key = findKey(db, parts);
    if (!key || db == nullptr) return Status::NotFound;
    Stmt s(db, "SELECT name, type, data FROM vals WHERE key=?1 AND fold=?2");
    s.bind(1, *key).bind(2, *fold);
    if (!s.step()) return Status::NotFound;
    out.name = s.text(0);
    out.type = static_cast<std::uint32_t>(s.integer(1));
    out.data = s.blob(2);
    return Status::Ok;
  });
}

Status Store::deleteValue(const std::string& path, const std::string& name) const {
  std::vector<Name> parts;
  if (!splitPath(path, parts) || !validName(name)) return Status::InvalidArgument;
  auto fold = caseFold(name);
  if (!fold) return Status::InvalidArgument;
  return transaction(m_hive, m_user, Mode::Write, [&](sqlite3* db) {
    auto key = findKey(db, parts);
    if (!key) return Status::NotFound;
    Stmt s(db, "DELETE FROM vals WHERE key=?1 AND fold=?2");
    s.bind(1, *key).bind(2, *fold);
    s.step();
    return sqlite3_changes(db) > 0 ? Status::Ok : Status::NotFound;
  });
}

Status Store::deleteTree(const std::string& path) const {
  std::vector<Name> parts;
  if (!splitPath(path, parts) || parts.empty()) return Status::InvalidArgument;
  return transaction(m_hive, m_user, Mode::Write, [&](sqlite3* db) {
    auto key = findKey(db, parts);
    if (!key) return Status::NotFound;
    const char* sub =
        "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL"
        " SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id) ";
    {
      Stmt s(db, (std::string(sub) + "DELETE FROM vals WHERE key IN (SELECT id FROM sub)").c_str());
      s.bind(1, *key);
      s.step();
    }
    {
      Stmt s(db, (std::string(sub) + "DELETE FROM keys WHERE id IN (SELECT id FROM sub)").c_str());
      s.bind(1, *key);
      s.step();
    }
    return Status::Ok;
  });
}

Status Store::listSubKeys(const std::string& path, std::vector<std::string>& out) const {
  std::vector<Name> parts;
  if (!splitPath(path, parts)) return Status::InvalidArgument;
  out.clear();
  return transaction(m_hive, m_user, Mode::Read, [&](sqlite3* db) {
    auto key = findKey(db, parts);
    if (!key) return Status::NotFound;
    if (db == nullptr) return Status::Ok;
    Stmt s(db, "SELECT name FROM keys WHERE parent=?1 ORDER BY fold, name");
    s.bind(1, *key);
    while (s.step()) out.push_back(s.text(0));
    return Status::Ok;
  });
}

Status Store::listValues(const std::string& path, std::vector<Value>& out) const {
  std::vector<Name> parts;
  if (!splitPath(path, parts)) return Status::InvalidArgument;
  out.clear();
  return transaction(m_hive, m_user, Mode::Read, [&](sqlite3* db) {
    auto key = findKey(db, parts);
    if (!key) return Status::NotFound;
    if (db == nullptr) return Status::Ok;
    Stmt s(db, "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY id");
    s.bind(1, *key);
    while (s.step()) {
      Value v;
      v.name = s.text(0);
      v.type = static_cast<std::uint32_t>(s.integer(1));
      v.data = s.blob(2);
      out.push_back(std::move(v));
    }
    return Status::Ok;
  });
}

ValueCommitObserver::ValueCommitObserver(std::function<void(const ValueCommit&)> callback) {
  MutexLock lock(g_commitObserverMutex);
  if (g_commitObserver) throw std::logic_error("a value commit observer is already set");
  g_commitObserver = std::move(callback);
  g_commitObserved.store(true, std::memory_order_release);
}

ValueCommitObserver::~ValueCommitObserver() {
  MutexLock lock(g_commitObserverMutex);
  g_commitObserved.store(false, std::memory_order_release);
  g_commitObserver = nullptr;
}

// ---- free functions ----------------------------------------------------------------------------

Status openKey(Hive hive, const std::string& path, bool create) { return Store(hive).openKey(path, create); }
Status setValue(Hive hive, const std::string& path, const std::string& name, std::uint32_t type,
                const std::vector<std::uint8_t>& data) {
  return Store(hive).setValue(path, name, type, data);
}
Status getValue(Hive hive, const std::string& path, const std::string& name, Value& out, bool createKey) {
  return Store(hive).getValue(path, name, out, createKey);
}
Status deleteValue(Hive hive, const std::string& path, const std::string& name) {
  return Store(hive).deleteValue(path, name);
}
Status deleteTree(Hive hive, const std::string& path) { return Store(hive).deleteTree(path); }
Status listSubKeys(Hive hive, const std::string& path, std::vector<std::string>& out) {
  return Store(hive).listSubKeys(path, out);
}
Status listValues(Hive hive, const std::string& path, std::vector<Value>& out) {
  return Store(hive).listValues(path, out);
}

std::optional<std::string> getString(Hive hive, const std::string& path, const std::string& name) {
  Value v;
  if (getValue(hive, path, name, v) != Status::Ok) return std::nullopt;
  if (v.type != REG_SZ && v.type != REG_EXPAND_SZ) return std::nullopt;
  std::string text = decodeString(v.data);
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

Status setString(Hive hive, const std::string& path, const std::string& name, std::string_view utf8) {
  auto bytes = encodeString(utf8);
  if (!bytes) return Status::InvalidArgument;
  return setValue(hive, path, name, REG_SZ, *bytes);
}

std::optional<std::uint32_t> getDword(Hive hive, const std::string& path, const std::string& name) {
  Value v;
  if (getValue(hive, path, name, v) != Status::Ok) return std::nullopt;
  if (v.type != REG_DWORD || v.data.size() != 4) return std::nullopt;
  return static_cast<std::uint32_t>(v.data[0]) | (static_cast<std::uint32_t>(v.data[1]) << 8) |
         (static_cast<std::uint32_t>(v.data[2]) << 16) | (static_cast<std::uint32_t>(v.data[3]) << 24);
}

Status setDword(Hive hive, const std::string& path, const std::string& name, std::uint32_t value) {
  std::vector<std::uint8_t> data{
      static_cast<std::uint8_t>(value & 0xFF), static_cast<std::uint8_t>((value >> 8) & 0xFF),
      static_cast<std::uint8_t>((value >> 16) & 0xFF), static_cast<std::uint8_t>((value >> 24) & 0xFF)};
  return setValue(hive, path, name, REG_DWORD, data);
}

}  // namespace tessaband::platform::registry

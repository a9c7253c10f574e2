#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/accounts.h"
#include "platform/files.h"
#include "platform/lock_files.h"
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

using Clock = std::chrono::steady_clock;

// This process's id, kept (a child made by fork() takes its own), as it is asked at every step.
std::atomic<pid_t> g_pid{0};
pid_t self() {
  static const bool registered = [] {
    g_pid.store(::getpid());
    return ::pthread_atfork(nullptr, nullptr, [] { g_pid.store(::getpid()); }) == 0;
  }();
  (void)registered;
  return g_pid.load(std::memory_order_relaxed);
}

struct DbError {
  int code;
};

// One open database connection with the statements prepared on it: an operation takes a statement
// that an earlier one left (its text, a string literal, is the key) rather than compiling it again.
class Conn {
 public:
  explicit Conn(sqlite3* db) : m_db(db) {}
  ~Conn() {
    for (auto& entry : m_idle) sqlite3_finalize(entry.second);
    sqlite3_close_v2(m_db);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  sqlite3* get() const { return m_db; }
  // A root connection to a published copy: its mark in the publication state while it was the
  // last to write that copy (and so may keep what it read of it).
  std::uint64_t tag = 0;
  // The database was seen to have its tables (they are never dropped).
  bool schema = false;

  // A statement for `sql` that nobody uses now; prepared when none is left.
  sqlite3_stmt* take(const char* sql) {
    auto it = m_idle.find(sql);
    if (it != m_idle.end()) {
      sqlite3_stmt* stmt = it->second;
      m_idle.erase(it);
      return stmt;
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) throw DbError{rc};
    return stmt;
  }
  // Takes a statement back (reset, its bindings cleared); a second one of the same text is dropped.
  void give(const char* sql, sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (!m_idle.emplace(sql, stmt).second) sqlite3_finalize(stmt);
  }

 private:
  sqlite3* m_db;
  std::map<const char*, sqlite3_stmt*> m_idle;
};

// Open connections are kept per process and database file for the next operation (opening a
// WAL database whose log no other connection holds open means reading the whole log again). A
// process made by fork() never uses its parent's connections.
class Pool {
 public:
  Conn* take(const std::string& key) {
    MutexLock lock(m_mutex);
    forkCheck();
    auto it = m_idle.find(key);
    if (it == m_idle.end() || it->second.empty()) return nullptr;
    Conn* conn = it->second.back();
    it->second.pop_back();
    return conn;
  }
  // False when the pool is full (the caller closes the connection then).
  bool give(const std::string& key, Conn* conn) {
    MutexLock lock(m_mutex);
    forkCheck();
    auto& idle = m_idle[key];
    if (idle.size() >= 4) return false;
    idle.push_back(conn);
    return true;
  }
  // Closes the idle connections kept under a key that starts with `prefix`, but `current` (a
  // published copy read at another generation, a copy file that was replaced).
  void dropOthers(const std::string& prefix, const std::string& current) {
    std::vector<Conn*> dropped;
    {
      MutexLock lock(m_mutex);
      forkCheck();
      for (auto it = m_idle.begin(); it != m_idle.end();) {
        if (it->first != current && it->first.compare(0, prefix.size(), prefix) == 0) {
          dropped.insert(dropped.end(), it->second.begin(), it->second.end());
          it = m_idle.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (Conn* conn : dropped) delete conn;
  }

 private:
  void forkCheck() REQUIRES(m_mutex) {
    const pid_t now = self();
    if (now != m_pid) {
      m_idle.clear();  // the parent's connections: dropped, never used or closed here
      m_pid = now;
    }
  }
  Mutex m_mutex;
  pid_t m_pid GUARDED_BY(m_mutex) = self();
  std::map<std::string, std::vector<Conn*>> m_idle GUARDED_BY(m_mutex);
};

Pool& pool() {
  static Pool* instance = new Pool;  // lives until the process ends
  return *instance;
}

class Db {
 public:
  Db() = default;
  ~Db() {
    if (!m_conn) return;
    sqlite3* db = m_conn->get();
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (m_reusable && sqlite3_get_autocommit(db) && pool().give(m_key, m_conn)) return;
    delete m_conn;
  }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  bool open() const { return m_conn != nullptr; }
  Conn& conn() { return *m_conn; }
  sqlite3* get() const { return m_conn->get(); }
  void adopt(Conn* conn) { m_conn = conn; }
  // Opens a new connection (SQLITE_OPEN_* flags); throws DbError.
  void openNew(const std::string& file, int flags) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_close_v2(db);
      throw DbError{rc};
    }
    m_conn = new Conn(db);
    sqlite3_extended_result_codes(db, 1);
  }
  void setKey(std::string key) { m_key = std::move(key); }
  const std::string& key() const { return m_key; }
  // Set once the connection is fully set up.
  void setReusable() { m_reusable = true; }

 private:
  Conn* m_conn = nullptr;
  std::string m_key;
  bool m_reusable = false;
};

class Stmt {
 public:
  Stmt(Conn& conn, const char* sql) : m_conn(conn), m_sql(sql), m_stmt(conn.take(sql)) {}
  ~Stmt() { m_conn.give(m_sql, m_stmt); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int i, std::int64_t v) {
    check(sqlite3_bind_int64(m_stmt, i, v));
    return *this;
  }
  Stmt& bind(int i, const std::string& s) {
    check(sqlite3_bind_text(m_stmt, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC));
    return *this;
  }
  Stmt& bindBlob(int i, const std::vector<std::uint8_t>& data) {
    static const std::uint8_t kEmpty = 0;
    const void* p = data.empty() ? static_cast<const void*>(&kEmpty) : data.data();
    check(sqlite3_bind_blob(m_stmt, i, p, static_cast<int>(data.size()), SQLITE_STATIC));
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
  Conn& m_conn;
  const char* m_sql;
  sqlite3_stmt* m_stmt;
};

// Runs a statement without rows (BEGIN, COMMIT, a PRAGMA that sets).
void run(Conn& conn, const char* sql) {
  Stmt s(conn, sql);
  while (s.step()) {
  }
}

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

std::int64_t schemaVersion(Conn& conn) {
  Stmt s(conn, "PRAGMA user_version");
  return s.step() ? s.integer(0) : 0;
}

// ---- the changes -------------------------------------------------------------------------------

// One change of a hive: made in the store, and then given to each published copy of HKLM as it came
// out in the store (the keys it made, with their ids, and the key it changed), so that the copies
// hold the store's rows with the store's ids.
struct MadeKey {
  std::int64_t id = 0;
  std::int64_t parent = 0;
  std::string name;
  std::string fold;
};

struct Op {
  enum class Kind { CreateKey, SetValue, DeleteValue, DeleteTree };
  Kind kind = Kind::CreateKey;
  std::vector<Name> parts;
  std::string name;  // SetValue, DeleteValue
  std::string fold;
  std::uint32_t type = REG_NONE;                    // SetValue
  const std::vector<std::uint8_t>* data = nullptr;  // SetValue: the caller's, while the write runs
  // What it came to in the store.
  std::vector<MadeKey> made;  // the keys it made, parents first
  std::int64_t key = 0;       // the key the value went to or left, the top of the deleted tree
};

std::optional<std::int64_t> findKey(Conn* conn, const std::vector<Name>& path) {
  std::int64_t id = 0;
  for (const Name& part : path) {
    if (conn == nullptr) return std::nullopt;
    Stmt s(*conn, "SELECT id FROM keys WHERE parent=?1 AND fold=?2");
    s.bind(1, id).bind(2, part.fold);
    if (!s.step()) return std::nullopt;
    id = s.integer(0);
  }
  return id;
}

std::int64_t createKey(Conn& conn, const std::vector<Name>& path, std::vector<MadeKey>* made = nullptr) {
  std::int64_t id = 0;
  for (const Name& part : path) {
    {
      Stmt s(conn, "SELECT id FROM keys WHERE parent=?1 AND fold=?2");
      s.bind(1, id).bind(2, part.fold);
      if (s.step()) {
        id = s.integer(0);
        continue;
      }
    }
    Stmt ins(conn, "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)");
    ins.bind(1, id).bind(2, part.name).bind(3, part.fold);
    ins.step();
    const std::int64_t parent = id;
    id = sqlite3_last_insert_rowid(conn.get());
    if (made) made->push_back(MadeKey{id, parent, part.name, part.fold});
  }
  return id;
}

void writeValue(Conn& conn, const Op& op) {
  Stmt s(conn,
         "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
         " ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data");
  s.bind(1, op.key)
      .bind(2, op.name)
      .bind(3, op.fold)
      .bind(4, static_cast<std::int64_t>(op.type))
      .bindBlob(5, *op.data);
  s.step();
}

void deleteValueAt(Conn& conn, const Op& op) {
  Stmt s(conn, "DELETE FROM vals WHERE key=?1 AND fold=?2");
  s.bind(1, op.key).bind(2, op.fold);
  s.step();
}

void deleteTreeAt(Conn& conn, const Op& op) {
  {
    Stmt s(conn,
           "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL"
           " SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id)"
           " DELETE FROM vals WHERE key IN (SELECT id FROM sub)");
    s.bind(1, op.key);
    s.step();
  }
  Stmt s(conn,
         "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL"
         " SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id)"
         " DELETE FROM keys WHERE id IN (SELECT id FROM sub)");
  s.bind(1, op.key);
  s.step();
}

// Makes the change in the store (in `conn`'s open transaction) and notes what it came to.
Status perform(Conn& conn, Op& op) {
  op.made.clear();
  switch (op.kind) {
    case Op::Kind::CreateKey:
      op.key = createKey(conn, op.parts, &op.made);
      return Status::Ok;
    case Op::Kind::SetValue:
      op.key = createKey(conn, op.parts, &op.made);
      writeValue(conn, op);
      return Status::Ok;
    case Op::Kind::DeleteValue: {
      auto key = findKey(&conn, op.parts);
      if (!key) return Status::NotFound;
      op.key = *key;
      deleteValueAt(conn, op);
      return sqlite3_changes(conn.get()) > 0 ? Status::Ok : Status::NotFound;
    }
    case Op::Kind::DeleteTree: {
      auto key = findKey(&conn, op.parts);
      if (!key) return Status::NotFound;
      op.key = *key;
      deleteTreeAt(conn, op);
      return Status::Ok;
    }
  }
  return Status::Failed;
}

// Gives a published copy the change as it came out in the store.
void replay(Conn& conn, const Op& op) {
  for (const MadeKey& k : op.made) {
    Stmt s(conn, "INSERT INTO keys(id, parent, name, fold) VALUES(?1, ?2, ?3, ?4)");
    s.bind(1, k.id).bind(2, k.parent).bind(3, k.name).bind(4, k.fold);
    s.step();
  }
  switch (op.kind) {
    case Op::Kind::CreateKey:
      return;
    case Op::Kind::SetValue:
      writeValue(conn, op);
      return;
    case Op::Kind::DeleteValue:
      deleteValueAt(conn, op);
      return;
    case Op::Kind::DeleteTree:
      deleteTreeAt(conn, op);
      return;
  }
}

// ---- the files ---------------------------------------------------------------------------------

// The store's paths for the machine root that TESSABAND_ROOT names now, worked out once per thread
// and machine root (they are asked for at every operation).
struct Paths {
  std::string root;  // TESSABAND_ROOT as it was
  bool set = false;
  std::filesystem::path store, users, machine, machineFile;
  std::string lockFile, generationFile, copies[2];
};

const Paths& paths() {
  thread_local Paths p;
  const char* env = std::getenv("TESSABAND_ROOT");
  const std::string_view now = env ? std::string_view(env) : std::string_view();
  if (p.set && p.root == now) return p;
  p.root.assign(now);
  p.set = true;
  p.store = machineRoot() / "registry";
  p.users = p.store / "users";
  p.machine = p.store / "machine";
  p.machineFile = p.machine / "hklm.db";
  p.lockFile = (p.machine / "publish.lock").string();
  // HKLM as the other accounts read it: two copies, and the number of the publication they show.
  p.generationFile = (p.store / "hklm.public.generation").string();
  p.copies[0] = (p.store / "hklm.public.0.db").string();
  p.copies[1] = (p.store / "hklm.public.1.db").string();
  return p;
}

const std::filesystem::path& storeFolder() { return paths().store; }
const std::filesystem::path& usersFolder() { return paths().users; }
const std::filesystem::path& machineFolder() { return paths().machine; }
const std::filesystem::path& machineFile() { return paths().machineFile; }
const std::string& publishLockFile() { return paths().lockFile; }
const std::string& copyFile(std::uint64_t generation) { return paths().copies[generation % 2]; }
const std::string& generationFile() { return paths().generationFile; }
// The single copy of an earlier layout, made anew after each write.
std::filesystem::path oldCopyFile() { return storeFolder() / "hklm.public.db"; }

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

// ---- the published copies of HKLM --------------------------------------------------------------
//
// Root publishes HKLM for the other accounts in two copies, registry/hklm.public.0.db and .1.db
// (root-owned, 0644), and the number of the publication they show, registry/hklm.public.generation
// (16 bytes: the number and a check word); the copy of generation g is the one of g's parity.
// Readers open a copy immutable (they lock nothing that root uses or waits for) and read the number
// before and after: when it changed, root was at work on the copy meanwhile, and they read again.
//
// A write that changed the store is made again in the other copy (the one nobody is directed to),
// the number is moved on to it, and the write is made again in the first copy as well, which has no
// readers from then on but those that read again. Each write costs what its change costs, whatever
// the size of the store. Root's writers publish one at a time, in the order of their commits: each
// takes registry/machine/publish.lock (root's alone, with a bounded wait) before its commit and
// holds it until both copies are done.
//
// The lock file also holds the state of the publication: the generation, the store file it was
// made from, the boot it was made in and whether the last publication ended. A writer marks it
// open before its commit and ended after the copies; a publication found open (a writer killed
// midway, a failure), made from another store file or in another boot (the copies are never
// flushed to the disk), or with a copy missing is made anew: both copies are made from the store
// (VACUUM INTO a file in registry/machine/, renamed into place) and what a dead writer left in
// registry/machine/ goes. Every root process looks at it with its first operation on HKLM, and
// every write that changed the store does.

constexpr std::uint64_t kStateMagic = 0x3162757074736574ull;  // "testpub1"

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

// The generation the readers are directed to. `exists` is false where root has published nothing
// yet; `valid` false while the record is being written (a reader asks again).
struct Generation {
  bool exists = false;
  bool valid = false;
  std::uint64_t value = 0;
};

Generation readGeneration() {
  Generation g;
  int fd = ::open(generationFile().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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

struct PublishState {
  std::uint64_t generation = 0;
  bool ended = false;
  std::uint64_t storeDevice = 0;
  std::uint64_t storeInode = 0;
  std::uint64_t writer[2] = {0, 0};  // Conn::tag of the connection that last wrote each copy
  std::string boot;
};
constexpr std::size_t kStateSize = 128;
constexpr std::size_t kBootAt = 56, kBootSize = 48;

std::uint64_t stateCheck(const unsigned char* record) {
  std::uint64_t check = 0;
  for (std::size_t i = 0; i + 8 < kStateSize; i += 8) check = mix(check ^ getWord(record + i));
  return check;
}

bool readState(const unsigned char* record, PublishState& out) {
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

void writeState(unsigned char* at, const PublishState& state) {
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

// A root connection to a published copy, kept per process. It takes no locks (root's writers take
// turns under the lock file, and readers lock nothing), writes no journal file (a copy a writer left
// half-written is made anew) and keeps what it read between transactions (exclusive locking mode):
// so a kept one is used again only while the publication state names it as the copy's last writer
// (`writer`). The pages of what is deleted are cleared.
void openCopy(std::uint64_t generation, std::uint64_t writer, Db& db) {
  const std::string& file = copyFile(generation);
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
             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI);
  static std::atomic<std::uint64_t> made{0};
  db.conn().tag = mix((static_cast<std::uint64_t>(self()) << 32) ^ made.fetch_add(1) ^ firstGeneration());
  exec(db.get(), "PRAGMA locking_mode=EXCLUSIVE");
  exec(db.get(), "PRAGMA journal_mode=MEMORY");
  exec(db.get(), "PRAGMA synchronous=OFF");
  exec(db.get(), "PRAGMA secure_delete=ON");
  db.setReusable();
}

// Makes the changes (`count` of them from `ops`) in the copy of `generation`, in one transaction;
// `writer` is the copy's last writer before and after.
bool applyToCopy(std::uint64_t generation, const Op* ops, std::size_t count, std::uint64_t& writer) {
  try {
    Db db;
    openCopy(generation, writer, db);
    writer = 0;
    // One statement is a transaction of its own.
    const bool single = count == 1 && ops[0].made.empty() && ops[0].kind != Op::Kind::DeleteTree;
    if (!single) run(db.conn(), "BEGIN IMMEDIATE");
    for (std::size_t i = 0; i < count; ++i) replay(db.conn(), ops[i]);
    if (!single) run(db.conn(), "COMMIT");
    writer = db.conn().tag;
    return true;
  } catch (const DbError&) {
    return false;
  }
}

// Removes what a writer that died while it made copies left in registry/machine/ (its copies and
// their journals). Only with the lock held: no other writer is at work.
void removeLeftovers() {
  DIR* dir = ::opendir(machineFolder().c_str());
  if (dir == nullptr) return;
  const int dirFd = ::dirfd(dir);
  while (struct dirent* e = ::readdir(dir)) {
    if (std::strncmp(e->d_name, "publish-", 8) == 0) ::unlinkat(dirFd, e->d_name, 0);
  }
  ::closedir(dir);
}

// Makes the copy of `generation` anew from the store (a connection outside any transaction).
bool buildCopy(Conn& store, std::uint64_t generation) {
  static std::atomic<unsigned> counter{0};
  // Made in root's own folder (no other account may open, and so lock, the copy while it is
  // written), then moved into place.
  const std::string hidden = (machineFolder() / ("publish-" + std::to_string(self()) + "-" +
                                                 std::to_string(counter.fetch_add(1)) + ".tmp"))
                                 .string();
  ::unlink(hidden.c_str());
  bool ok = true;
  try {
    std::string path = hidden;
    Stmt copy(store, "VACUUM INTO ?1");
    copy.bind(1, path);
    copy.step();
    ok = ::chmod(hidden.c_str(), 0644) == 0 && ::rename(hidden.c_str(), copyFile(generation).c_str()) == 0;
  } catch (const DbError&) {
    ok = false;
  }
  if (!ok) ::unlink(hidden.c_str());
  return ok;
}

enum class Mode { Read, Write };

// How one operation reaches its database.
struct Target {
  std::filesystem::path file;
  bool writable = false;         // this process may write the hive
  bool exists = false;           // the database file is there
  bool published = false;        // root's HKLM: every write is published for the other accounts
  bool snapshot = false;         // a published copy of HKLM, read as the generation file directs
  struct stat stored {};         // root's HKLM: the store file
  bool generationFound = false;  // root's HKLM: the generation file is there, as `generation`
  struct stat generation {};
};

// Root's publication files of one machine root, opened and mapped (shared) once per process: the
// lock file, whose first bytes hold the state, and the generation file, so that a writer reads and
// writes both without a system call (what it writes is in the files as soon as it is written, and
// stays when the process dies). Touched only by a thread that holds the lock file.
struct PublishFiles {
  unsigned char* state = nullptr;       // kStateSize bytes at the start of the lock file
  unsigned char* generation = nullptr;  // the generation record; null until mapped
  dev_t generationDevice = 0;
  ino_t generationInode = 0;
};

Mutex g_publishFilesMutex;
// By lock file; never destroyed (a thread may publish while the process exits).
std::map<std::string, PublishFiles>* const g_publishFiles PT_GUARDED_BY(g_publishFilesMutex) =
    new std::map<std::string, PublishFiles>;

// Maps `size` bytes of an open file (made that long when shorter); null on failure.
unsigned char* mapShared(int fd, std::size_t size) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) return nullptr;
  if (static_cast<std::size_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0)
    return nullptr;
  void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return at == MAP_FAILED ? nullptr : static_cast<unsigned char*>(at);
}

PublishFiles* publishFiles() {
  const std::string& path = publishLockFile();
  MutexLock lock(g_publishFilesMutex);
  auto it = g_publishFiles->find(path);
  if (it != g_publishFiles->end()) return &it->second;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  unsigned char* state = mapShared(fd, kStateSize);
  ::close(fd);
  if (!state) return nullptr;
  PublishFiles& files = (*g_publishFiles)[path];  // kept until the process ends
  files.state = state;
  return &files;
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

int lockDescriptor() {
  LockDescriptor& d = t_lockDescriptor;
  const std::string& path = publishLockFile();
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

// One publication, from before the commit of a write to the end of its copies: holds the lock.
class Publication {
 public:
  // Waits for the lock until `deadline`. `target` tells the store file and the generation file as
  // the operation found them.
  Publication(const Target& target, Clock::time_point deadline)
      : m_store(target.stored), m_generationFound(target.generationFound), m_generation(target.generation) {
    m_files = publishFiles();
    if (!m_files) return;
    m_fd = lockDescriptor();
    if (m_fd < 0) return;
    if (locks::lockExclusive(m_fd, deadline)) return;
    m_locked = true;
    m_known = readState(m_files->state, m_state);
  }
  ~Publication() {
    if (m_locked) ::flock(m_fd, LOCK_UN);
  }
  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;

  bool locked() const { return m_locked; }

  // Whether the copies show the store as of the last publication, which ended (a copy found
  // missing when it is written to is made anew then).
  bool sound() const {
    return m_known && m_state.ended && m_state.boot == bootId() && m_generationFound &&
           m_state.storeDevice == static_cast<std::uint64_t>(m_store.st_dev) &&
           m_state.storeInode == static_cast<std::uint64_t>(m_store.st_ino);
  }

  // Before the commit: from here until the end of publish(), the copies count as not made.
  void begin() {
    PublishState open = m_state;
    open.ended = false;
    writeState(m_files->state, open);
  }
  // The commit did not happen: the state is what it was.
  void abandon() {
    if (m_known) writeState(m_files->state, m_state);
  }

  // After the commit: the changes made again in both copies, or (`anew`, or when the last
  // publication did not end) both copies made from the store.
  bool publish(Conn& store, const Op* ops, std::size_t count, bool anew) {
    bool ok = false;
    std::uint64_t next = 0;
    if (!anew && sound()) {
      next = m_state.generation + 1;
      std::uint64_t& nextWriter = m_state.writer[next % 2];
      std::uint64_t& shownWriter = m_state.writer[m_state.generation % 2];
      ok = applyToCopy(next, ops, count, nextWriter) && setGeneration(next) &&
           applyToCopy(m_state.generation, ops, count, shownWriter);
      if (!ok) {
        Generation shown = readGeneration();
        if (shown.valid && shown.value > m_state.generation) m_state.generation = shown.value;
      }
    }
    if (!ok) {
      // Until both copies are made, they count as not made (a writer killed midway).
      m_state.ended = false;
      writeState(m_files->state, m_state);
      removeLeftovers();
      Generation shown = readGeneration();
      std::uint64_t last = std::max(m_known ? m_state.generation : 0, shown.valid ? shown.value : 0);
      next = last == 0 ? firstGeneration() : last + 1;
      // The copy nobody is directed to first, then the number, then the other one.
      m_state.writer[0] = m_state.writer[1] = 0;
      ok = buildCopy(store, next) && setGeneration(next) && buildCopy(store, next + 1);
      if (ok) ::unlink(oldCopyFile().c_str());
    }
    if (!ok) return false;
    m_state.generation = next;
    m_state.ended = true;
    m_state.storeDevice = static_cast<std::uint64_t>(m_store.st_dev);
    m_state.storeInode = static_cast<std::uint64_t>(m_store.st_ino);
    m_state.boot = bootId();
    m_known = true;
    writeState(m_files->state, m_state);
    return true;
  }

 private:
  // Directs the readers to `value`: the record written in place (16 bytes, the check word
  // second), the file made (0644) and mapped when it is missing or not the one mapped.
  bool setGeneration(std::uint64_t value) {
    const bool mapped = m_files->generation && m_generationFound &&
                        m_files->generationDevice == m_generation.st_dev &&
                        m_files->generationInode == m_generation.st_ino;
    if (!mapped) {
      int fd = ::open(generationFile().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      struct stat st;
      unsigned char* at = ::fchmod(fd, 0644) == 0 && ::fstat(fd, &st) == 0 ? mapShared(fd, 16) : nullptr;
      ::close(fd);
      if (!at) return false;
      m_files->generation = at;  // an earlier mapping stays (another thread may still read it)
      m_files->generationDevice = st.st_dev;
      m_files->generationInode = st.st_ino;
      m_generationFound = true;
      m_generation = st;
    }
    unsigned char record[16];
    putWord(record, value);
    putWord(record + 8, mix(value));
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::memcpy(m_files->generation, record, sizeof record);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return true;
  }

  struct stat m_store;
  bool m_generationFound;
  struct stat m_generation;
  PublishFiles* m_files = nullptr;
  int m_fd = -1;
  bool m_locked = false;
  bool m_known = false;
  PublishState m_state;
};

// ---- opening a hive ----------------------------------------------------------------------------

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

// Root's check of the published copies, made with a process's first operation on HKLM and whenever
// the generation file is missing: copies that a publication left unfinished (a writer
// killed midway), that were made from another store file or in another boot are made anew.
void checkPublished(Target& target, Clock::time_point deadline) {
  static std::atomic<pid_t> checked{0};
  target.generationFound = ::lstat(generationFile().c_str(), &target.generation) == 0;
  if (target.generationFound && checked.load(std::memory_order_relaxed) == self()) return;
  try {
    Db db;
    db.setKey("w:" + target.file.string());
    if (Conn* pooled = pool().take(db.key())) {
      db.adopt(pooled);
    } else {
      db.openNew(target.file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX);
      sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    }
    Publication publication(target, deadline);
    if (!publication.locked()) return;  // a writer is at it: it publishes
    if (publication.sound() || publication.publish(db.conn(), nullptr, 0, true))
      checked.store(self(), std::memory_order_relaxed);
  } catch (const DbError&) {
  }
  target.generationFound = ::lstat(generationFile().c_str(), &target.generation) == 0;
}

Status resolve(Hive hive, uid_t user, Mode mode, Target& t) {
  uid_t self = ::geteuid();
  if (hive == Hive::LocalMachine) {
    if (self == 0) {
      t.file = machineFile();
      // A store that stands needs neither its tree nor its file made (both would find them there).
      if (::lstat(t.file.c_str(), &t.stored) != 0 || !S_ISREG(t.stored.st_mode)) {
        if (ensureTree() != Status::Ok) return Status::Failed;
        if (Status s = ensureFile(t.file, 0, 0, 0600); s != Status::Ok) return s;
        if (::lstat(t.file.c_str(), &t.stored) != 0) return Status::Failed;
      }
      t.writable = true;
      t.exists = true;
      t.published = true;
      checkPublished(t, Clock::now() + kRetryLimit);
      return Status::Ok;
    }
    if (mode == Mode::Write) return Status::AccessDenied;
    t.snapshot = true;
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

// A reader's connection to the copy of `generation`: immutable (no locks, no journal), kept for
// that generation only, as root changes a copy only once the generation has moved away from it.
void openSnapshot(std::uint64_t generation, Db& db) {
  const std::string& file = copyFile(generation);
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

void openDb(const Target& t, Db& db) {
  db.setKey((t.writable ? "w:" : "r:") + t.file.string());
  if (Conn* pooled = pool().take(db.key())) {
    db.adopt(pooled);
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    db.setReusable();
    return;
  }
  int flags = (t.writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOFOLLOW |
              SQLITE_OPEN_NOMUTEX;
  db.openNew(t.file.string(), flags);
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  if (t.writable) {
    std::string current;
    {
      Stmt mode(db.conn(), "PRAGMA journal_mode");
      current = mode.step() ? mode.text(0) : std::string();
    }
    if (current != "wal") {
      Stmt set(db.conn(), "PRAGMA journal_mode=WAL");
      set.step();
    }
    exec(db.get(), "PRAGMA synchronous=NORMAL");
    exec(db.get(), "PRAGMA journal_size_limit=1048576");
  }
  db.setReusable();
}

// Stops a reader's statement that runs past its deadline (a copy read while root changes it).
int pastDeadline(void* deadline) { return Clock::now() > *static_cast<Clock::time_point*>(deadline) ? 1 : 0; }

// Reads the published copy of HKLM that the generation file directs to, again when root changed
// the copies meanwhile. No copy yet: HKLM reads as empty.
template <class Body>
Status readPublished(Body& body, Clock::time_point deadline) {
  for (int pause = 0;;) {
    const Generation before = readGeneration();
    if (!before.exists) return body(nullptr);
    if (before.valid) {
      Status result = Status::Failed;
      bool failed = false;
      int code = SQLITE_OK;
      try {
        Db db;
        openSnapshot(before.value, db);
        struct Clear {
          sqlite3* db;
          ~Clear() { sqlite3_progress_handler(db, 0, nullptr, nullptr); }
        } clear{db.get()};
        sqlite3_progress_handler(db.get(), 1000, pastDeadline, &deadline);
        run(db.conn(), "BEGIN");
        result = schemaVersion(db.conn()) < 1 ? body(nullptr) : body(&db.conn());
        run(db.conn(), "COMMIT");
      } catch (const DbError& e) {
        failed = true;
        code = e.code;
      }
      const Generation after = readGeneration();
      if (after.valid && after.value == before.value) return failed ? statusOf(code) : result;
    }
    if (Clock::now() > deadline) return Status::Failed;
    // Root is at work on the copies: it is done within a moment.
    if (pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    pause = std::min(pause + 1, 5);
  }
}

// ---- batches of keys made by reads ------------------------------------------------------------

constexpr auto kBatchSpan = std::chrono::milliseconds(100);

// A thread's open KeyBatch: the transaction that gathers the keys its reads make.
struct Batch {
  Hive hive = Hive::LocalMachine;
  uid_t user = 0;
  pid_t pid = 0;
  int depth = 1;
  Target target;           // of the open transaction
  std::unique_ptr<Db> db;  // set while the transaction is open
  bool schemaMade = false;
  std::vector<Op> ops;  // the keys made, in their order
  Clock::time_point began;
};

thread_local Batch* t_batch = nullptr;

Batch* batchFor(Hive hive, uid_t user) {
  Batch* batch = t_batch;
  if (batch && batch->pid == self() && batch->hive == hive && batch->user == user) return batch;
  return nullptr;
}

// Commits what the batch gathered, published for root's HKLM.
Status commitBatch(Batch& batch) {
  if (!batch.db) return Status::Ok;
  std::unique_ptr<Db> db = std::move(batch.db);
  std::vector<Op> ops;
  ops.swap(batch.ops);
  const bool schemaMade = batch.schemaMade;
  batch.schemaMade = false;
  try {
    if (!batch.target.published || (ops.empty() && !schemaMade)) {
      run(db->conn(), "COMMIT");
      return Status::Ok;
    }
    Publication publication(batch.target, Clock::now() + kRetryLimit);
    if (!publication.locked()) return Status::Failed;  // rolled back
    publication.begin();
    try {
      run(db->conn(), "COMMIT");
    } catch (const DbError&) {
      publication.abandon();
      throw;
    }
    return publication.publish(db->conn(), ops.data(), ops.size(), schemaMade) ? Status::Ok : Status::Failed;
  } catch (const DbError& e) {
    return statusOf(e.code);
  }
}

// Runs a read, or a read's key creation, in the batch's transaction (opened when none is); nullopt
// when the transaction cannot be opened (the operation then runs alone).
template <class Body>
std::optional<Status> inBatch(Batch& batch, const Target& target, Body& body, const Op* op) {
  if (!batch.db) {
    try {
      auto db = std::make_unique<Db>();
      openDb(target, *db);
      run(db->conn(), "BEGIN IMMEDIATE");
      if (!db->conn().schema && schemaVersion(db->conn()) < 1) {
        exec(db->get(), kSchema);
        batch.schemaMade = true;
      } else {
        db->conn().schema = true;
      }
      batch.db = std::move(db);
      batch.target = target;
      batch.began = Clock::now();
    } catch (const DbError&) {
      batch.schemaMade = false;
      return std::nullopt;
    }
  }
  Conn& conn = batch.db->conn();
  Status result;
  try {
    run(conn, "SAVEPOINT batched");
    const int changesBefore = sqlite3_total_changes(conn.get());
    result = body(&conn);
    const bool changed = sqlite3_total_changes(conn.get()) != changesBefore;
    run(conn, "RELEASE batched");
    if (changed && op) {
      Op made = *op;
      made.data = nullptr;
      batch.ops.push_back(std::move(made));
    }
  } catch (const DbError& e) {
    try {
      run(conn, "ROLLBACK TO batched");
      run(conn, "RELEASE batched");
    } catch (const DbError&) {
      batch.db.reset();  // rolled back whole
      batch.ops.clear();
      batch.schemaMade = false;
    }
    return statusOf(e.code);
  }
  if (Clock::now() - batch.began > kBatchSpan) commitBatch(batch);
  return result;
}

// Runs one operation as one transaction, again when the database was busy. `op` is the change a
// write makes (null for a read); for root's HKLM a write that changed the store is published
// before it returns.
// durable: the commit reaches the disk before it returns (synchronous=FULL for this transaction;
// the connection goes back to NORMAL afterwards). synchronous: the level the commit ran under.
template <class Body>
Status transaction(Hive hive, uid_t user, Mode mode, Body body, const Op* op = nullptr, bool durable = false,
                   int* synchronous = nullptr) {
  Target target;
  if (Status s = resolve(hive, user, mode, target); s != Status::Ok) return s;
  auto deadline = Clock::now() + kRetryLimit;
  if (target.snapshot) return readPublished(body, deadline);
  if (Batch* batch = batchFor(hive, user)) {
    const bool joins = !durable && (mode == Mode::Read || (op && op->kind == Op::Kind::CreateKey));
    if (!joins) {
      commitBatch(*batch);
    } else if (std::optional<Status> batched = inBatch(*batch, target, body, op)) {
      return *batched;
    }
  }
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
      openDb(target, db);
      if (durable && mode == Mode::Write) {
        exec(db.get(), "PRAGMA synchronous=FULL");
        restore.db = db.get();
      }
      run(db.conn(), mode == Mode::Write ? "BEGIN IMMEDIATE" : "BEGIN");
      // Whether the transaction changed the store: a write that found everything in place (a key
      // opened with creation that was there) leaves the published copies as they are.
      bool schemaMade = false;
      if (!db.conn().schema && schemaVersion(db.conn()) < 1) {
        if (mode != Mode::Write) {
          run(db.conn(), "COMMIT");
          return body(nullptr);
        }
        exec(db.get(), kSchema);
        schemaMade = true;
      } else {
        db.conn().schema = true;
      }
      const int changesBefore = sqlite3_total_changes(db.get());
      Status result = body(&db.conn());
      const bool changed = schemaMade || sqlite3_total_changes(db.get()) != changesBefore;
      if (synchronous) {
        Stmt level(db.conn(), "PRAGMA synchronous");
        *synchronous = level.step() ? static_cast<int>(level.integer(0)) : 0;
      }
      if (!target.published || !changed) {
        run(db.conn(), "COMMIT");
        return result;
      }
      Publication publication(target, deadline);
      if (!publication.locked()) return Status::Failed;  // rolled back
      publication.begin();
      try {
        run(db.conn(), "COMMIT");
      } catch (const DbError&) {
        publication.abandon();
        throw;
      }
      if (!publication.publish(db.conn(), op, op ? 1 : 0, schemaMade)) return Status::Failed;
      return result;
    } catch (const DbError& e) {
      if (!isBusy(e.code) || Clock::now() > deadline) return statusOf(e.code);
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
  Op op;
  if (!splitPath(path, op.parts)) return Status::InvalidArgument;
  if (create && !op.parts.empty()) {
    return transaction(
        m_hive, m_user, Mode::Write, [&](Conn* db) { return perform(*db, op); }, &op);
  }
  return transaction(m_hive, m_user, Mode::Read,
                     [&](Conn* db) { return findKey(db, op.parts) ? Status::Ok : Status::NotFound; });
}

Status Store::setValue(const std::string& path, const std::string& name, std::uint32_t type,
                       const std::vector<std::uint8_t>& data, bool durable) const {
  Op op;
  op.kind = Op::Kind::SetValue;
  if (!splitPath(path, op.parts) || !validName(name) || !isKnownType(type)) return Status::InvalidArgument;
  auto fold = caseFold(name);
  if (!fold) return Status::InvalidArgument;
  op.name = name;
  op.fold = std::move(*fold);
  op.type = type;
  op.data = &data;
  const bool observed = g_commitObserved.load(std::memory_order_acquire);
  int synchronous = 0;
  Status status = transaction(
      m_hive, m_user, Mode::Write, [&](Conn* db) { return perform(*db, op); }, &op, durable,
      observed ? &synchronous : nullptr);
  if (observed && status == Status::Ok) {
    MutexLock lock(g_commitObserverMutex);
    if (g_commitObserver) g_commitObserver(ValueCommit{m_hive, m_user, path, name, synchronous});
  }
  return status;
}

Status Store::getValue(const std::string& path, const std::string& name, Value& out, bool createKey) const {
  Op op;
  if (!splitPath(path, op.parts) || !validName(name)) return Status::InvalidArgument;
  auto fold = caseFold(name);
  if (!fold) return Status::InvalidArgument;
  const bool write = createKey && !op.parts.empty();
  auto read = [&](Conn* db) {
    std::optional<std::int64_t> key;
    if (write) {
      perform(*db, op);
      key = op.key;
    } else {
      key = findKey(db, op.parts);
    }
    if (!key || db == nullptr) return Status::NotFound;
    Stmt s(*db, "SELECT name, type, data FROM vals WHERE key=?1 AND fold=?2");
    s.bind(1, *key).bind(2, *fold);
    if (!s.step()) return Status::NotFound;
    out.name = s.text(0);
    out.type = static_cast<std::uint32_t>(s.integer(1));
    out.data = s.blob(2);
    return Status::Ok;
  };
  return transaction(m_hive, m_user, write ? Mode::Write : Mode::Read, read, write ? &op : nullptr);
}

Status Store::deleteValue(const std::string& path, const std::string& name) const {
  Op op;
  op.kind = Op::Kind::DeleteValue;
  if (!splitPath(path, op.parts) || !validName(name)) return Status::InvalidArgument;
  auto fold = caseFold(name);
  if (!fold) return Status::InvalidArgument;
  op.name = name;
  op.fold = std::move(*fold);
  return transaction(
      m_hive, m_user, Mode::Write, [&](Conn* db) { return perform(*db, op); }, &op);
}

Status Store::deleteTree(const std::string& path) const {
  Op op;
  op.kind = Op::Kind::DeleteTree;
  if (!splitPath(path, op.parts) || op.parts.empty()) return Status::InvalidArgument;
  return transaction(
      m_hive, m_user, Mode::Write, [&](Conn* db) { return perform(*db, op); }, &op);
}

Status Store::listSubKeys(const std::string& path, std::vector<std::string>& out) const {
  std::vector<Name> parts;
  if (!splitPath(path, parts)) return Status::InvalidArgument;
  out.clear();
  return transaction(m_hive, m_user, Mode::Read, [&](Conn* db) {
    out.clear();  // a read made again starts anew
    auto key = findKey(db, parts);
    if (!key) return Status::NotFound;
    if (db == nullptr) return Status::Ok;
    Stmt s(*db, "SELECT name FROM keys WHERE parent=?1 ORDER BY fold, name");
    s.bind(1, *key);
    while (s.step()) out.push_back(s.text(0));
    return Status::Ok;
  });
}

Status Store::listValues(const std::string& path, std::vector<Value>& out) const {
  std::vector<Name> parts;
  if (!splitPath(path, parts)) return Status::InvalidArgument;
  out.clear();
  return transaction(m_hive, m_user, Mode::Read, [&](Conn* db) {
    out.clear();  // a read made again starts anew
    auto key = findKey(db, parts);
    if (!key) return Status::NotFound;
    if (db == nullptr) return Status::Ok;
    Stmt s(*db, "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY id");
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

KeyBatch::KeyBatch(Hive hive) {
  const uid_t user = defaultUser(hive);
  if (Batch* open = batchFor(hive, user)) {
    ++open->depth;
    m_gathers = true;
    return;
  }
  if (t_batch && t_batch->pid == self()) return;  // one for another hive is open
  auto* batch = new Batch;
  batch->hive = hive;
  batch->user = user;
  batch->pid = self();
  t_batch = batch;
  m_gathers = true;
}

KeyBatch::~KeyBatch() {
  if (!m_gathers) return;
  Batch* batch = t_batch;
  if (!batch || batch->pid != self()) return;  // a child made by fork(): the parent's stays
  if (--batch->depth > 0) return;
  commitBatch(*batch);
  t_batch = nullptr;
  delete batch;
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

#include "platform/registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>

#include "platform/accounts.h"
#include "platform/files.h"
#include "platform/internal.h"
#include "platform/machine.h"
#include "platform/registry_publication.h"
#include "platform/registry_sqlite.h"
#include "platform/security.h"
#include "platform/thread_annotations.h"
#include "platform/utf8.h"

namespace tessaband::platform::registry {

using utf8::appendUtf8;
using utf8::decodeUtf8;

namespace {

using detail::Clock;
using detail::Conn;
using detail::Db;
using detail::DbError;
using detail::exec;
using detail::isBusy;
using detail::kBusyTimeoutMs;
using detail::pool;
using detail::run;
using detail::schemaVersion;
using detail::self;
using detail::statusOf;
using detail::Stmt;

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
constexpr auto kRetryLimit = std::chrono::seconds(10);

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL,"
    " UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS vals("
    " id INTEGER PRIMARY KEY, key INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key, fold));"
    "PRAGMA user_version = 1;";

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

// ---- the ids of keys a connection knows --------------------------------------------------------

// At most this many (a connection that writes many keys starts over).
constexpr std::size_t kKnownKeyIds = 4096;

// A transaction begins (`sql`: BEGIN, BEGIN IMMEDIATE) on a connection: what an earlier one left
// pending (one that never committed) is dropped.
void beginTransaction(Conn& conn, const char* sql) {
  conn.keyIds.pending.clear();
  conn.keyIds.checked = false;
  run(conn, sql);
}

// The connection's data version: SQLite moves it on at each of the connection's commits, and
// as a transaction of the connection begins after another connection (of this process or another)
// has committed.
std::int64_t dataVersion(Conn& conn) {
  unsigned int version = 0;
  if (sqlite3_file_control(conn.get(), "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK) return -1;
  return version;
}

// Drops what the connection knows when another connection has committed since its last commit
// (once per transaction, as it began).
void checkKeyIds(Conn& conn) {
  Conn::KeyIds& ids = conn.keyIds;
  if (ids.checked) return;
  const std::int64_t version = dataVersion(conn);
  if (version != ids.version || version < 0) ids.known.clear();
  ids.version = version;
  ids.checked = true;
}

// The open transaction commits: the ids it found or made are known from now on.
void commitTransaction(Conn& conn) {
  checkKeyIds(conn);  // before its own commit moves the version on
  run(conn, "COMMIT");
  Conn::KeyIds& ids = conn.keyIds;
  if (ids.known.size() + ids.pending.size() > kKnownKeyIds) ids.known.clear();
  for (auto& entry : ids.pending) ids.known[std::move(entry.first)] = entry.second;
  ids.pending.clear();
  ids.version = dataVersion(conn);  // this commit's: what the connection knows holds for it
}

// Part of the open transaction was rolled back (a savepoint), or keys were deleted: nothing of
// what the connection knew is relied on.
void forgetKeyIds(Conn& conn) {
  conn.keyIds.known.clear();
  conn.keyIds.pending.clear();
}

// The id of `fold` under `parent` as the connection knows it (in its open transaction); 0 when
// it does not.
std::int64_t knownKeyId(Conn& conn, std::int64_t parent, const std::string& fold) {
  checkKeyIds(conn);
  Conn::KeyIds& ids = conn.keyIds;
  for (const auto& entry : ids.pending)
    if (entry.first.first == parent && entry.first.second == fold) return entry.second;
  auto it = ids.known.find(std::make_pair(parent, fold));
  return it == ids.known.end() ? 0 : it->second;
}

std::int64_t createKey(Conn& conn, const std::vector<Name>& path, std::vector<MadeKey>* made = nullptr) {
  std::int64_t id = 0;
  for (const Name& part : path) {
    const std::int64_t parent = id;
    if (const std::int64_t known = knownKeyId(conn, parent, part.fold)) {
      id = known;
      continue;
    }
    {
      Stmt s(conn, "SELECT id FROM keys WHERE parent=?1 AND fold=?2");
      s.bind(1, id).bind(2, part.fold);
      if (s.step()) {
        id = s.integer(0);
        conn.keyIds.pending.emplace_back(std::make_pair(parent, part.fold), id);
        continue;
      }
    }
    Stmt ins(conn, "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)");
    ins.bind(1, id).bind(2, part.name).bind(3, part.fold);
    ins.step();
    id = sqlite3_last_insert_rowid(conn.get());
    conn.keyIds.pending.emplace_back(std::make_pair(parent, part.fold), id);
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
      forgetKeyIds(conn);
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
  publication::Site site;  // HKLM as the other accounts read it, published by root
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
  p.site = publication::Site(p.store);
  return p;
}

const std::filesystem::path& storeFolder() { return paths().store; }
const std::filesystem::path& usersFolder() { return paths().users; }
const std::filesystem::path& machineFolder() { return paths().machine; }
const std::filesystem::path& machineFile() { return paths().machineFile; }
const publication::Site& site() { return paths().site; }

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

enum class Mode { Read, Write };

// How one operation reaches its database.
struct Target {
  std::filesystem::path file;
  bool writable = false;   // this process may write the hive
  bool exists = false;     // the database file is there
  bool published = false;  // root's HKLM: every write is published for the other accounts
  bool snapshot = false;   // a published copy of HKLM, read as the generation file directs
  publication::Seen seen;  // root's HKLM: its store file and generation file as found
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
  publication::lookAtGeneration(site(), target.seen);
  if (target.seen.generationFound && checked.load(std::memory_order_relaxed) == self()) return;
  if (publication::repair(site(), target.seen, deadline)) checked.store(self(), std::memory_order_relaxed);
  publication::lookAtGeneration(site(), target.seen);
}

// Root's HKLM has neither a store (of this layout or of the earlier one) nor copies published.
bool neverStored() {
  struct stat st;
  for (const std::filesystem::path& file :
       {machineFile(), storeFolder() / "hklm.db", std::filesystem::path(site().generationFile)}) {
    if (::lstat(file.c_str(), &st) == 0 || errno != ENOENT) return false;
  }
  return true;
}

Status resolve(Hive hive, uid_t user, Mode mode, Target& t) {
  uid_t self = ::geteuid();
  if (hive == Hive::LocalMachine) {
    // Root reads and writes its store; every other account reads the published copies.
    if (mode == Mode::Read && publication::readsThroughCopies()) {
      t.snapshot = true;
      return Status::Ok;
    }
    if (self != 0) return Status::AccessDenied;
    t.file = machineFile();
    struct stat& stored = t.seen.store;
    // A store that stands needs neither its tree nor its file made (both would find them there).
    thread_local publication::HeldFile held;
    if (!held.look(t.file.native(), stored) || !S_ISREG(stored.st_mode)) {
      // A read where HKLM was never stored finds nothing and makes nothing: the store and its
      // copies come with the first write.
      if (mode == Mode::Read && neverStored()) return Status::Ok;
      if (ensureTree() != Status::Ok) return Status::Failed;
      if (Status s = ensureFile(t.file, 0, 0, 0600); s != Status::Ok) return s;
      if (!held.look(t.file.native(), stored)) return Status::Failed;
    }
    t.writable = true;
    t.exists = true;
    t.published = true;
    checkPublished(t, Clock::now() + kRetryLimit);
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

// The log of a hive's database stays short across programs. Programs end without closing their
// connections, and the next one to open the database reads its whole log again and, its record of
// what was copied back gone with the last program, copies all of it back once more at its first
// commit, so that a program's first write would cost what the log holds (a 4 MiB value written
// once stays in it for good). A connection's first commit that leaves kFirstLogFrames pages or more
// in the log copies it back and empties it; its later commits let it grow to kLogFrames pages, as
// SQLite's own checkpoints do, and then copy it back and start it over. Neither waits for other
// connections: while one still reads an older state, the log stays as it is until a later commit.
constexpr int kFirstLogFrames = 64;
constexpr int kLogFrames = 1000;

int keepLogShort(void* connection, sqlite3* db, const char* name, int frames) {
  bool& committed = static_cast<Conn*>(connection)->committed;
  if (frames >= (committed ? kLogFrames : kFirstLogFrames)) {
    sqlite3_busy_timeout(db, 0);
    sqlite3_wal_checkpoint_v2(db, name, committed ? SQLITE_CHECKPOINT_RESTART : SQLITE_CHECKPOINT_TRUNCATE,
                              nullptr, nullptr);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
  }
  committed = true;
  return SQLITE_OK;
}

void openDb(const Target& t, Db& db) {
  db.setKey((t.writable ? "w:" : "r:") + t.file.string());
  // A kept connection of root's HKLM is used again only while the store is the file it was opened
  // on: one that was removed or replaced under it takes its connections with it.
  const auto sameStore = [&t](const Conn& conn) {
    return !t.published ||
           (conn.storeDevice == t.seen.store.st_dev && conn.storeInode == t.seen.store.st_ino);
  };
  while (Conn* pooled = pool().take(db.key())) {
    if (!sameStore(*pooled)) {
      delete pooled;
      continue;
    }
    db.adopt(pooled);
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    db.setReusable();
    return;
  }
  int flags = (t.writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOFOLLOW |
              SQLITE_OPEN_NOMUTEX;
  db.openNew(t.file.string(), flags);
  db.conn().storeDevice = t.seen.store.st_dev;
  db.conn().storeInode = t.seen.store.st_ino;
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
    sqlite3_wal_hook(db.get(), keepLogShort, &db.conn());
  }
  db.setReusable();
}

// Commits the transaction of `conn` on root's HKLM and publishes its changes (`count` of them from
// `ops`; `anew`: the copies made anew from the store), taking the publication's lock before the
// commit. A transaction that cannot take it is not committed (the caller rolls it back).
Status commitPublished(Conn& conn, const Target& target, Clock::time_point deadline, const Op* ops,
                       std::size_t count, bool anew) {
  publication::Publication publication(site(), target.seen, deadline);
  if (!publication.locked() || !publication.begin()) return Status::Failed;
  try {
    commitTransaction(conn);
  } catch (const DbError&) {
    publication.abandon();
    throw;
  }
  publication::Change change;
  if (count > 0) {
    // One statement is a transaction of its own.
    change.oneStatement = count == 1 && ops[0].made.empty() && ops[0].kind != Op::Kind::DeleteTree;
    change.apply = [ops, count](Conn& copy) {
      for (std::size_t i = 0; i < count; ++i) replay(copy, ops[i]);
    };
  }
  return publication.publish(conn, change, anew) ? Status::Ok : Status::Failed;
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
      commitTransaction(db->conn());
      return Status::Ok;
    }
    return commitPublished(db->conn(), batch.target, Clock::now() + kRetryLimit, ops.data(), ops.size(),
                           schemaMade);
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
      beginTransaction(db->conn(), "BEGIN IMMEDIATE");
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
      forgetKeyIds(conn);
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
  if (target.snapshot) return publication::read(site(), body, deadline);
  if (!target.exists) return body(nullptr);
  if (Batch* batch = batchFor(hive, user)) {
    const bool joins = !durable && (mode == Mode::Read || (op && op->kind == Op::Kind::CreateKey));
    if (!joins) {
      commitBatch(*batch);
    } else if (std::optional<Status> batched = inBatch(*batch, target, body, op)) {
      return *batched;
    }
  }
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    int busy = SQLITE_OK;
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
      beginTransaction(db.conn(), mode == Mode::Write ? "BEGIN IMMEDIATE" : "BEGIN");
      // Whether the transaction changed the store: a write that found everything in place (a key
      // opened with creation that was there) leaves the published copies as they are.
      bool schemaMade = false;
      if (!db.conn().schema && schemaVersion(db.conn()) < 1) {
        if (mode != Mode::Write) {
          commitTransaction(db.conn());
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
        commitTransaction(db.conn());
        return result;
      }
      const Status published = commitPublished(db.conn(), target, deadline, op, op ? 1 : 0, schemaMade);
      return published == Status::Ok ? result : published;
    } catch (const DbError& e) {
      if (!isBusy(e.code)) return statusOf(e.code);
      busy = e.code;
    }
    if (!internal::pauseBeforeRetry(deadline, pause, std::chrono::milliseconds(50))) return statusOf(busy);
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
  // Most names are ASCII: folded a byte at a time.
  std::string ascii(utf8);
  bool plain = true;
  for (char& c : ascii) {
    plain = plain && static_cast<unsigned char>(c) < 0x80;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  if (plain) return ascii;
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

PublicationKeeper::PublicationKeeper() {
  if (::geteuid() != 0) return;
  // The store's tree and the copies as root's first operation leaves them.
  Store(Hive::LocalMachine).keyExists("");
  m_keeper = std::make_unique<publication::Keeper>(site());
}

PublicationKeeper::~PublicationKeeper() = default;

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

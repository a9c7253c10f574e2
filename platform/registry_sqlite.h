#pragma once
// The registry's SQLite connections, shared by the store (registry.cpp) and the publication of
// HKLM (registry_publication.cpp): a connection with the statements prepared on it, the pool of
// idle connections a process keeps per database file, and the statements' wrapper. Errors of
// SQLite are thrown as DbError.
#include <pthread.h>
#include <sqlite3.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/thread_annotations.h"

namespace tessaband::platform::registry::detail {

using Clock = std::chrono::steady_clock;

// A connection waits this long for another one's lock on its database, each time it waits.
constexpr int kBusyTimeoutMs = 2000;

// This process's id, kept (a child made by fork() takes its own), as it is asked at every step.
inline std::atomic<pid_t> g_pid{0};
inline pid_t self() {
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
    for (const Kept& kept : m_kept) sqlite3_finalize(kept.stmt);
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
  // A transaction of this connection has committed (see keepLogShort in registry.cpp).
  bool committed = false;
  // The file of root's HKLM store it was opened on, as found just before.
  dev_t storeDevice = 0;
  ino_t storeInode = 0;

  // The ids of keys, by parent and folded name, as this connection found or made them: those of
  // its committed transactions (`known`), good while no other connection has committed to the
  // database since (SQLite's data version of the connection is what it was after its last commit),
  // and those of its open transaction (`pending`), known once it commits.
  struct KeyIds {
    std::map<std::pair<std::int64_t, std::string>, std::int64_t> known;
    std::vector<std::pair<std::pair<std::int64_t, std::string>, std::int64_t>> pending;
    std::int64_t version = -1;  // the data version `known` holds at
    bool checked = false;       // the open transaction has looked at the data version
  } keyIds;

  // A statement for `sql` that nobody uses now; prepared when none is left.
  sqlite3_stmt* take(const char* sql) {
    for (Kept& kept : m_kept) {
      if (kept.sql == sql && !kept.busy) {
        kept.busy = true;
        return kept.stmt;
      }
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) throw DbError{rc};
    m_kept.push_back(Kept{sql, stmt, true});
    return stmt;
  }
  // Takes a statement back (reset, its bindings cleared); a second one of the same text is dropped.
  void give(const char* sql, sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    bool idle = false;  // another one of the text is kept idle
    for (const Kept& kept : m_kept) idle = idle || (kept.sql == sql && !kept.busy);
    for (auto it = m_kept.begin(); it != m_kept.end(); ++it) {
      if (it->stmt != stmt) continue;
      if (idle) {
        sqlite3_finalize(stmt);
        m_kept.erase(it);
      } else {
        it->busy = false;
      }
      return;
    }
  }

 private:
  // The statements prepared on the connection, by their text (a few, looked through in order).
  struct Kept {
    const char* sql;
    sqlite3_stmt* stmt;
    bool busy;
  };
  sqlite3* m_db;
  std::vector<Kept> m_kept;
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

inline Pool& pool() {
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
  void openNew(const std::string& file, int flags, const char* vfs = nullptr) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, flags, vfs);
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
inline void run(Conn& conn, const char* sql) {
  Stmt s(conn, sql);
  while (s.step()) {
  }
}

inline void exec(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw DbError{rc};
}

inline bool isBusy(int code) {
  int primary = code & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_PROTOCOL;
}

inline Status statusOf(int code) {
  switch (code & 0xFF) {
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return Status::AccessDenied;
    default:
      return Status::Failed;
  }
}

inline std::int64_t schemaVersion(Conn& conn) {
  Stmt s(conn, "PRAGMA user_version");
  return s.step() ? s.integer(0) : 0;
}

}  // namespace tessaband::platform::registry::detail

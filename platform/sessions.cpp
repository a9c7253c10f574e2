/*
 * Keeps the machine's logon sessions in one text file and answers questions about them. No copy
 * stays in memory: each query reads the file anew, and each change takes the writers' lock, reads
 * the table, alters it and renames a complete new file into place. Thanks to that rename, queries
 * need no lock and see the old table or the new one. Logons and logoffs are reported to a
 * registered listener after the lock is let go.
 */
#include "platform/sessions.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>

#include "platform/lock_files.h"
#include "platform/machine.h"

namespace tessaband::platform {

namespace {

// File layout, one record per line, fields separated by tabs:
//   tessaband-sessions<TAB>1
//   next<TAB><next id>
//   session<TAB><id><TAB><user><TAB>active|disconnected
//   env<TAB><name><TAB><value>          (belongs to the session above it)
// Values are written with \\, \t and \n escaped. Lines that cannot be read are skipped.
constexpr const char kMagic[] = "tessaband-sessions";

// One listener at most; null means that no one is told.
std::atomic<SessionListener> g_listener{nullptr};

std::error_code errnoCode(int err) { return std::error_code(err, std::generic_category()); }

std::filesystem::path tablePath() { return machineRoot() / "sessions"; }

// Tabs and line ends separate fields and records, so neither may appear raw in a value. The
// backslash is doubled so that unescape() can tell it from an escape.
std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char n = text[++i];
      // An unknown escape gives the character itself, which also turns a doubled backslash into
      // one. A lone backslash at the end is kept as it is.
      out += n == 't' ? '\t' : n == 'n' ? '\n' : n;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Empty fields are kept, so a variable with an empty value still has its three fields. Even an
// empty line gives one field, which lets readTable() use f[0] unchecked.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t pos = 0;
  for (;;) {
    std::size_t tab = line.find('\t', pos);
    fields.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
    if (tab == std::string::npos) break;
    pos = tab + 1;
  }
  return fields;
}

struct Table {
  std::uint32_t next = 1;
  std::vector<Session> sessions;
};

bool parseId(const std::string& text, std::uint32_t& id) {
  // Ten digits cannot overflow strtoull; the range check then takes 4294967295 and refuses
  // 4294967296. On failure id is left alone.
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (v > 0xffffffffull) return false;
  id = static_cast<std::uint32_t>(v);
  return true;
}

Table readTable() {
  Table table;
  int fd = ::open(tablePath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // Before the first logon there is no file: the table is empty and ids start at 1.
  if (fd < 0) return table;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  std::istringstream in(text);
  std::string line;
  bool haveMagic = false;
  Session* current = nullptr;
  while (std::getline(in, line)) {
    std::vector<std::string> f = splitTabs(line);
    if (!haveMagic) {
      if (f.size() >= 1 && f[0] == kMagic) {
        haveMagic = true;
        continue;
      }
      return Table{};  // not a session table
    }
    if (f[0] == "next" && f.size() == 2) {
      std::uint32_t v;
      // The next id is the largest seen: "next" 5 with a session 7 in the file gives 8, so a stale
      // counter does not hand out an id in use.
      if (parseId(f[1], v)) table.next = std::max(table.next, v);
    } else if (f[0] == "session" && f.size() == 4) {
      Session s;
      if (!parseId(f[1], s.id) || s.id == 0 || f[2].empty()) {
        // Without this, the env lines of a skipped session would go to the session before it.
        current = nullptr;
        continue;
      }
      s.userName = unescape(f[2]);
      s.state = f[3] == "disconnected" ? SessionState::Disconnected : SessionState::Active;
      table.sessions.push_back(std::move(s));
      // Points into the vector, so it is set again after each push_back, which may move the
      // elements. The sort waits until the loop is done with it.
      current = &table.sessions.back();
      table.next = std::max<std::uint32_t>(table.next, current->id + 1);
    } else if (f[0] == "env" && f.size() == 3 && current != nullptr) {
      current->environment.emplace_back(unescape(f[1]), unescape(f[2]));
    }
  }
  std::sort(table.sessions.begin(), table.sessions.end(),
            [](const Session& a, const Session& b) { return a.id < b.id; });
  return table;
}

// A write may take only part of the data, so it goes on from where the last one stopped.
bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes the table to a temporary file and renames it into place.
bool writeTable(const Table& table, std::error_code& ec) {
  std::ostringstream out;
  out << kMagic << "\t1\n";
  out << "next\t" << table.next << "\n";
  for (const Session& s : table.sessions) {
    out << "session\t" << s.id << "\t" << escape(s.userName) << "\t" << sessionStateName(s.state) << "\n";
    for (const auto& [k, v] : s.environment) out << "env\t" << escape(k) << "\t" << escape(v) << "\n";
  }
  const std::filesystem::path path = tablePath();
  // The fixed name is enough because writers hold the table lock while they are here.
  const std::filesystem::path temp = path.string() + ".new";
  ::unlink(temp.c_str());
  // Root's alone: the session variables are the users' own.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    ec = errnoCode(errno);
    return false;
  }
  ::fchmod(fd, 0600);
  // Flushed before the rename, so that a crash does not leave the table's name on a file whose
  // data never reached the disk. errno is saved before the cleanup calls can change it.
  if (!writeAll(fd, out.str()) || ::fsync(fd) != 0) {
    ec = errnoCode(errno);
    ::close(fd);
    ::unlink(temp.c_str());
    return false;
  }
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ec = errnoCode(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// The writers' lock, held for one change: root's "sessions.lock" in the machine's folder of lock
// files, which no other account may open; a writer that holds it longer than kTableLockWait fails the
// change of whoever waits (timed_out), so nothing waits for the table without end.
constexpr std::chrono::milliseconds kTableLockWait{5000};

// Callers must test held() before touching the table; the lock lasts as long as the returned
// object.
locks::HeldLock lockTable(std::error_code& ec) {
  locks::HeldLock lock = locks::HeldLock::ofMachine("sessions.lock", kTableLockWait);
  ec = lock.error();
  return lock;
}

bool accountExists(const std::string& name) {
  std::error_code ec;
  return tokenForUser(name, ec).has_value();
}

bool isValidUserName(const std::string& name) {
  if (name.empty() || name.size() > 256) return false;
  // Refuses spaces, control characters and DEL. As unsigned char, the bytes of UTF-8 letters are
  // above these and pass.
  for (unsigned char c : name)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

void notify(SessionEvent event, const Session& session) {
  // Loaded once into a local, so a listener cleared at the same moment cannot turn null between
  // test and call.
  if (SessionListener listener = g_listener.load()) listener(event, session);
}

}  // namespace

std::string withoutProxyCredentials(const std::string& value) {
  const auto schemeEnd = value.find("://");
  const std::size_t from = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  // The credentials end at the last "@": a password may hold a "/".
  const auto at = value.rfind('@');
  if (at == std::string::npos || at < from) return value;
  return value.substr(0, from) + value.substr(at + 1);
}

Environment withoutProxyCredentials(const Environment& environment) {
  Environment out = environment;
  for (auto& [name, value] : out) {
    // Compared in lower case, as both HTTP_PROXY and http_proxy are in use; the name in the result
    // keeps its case.
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (lower == "http_proxy" || lower == "https_proxy" || lower == "all_proxy" || lower == "ftp_proxy")
      value = withoutProxyCredentials(value);
  }
  return out;
}

// These words go into the table file, and readTable() compares against "disconnected", so the two
// must change together.
const char* sessionStateName(SessionState state) {
  return state == SessionState::Active ? "active" : "disconnected";
}

// Returns the user's session, making one if there is none. An existing session keeps the
// environment it was made with, and created stays false, so the caller can tell a real logon from
// a repeated one.
std::optional<Session> logonUser(const std::string& userName, const Environment& environment, bool& created,
                                 std::error_code& ec) {
  ec.clear();
  created = false;
  if (!isValidUserName(userName) || !accountExists(userName)) {
    ec = errnoCode(ENOENT);
    return std::nullopt;
  }
  Session result;
  {
    const locks::HeldLock lock = lockTable(ec);
    if (!lock.held()) return std::nullopt;
    Table table = readTable();
    for (Session& s : table.sessions) {
      if (s.userName != userName) continue;
      if (s.state != SessionState::Active) {  // a disconnected user comes back
        s.state = SessionState::Active;
        if (!writeTable(table, ec)) return std::nullopt;
      }
      return s;
    }
    result.id = table.next;
    result.userName = userName;
    result.state = SessionState::Active;
    result.environment = withoutProxyCredentials(sessionVariables(environment));
    table.next = result.id + 1;
    table.sessions.push_back(result);
    if (!writeTable(table, ec)) return std::nullopt;
  }
  // Set only after the table is written; a failed write reports no logon.
  created = true;
  notify(SessionEvent::Logon, result);
  return result;
}

bool logoffUser(const std::string& userName, std::error_code& ec) {
  ec.clear();
  std::vector<Session> removed;
  {
    const locks::HeldLock lock = lockTable(ec);
    if (!lock.held()) return false;
    Table table = readTable();
    // Moves the user's sessions to the end and keeps the others in order. They are copied out
    // before the erase because the listener gets them afterwards.
    auto keep = std::stable_partition(table.sessions.begin(), table.sessions.end(),
                                      [&](const Session& s) { return s.userName != userName; });
    removed.assign(keep, table.sessions.end());
    if (removed.empty()) {
      ec = errnoCode(ENOENT);
      return false;
    }
    table.sessions.erase(keep, table.sessions.end());
    if (!writeTable(table, ec)) return false;
  }
  for (const Session& s : removed) notify(SessionEvent::Logoff, s);
  return true;
}

// Changes the state alone; the listener is not told. An unknown id gives ENOENT.
bool setSessionState(std::uint32_t sessionId, SessionState state, std::error_code& ec) {
  ec.clear();
  const locks::HeldLock lock = lockTable(ec);
  if (!lock.held()) return false;
  Table table = readTable();
  for (Session& s : table.sessions) {
    if (s.id == sessionId) {
      s.state = state;
      return writeTable(table, ec);
    }
  }
  ec = errnoCode(ENOENT);
  return false;
}

std::vector<Session> listSessions() { return readTable().sessions; }

std::vector<Session> listActiveSessions() {
  std::vector<Session> out;
  // The loop keeps the temporary table alive, and as it is a private copy its sessions can be
  // moved out.
  for (Session& s : readTable().sessions)
    if (s.state == SessionState::Active) out.push_back(std::move(s));
  return out;
}

std::optional<Session> findSessionById(std::uint32_t sessionId) {
  for (Session& s : readTable().sessions)
    if (s.id == sessionId) return std::move(s);
  return std::nullopt;
}

// Finds a disconnected session as well; logonUser() adds no second session for a name, so the
// first match will do.
std::optional<Session> findSessionOfUser(const std::string& userName) {
  for (Session& s : readTable().sessions)
    if (s.userName == userName) return std::move(s);
  return std::nullopt;
}

std::optional<Token> tokenOfSession(std::uint32_t sessionId, std::error_code& ec) {
  ec.clear();
  std::optional<Session> session = findSessionById(sessionId);
  // A disconnected session counts as missing here and gives ENOENT too.
  if (!session || session->state != SessionState::Active) {
    ec = errnoCode(ENOENT);
    return std::nullopt;
  }
  std::optional<Token> token = tokenForUser(session->userName, ec);
  if (!token) return std::nullopt;
  // The session's variables replace those that tokenForUser() set.
  token->environment = session->environment;
  token->sessionId = session->id;
  return token;
}

// Replaces the earlier listener; null turns reports off.
void setSessionListener(SessionListener listener) { g_listener.store(listener); }

}  // namespace tessaband::platform

/*
 * Answers who a user, group or process is, and whether an account counts as an administrator. The
 * find functions pass through one process-wide cache, which calls the lookUp functions on a miss;
 * those drive the reentrant C library calls and copy the results into owned structs. Group lists
 * and the administrator checks are built on the find functions, so they share that cache and its
 * rule for when entries may be used. Process credentials bypass it and come from system calls or
 * from /proc, with uids turned into names through the same lookups.
 */
#include "platform/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/registry.h"
#include "platform/thread_annotations.h"

namespace tessaband::platform::accounts {

namespace {

// Runs one of the four reentrant calls, growing the buffer until the record fits. The record's
// strings point into the buffer, so the caller must keep the buffer alive until it has copied them
// out.
template <class Record, class Call>
bool lookup(Call call, Record& record, std::vector<char>& buffer) {
  // sysconf gives -1 when there is no fixed limit, and a positive answer is only a starting size,
  // so the loop below is needed either way.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  buffer.resize(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    Record* result = nullptr;
    int rc = call(&record, buffer.data(), buffer.size(), &result);
    // Doubling ends once the buffer has reached 1 MiB: from 1024 bytes that is ten doublings. A
    // record that still does not fit is then reported as not found.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // These calls return 0 with a null result when no entry matches, so both have to be tested.
    return rc == 0 && result != nullptr;
  }
}

UserAccount toUser(const struct passwd& pw) {
  UserAccount a;
  a.uid = pw.pw_uid;
  a.gid = pw.pw_gid;
  a.name = pw.pw_name ? pw.pw_name : "";
  a.home = pw.pw_dir ? pw.pw_dir : "";
  a.shell = pw.pw_shell ? pw.pw_shell : "";
  return a;
}

GroupAccount toGroup(const struct group& gr) {
  GroupAccount g;
  g.gid = gr.gr_gid;
  g.name = gr.gr_name ? gr.gr_name : "";
  // The member array ends with a null pointer and carries no count.
  for (char** m = gr.gr_mem; m && *m; ++m) g.members.emplace_back(*m);
  return g;
}

// "Uid:\t1000\t1000\t1000\t1000" -> the numbers.
std::vector<unsigned long> numbers(const std::string& rest) {
  // Extraction skips tabs and blanks and stops at the first word that is not a number; a blank
  // rest gives an empty list.
  std::vector<unsigned long> out;
  std::istringstream in(rest);
  unsigned long v;
  while (in >> v) out.push_back(v);
  return out;
}

// Lookups are kept per process while the local account files and the name service settings stay
// the same file with the same size and change time (the account tools replace or change them;
// either changes the stamp), and only while accounts come from the local files alone (plus
// systemd's fixed ones): any other source is asked every time.
class AccountCache {
 public:
  // The caller picks the table by member pointer and supplies the fetch to run on a miss. The lock
  // is released during the fetch, so a slow account source does not hold up other threads. Two
  // threads may therefore fetch the same key at once.
  template <class Key, class Value, class Fetch>
  Value get(std::map<Key, Value> AccountCache::*table, const Key& key, Fetch fetch) {
    {
      MutexLock lock(m_mutex);
      if (fresh()) {
        auto it = (this->*table).find(key);
        if (it != (this->*table).end()) return it->second;
      }
    }
    Value value = fetch();
    MutexLock lock(m_mutex);
    // emplace leaves an existing entry alone, so when two threads fetched the same key the first
    // stored value stays. Each caller still returns what it fetched itself.
    if (fresh()) (this->*table).emplace(key, value);
    return value;
  }

  // An empty optional is stored like any other result, so a name or id that was not found is
  // remembered too, until the tables are emptied.
  std::map<std::string, std::optional<UserAccount>> usersByName GUARDED_BY(m_mutex);
  std::map<uid_t, std::optional<UserAccount>> usersById GUARDED_BY(m_mutex);
  std::map<std::string, std::optional<GroupAccount>> groupsByName GUARDED_BY(m_mutex);
  std::map<gid_t, std::optional<GroupAccount>> groupsById GUARDED_BY(m_mutex);
  std::map<std::string, std::vector<gid_t>> groupLists GUARDED_BY(m_mutex);

 private:
  using Stamp = std::array<long long, 15>;

  // True when the tables may be used; empties them when the files changed.
  bool fresh() REQUIRES(m_mutex) {
    Stamp now{};
    static const char* const kFiles[] = {"/etc/passwd", "/etc/group", "/etc/nsswitch.conf"};
    for (std::size_t i = 0; i < 3; ++i) {
      struct stat st;
      // A file that cannot be examined counts as all zeros, so its appearing or vanishing changes
      // the stamp as well.
      if (::stat(kFiles[i], &st) != 0) st = {};
      // Five numbers per file: /etc/passwd fills slots 0 to 4, /etc/group 5 to 9 and
      // /etc/nsswitch.conf 10 to 14, which is why Stamp has 15.
      now[i * 5 + 0] = static_cast<long long>(st.st_dev);
      now[i * 5 + 1] = static_cast<long long>(st.st_ino);
      now[i * 5 + 2] = static_cast<long long>(st.st_size);
      now[i * 5 + 3] = static_cast<long long>(st.st_ctim.tv_sec);
      now[i * 5 + 4] = static_cast<long long>(st.st_ctim.tv_nsec);
    }
    // The pid comparison makes a forked child drop the entries it inherited. It also makes the
    // first call run this block, since m_pid starts at 0.
    if (::getpid() != m_pid || now != m_stamp) {
      usersByName.clear();
      usersById.clear();
      groupsByName.clear();
      groupsById.clear();
      groupLists.clear();
      m_stamp = now;
      m_pid = ::getpid();
      // Worked out only here, because the settings file is part of the stamp and a change to it
      // leads back into this block.
      m_cacheable = localSourcesOnly();
    }
    return m_cacheable;
  }

  // "passwd: files systemd" qualifies; "passwd: files sss" does not, nor does a line with an
  // action such as [NOTFOUND=return], since any other word refuses caching. Both databases need a
  // line of their own that names files.
  static bool localSourcesOnly() {
    std::ifstream conf("/etc/nsswitch.conf");
    if (!conf) return false;
    bool passwd = false, group = false;
    std::string line;
    while (std::getline(conf, line)) {
      // Without a '#', find gives npos and substr keeps the whole line.
      line = line.substr(0, line.find('#'));
      std::istringstream words(line);
      std::string database;
      if (!(words >> database)) continue;
      if (database != "passwd:" && database != "group:") continue;
      std::string source;
      bool files = false;
      while (words >> source) {
        if (source == "files") {
          files = true;
        } else if (source != "systemd") {
          return false;
        }
      }
      if (!files) return false;
      (database == "passwd:" ? passwd : group) = true;
    }
    return passwd && group;
  }

  Mutex m_mutex;
  Stamp m_stamp GUARDED_BY(m_mutex){};
  pid_t m_pid GUARDED_BY(m_mutex) = 0;
  bool m_cacheable GUARDED_BY(m_mutex) = false;
};

// Since the object is never destroyed, lookups made from destructors of other static objects at
// exit still find it usable.
AccountCache& cache() {
  static AccountCache* instance = new AccountCache;  // lives until the process ends
  return *instance;
}

// Declared ahead because the find functions below call them from their lambdas before the
// definitions appear.
std::optional<UserAccount> lookUpUser(const std::string& name);
std::optional<UserAccount> lookUpUser(uid_t uid);
std::optional<GroupAccount> lookUpGroup(const std::string& name);
std::optional<GroupAccount> lookUpGroup(gid_t gid);
std::vector<gid_t> lookUpGroupList(const UserAccount& user);

}  // namespace

std::optional<UserAccount> findUser(const std::string& name) {
  if (name.empty()) return std::nullopt;
  return cache().get(&AccountCache::usersByName, name, [&] { return lookUpUser(name); });
}

std::optional<UserAccount> findUser(uid_t uid) {
  return cache().get(&AccountCache::usersById, uid, [&] { return lookUpUser(uid); });
}

std::optional<GroupAccount> findGroup(const std::string& name) {
  if (name.empty()) return std::nullopt;
  return cache().get(&AccountCache::groupsByName, name, [&] { return lookUpGroup(name); });
}

std::optional<GroupAccount> findGroup(gid_t gid) {
  return cache().get(&AccountCache::groupsById, gid, [&] { return lookUpGroup(gid); });
}

namespace {

std::optional<UserAccount> lookUpUser(const std::string& name) {
  struct passwd pw;
  std::vector<char> buf;
  if (!lookup([&](struct passwd* r, char* b, std::size_t n,
                  struct passwd** out) { return ::getpwnam_r(name.c_str(), r, b, n, out); },
              pw, buf))
    return std::nullopt;
  return toUser(pw);
}

std::optional<UserAccount> lookUpUser(uid_t uid) {
  struct passwd pw;
  std::vector<char> buf;
  if (!lookup([&](struct passwd* r, char* b, std::size_t n,
                  struct passwd** out) { return ::getpwuid_r(uid, r, b, n, out); },
              pw, buf))
    return std::nullopt;
  return toUser(pw);
}

std::optional<GroupAccount> lookUpGroup(const std::string& name) {
  struct group gr;
  std::vector<char> buf;
  if (!lookup([&](struct group* r, char* b, std::size_t n,
                  struct group** out) { return ::getgrnam_r(name.c_str(), r, b, n, out); },
              gr, buf))
    return std::nullopt;
  return toGroup(gr);
}

std::optional<GroupAccount> lookUpGroup(gid_t gid) {
  struct group gr;
  std::vector<char> buf;
  if (!lookup([&](struct group* r, char* b, std::size_t n,
                  struct group** out) { return ::getgrgid_r(gid, r, b, n, out); },
              gr, buf))
    return std::nullopt;
  return toGroup(gr);
}

}  // namespace

std::string userName(uid_t uid) {
  auto a = findUser(uid);
  return a ? a->name : std::string();
}

std::string groupName(gid_t gid) {
  auto g = findGroup(gid);
  return g ? g->name : std::string();
}

// The account is resolved first because getgrouplist needs the primary gid. An unknown name
// returns here without an entry in groupLists.
std::vector<gid_t> groupsOfUser(const std::string& name) {
  auto user = findUser(name);
  if (!user) return {};
  return cache().get(&AccountCache::groupLists, name, [&] { return lookUpGroupList(*user); });
}

namespace {

// Asks getgrouplist with room for 64 groups and retries with more, up to eight times; if none
// succeeds, only the primary group is returned. With primary gid 1000 and the answer {27, 1000},
// the result is {1000, 27}.
std::vector<gid_t> lookUpGroupList(const UserAccount& user) {
  int count = 64;
  std::vector<gid_t> groups;
  for (int attempt = 0; attempt < 8; ++attempt) {
    groups.resize(static_cast<std::size_t>(count));
    int n = count;
    if (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<std::size_t>(n));
      break;
    }
    // On failure n may hold the number needed. For 100 groups the second attempt gets max(100,
    // 128) = 128 places; for 300 it gets 300.
    count = std::max(n, count * 2);
    groups.clear();
  }
  // The primary group first, each group once.
  std::vector<gid_t> out{user.gid};
  for (gid_t g : groups)
    if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(g);
  return out;
}

}  // namespace

std::string localSystemName() {
  std::string name = userName(kLocalSystemUid);
  return name.empty() ? std::string("root") : name;
}

std::string administratorsGroupName() {
  auto configured =
      registry::getString(registry::Hive::LocalMachine, kAdministratorsGroupKey, kAdministratorsGroupValue);
  // An empty configured value counts as unset and falls back to the default name.
  if (configured && !configured->empty()) return *configured;
  return kDefaultAdministratorsGroup;
}

std::optional<gid_t> administratorsGroupId() {
  auto g = findGroup(administratorsGroupName());
  if (!g) return std::nullopt;
  return g->gid;
}

// Starts with the name of uid 0, so that name is returned even when the group does not exist. The
// add helper skips empty and repeated names, which keeps the first position of an account found
// both ways.
std::vector<std::string> administratorsGroupMembers() {
  std::vector<std::string> out{localSystemName()};
  auto group = findGroup(administratorsGroupName());
  if (!group) return out;
  auto add = [&out](const std::string& name) {
    if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  };
  // Accounts whose primary group it is: the local account file is the only list of accounts the
  // system offers without enumerating every source.
  std::ifstream passwd("/etc/passwd");
  std::string line;
  while (std::getline(passwd, line)) {
    std::vector<std::string> fields;
    std::size_t pos = 0;
    for (;;) {
      std::size_t c = line.find(':', pos);
      // Empty fields are kept so the positions hold: "bob:x:1002:27::/home/bob:/bin/sh" has "27"
      // in fields[3], the primary gid, which is compared as text.
      fields.push_back(line.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
      if (c == std::string::npos) break;
      pos = c + 1;
    }
    if (fields.size() >= 4 && fields[3] == std::to_string(group->gid)) add(fields[0]);
  }
  for (const std::string& m : group->members) add(m);
  return out;
}

bool isAdministrator(uid_t uid) {
  // Decided before any lookup, so root stays an administrator even if the account database or the
  // group is missing.
  if (uid == kLocalSystemUid) return true;
  auto user = findUser(uid);
  if (!user) return false;
  auto gid = administratorsGroupId();
  if (!gid) return false;
  auto groups = groupsOfUser(user->name);
  // Searches the user's own group list rather than the group's member list, because the latter
  // does not name users who have the group as their primary one.
  return std::find(groups.begin(), groups.end(), *gid) != groups.end();
}

bool isAdministrator(const std::string& name) {
  auto user = findUser(name);
  // Requires the returned account name to equal the one asked for, in case an account source
  // matches names more loosely, for example ignoring case.
  if (!user || user->name != name) return false;
  return isAdministrator(user->uid);
}

ProcessCredentials currentProcessCredentials() {
  ProcessCredentials c;
  c.pid = ::getpid();
  c.realUid = ::getuid();
  c.effectiveUid = ::geteuid();
  c.realGid = ::getgid();
  c.effectiveGid = ::getegid();
  // A size of 0 asks only for the count; the second call fills the list, which is then cut to the
  // number actually returned, or emptied on failure.
  int n = ::getgroups(0, nullptr);
  if (n > 0) {
    c.groups.resize(static_cast<std::size_t>(n));
    n = ::getgroups(n, c.groups.data());
    c.groups.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  return c;
}

std::optional<ProcessCredentials> processCredentials(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  ProcessCredentials c;
  c.pid = pid;
  bool haveUid = false, haveGid = false;
  std::string line;
  while (std::getline(in, line)) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    std::string rest = line.substr(colon + 1);
    if (key == "Uid") {
      auto v = numbers(rest);
      // The first two numbers are the real and the effective id: "1000 0 0 0" gives realUid 1000
      // and effectiveUid 0.
      if (v.size() >= 2) {
        c.realUid = static_cast<uid_t>(v[0]);
        c.effectiveUid = static_cast<uid_t>(v[1]);
        haveUid = true;
      }
    } else if (key == "Gid") {
      auto v = numbers(rest);
      if (v.size() >= 2) {
        c.realGid = static_cast<gid_t>(v[0]);
        c.effectiveGid = static_cast<gid_t>(v[1]);
        haveGid = true;
      }
    } else if (key == "Groups") {
      for (unsigned long g : numbers(rest)) c.groups.push_back(static_cast<gid_t>(g));
    }
  }
  // The ids in the struct default to 0, which is root, so a status without readable Uid and Gid
  // lines must give no result rather than those defaults. A missing Groups line is accepted and
  // leaves the list empty.
  if (!haveUid || !haveGid) return std::nullopt;
  return c;
}

std::string currentProcessOwnerName() { return userName(::geteuid()); }

std::string processOwnerName(pid_t pid) {
  auto c = processCredentials(pid);
  return c ? userName(c->effectiveUid) : std::string();
}

}  // namespace tessaband::platform::accounts

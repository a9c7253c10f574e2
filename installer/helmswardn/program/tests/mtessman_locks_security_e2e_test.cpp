// The product installed and used while ordinary accounts hold every lock they can take on the
// machine's files, and the files root locks during a whole run.
//
// Two accounts open every file of the machine root they can and lock it, looking again every
// millisecond: one with shared locks (flock LOCK_SH, fcntl read locks), one with the strongest it can
// take (flock LOCK_EX, an fcntl write lock where the file opens for writing). Meanwhile the users'
// session agents (started before the first install) log on, one logs off, the service stops and
// starts, an account's connections to the agents' socket say nothing, and the product is
// uninstalled: each step ends within its bound, the agents end with the uninstall, and nothing of
// the product is left running.
//
// Beside it, /proc/locks is read every millisecond through an install, two users' logons, an
// update check and the uninstall: of the files root locks, none may be opened by another account.
//
// And the descriptors of every process the product runs as an account, read through an install,
// two users' logons, their requests (an update check, the module's and the log plug-in's) and a
// service restart: none names an object of root's that the account could not open itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "installer/helmswardn/program/tests/mtessman_fixture.h"
#include "messaging/MessageQueue.h"
#include "platform/session_agents.h"
#include "platform/sessions.h"
#include "programhelpers/SoftwareId.h"
#include "testsupport/intruder.h"

using namespace mtessman_test;
using namespace std::chrono_literals;
using tessaband::test::eventually;
using tessaband::test::Intruder;

namespace {

// Each step's bound: far above its time on a loaded machine, far below a wait without end.
constexpr auto kRunLimit = 120s;     // an install or uninstall
constexpr auto kControlLimit = 60s;  // a service's stop or start through platformctl
constexpr auto kAgentLimit = 30s;    // an agent's logon, logoff or end

// The machine's root processes: root's, with `top` as their machine root.
std::vector<long> machineRootProcesses(const fs::path& top) {
  std::vector<long> pids;
  const std::string mark = "TESSABAND_ROOT=" + top.string();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(e.path() / "status");
    long uid = -1;
    for (std::string line; std::getline(status, line);)
      if (line.rfind("Uid:", 0) == 0) uid = std::stol(line.substr(4));
    if (uid != 0) continue;
    std::ifstream in(e.path() / "environ", std::ios::binary);
    for (std::string entry; std::getline(in, entry, '\0');)
      if (entry == mark) {
        pids.push_back(std::stol(name));
        break;
      }
  }
  return pids;
}

// The files below `top` that /proc/locks shows locked by root, read every millisecond on a thread
// of its own until stop(). The holder of a flock or POSIX lock is the process the kernel names; that
// of an open file description's lock (which names none) is found among the machine's root processes
// (those whose TESSABAND_ROOT is the top): the descriptor of the file whose fdinfo lists the lock. A
// lock counts only when it is still held once its file is found, so that a file root locked in its
// own folder and renamed into a shared one after its lock had gone (the published registry copy) is
// not taken for one that lay there while locked.
class LockWatch {
 public:
  struct Locked {
    std::string path, kind;
    long pid = -1;
    bool othersMayOpen = false;
  };

  explicit LockWatch(fs::path top) : m_top(std::move(top)), m_thread([this] { watch(); }) {}
  ~LockWatch() { stop(); }
  void stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  // Once stopped: every file root was seen locking, with its holder.
  const std::vector<Locked>& found() const { return m_found; }

 private:
  using Inode = std::tuple<unsigned, unsigned, unsigned long long>;
  // One line of /proc/locks: the file, the kind of lock and the holder's pid (-1: none named).
  using Lock = std::tuple<Inode, std::string, long>;
  struct Entry {
    std::string path;
    struct stat st {};
  };

  void watch() {
    while (!m_stop) {
      sample();
      std::this_thread::sleep_for(1ms);
    }
  }

  static std::set<Lock> readLocks() {
    std::set<Lock> locks;
    std::ifstream in("/proc/locks");
    for (std::string line; std::getline(in, line);) {
      if (line.find("->") != std::string::npos) continue;  // a waiter, not a holder
      std::istringstream fields(line);
      std::string id, kind, advisory, access, device;
      long pid = 0;
      if (!(fields >> id >> kind >> advisory >> access >> pid >> device)) continue;
      unsigned maj = 0, min = 0;
      unsigned long long ino = 0;
      if (std::sscanf(device.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
      locks.insert(Lock{Inode{maj, min, ino}, kind, pid});
    }
    return locks;
  }

  static Inode inodeOf(const struct stat& st) { return Inode{major(st.st_dev), minor(st.st_dev), st.st_ino}; }

  // The holder's descriptor of the file: where it lies now.
  static bool findAmongDescriptors(long pid, const Inode& inode, Entry& e) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      struct stat st {};
      if (::stat(fd.path().c_str(), &st) != 0 || inodeOf(st) != inode) continue;
      std::error_code rc;
      e.path = fs::read_symlink(fd.path(), rc).string();
      return !rc && ::lstat(e.path.c_str(), &e.st) == 0 && inodeOf(e.st) == inode;
    }
    return false;
  }

  // The inodes below the top (links not followed).
  std::set<Inode> walk() const {
    std::set<Inode> inodes;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(m_top, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0) inodes.insert(inodeOf(st));
    }
    return inodes;
  }

  // The descriptor of one of `pids` through which the open file description's lock on the file is
  // held (its fdinfo lists it).
  static bool findOfdHolder(const std::vector<long>& pids, const Inode& inode, Entry& e) {
    for (long pid : pids) {
      std::error_code ec;
      for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        struct stat st {};
        if (::stat(fd.path().c_str(), &st) != 0 || inodeOf(st) != inode) continue;
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + fd.path().filename().string());
        bool locks = false;
        for (std::string line; std::getline(info, line);)
          locks = locks || (line.rfind("lock:", 0) == 0 && line.find("OFDLCK") != std::string::npos);
        std::error_code rc;
        e.path = fs::read_symlink(fd.path(), rc).string();
        if (locks && !rc && ::lstat(e.path.c_str(), &e.st) == 0 && inodeOf(e.st) == inode) return true;
      }
    }
    return false;
  }

  // Whether an account other than root may open the entry: it is another account's, or its mode
  // lets group (a group other than root's) or others read or write it and every folder from the
  // top down lets them pass.
  bool othersMayOpen(const Entry& e) const {
    if (e.st.st_uid != 0) return true;
    bool group = e.st.st_gid != 0 && (e.st.st_mode & 060) != 0;
    bool others = (e.st.st_mode & 006) != 0;
    for (fs::path folder = fs::path(e.path).parent_path();
         (group || others) && folder.string().size() >= m_top.string().size();
         folder = folder.parent_path()) {
      struct stat st {};
      if (::lstat(folder.c_str(), &st) != 0) return true;  // gone meanwhile: counted as open
      if (st.st_uid != 0) continue;
      others = others && (st.st_mode & 001) != 0;
      group = group && ((st.st_mode & 001) != 0 || (st.st_gid == e.st.st_gid && (st.st_mode & 010) != 0));
    }
    return group || others;
  }

  static long uidOf(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Uid:", 0) == 0) return std::stol(line.substr(4));
    return -1;
  }

  bool below(const std::string& path) const { return path.rfind(m_top.string() + "/", 0) == 0; }

  void sample() {
    std::vector<std::pair<Lock, Locked>> seen;
    std::optional<std::vector<long>> roots;  // looked for once a sample at most
    for (const Lock& lock : readLocks()) {
      if (m_done.count(lock) != 0) continue;
      const auto& [inode, kind, pid] = lock;
      Entry e;
      if (pid > 0) {
        if (uidOf(pid) != 0 || !findAmongDescriptors(pid, inode, e) || !below(e.path)) {
          m_done.insert(lock);  // another account's, or not of this machine
          continue;
        }
      } else {
        // Looked for among the machine's root processes when the file lies below the top (other
        // machines' accounts lock their files too), every 100 ms at most while none holds it.
        const auto now = std::chrono::steady_clock::now();
        if (now < m_retry[lock]) continue;
        m_retry[lock] = now + 100ms;
        if (now - m_walked > 50ms || m_tree.count(inode) == 0) {
          if (now - m_walked > 50ms) {
            m_tree = walk();
            m_walked = now;
          }
          if (m_tree.count(inode) == 0) continue;
        }
        if (!roots) roots = machineRootProcesses(m_top);
        if (!findOfdHolder(*roots, inode, e) || !below(e.path)) continue;
      }
      Locked locked;
      locked.kind = kind;
      locked.pid = pid;
      locked.path = e.path;
      locked.othersMayOpen = othersMayOpen(e);
      seen.emplace_back(lock, locked);
    }
    if (seen.empty()) return;
    const std::set<Lock> still = readLocks();
    for (const auto& [lock, locked] : seen) {
      if (still.count(lock) == 0)
        continue;  // gone before its file was found: looked at again when seen again
      m_done.insert(lock);
      m_found.push_back(locked);
    }
  }

  const fs::path m_top;
  std::atomic<bool> m_stop{false};
  std::set<Lock> m_done;
  std::map<Lock, std::chrono::steady_clock::time_point> m_retry;
  std::set<Inode> m_tree;
  std::chrono::steady_clock::time_point m_walked{};
  std::vector<Locked> m_found;
  std::thread m_thread;
};

// What the descriptors of the machine's account processes name that the account could not open
// itself: a file or folder of root's (or another account's) whose mode or whose folders keep the
// account out, and a pipe or socket that a root process of the machine holds too (an end of root's
// own). The anonymous inodes (eventfd, epoll, pidfd) are left aside: they are one inode for all.
class DescriptorCheck {
 public:
  explicit DescriptorCheck(fs::path top) : m_top(std::move(top)) {}

  struct Seen {
    std::size_t processes = 0;  // account processes looked at
    std::vector<std::string> rootObjects;
  };

  // Looks at each of `pids` that runs as an account.
  Seen look(const std::vector<pid_t>& pids) const {
    Seen seen;
    const std::set<Inode> rootEnds = rootsPipesAndSockets();
    for (pid_t pid : pids) {
      const auto ids = idsOf(pid);
      if (!ids || ids->uid == 0) continue;
      ++seen.processes;
      std::error_code ec;
      const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
      for (const auto& fd : fs::directory_iterator(fds, ec)) {
        std::error_code rc;
        const std::string target = fs::read_symlink(fd.path(), rc).string();
        struct stat st {};
        if (rc || ::stat(fd.path().c_str(), &st) != 0) continue;  // closed meanwhile
        const std::string where = "pid " + std::to_string(pid) + " (uid " + std::to_string(ids->uid) +
                                  ") fd " + fd.path().filename().string() + ": " + target;
        if (target.rfind("pipe:", 0) == 0 || target.rfind("socket:", 0) == 0) {
          if (rootEnds.count(inodeOf(st))) seen.rootObjects.push_back(where + " (also root's)");
        } else if (!target.empty() && target[0] == '/' && !mayOpen(*ids, target, st)) {
          seen.rootObjects.push_back(where);
        }
      }
    }
    return seen;
  }

 private:
  using Inode = std::pair<unsigned long long, unsigned long long>;
  struct Ids {
    uid_t uid = 0;
    std::set<gid_t> groups;
  };
  static Inode inodeOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

  static std::optional<Ids> idsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    Ids ids;
    bool uid = false;
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line.substr(line.find(':') + 1));
      if (line.rfind("Uid:", 0) == 0) uid = static_cast<bool>(fields >> ids.uid);
      if (line.rfind("Gid:", 0) == 0 || line.rfind("Groups:", 0) == 0)
        for (gid_t g; fields >> g;) ids.groups.insert(g);
    }
    return uid ? std::optional<Ids>(ids) : std::nullopt;
  }

  // The mode's bits that apply to the account (rwx as 4, 2, 1).
  static unsigned bitsFor(const Ids& ids, const struct stat& st) {
    if (st.st_uid == ids.uid) return (st.st_mode >> 6) & 7;
    if (ids.groups.count(st.st_gid)) return (st.st_mode >> 3) & 7;
    return st.st_mode & 7;
  }

  // Whether the account could open the object at `path` (read or write) by itself: its mode lets it,
  // and every folder above lets it pass. An object no longer in a folder is judged by its mode.
  static bool mayOpen(const Ids& ids, std::string path, const struct stat& object) {
    if ((bitsFor(ids, object) & 6) == 0) return false;
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
      return true;
    for (fs::path folder = fs::path(path).parent_path(); !folder.empty(); folder = folder.parent_path()) {
      struct stat st {};
      if (::stat(folder.c_str(), &st) != 0) return true;  // moved meanwhile: judged by the mode
      if ((bitsFor(ids, st) & 1) == 0) return false;
      if (folder == folder.root_path()) break;
    }
    return true;
  }

  // The pipes and sockets that the machine's root processes hold (those whose TESSABAND_ROOT is
  // the top), and this test's own.
  std::set<Inode> rootsPipesAndSockets() const {
    std::vector<long> pids = machineRootProcesses(m_top);
    if (std::find(pids.begin(), pids.end(), static_cast<long>(::getpid())) == pids.end())
      pids.push_back(::getpid());
    std::set<Inode> ends;
    for (long pid : pids) {
      std::error_code fe;
      for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", fe)) {
        std::error_code rc;
        const std::string target = fs::read_symlink(fd.path(), rc).string();
        struct stat st {};
        if (!rc && (target.rfind("pipe:", 0) == 0 || target.rfind("socket:", 0) == 0) &&
            ::stat(fd.path().c_str(), &st) == 0)
          ends.insert(inodeOf(st));
      }
    }
    return ends;
  }

  const fs::path m_top;
};

class MtessmanLocksTest : public MtessmanTest {
 protected:
  void SetUp() override {
    MtessmanTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tessaband::test::ProductMachine tools(h);
    ctl = tools.stage(tessaband::test::Tool::platformctl).string();
    agent = tools.stage(tessaband::test::Tool::sessionAgent).string();
  }
  void TearDown() override {
    for (pid_t pid : started) {
      ::kill(pid, SIGKILL);
      tessaband::platform::waitChild(pid, true);
    }
  }

  // Who asks in a run: a user and an administrator, the sorvo client they ask through, and a
  // folder every account may write its answers into.
  struct Askers {
    tessaband::test::TestUser user, admin;
    fs::path client, output;
  };
  void prepareAskers(Askers& a) {
    a.user = tessaband::test::ensureTestUser("tbman_user");
    a.admin = tessaband::test::ensureTestUser("tbman_admin");
    ASSERT_TRUE(tessaband::test::makeAdministrator(a.admin.name, "tbmanadm"));
    a.client = tessaband::test::stageSorvoClient(h.opt());
    ASSERT_FALSE(a.client.empty());
    a.output = h.root() / "out";
    fs::create_directories(a.output);
    fs::permissions(a.output, fs::perms(0777));
  }

  // Runs mtessman as root with the arguments, bounded.
  Run runWithin(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    const auto before = logFiles();
    std::vector<std::string> argv{program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = tessaband::test::runProcessWithin(argv, limit);
    return collect(before, result.exitCode, result.output);
  }

  // The installed session agent of the account, its lines into `out`.
  pid_t startAgent(const tessaband::test::TestUser& as, const fs::path& out) {
    std::error_code ec;
    auto token = tessaband::platform::tokenForUser(as.name, ec);
    EXPECT_TRUE(token) << ec.message();
    if (!token) return -1;
    tessaband::platform::StartOptions options;
    options.token = &*token;
    options.outputFile = out.string();
    options.environment = tessaband::platform::Environment{
        {"TESSABAND_ROOT", h.root().string()}, {"PATH", "/usr/bin:/bin"}, {"LANG", "en_US.UTF-8"}};
    auto pid = tessaband::platform::startProcess(agent, {agent}, options, ec);
    EXPECT_TRUE(pid) << ec.message();
    if (pid) started.push_back(*pid);
    return pid.value_or(-1);
  }

  // Whether the file holds the line `count` times or more, within the bound.
  static bool says(const fs::path& out, const std::string& line, std::size_t count = 1) {
    return eventually(
        [&] {
          const std::string text = tessaband::test::readTextFile(out);
          std::size_t n = 0;
          for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
          return n >= count;
        },
        kAgentLimit);
  }

  // Waits at most `limit` for a child started here to end; its exit code (-1: stopped after the limit).
  int endOf(pid_t pid, std::chrono::milliseconds limit) {
    started.erase(std::remove(started.begin(), started.end(), pid), started.end());
    return tessaband::platform::testing::waitForChildWithin(pid, limit);
  }

  // The processes whose program lies in the install tree (the session agents but when `agents`).
  std::vector<pid_t> productProcesses(bool agents = true) const {
    std::vector<pid_t> pids;
    std::error_code ec;
    const std::string top = fs::canonical(h.opt(), ec).string() + "/";
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code rc;
      const std::string exe = fs::read_symlink(e.path() / "exe", rc).string();
      if (exe.rfind(top, 0) == 0 && (agents || exe != fs::canonical(agent, rc).string()))
        pids.push_back(std::stoi(name));
    }
    return pids;
  }

  std::string ctl, agent;
  std::vector<pid_t> started;
};

TEST_F(MtessmanLocksTest, AccountsHoldingEveryLockTheyCanHoldUpNoStepAndTheAgentsEndWithTheUninstall) {
  const auto user = tessaband::test::ensureTestUser("tbman_user");
  const auto admin = tessaband::test::ensureTestUser("tbman_admin");
  Intruder exclusive("tbtest_intr");
  Intruder shared("tbtest_intr2");
  const fs::path spot = h.root() / "spot";
  fs::create_directories(spot);
  fs::permissions(spot, static_cast<fs::perms>(01777));

  // The agents wait for a service that is not installed yet.
  const fs::path userOut = h.root() / "agent-user.out", adminOut = h.root() / "agent-admin.out";
  const pid_t userAgent = startAgent(user, userOut);
  const pid_t adminAgent = startAgent(admin, adminOut);
  ASSERT_TRUE(says(userOut, "waiting for the service")) << tessaband::test::readTextFile(userOut);
  ASSERT_TRUE(says(adminOut, "waiting for the service"));

  const std::pair<Intruder*, const char*> lockers[] = {{&exclusive, "exclusive"}, {&shared, "shared"}};
  for (const auto& [intruder, mode] : lockers) {
    const std::string ready = (spot / (std::string("ready-") + mode)).string();
    started.push_back(intruder->start({"lock-all", h.root().string(), ready, mode}));
    ASSERT_TRUE(tessaband::test::waitForFile(ready, 20s)) << mode;
  }

  Run r = runWithin({"--install"}, kRunLimit);
  ASSERT_EQ(r.exitCode, 0) << r.logText();
  EXPECT_TRUE(says(userOut, "logged on (session ")) << tessaband::test::readTextFile(userOut);
  EXPECT_TRUE(says(adminOut, "logged on (session ")) << tessaband::test::readTextFile(adminOut);

  // An account's connections that say nothing keep its own agent out for a few seconds at most.
  const std::string quietReady = (spot / "ready-quiet").string();
  started.push_back(exclusive.start(
      {"quiet-agents", std::to_string(tessaband::platform::session_agents::kMaxPerAccount), quietReady}));
  ASSERT_TRUE(tessaband::test::waitForFile(quietReady, 20s));
  EXPECT_TRUE(tessaband::test::waitForFile(quietReady + ".closed", kAgentLimit))
      << "the quiet ones were closed";
  const fs::path ownOut = h.root() / "agent-intruder.out";
  startAgent(exclusive.user(), ownOut);
  EXPECT_TRUE(says(ownOut, "logged on (session ")) << tessaband::test::readTextFile(ownOut);

  // One agent ends: its user is logged off.
  ::kill(adminAgent, SIGTERM);
  EXPECT_EQ(endOf(adminAgent, kAgentLimit), 0);
  EXPECT_TRUE(eventually([&] { return !tessaband::platform::findSessionOfUser(admin.name); }, kAgentLimit));

  // The service stops, its process with it, and starts again; the agents log on again.
  auto c = tessaband::test::runProcessWithin({ctl, "service", "stop", svc_test::kServiceName}, kControlLimit);
  EXPECT_EQ(c.exitCode, 0) << c.output;
  EXPECT_NE(c.output.find("STOPPED"), std::string::npos) << c.output;
  EXPECT_TRUE(eventually([&] { return productProcesses(false).empty(); }, kAgentLimit))
      << "the service's processes ended";
  c = tessaband::test::runProcessWithin({ctl, "service", "start", svc_test::kServiceName}, kControlLimit);
  EXPECT_EQ(c.exitCode, 0) << c.output;
  EXPECT_TRUE(says(userOut, "logged on (session ", 2)) << tessaband::test::readTextFile(userOut);
  EXPECT_TRUE(says(ownOut, "logged on (session ", 2)) << tessaband::test::readTextFile(ownOut);

  // The uninstall ends the agents, and nothing of the product runs any more.
  r = runWithin({"--uninstall"}, kRunLimit);
  EXPECT_EQ(r.exitCode, 0) << r.logText();
  EXPECT_TRUE(says(userOut, "session ended: the product was uninstalled"))
      << tessaband::test::readTextFile(userOut);
  EXPECT_TRUE(says(ownOut, "session ended: the product was uninstalled"))
      << tessaband::test::readTextFile(ownOut);
  EXPECT_EQ(endOf(userAgent, kAgentLimit), 0);
  EXPECT_TRUE(eventually([&] { return productProcesses().empty(); }, kAgentLimit));
}

TEST_F(MtessmanLocksTest, NoFileRootLocksThroughAWholeRunMayBeOpenedByAnotherAccount) {
  Askers askers;
  ASSERT_NO_FATAL_FAILURE(prepareAskers(askers));
  const auto& [user, admin, client, output] = askers;

  LockWatch watch(h.root());
  Run r = runWithin({"--install"}, kRunLimit);
  ASSERT_EQ(r.exitCode, 0) << r.logText();
  ASSERT_TRUE(noProgramRuns());
  ASSERT_TRUE(h.connectDriver());
  ASSERT_TRUE(h.installFrom(tessaband::test::kSorvoClientName, client.parent_path()).ok);
  ASSERT_TRUE(tessaband::msg_queue::prepareEndpointFolder(StringUtl::fromUtf8(admin.name)));
  // Two users log on.
  const fs::path userOut = h.root() / "agent-user.out", adminOut = h.root() / "agent-admin.out";
  const pid_t userAgent = startAgent(user, userOut);
  const pid_t adminAgent = startAgent(admin, adminOut);
  EXPECT_TRUE(says(userOut, "logged on (session ")) << tessaband::test::readTextFile(userOut);
  EXPECT_TRUE(says(adminOut, "logged on (session ")) << tessaband::test::readTextFile(adminOut);
  // The administrator's update check, which root's mtessman serves.
  const auto made = tessaband::test::runProcessWithin(
      {(fs::path(TB_BINARY_DIR) / "standins" / "mtessaxb" / "make-catalogue").string(), "--version",
       "9.0.0.0", "--report-dir", (h.root() / "reports").string()},
      kControlLimit);
  ASSERT_EQ(made.exitCode, 0) << made.output;
  const json line = askAs(admin, client, h.root(), output / "check.jsonl", "silent-check");
  EXPECT_EQ(line["result"], true) << line.dump();
  EXPECT_EQ(line["values"]["key_exists_update"], true) << line.dump();
  ASSERT_TRUE(noProgramRuns());
  // They log off, and the product goes.
  for (pid_t pid : {userAgent, adminAgent}) {
    ::kill(pid, SIGTERM);
    EXPECT_EQ(endOf(pid, kAgentLimit), 0);
  }
  h.disconnectDriver();
  r = runWithin({"--uninstall"}, kRunLimit);
  EXPECT_EQ(r.exitCode, 0) << r.logText();
  watch.stop();

  std::string rootsLocks;
  std::size_t byRoot = 0;
  for (const auto& locked : watch.found()) {
    ++byRoot;
    rootsLocks += "  " + locked.kind + " " + std::to_string(locked.pid) + " " + locked.path + "\n";
    EXPECT_FALSE(locked.othersMayOpen) << "root locks " << locked.path << ", which another account may open ("
                                       << locked.kind << ", pid " << locked.pid << ")";
  }
  EXPECT_GT(byRoot, 0u) << "no lock of root's was seen";
  std::cout << "the files root locked:\n" << rootsLocks;
}

TEST_F(MtessmanLocksTest, NoProcessOfAnAccountHoldsAnObjectOfRootsThroughInstallLogonsRequestsAndARestart) {
  Askers askers;
  ASSERT_NO_FATAL_FAILURE(prepareAskers(askers));
  const auto& [user, admin, client, output] = askers;
  const DescriptorCheck check(h.root());
  std::size_t looked = 0;
  std::vector<std::string> found;
  const auto lookNow = [&](const char* step) {
    const DescriptorCheck::Seen seen = check.look(productProcesses(false));
    looked += seen.processes;
    for (const auto& object : seen.rootObjects) found.push_back(std::string(step) + ": " + object);
  };

  Run r = runWithin({"--install"}, kRunLimit);
  ASSERT_EQ(r.exitCode, 0) << r.logText();
  ASSERT_TRUE(noProgramRuns());
  ASSERT_TRUE(h.connectDriver());
  ASSERT_TRUE(h.installFrom(tessaband::test::kSorvoClientName, client.parent_path()).ok);
  for (const auto* u : {&user, &admin})
    ASSERT_TRUE(tessaband::msg_queue::prepareEndpointFolder(StringUtl::fromUtf8(u->name)));
  h.disconnectDriver();
  // The notifier starts for the logged-on administrator.
  namespace reg = tessaband::platform::registry;
  ASSERT_EQ(reg::setValue(reg::Hive::LocalMachine, tessaband::test::kPluginTableKey + "mtessntf", "autorun",
                          reg::REG_NONE, {1}),
            reg::Status::Ok);

  const fs::path userOut = h.root() / "agent-user.out", adminOut = h.root() / "agent-admin.out";
  startAgent(user, userOut);
  startAgent(admin, adminOut);
  ASSERT_TRUE(says(userOut, "logged on (session ")) << tessaband::test::readTextFile(userOut);
  ASSERT_TRUE(says(adminOut, "logged on (session ")) << tessaband::test::readTextFile(adminOut);
  lookNow("logons");

  // The requests of both: the module's refresh, the log plug-in's setting, the update check.
  const auto made = tessaband::test::runProcessWithin(
      {(fs::path(TB_BINARY_DIR) / "standins" / "mtessaxb" / "make-catalogue").string(), "--version",
       "9.0.0.0", "--report-dir", (h.root() / "reports").string()},
      kControlLimit);
  ASSERT_EQ(made.exitCode, 0) << made.output;
  for (const auto* u : {&user, &admin}) {
    for (const char* kase : {"refresh", "participate,true"}) {
      askAs(*u, client, h.root(), output / (u->name + "-" + kase + ".jsonl"), kase);
      lookNow(kase);
    }
  }
  const json line = askAs(admin, client, h.root(), output / "check.jsonl", "silent-check");
  EXPECT_EQ(line["result"], true) << line.dump();
  lookNow("update check");

  // The service restarts; the agents log on again and the requests come again.
  auto c = tessaband::test::runProcessWithin({ctl, "service", "stop", svc_test::kServiceName}, kControlLimit);
  EXPECT_EQ(c.exitCode, 0) << c.output;
  c = tessaband::test::runProcessWithin({ctl, "service", "start", svc_test::kServiceName}, kControlLimit);
  EXPECT_EQ(c.exitCode, 0) << c.output;
  EXPECT_TRUE(says(userOut, "logged on (session ", 2)) << tessaband::test::readTextFile(userOut);
  EXPECT_TRUE(says(adminOut, "logged on (session ", 2)) << tessaband::test::readTextFile(adminOut);
  lookNow("restart");
  for (const auto* u : {&user, &admin}) {
    askAs(*u, client, h.root(), output / (u->name + "-again.jsonl"), "refresh");
    lookNow("after the restart");
  }

  // The agents end with the uninstall (or with the test).
  r = runWithin({"--uninstall"}, kRunLimit);
  EXPECT_EQ(r.exitCode, 0) << r.logText();

  EXPECT_GE(looked, 4u) << "the accounts' processes of the product were looked at";
  std::string all;
  for (const auto& object : found) all += "  " + object + "\n";
  EXPECT_TRUE(found.empty()) << "objects of root's that an account's process holds:\n" << all;
  std::cout << "account processes looked at: " << looked << "\n";
}

}  // namespace

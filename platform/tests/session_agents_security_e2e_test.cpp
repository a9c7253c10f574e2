// An account against the session agents' listener: connections of its own that never send their
// packet hold no place of the account's eight for long, and the connections that accounts keep
// logged on never shut out another account's logon.
#include "platform/tests/session_agents_fixture.h"

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "testsupport/intruder.h"

using namespace session_agents_test;

namespace {

// Accounts that only this test process and the processes it starts from now on see: the host's
// account files copied with a line for each, laid over /etc/passwd and /etc/group in a mount
// namespace of the calling thread's own, so that no account of the host is made or changed. Their ids are
// free on the host and differ from run to run (they come from the process id), their home "/".
class PrivateAccounts {
 public:
  PrivateAccounts(const fs::path& folder, std::size_t count) {
    const uid_t base = 2000000000u + static_cast<uid_t>(::getpid() % 1000000) * 64u;
    std::string passwd = readFile("/etc/passwd"), group = readFile("/etc/group");
    if (passwd.empty() || group.empty()) {
      m_why = "the host's account files cannot be read";
      return;
    }
    if (passwd.back() != '\n') passwd += '\n';
    if (group.back() != '\n') group += '\n';
    for (uid_t id = base; users.size() < count && id < base + 64u; ++id) {
      const std::string name = "tbag" + std::to_string(id);
      if (::getpwuid(id) || ::getgrgid(id) || ::getpwnam(name.c_str()) || ::getgrnam(name.c_str())) continue;
      passwd += name + ":x:" + std::to_string(id) + ":" + std::to_string(id) + "::/:/usr/sbin/nologin\n";
      group += name + ":x:" + std::to_string(id) + ":\n";
      users.push_back(tessaband::test::TestUser{name, id, id, "/"});
    }
    if (users.size() < count) {
      m_why = "too few free ids from " + std::to_string(base);
      return;
    }
    const fs::path passwdFile = folder / "passwd", groupFile = folder / "group";
    std::ofstream(passwdFile) << passwd;
    std::ofstream(groupFile) << group;
    fs::permissions(passwdFile, fs::perms(0644));
    fs::permissions(groupFile, fs::perms(0644));
    // The namespace's mounts are private first: nothing laid here reaches the host's.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      m_why = std::string("no mount namespace of its own: ") + std::strerror(errno);
      return;
    }
    if (::mount(passwdFile.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(groupFile.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
      m_why = std::string("the account files cannot be laid over: ") + std::strerror(errno);
      return;
    }
    m_laid = true;
  }
  ~PrivateAccounts() {
    ::umount2("/etc/group", MNT_DETACH);
    ::umount2("/etc/passwd", MNT_DETACH);
  }
  // Empty when the accounts are there; else why not.
  const std::string& why() const { return m_why; }
  bool laid() const { return m_laid; }

  std::vector<tessaband::test::TestUser> users;

 private:
  std::string m_why;
  bool m_laid = false;
};

TEST_F(SessionAgentsTest, QuietConnectionsOfAnAccountAreClosedAndItsAgentLogsOn) {
  ASSERT_TRUE(start());
  tessaband::test::Intruder intruder(user.name);
  const fs::path spot = root.path() / "spot";
  fs::create_directories(spot);
  ASSERT_EQ(::chown(spot.c_str(), user.uid, static_cast<gid_t>(-1)), 0);
  const std::string ready = (spot / "ready").string();
  const pid_t quiet =
      intruder.start({"quiet-agents", std::to_string(platform::session_agents::kMaxPerAccount), ready});
  ASSERT_TRUE(tessaband::test::waitForFile(ready, std::chrono::seconds(20)));
  // The listener closes them once their time for a packet has passed.
  EXPECT_TRUE(tessaband::test::waitForFile(ready + ".closed", std::chrono::seconds(30)));
  const fs::path out = root.path() / "a1.out";
  startAgent(user, out);
  EXPECT_TRUE(eventually([&] { return readFile(out).find("logged on (session ") != std::string::npos; },
                         std::chrono::seconds(30)))
      << readFile(out);
  EXPECT_EQ(readFile(out).find("refused"), std::string::npos) << readFile(out);
  tessaband::test::Intruder::stop(quiet);
}

// The listener's rule for a new connection, at the edges of its bounds: the connections others
// keep (32 accounts with 8 each fill the 256) never refuse an account that has none.
TEST(SessionAgentsAdmission, AnAccountWithNoConnectionIsAlwaysTakenAndNoneGetsANinth) {
  using platform::session_agents::admitsConnection;
  using platform::session_agents::kMaxConnections;
  using platform::session_agents::kMaxPerAccount;
  const struct {
    std::size_t total, ofAccount;
    bool taken;
  } cases[] = {
      {0, 0, true},
      {kMaxConnections - 1, kMaxPerAccount - 1, true},
      {kMaxConnections, 0, true},
      {kMaxConnections + 500, 0, true},
      {kMaxConnections, 1, false},
      {kMaxConnections, kMaxPerAccount - 1, false},
      {kMaxPerAccount, kMaxPerAccount, false},
      {0, kMaxPerAccount, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(admitsConnection(c.total, c.ofAccount), c.taken) << c.total << " " << c.ofAccount;
}

// An account that keeps its eight agents logged on gets no ninth, and another account logs on.
TEST_F(SessionAgentsTest, AnAccountsEightLoggedOnAgentsKeepNoOtherAccountOut) {
  ASSERT_TRUE(start());
  std::vector<fs::path> outs;
  for (std::size_t i = 0; i < platform::session_agents::kMaxPerAccount; ++i) {
    outs.push_back(root.path() / ("u" + std::to_string(i) + ".out"));
    startAgent(user, outs.back());
  }
  for (const fs::path& out : outs)
    ASSERT_TRUE(eventually([&] { return readFile(out).find("logged on (session ") != std::string::npos; },
                           std::chrono::seconds(30)))
        << readFile(out);
  const fs::path ninth = root.path() / "u-ninth.out";
  startAgent(user, ninth);
  EXPECT_TRUE(
      eventually([&] { return readFile(ninth).find("refused: too many agents") != std::string::npos; },
                 std::chrono::seconds(30)))
      << readFile(ninth);
  const fs::path other = root.path() / "admin.out";
  startAgent(admin, other);
  EXPECT_TRUE(eventually([&] { return readFile(other).find("logged on (session ") != std::string::npos; },
                         std::chrono::seconds(30)))
      << readFile(other);
}

// 32 accounts keep their eight agents each logged on (the listener's 256 in all): an account with
// no connection still logs on, and none of the 32 gets a ninth.
TEST_F(SessionAgentsTest, ThirtyTwoAccountsWithEightAgentsEachKeepNoOtherAccountOut) {
  using platform::session_agents::kMaxConnections;
  using platform::session_agents::kMaxPerAccount;
  const std::size_t count = kMaxConnections / kMaxPerAccount;
  const fs::path folder = root.path() / "accounts";
  fs::create_directories(folder);
  PrivateAccounts accounts(folder, count);
  if (!accounts.laid()) GTEST_SKIP() << accounts.why();
  const auto seen = platform::accounts::findUser(accounts.users.front().uid);
  ASSERT_TRUE(seen && seen->name == accounts.users.front().name) << "the private accounts are not seen";
  ASSERT_TRUE(start());
  std::vector<fs::path> outs;
  for (const auto& account : accounts.users)
    for (std::size_t i = 0; i < kMaxPerAccount; ++i) {
      outs.push_back(root.path() / (account.name + "-" + std::to_string(i) + ".out"));
      ASSERT_GT(startAgent(account, outs.back()), 0);
    }
  // Waits for the agent's answer: true when it was a logon.
  auto loggedOn = [](const fs::path& out) {
    eventually(
        [&] {
          const std::string text = readFile(out);
          return text.find("logged on (session ") != std::string::npos ||
                 text.find("refused") != std::string::npos || text.find("session ended") != std::string::npos;
        },
        std::chrono::seconds(30));
    return readFile(out).find("logged on (session ") != std::string::npos;
  };
  for (const fs::path& out : outs) ASSERT_TRUE(loggedOn(out)) << out << ": " << readFile(out);

  const fs::path ninth = root.path() / "ninth.out";
  startAgent(accounts.users.back(), ninth);
  EXPECT_TRUE(
      eventually([&] { return readFile(ninth).find("refused: too many agents") != std::string::npos; },
                 std::chrono::seconds(30)))
      << readFile(ninth);
  for (const auto& other : {admin, user}) {
    const fs::path out = root.path() / (other.name + ".out");
    startAgent(other, out);
    EXPECT_TRUE(loggedOn(out)) << other.name << ": " << readFile(out);
    EXPECT_TRUE(sessionOf(other.name)) << other.name;
  }
  // The 256 are still held: each of the 32 accounts keeps its session.
  for (const fs::path& out : outs) EXPECT_EQ(readFile(out).find("session ended"), std::string::npos) << out;
  for (const auto& account : accounts.users) EXPECT_TRUE(sessionOf(account.name)) << account.name;
  endAgents();
}

}  // namespace

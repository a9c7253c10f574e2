// Real logins: the session agent, started as a user on an X display with a tray host and a
// notification server, logs that user on with the session's variables; the service then starts
// the user's autorun plug-ins (the notifier) in that session, whose notifications show on the
// user's display. The session ends with the display or the agent; an account logs on and off only
// itself; a service that was not running learns of the session when it starts.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "platform/registry.h"
#include "platform/session_agents.h"
#include "plugins/notifier/tests/notifier_e2e_fixture.h"

using namespace notifier_test;
namespace platform = tessaband::platform;

namespace {

class SessionAgentE2eTest : public NotifierE2eTest {
 protected:
  void stageMore() override {
    // The notifier starts for every logged-on administrator.
    ASSERT_EQ(platform::registry::setValue(platform::registry::Hive::LocalMachine,
                                           std::string(tessaband::test::kPluginTableKey) + "mtessntf",
                                           "autorun", 0, {1}),
              platform::registry::Status::Ok);
  }
  void SetUp() override {
    NotifierE2eTest::SetUp();
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(tessaband::test::makeAdministrator(user.name, "tbntfadm"));
    // The fixture's own logon of the user (straight into the table) is not what is tested here.
    std::error_code ec;
    platform::logoffUser(user.name, ec);
  }
  void TearDown() override {
    for (pid_t pid : agents) {
      ::kill(pid, SIGKILL);
      platform::waitChild(pid, true);
    }
    NotifierE2eTest::TearDown();
  }

  struct Agent {
    pid_t pid = -1;
    fs::path out;
    std::string output() const { return tessaband::test::readTextFile(out); }
    bool says(const std::string& line) const { return output().find(line + "\n") != std::string::npos; }
  };

  // The agent as the account on the display, with the session's bus and more variables.
  Agent startAgent(const tessaband::test::TestUser& as, const std::string& display, const std::string& bus,
                   const platform::Environment& more = {}) {
    Agent agent;
    agent.out = h.root() / ("agent-" + as.name + "-" + std::to_string(++agentRuns) + ".out");
    std::error_code ec;
    auto token = platform::tokenForUser(as.name, ec);
    EXPECT_TRUE(token) << ec.message();
    if (!token) return agent;
    platform::StartOptions options;
    options.token = &*token;
    options.outputFile = agent.out.string();
    options.environment = platform::Environment{{"TESSABAND_ROOT", h.root().string()},
                                                {"HOME", as.home},
                                                {"PATH", "/usr/bin:/bin"},
                                                {"DISPLAY", display},
                                                {"DBUS_SESSION_BUS_ADDRESS", bus},
                                                {"LANG", "en_US.UTF-8"}};
    for (const auto& v : more) options.environment->push_back(v);
    const std::string program = std::string(TB_BINARY_DIR) + "/platform/session-agent";
    auto pid = platform::startProcess(program, {program}, options, ec);
    EXPECT_TRUE(pid) << ec.message();
    if (pid) {
      agent.pid = *pid;
      agents.push_back(*pid);
    }
    return agent;
  }

  static bool loggedOn(const std::string& name) { return platform::findSessionOfUser(name).has_value(); }

  // The user's notifier started in the session and shows an update's balloon on the user's desktop.
  void notificationShows() {
    // Started elevated for the administrator, it becomes the user at once.
    const std::string uid = "\t" + std::to_string(user.uid) + "\t";
    ASSERT_TRUE(tessaband::test::eventually(
        [&] {
          const auto pids = notifierPids();
          return pids.size() == 1 && statusLine(pids[0], "Uid").rfind(uid, 0) == 0;
        },
        60s))
        << logsOf("mtesskrn") << logsOf("mtessntf");
    const auto sleeper = startAwaitedProcess(user, 10);
    ASSERT_TRUE(sleeper);
    const auto answers =
        lines(startClient(user, {updateCase(0, 0, (h.opt() / "probe" / "probe.sh").string(), *sleeper)}), 1);
    ASSERT_EQ(answers.size(), 1u) << diagnostics();
    EXPECT_EQ(answers[0]["result"], "complete");
    const auto notify = desktop->waitForRecord("Notify", 0, 30s);
    ASSERT_TRUE(notify) << diagnostics();
    EXPECT_EQ((*notify)["summary"], "Updates available");
  }

  std::vector<pid_t> agents;
  int agentRuns = 0;
};

TEST_F(SessionAgentE2eTest, AgentsLogTheirUsersOnTheNotifierShowsOnTheDisplayAndTheSessionEndsWithIt) {
  // The user's own display, tray and notification server (the fixture's desktop is on xvfb).
  const Agent agent = startAgent(user, xvfb.display(), desktop->busAddress(),
                                 {{"http_proxy", "http://alice:secret@proxy.example:3128"},
                                  {"XDG_RUNTIME_DIR", "/run/user/" + std::to_string(user.uid)},
                                  {"TESSABAND_SECRET", "not a session variable"}});
  ASSERT_TRUE(tessaband::test::eventually(
      [&] { return agent.output().find("logged on (session ") != std::string::npos; }, 30s))
      << agent.output();
  const auto session = platform::findSessionOfUser(user.name);
  ASSERT_TRUE(session);
  const platform::Environment expected{{"DISPLAY", xvfb.display()},
                                       {"DBUS_SESSION_BUS_ADDRESS", desktop->busAddress()},
                                       {"LANG", "en_US.UTF-8"},
                                       {"http_proxy", "http://proxy.example:3128"},
                                       {"XDG_RUNTIME_DIR", "/run/user/" + std::to_string(user.uid)}};
  for (const auto& v : expected)
    EXPECT_NE(std::find(session->environment.begin(), session->environment.end(), v),
              session->environment.end())
        << v.first;
  for (const auto& [name, value] : session->environment) {
    EXPECT_NE(name, "TESSABAND_SECRET");
    EXPECT_EQ(value.find("secret"), std::string::npos) << name;
  }
  ASSERT_NO_FATAL_FAILURE(notificationShows());

  // A second user at once, on a display of its own.
  tessaband::test::XvfbServer otherDisplay;
  ASSERT_TRUE(otherDisplay.running());
  tessaband::test::DesktopOptions options;
  options.uid = other.uid;
  options.gid = other.gid;
  options.userName = other.name;
  options.display = otherDisplay.display();
  tessaband::test::DesktopSession otherDesktop(h.root() / "other-desktop", options);
  ASSERT_TRUE(otherDesktop.ready());
  const Agent second = startAgent(other, otherDisplay.display(), otherDesktop.busAddress());
  ASSERT_TRUE(tessaband::test::eventually([&] { return loggedOn(other.name); }, 30s)) << second.output();
  EXPECT_TRUE(loggedOn(user.name));

  // The user's display goes: the user's session ends, the other's stays.
  xvfb.stop();
  EXPECT_EQ(platform::waitChild(agent.pid, true), 0);
  EXPECT_TRUE(agent.says("session ended: the display closed")) << agent.output();
  EXPECT_TRUE(tessaband::test::eventually([&] { return !loggedOn(user.name); }, 30s));
  EXPECT_TRUE(loggedOn(other.name));
  // The other's agent is stopped: logged off as well.
  ::kill(second.pid, SIGTERM);
  EXPECT_EQ(platform::waitChild(second.pid, true), 0);
  EXPECT_TRUE(second.says("session ended: stopped")) << second.output();
  EXPECT_TRUE(tessaband::test::eventually([&] { return !loggedOn(other.name); }, 30s));
}

TEST_F(SessionAgentE2eTest, AServiceThatWasNotRunningLearnsOfTheSessionWhenItStarts) {
  ASSERT_TRUE(h.stopService());
  const Agent agent = startAgent(user, xvfb.display(), desktop->busAddress());
  ASSERT_TRUE(tessaband::test::eventually([&] { return agent.says("waiting for the service"); }, 30s))
      << agent.output();
  EXPECT_FALSE(loggedOn(user.name));
  ASSERT_TRUE(h.startService()) << h.query();
  ASSERT_TRUE(tessaband::test::eventually([&] { return loggedOn(user.name); }, 30s)) << agent.output();
  ASSERT_NO_FATAL_FAILURE(notificationShows());
  // A service that stops logs no one off; its next start hears the agent again.
  ASSERT_TRUE(h.stopService());
  EXPECT_TRUE(loggedOn(user.name));
  ASSERT_TRUE(tessaband::test::eventually(
      [&] {
        const std::string out = agent.output();
        return out.find("waiting for the service") != out.rfind("waiting for the service");
      },
      30s))
      << agent.output();
  ASSERT_TRUE(h.startService()) << h.query();
  ASSERT_TRUE(tessaband::test::eventually(
      [&] {
        const std::string out = agent.output();
        return out.rfind("logged on") > out.rfind("waiting for the service");
      },
      30s))
      << agent.output();
}

TEST_F(SessionAgentE2eTest, ASessionWhoseAgentEndedWhileNoServiceRanEndsWhenTheNextStarts) {
  const Agent agent = startAgent(user, xvfb.display(), desktop->busAddress());
  ASSERT_TRUE(tessaband::test::eventually([&] { return loggedOn(user.name); }, 30s)) << agent.output();
  ASSERT_TRUE(h.stopService());
  ::kill(agent.pid, SIGKILL);
  platform::waitChild(agent.pid, true);
  EXPECT_TRUE(loggedOn(user.name));
  // A live agent of another account reconnects and keeps its session; the ended one's goes.
  const Agent live = startAgent(other, xvfb.display(), "");
  ASSERT_TRUE(tessaband::test::eventually([&] { return live.says("waiting for the service"); }, 30s));
  ASSERT_TRUE(h.startService()) << h.query();
  ASSERT_TRUE(tessaband::test::eventually([&] { return loggedOn(other.name); }, 30s)) << live.output();
  ASSERT_TRUE(h.stopService());
  ASSERT_TRUE(h.startService()) << h.query();
  EXPECT_TRUE(
      tessaband::test::eventually([&] { return !loggedOn(user.name); },
                                  std::chrono::seconds(platform::session_agents::kReconnectSeconds + 30)));
  EXPECT_TRUE(loggedOn(other.name)) << live.output();
}

TEST_F(SessionAgentE2eTest, AnAgentOfOneAccountLogsOnAndOffOnlyItself) {
  // The user's session, from its own agent.
  const Agent agent = startAgent(user, xvfb.display(), desktop->busAddress());
  ASSERT_TRUE(tessaband::test::eventually([&] { return loggedOn(user.name); }, 30s)) << agent.output();
  // The other account's agent, naming the user every way its environment can: it logs on the other.
  const Agent forged = startAgent(other, xvfb.display(), "",
                                  {{"USER", user.name},
                                   {"LOGNAME", user.name},
                                   {"SUDO_USER", user.name},
                                   {"SUDO_UID", std::to_string(user.uid)},
                                   {"PKEXEC_UID", std::to_string(user.uid)}});
  ASSERT_TRUE(tessaband::test::eventually([&] { return loggedOn(other.name); }, 30s)) << forged.output();
  std::size_t ofUser = 0;
  for (const auto& s : platform::listSessions()) ofUser += s.userName == user.name ? 1 : 0;
  EXPECT_EQ(ofUser, 1u);
  // Its end logs off the other, never the user.
  ::kill(forged.pid, SIGKILL);
  platform::waitChild(forged.pid, true);
  EXPECT_TRUE(tessaband::test::eventually([&] { return !loggedOn(other.name); }, 30s));
  EXPECT_TRUE(loggedOn(user.name));

  // Packets of the other account, sent by hand: a forged greeting is refused; a packet that names
  // the user logs on the other account, and ending it does not touch the user.
  const std::string greeting = std::string(platform::session_agents::kGreeting) + '\0';
  struct Case {
    const char* name;
    std::string packet;
    int exitCode;
  };
  const std::vector<Case> cases{
      {"no greeting", "USER=" + user.name + '\0', 3},
      {"no end", greeting + "DISPLAY=:9", 3},
      {"names the user", greeting + "USER=" + user.name + '\0' + "LOGNAME=" + user.name + '\0', 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = h.root();
    const std::string packet = c.packet;
    const int code = tessaband::test::runAs(other, [root, packet] {
      const std::string path = (root / platform::session_agents::kSocketName).string();
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
      if (::send(fd, packet.data(), packet.size(), 0) < 0) return 2;
      char answer[256] = {};
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      const ssize_t got = ::recv(fd, answer, sizeof answer - 1, 0);
      return got <= 0 ? 4 : std::string(answer).rfind("ok ", 0) == 0 ? 0 : 3;
    });
    EXPECT_EQ(code, c.exitCode);
    EXPECT_TRUE(tessaband::test::eventually([&] { return !loggedOn(other.name); }, 30s));
    EXPECT_TRUE(loggedOn(user.name));
  }
}

}  // namespace

// Real logins: the session agent, started as a user on an X display with a tray host and a
// notification server, logs that user on with the session's variables; the service then starts
// the user's autorun plug-ins (the notifier) in that session, whose notifications show on the
// user's display. The session ends with the display, the bus or the agent; a service that was not
// running learns of the session when it starts.
#include <signal.h>

#include "plugins/notifier/tests/session_agent_e2e_fixture.h"

using namespace notifier_test;
namespace platform = tessaband::platform;

namespace {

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

TEST_F(SessionAgentE2eTest, TheSessionEndsWhenItsBusCloses) {
  // A session with a bus of its own and no display: its bus going ends it.
  tessaband::test::DesktopOptions options;
  options.trayHost = false;
  options.server = tessaband::test::DesktopServer::none;
  options.uid = user.uid;
  options.gid = user.gid;
  options.userName = user.name;
  options.display = xvfb.display();
  auto bus = std::make_unique<tessaband::test::DesktopSession>(h.root() / "bus-only", options);
  ASSERT_TRUE(bus->ready());
  const Agent agent = startAgent(user, "", bus->busAddress());
  ASSERT_TRUE(tessaband::test::eventually([&] { return loggedOn(user.name); }, 30s)) << agent.output();
  bus.reset();
  EXPECT_EQ(platform::waitChild(agent.pid, true), 0);
  EXPECT_TRUE(agent.says("session ended: the session bus closed")) << agent.output();
  EXPECT_TRUE(tessaband::test::eventually([&] { return !loggedOn(user.name); }, 30s));
}

}  // namespace

// The session agents and another account: an account logs on and off only itself, whatever its
// agent's environment or packets name.
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cstring>

#include "plugins/notifier/tests/session_agent_e2e_fixture.h"

using namespace notifier_test;
namespace platform = tessaband::platform;

namespace {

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

TEST_F(SessionAgentE2eTest, TheServiceAccountsAgentIsRefusedAndEnds) {
  // Root, the service account, has no desktop: its agent is refused and ends, logging no one on.
  const fs::path out = h.root() / "agent-root.out";
  const std::string program = std::string(TB_BINARY_DIR) + "/platform/session-agent";
  platform::StartOptions options;
  options.outputFile = out.string();
  options.environment =
      platform::Environment{{"TESSABAND_ROOT", h.root().string()}, {"PATH", "/usr/bin:/bin"}};
  std::error_code ec;
  auto pid = platform::startProcess(program, {program}, options, ec);
  ASSERT_TRUE(pid) << ec.message();
  agents.push_back(*pid);
  ASSERT_TRUE(tessaband::test::eventually(
      [&] { return tessaband::test::readTextFile(out).find("refused: ") != std::string::npos; }, 30s))
      << tessaband::test::readTextFile(out);
  EXPECT_EQ(platform::waitChild(*pid, true), 1);
  EXPECT_NE(tessaband::test::readTextFile(out).find("refused: the service account has no desktop\n"),
            std::string::npos);
  EXPECT_TRUE(platform::listSessions().empty());
}

}  // namespace

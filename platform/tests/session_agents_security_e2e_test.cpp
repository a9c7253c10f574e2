// An account against the session agents' listener: connections of its own that never send their
// packet hold no place of the account's eight for long, and the connections that accounts keep
// logged on never shut out another account's logon.
#include "platform/tests/session_agents_fixture.h"

#include <unistd.h>

#include <vector>

#include "testsupport/intruder.h"

using namespace session_agents_test;

namespace {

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

}  // namespace

// An account against the session agents' listener: connections of its own that never send their
// packet hold no place of the account's eight for long.
#include "platform/tests/session_agents_fixture.h"

#include <unistd.h>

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

}  // namespace

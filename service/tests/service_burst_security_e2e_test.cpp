// One account's floods against the service: refused requests from an end point that never reads,
// undecodable messages and an agent's logons and logoffs again and again. Root's requests go on
// being answered meanwhile, and the log takes the flood's lines at most once a second.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/e2e_harness.h"
#include "testsupport/test_users.h"

using namespace svc_test;

namespace {

using tessaband::test::runAs;

const MessageActor kService(L"mtesskrn", L"");

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Whether a line holding `what` ends with the count of the lines like it left out ("... N more").
bool countsLeftOut(const std::string& log, const std::string& what) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find(what) != std::string::npos && line.find(" ... ") != std::string::npos && line.size() >= 5 &&
        line.compare(line.size() - 5, 5, " more") == 0)
      return true;
  }
  return false;
}

class ServiceBurst : public ::testing::Test {
 public:
  void SetUp() override {
    if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
    user = tessaband::test::ensureTestUser("tbsvc_user");
    ASSERT_TRUE(h.createService());
    ASSERT_TRUE(h.startService({"tessaband_service_arg_launched_from_n"}));
    ASSERT_TRUE(h.connectDriver());
  }

  Harness h;
  tessaband::test::TestUser user;
  const std::string intruder = std::string(TB_TOOLS_DIR) + "/svc_intruder";
};

TEST_F(ServiceBurst, RefusalsToAnEndPointThatNeverReadsHoldUpNobody) {
  // 40 refusals, 10 a second, each answered into an end point that does not exist.
  std::thread flood([&] { runAs(user, {intruder, "refused", user.name, "40", "100"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    Answer list = h.call(kService, Message::METHOD_GET, L"/system/pluginlist/", nullptr, 3000);
    EXPECT_TRUE(list.ok) << (list.done ? "an error" : "no answer within 3 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  flood.join();
  EXPECT_NE(h.serviceLog().find("refused: /system/pluginlist/ is not allowed for this account"),
            std::string::npos);
}

// A flood of one account's refused requests: every line their handlings write, the refusal and the
// dispatch lines, is within the account's limit (a burst of handlings at once and two a second
// beyond it), and a handling written later counts those left out.
TEST_F(ServiceBurst, EveryLineOfAnAccountsRefusedRequestsIsWithinTheAccountsLimit) {
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(runAs(user, {intruder, "refused", user.name, "400", "0"}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(runAs(user, {intruder, "refused", user.name, "1", "0"}), 0);
  const std::string refused = "refused: /system/pluginlist/ is not allowed for this account";
  EXPECT_TRUE(eventually([&] { return countsLeftOut(h.serviceLog(), "to().plugin()=mtesskrn"); }))
      << "no handling written names those left out";
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count();
  const std::size_t bound = 40 + 2 * static_cast<std::size_t>(seconds + 1);
  const std::string log = h.serviceLog();
  EXPECT_GE(occurrences(log, refused), 1u);
  EXPECT_LE(occurrences(log, refused), bound);
  EXPECT_GE(occurrences(log, "from().plugin()=tbnoreader"), 1u);
  EXPECT_LE(occurrences(log, "from().plugin()=tbnoreader"), bound) << "the dispatch lines";
  EXPECT_LE(occurrences(log, "resource()=/system/pluginlist/"), bound) << "the dispatch lines";
  EXPECT_TRUE(h.call(kService, Message::METHOD_GET, L"/system/pluginlist/", nullptr, 5000).ok);
}

TEST_F(ServiceBurst, AFloodOfUndecodableMessagesIsLoggedOnceASecond) {
  struct Case {
    const char* mode;
    std::string line;
  };
  const std::string from = "message from uid " + std::to_string(user.uid);
  const std::vector<Case> cases = {
      {"garbage", from + " dropped: it does not decode"},
      {"oversized", from + " above 4096 bytes dropped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(runAs(user, {intruder, c.mode, "200", "2"}), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_EQ(runAs(user, {intruder, c.mode, "1", "0"}), 0);
    EXPECT_TRUE(eventually([&] { return occurrences(h.serviceLog(), c.line) >= 2; }));
    const std::string log = h.serviceLog();
    EXPECT_LE(occurrences(log, c.line), 4u);
    EXPECT_TRUE(countsLeftOut(log, c.line)) << "no line of the kind names the lines left out";
  }
  // And the service goes on serving.
  EXPECT_TRUE(h.call(kService, Message::METHOD_GET, L"/system/pluginlist/", nullptr, 5000).ok);
}

// An agent of the account logging on and off again and again: each logon's handling writes a dozen
// lines, so the service writes those of one logon a second, the next one written counting the
// others.
TEST_F(ServiceBurst, AnAgentLoggingOnAndOffAgainAndAgainIsLoggedOnceASecond) {
  const std::string agent = std::string(TB_BINARY_DIR) + "/testsupport/tools/intruder";
  const std::string logon = "dwControl=14 dwEventType=5";
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(runAs(user, {agent, "agent-rounds", "100"}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(runAs(user, {agent, "agent-rounds", "1"}), 0);
  EXPECT_TRUE(eventually([&] { return countsLeftOut(h.serviceLog(), logon); }))
      << "no logon line names the handlings left out";
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
  const std::string log = h.serviceLog();
  EXPECT_LE(occurrences(log, logon), static_cast<std::size_t>(seconds.count()) + 2);
  EXPECT_LE(occurrences(log, "logon_user:"), static_cast<std::size_t>(seconds.count()) + 2);
  EXPECT_TRUE(h.call(kService, Message::METHOD_GET, L"/system/pluginlist/", nullptr, 5000).ok);
}

}  // namespace

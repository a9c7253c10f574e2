// One account's floods against the service: refused requests from an end point that never reads
// and undecodable messages. Root's requests go on being answered meanwhile, and the log takes the
// flood's lines at most once a second.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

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

TEST_F(ServiceBurst, AFloodOfUndecodableMessagesIsLoggedOnceASecond) {
  ASSERT_EQ(runAs(user, {intruder, "garbage", "200", "2"}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(runAs(user, {intruder, "garbage", "1", "0"}), 0);
  const std::string line = "message from uid " + std::to_string(user.uid) + " dropped: it does not decode";
  EXPECT_TRUE(eventually([&] { return occurrences(h.serviceLog(), line) >= 2; }));
  const std::string log = h.serviceLog();
  EXPECT_LE(occurrences(log, line), 4u);
  EXPECT_NE(log.find(" more"), std::string::npos);
  // And the service goes on serving.
  EXPECT_TRUE(h.call(kService, Message::METHOD_GET, L"/system/pluginlist/", nullptr, 5000).ok);
}

}  // namespace

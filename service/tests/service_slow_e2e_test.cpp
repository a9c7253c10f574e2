// The service's real waits, with real processes: the 46-second delivery window for a plug-in that
// never announces itself, the 45-second readiness wait of an install run that never announces, and
// the 45-second stop wait for a plug-in that ignores the stop request. Each wait has its one test
// here; every other test gives the waits it meets a length of seconds (testsupport/timing_file.h).
#include <gtest/gtest.h>

#include "platform/process.h"
#include "testsupport/e2e_harness.h"
#include "testsupport/test_users.h"

using namespace svc_test;

namespace {

TEST(ServiceSlowE2E, PluginThatNeverAnnouncesItselfGets5007) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  Harness h;
  h.stagePlugin("tbsilent", "--silent");
  ASSERT_TRUE(h.createService());
  ASSERT_TRUE(h.startService({"tessaband_service_arg_launched_from_n"}));
  ASSERT_TRUE(h.connectDriver());
  ASSERT_TRUE(h.install("tbsilent").ok);

  auto started = std::chrono::steady_clock::now();
  Answer a = h.call(MessageActor(L"tbsilent", L"root"), Message::METHOD_GET, L"/echo/", nullptr, 70000);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(a.done);
  ASSERT_TRUE(a.error.has_value());
  EXPECT_EQ(a.error->getCode(), 5007);
  EXPECT_EQ(a.error->getDetails(), L"MessageSender::eTimeout");
  EXPECT_GE(waited, std::chrono::seconds(45));
  EXPECT_LT(waited, std::chrono::seconds(55));
  EXPECT_EQ(h.logLines("start tbsilent root start_from_k").size(), 1u);
  EXPECT_TRUE(h.logLines("announced tbsilent ok").size() == 1);  // only its install run
  ASSERT_TRUE(h.stopService());
}

TEST(ServiceSlowE2E, InstallRunThatNeverAnnouncesIsAnswered5008AndEnded) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  Harness h;
  h.stagePlugin("tbmute", "--never-announce");
  ASSERT_TRUE(h.createService());
  ASSERT_TRUE(h.startService({"tessaband_service_arg_launched_from_n"}));
  ASSERT_TRUE(h.connectDriver());
  Answer a = h.install("tbmute");
  ASSERT_TRUE(a.done);
  ASSERT_TRUE(a.error.has_value());
  EXPECT_EQ(a.error->getCode(), 5008);
  EXPECT_EQ(a.error->getDetails(), L"Plugin is not launched");
  // The root process of the run does not outlive the answer.
  std::vector<pid_t> runs = h.pluginPids();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(eventually(
      [&] {
        Harness::reap();
        return !tessaband::platform::isProcessRunning(runs.back());
      },
      std::chrono::seconds(5)));
  ASSERT_TRUE(h.stopService());
}

TEST(ServiceSlowE2E, StopEndsPluginThatIgnoresTheStopRequest) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  Harness h;
  h.stagePlugin("tbdeaf", "--ignore-stop");
  ASSERT_TRUE(h.createService());
  ASSERT_TRUE(h.startService({"tessaband_service_arg_launched_from_n"}));
  ASSERT_TRUE(h.connectDriver());
  ASSERT_TRUE(h.install("tbdeaf").ok);
  Answer a = h.call(MessageActor(L"tbdeaf", L"root"), Message::METHOD_GET, L"/echo/", nullptr, 60000);
  ASSERT_TRUE(a.ok);
  auto deaf = static_cast<pid_t>(a.message->getIntegerData(L"pid"));

  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.stopService());
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(44));
  EXPECT_EQ(h.query(), "STOPPED");
  EXPECT_EQ(h.logLines("stop tbdeaf root").size(), 1u);  // its install run only: it never ended by itself
  EXPECT_TRUE(eventually([&] {
    Harness::reap();
    return ::kill(deaf, 0) != 0 && Harness::zombieChildren() == 0;
  }));
}

}  // namespace

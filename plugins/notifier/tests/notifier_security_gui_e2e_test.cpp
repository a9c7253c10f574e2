// Who else may reach a user's notifier: another account's requests, a launch that awaits a
// process not the user's, a program outside the allowed folders; and the end with the service.
#include "plugins/notifier/tests/notifier_e2e_fixture.h"

using namespace notifier_test;

namespace {

TEST_F(NotifierE2eTest, NoOtherAccountReachesTheUsersNotifierAndNoForeignProcessIsAwaited) {
  const std::string probe = (h.opt() / "probe" / "probe.sh").string();
  // The user's notifier runs (started by its own request, which names the service's process:
  // mtessdly refuses that launch, so nothing is shown).
  const fs::path own =
      startClient(user, {updateCase(0, 0, probe, h.servicePid()), updateCase(0, 0, "/tmp/x.sh", 1)});
  const auto ownAnswers = lines(own, 2);
  ASSERT_EQ(ownAnswers.size(), 2u);
  ASSERT_EQ(notifierPids().size(), 1u);
  // Another account names the user's instance.
  const fs::path foreign = startClient(other, {json{{"resource", "/notification/update/"},
                                                    {"user", user.name},
                                                    {"limit_ms", 60000},
                                                    {"data", updateCase(0, 0, probe, 1)["data"]}}});
  const auto answers = lines(foreign, 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["result"], "error") << answers[0].dump();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(desktop->records("Notify").empty());
  EXPECT_TRUE(probeReports().empty());
  for (const auto& w : tessaband::test::gui::topLevelWindows(xvfb.display()))
    EXPECT_FALSE(w.mapped && w.title.find("roxy") != std::string::npos);

  // A service stop ends the notifier with it.
  const auto pids = notifierPids();
  ASSERT_TRUE(h.stopService());
  EXPECT_TRUE(tessaband::test::eventually([&] { return notifierPids().empty(); }, 30s));
  tessaband::platform::testing::reapEndedChildren();
  EXPECT_EQ(svc_test::Harness::zombieChildren(), 0);
}

}  // namespace

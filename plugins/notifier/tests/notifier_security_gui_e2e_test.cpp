// Who else may reach a user's notifier, with another account's own notifier running beside it:
// that account's requests, a launch that awaits a process not the user's, a program outside the
// allowed folders, the notifier's descriptors; and the end with the service.
// What runs as root: only the service's install and uninstall steps, which serve nobody.
#include "plugins/notifier/tests/notifier_e2e_fixture.h"

#include <sys/stat.h>

#include <cstdlib>

using namespace notifier_test;

namespace {

TEST_F(NotifierE2eTest, NoOtherAccountReachesTheUsersNotifierAndNoForeignProcessIsAwaited) {
  const std::string probe = (h.opt() / "probe" / "probe.sh").string();
  // As after an install that ran while logging was off: the notifier's data folder is not there.
  fs::remove_all(h.dataFolder() / "mtessntf");
  // The user's notifier runs (started by its own request, which names the service's process:
  // mtessdly refuses that launch, so nothing is shown).
  const fs::path own =
      startClient(user, {updateCase(0, 0, probe, h.servicePid()), updateCase(0, 0, "/tmp/x.sh", 1)});
  const auto ownAnswers = lines(own, 2);
  ASSERT_EQ(ownAnswers.size(), 2u);
  ASSERT_EQ(notifierPids().size(), 1u);
  // The other account's own notifier runs beside it, on the other account's own bus, and shows
  // the other account's own notification there.
  tessaband::test::DesktopOptions otherOptions;
  otherOptions.trayHost = false;
  otherOptions.uid = other.uid;
  otherOptions.gid = other.gid;
  otherOptions.userName = other.name;
  otherOptions.display = xvfb.display();
  tessaband::test::DesktopSession otherDesktop(h.root() / "desktop-other", otherOptions);
  ASSERT_TRUE(otherDesktop.ready());
  const auto otherSleeper = startAwaitedProcess(other, 30);
  ASSERT_TRUE(otherSleeper);
  const fs::path otherOwn =
      startClient(other, {updateCase(1, 0, probe, *otherSleeper)}, false, &otherDesktop);
  const auto otherAnswers = lines(otherOwn, 1);
  ASSERT_EQ(otherAnswers.size(), 1u);
  EXPECT_EQ(otherAnswers[0]["result"], "complete") << otherAnswers[0].dump();
  EXPECT_TRUE(otherDesktop.waitForRecord("Notify", 0, std::chrono::seconds(30))) << diagnostics();
  std::set<std::string> owners;
  for (pid_t pid : notifierPids()) owners.insert(statusLine(pid, "Uid"));
  const auto ids = [](uid_t uid) {
    const std::string id = std::to_string(uid);
    return "\t" + id + "\t" + id + "\t" + id + "\t" + id;
  };
  EXPECT_EQ(owners, (std::set<std::string>{ids(user.uid), ids(other.uid)}));
  // Each account's notifier logs in the folder the service made for them, into a file of its own.
  for (const auto* account : {&user, &other}) {
    EXPECT_TRUE(tessaband::test::eventually([&] {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(h.dataFolder() / "mtessntf", ec)) {
        struct stat st {};
        if (e.path().extension() == ".log" && ::lstat(e.path().c_str(), &st) == 0 &&
            st.st_uid == account->uid && (st.st_mode & 07777) == 0600)
          return true;
      }
      return false;
    })) << account->name
        << "'s notifier has no log file of its own";
  }
  // Each account's notifier is the account's to inspect: its standard streams are nothing of
  // root's (the service's output) but /dev/null.
  for (pid_t pid : notifierPids())
    for (int fd = 0; fd <= 2; ++fd) {
      std::error_code ec;
      EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string(),
                "/dev/null")
          << "pid " << pid << " fd " << fd;
    }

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

  tessaband::platform::terminateProcess(*otherSleeper);
  tessaband::platform::waitChild(*otherSleeper, true);

  // A service stop ends the notifiers with it.
  const auto pids = notifierPids();
  ASSERT_TRUE(h.stopService());
  EXPECT_TRUE(tessaband::test::eventually([&] { return notifierPids().empty(); }, 30s));
  tessaband::platform::testing::reapEndedChildren();
  EXPECT_EQ(svc_test::Harness::zombieChildren(), 0);
}

// The service's install and uninstall steps start the notifier as the service's own account,
// outside any session: it answers them without a display or a request handler and is stopped
// again. Any other start as plain root is refused before anything is served.
TEST(NotifierLifeCycleTest, InstallAndUninstallStepsRunAsRootAndNoOtherRootStartServes) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  svc_test::Harness h;
  tessaband::test::ProductMachine product(h);
  const fs::path program = product.stage(tessaband::test::Product::mtessntf) / "mtessntf";
  auto running = [&] {
    std::vector<pid_t> all;
    tessaband::platform::listProcessIds(all);
    for (pid_t pid : all) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program) return true;
    }
    return false;
  };
  auto log = [&] {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(h.dataFolder(), ec))
      if (e.path().extension() == ".log" && e.path().parent_path().filename() == "mtessntf")
        all += tessaband::test::readTextFile(e.path());
    return all;
  };
  ASSERT_TRUE(h.createService());
  ASSERT_TRUE(h.startService()) << h.query();
  ASSERT_TRUE(h.connectDriver());

  const svc_test::Answer installed = product.install(tessaband::test::Product::mtessntf);
  ASSERT_TRUE(installed.ok) << (installed.error ? StringUtl::toUtf8(installed.error->getDetails()) : "")
                            << log();
  EXPECT_NE(log().find("onInstall is called"), std::string::npos) << log();
  EXPECT_TRUE(tessaband::test::eventually([&] { return !running(); }, 30s));

  // The root run left the notifier's data folder to its users: a user's start writes its log there.
  const auto logger = tessaband::test::ensureTestUser("tbntf_user");
  std::error_code ec;
  auto token = tessaband::platform::tokenForUid(logger.uid, ec);
  ASSERT_TRUE(token) << ec.message();
  tessaband::platform::StartOptions options;
  options.token = &*token;
  options.nullStandardStreams = true;
  const char* machineRoot = std::getenv("TESSABAND_ROOT");
  options.environment = tessaband::platform::Environment{{"TESSABAND_ROOT", machineRoot ? machineRoot : ""},
                                                         {"PATH", "/usr/bin:/bin"}};
  auto started =
      tessaband::platform::startProcess(program.string(), {program.string(), "-l", "resume"}, options, ec);
  ASSERT_TRUE(started) << ec.message();
  tessaband::platform::testing::waitForChild(*started);
  bool usersLog = false;
  for (const auto& e : fs::recursive_directory_iterator(h.dataFolder(), ec)) {
    struct stat st {};
    if (e.path().extension() == ".log" && e.path().parent_path().filename() == "mtessntf" &&
        ::lstat(e.path().c_str(), &st) == 0 && st.st_uid == logger.uid)
      usersLog = true;
  }
  EXPECT_TRUE(usersLog) << log();

  // Started as plain root for a user's launch: refused at once, nothing announced or served.
  for (const char* mode : {"resume", "start_from_k", "start_from_other_plugin"}) {
    const auto run = tessaband::test::runProcess({program.string(), "-l", mode});
    EXPECT_EQ(run.exitCode, 255) << mode << ": " << run.output;
  }
  EXPECT_NE(log().find("Not A User Error"), std::string::npos) << log();
  EXPECT_EQ(log().find("onResume is called"), std::string::npos) << log();
  EXPECT_EQ(log().find("onStart is called"), std::string::npos) << log();

  const svc_test::Answer removed = h.call(
      svc_test::MessageActor(L"mtesskrn", L""), svc_test::Message::METHOD_DELETE, L"/system/plugin/",
      [](svc_test::Message& m) { m.setStringData(L"plugin_name", L"mtessntf"); }, 60000);
  ASSERT_TRUE(removed.ok) << (removed.error ? StringUtl::toUtf8(removed.error->getDetails()) : "") << log();
  EXPECT_NE(log().find("onUninstall is called"), std::string::npos) << log();
  EXPECT_TRUE(tessaband::test::eventually([&] { return !running(); }, 30s));
}

}  // namespace

// The notifier end to end: what the user sees, what a click starts and as whom, and what the proxy
// dialog returns (the set-up: notifier_e2e_fixture.h).
#include "plugins/notifier/tests/notifier_e2e_fixture.h"

using namespace notifier_test;

namespace {

TEST_F(NotifierE2eTest, UpdateIconShowsItsBalloonAndItsClickStartsTheProgramAsTheUserAfterTheAwaitedProcess) {
  // The awaited process: the user's own.
  const auto sleeper = startAwaitedProcess(user, 10);
  ASSERT_TRUE(sleeper);
  const std::string probe = (h.opt() / "probe" / "probe.sh").string();

  const fs::path out = startClient(user, {updateCase(0, 0, probe, *sleeper)});
  const auto answers = lines(out, 1);
  ASSERT_EQ(answers.size(), 1u) << diagnostics();
  EXPECT_EQ(answers[0]["result"], "complete");
  const auto notify = desktop->waitForRecord("Notify", 0, 30s);
  ASSERT_TRUE(notify) << diagnostics();
  EXPECT_EQ((*notify)["summary"], "Updates available");
  EXPECT_NE((*notify)["body"].get<std::string>().find("Click here"), std::string::npos);
  EXPECT_EQ((*notify)["timeout"], 9000);
  // Shown again while the icon is up: 3.
  const fs::path second = startClient(user, {updateCase(0, 0, probe, *sleeper)});
  const auto refused = lines(second, 1);
  ASSERT_EQ(refused.size(), 1u) << diagnostics();
  EXPECT_EQ(refused[0]["code"], 3) << refused[0].dump();

  // The notifier runs as the user: all of its ids are the user's.
  const auto pids = notifierPids();
  ASSERT_EQ(pids.size(), 1u);
  const std::string uids = statusLine(pids[0], "Uid");
  EXPECT_EQ(uids, "\t" + std::to_string(user.uid) + "\t" + std::to_string(user.uid) + "\t" +
                      std::to_string(user.uid) + "\t" + std::to_string(user.uid));

  ASSERT_NO_FATAL_FAILURE(clickIcon((*notify)["id"].get<unsigned>()));
  // Nothing runs while the awaited process lives; once it has ended the program runs once, as
  // the user.
  std::this_thread::sleep_for(500ms);
  if (tessaband::platform::isProcessRunning(*sleeper)) {
    EXPECT_TRUE(probeReports().empty());
  }
  EXPECT_EQ(tessaband::platform::waitChild(*sleeper, true), 0);
  ASSERT_TRUE(tessaband::test::eventually([&] { return !probeReports().empty(); }, 30s))
      << logsOf("mtessdly");
  std::this_thread::sleep_for(1s);
  const auto done = probeReports();
  ASSERT_EQ(done.size(), 1u);
  const std::string report = tessaband::test::readTextFile(done[0]);
  EXPECT_NE(report.find("uid=" + std::to_string(user.uid) + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("arg=--from\narg=icon\n"), std::string::npos) << report;

  // The icon has gone: a new notification is shown; type 3 and event 1 show nothing.
  const std::size_t before = desktop->records("Notify").size();
  const fs::path again = startClient(user, {updateCase(3, 0, probe, 1), updateCase(0, 1, probe, 1)});
  const auto quiet = lines(again, 2);
  ASSERT_EQ(quiet.size(), 2u);
  EXPECT_EQ(quiet[0]["result"], "complete");
  EXPECT_EQ(quiet[1]["result"], "complete");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(desktop->records("Notify").size(), before);
  RecordProperty("icon_clicked_in_tray", clickedIcon ? "yes" : "balloon");
}

// The requester of a notice ends around the notifier's registration of the icon's launch: before
// its request is even sent, or a moment after its answer, as the checking main program does. Either
// way the balloon is shown and the click starts the program as the user: an awaited process that
// has ended has met its condition.
TEST_F(NotifierE2eTest, AnAwaitedProcessThatEndsBeforeOrWhileTheIconIsMadeStillGetsItsBalloonAndItsLaunch) {
  const std::string probe = (h.opt() / "probe" / "probe.sh").string();
  struct Row {
    const char* what;
    const char* seconds;  // the awaited process's life
    bool waitForItsEnd;   // ended before the request is sent
  } rows[] = {{"ended before the request", "0", true}, {"ends at the registration", "0.3", false}};
  std::size_t shown = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::error_code ec;
    auto token = tessaband::platform::tokenForUser(user.name, ec);
    ASSERT_TRUE(token) << ec.message();
    tessaband::platform::StartOptions options;
    options.token = &*token;
    options.nullStandardStreams = true;
    const auto awaited = tessaband::platform::startProcess("/bin/sleep", {"sleep", row.seconds}, options, ec);
    ASSERT_TRUE(awaited) << ec.message();
    if (row.waitForItsEnd) tessaband::platform::waitChild(*awaited, true);
    const std::size_t reported = probeReports().size();
    const fs::path out = startClient(user, {updateCase(0, 0, probe, *awaited)});
    const auto answers = lines(out, 1);
    ASSERT_EQ(answers.size(), 1u) << diagnostics();
    EXPECT_EQ(answers[0]["result"], "complete");
    const auto notify = desktop->waitForRecord("Notify", shown++, 30s);
    ASSERT_TRUE(notify) << diagnostics();
    EXPECT_EQ((*notify)["summary"], "Updates available");
    if (!row.waitForItsEnd) tessaband::platform::waitChild(*awaited, true);
    ASSERT_NO_FATAL_FAILURE(clickIcon((*notify)["id"].get<unsigned>()));
    ASSERT_TRUE(tessaband::test::eventually([&] { return probeReports().size() > reported; }, 30s))
        << logsOf("mtessdly") << logsOf("mtessntf");
    std::this_thread::sleep_for(500ms);
    const auto done = probeReports();
    ASSERT_EQ(done.size(), reported + 1);
    bool asUser = false;
    for (const auto& report : done)
      asUser = asUser || tessaband::test::readTextFile(report).find("uid=" + std::to_string(user.uid) +
                                                                    "\n") != std::string::npos;
    EXPECT_TRUE(asUser);
  }
  // Neither the notifier nor mtessdly hid a failure.
  EXPECT_EQ(logsOf("mtessntf").find("could not be registered"), std::string::npos);
}

TEST_F(NotifierE2eTest, ProxyDialogReturnsWhatWasTypedEncryptedAndARefusalAsError) {
  const json firstTry{{"resource", "/notification/proxy/"},
                      {"data",
                       {{"key_proxy_url", "http://proxy.example.test:8080"},
                        {"key_proxy_auth_first_try", true},
                        {"key_last_proxy_user_id", ""},
                        {"key_last_need_proxy_registration", false},
                        {"key_proxy_request_function", "key_proxy_request_function_auto_update"}}}};
  json repeated = firstTry;
  repeated["data"]["key_proxy_auth_first_try"] = false;
  repeated["data"]["key_last_proxy_user_id"] = "tessa";
  json missing = firstTry;
  missing["data"].erase("key_proxy_request_function");
  // The client asks again as soon as the first answer has come, as a module whose proxy refused
  // what was typed does.
  const fs::path out = startClient(user, {firstTry, repeated, missing});

  const auto notify = desktop->waitForRecord("Notify", 0, 30s);
  ASSERT_TRUE(notify);
  EXPECT_EQ((*notify)["summary"], "Proxy authentication required");
  ASSERT_NO_FATAL_FAILURE(clickIcon((*notify)["id"].get<unsigned>()));

  // The proxy dialogs on the screen.
  const auto dialogs = [&] {
    std::vector<unsigned long> ids;
    for (const auto& w : tessaband::test::gui::topLevelWindows(xvfb.display()))
      if (w.mapped && w.title.find("roxy") != std::string::npos) ids.push_back(w.id);
    return ids;
  };
  ASSERT_TRUE(tessaband::test::eventually([&] { return dialogs().size() == 1; }, 30s));
  const unsigned long firstDialog = dialogs().front();
  std::this_thread::sleep_for(800ms);
  ASSERT_NO_FATAL_FAILURE(fillProxyDialog("tessa", kTypedPassword));
  auto first = lines(out, 1);
  ASSERT_GE(first.size(), 1u);
  ASSERT_EQ(first[0]["result"], "complete") << first[0].dump();
  EXPECT_EQ(first[0]["data"]["key_result_logonusename"], user.name);
  EXPECT_EQ(first[0]["data"]["key_result_proxy_user_id"], "tessa");
  EXPECT_EQ(first[0]["password"], kTypedPassword);
  EXPECT_NE(first[0]["data"]["key_result_proxy_encrypted_password"], kTypedPassword);

  // The repeated ask, sent while the answered dialog was still closing, opens a dialog of its own
  // (it is not refused as one already shown); once the answered one has gone, Escape answers 4.
  ASSERT_TRUE(tessaband::test::eventually(
      [&] {
        const auto shown = dialogs();
        return (shown.size() == 1 && shown.front() != firstDialog) || lines(out, 2, 0ms).size() >= 2;
      },
      30s));
  ASSERT_EQ(lines(out, 2, 0ms).size(), 1u)
      << "the repeated ask was answered at once: " << lines(out, 2, 0ms).back().dump();
  std::this_thread::sleep_for(800ms);
  xdotool({"key", "Escape"});
  const auto all = lines(out, 3);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1]["code"], 4);
  EXPECT_EQ(all[2]["code"], 1);

  // The typed password is in no log and in nothing the notification server was given.
  EXPECT_EQ(logsOf("").find(kTypedPassword), std::string::npos);
  EXPECT_EQ(tessaband::test::readTextFile(desktop->recordPath()).find(kTypedPassword), std::string::npos);
}

// An administrator's program started elevated (root carrying the user, as sudo starts it) gets a
// notifier that the service starts elevated too: the notifier leaves root at once and shows its
// balloon on the user's own bus.
TEST_F(NotifierE2eTest, ElevatedRequesterGetsANotifierThatRunsAsTheUser) {
  ASSERT_TRUE(tessaband::test::makeAdministrator(user.name, "tbntfadm"));
  const auto sleeper = startAwaitedProcess(user, 30);
  ASSERT_TRUE(sleeper);
  const fs::path out =
      startClient(user, {updateCase(2, 0, (h.opt() / "probe" / "probe.sh").string(), *sleeper)}, true);
  const auto answers = lines(out, 1);
  ASSERT_EQ(answers.size(), 1u) << diagnostics();
  EXPECT_EQ(answers[0]["result"], "complete") << answers[0].dump();
  const auto notify = desktop->waitForRecord("Notify", 0, 30s);
  ASSERT_TRUE(notify) << diagnostics();
  EXPECT_EQ((*notify)["summary"], "Printer driver update available");
  const auto pids = notifierPids();
  ASSERT_EQ(pids.size(), 1u);
  const std::string id = std::to_string(user.uid);
  EXPECT_EQ(statusLine(pids[0], "Uid"), "\t" + id + "\t" + id + "\t" + id + "\t" + id);
  tessaband::platform::terminateProcess(*sleeper);
  tessaband::platform::waitChild(*sleeper, true);
}

// A requester of the user's with no display, bus or locale of its own (a program started from a
// service or a remote shell) asks while no notifier runs: the service starts the user's notifier
// with the requester's identity, and the notifier runs with the logged-on session's display, bus
// and locale and shows its balloon there.
TEST_F(NotifierE2eTest, ANotifierStartedForARequesterWithoutADisplayShowsOnTheSessionsDisplay) {
  ASSERT_TRUE(notifierPids().empty());
  const auto sleeper = startAwaitedProcess(user, 30);
  ASSERT_TRUE(sleeper);
  const fs::path out = reports / "bare-client.jsonl";
  const std::string client = (h.opt() / "tbntfclient" / "tbntfclient").string();
  std::error_code ec;
  auto token = tessaband::platform::tokenForUser(user.name, ec);
  ASSERT_TRUE(token) << ec.message();
  tessaband::platform::StartOptions options;
  options.token = &*token;
  options.nullStandardStreams = true;
  options.environment = tessaband::platform::Environment{
      {"TESSABAND_ROOT", h.root().string()}, {"HOME", user.home}, {"PATH", "/usr/bin:/bin"}};
  const auto pid = tessaband::platform::startProcess(
      client,
      {client, "--out", out.string(), "--case",
       updateCase(0, 0, (h.opt() / "probe" / "probe.sh").string(), *sleeper).dump()},
      options, ec);
  ASSERT_TRUE(pid) << ec.message();
  clients.push_back(*pid);

  const auto answers = lines(out, 1);
  ASSERT_EQ(answers.size(), 1u) << diagnostics();
  EXPECT_EQ(answers[0]["result"], "complete") << answers[0].dump();
  const auto notify = desktop->waitForRecord("Notify", 0, 30s);
  ASSERT_TRUE(notify) << diagnostics();
  EXPECT_EQ((*notify)["summary"], "Updates available");
  const auto pids = notifierPids();
  ASSERT_EQ(pids.size(), 1u);
  const std::string environment =
      std::string(1, '\0') + tessaband::test::readTextFile("/proc/" + std::to_string(pids[0]) + "/environ");
  for (const std::string& entry : {"DISPLAY=" + xvfb.display(),
                                   "DBUS_SESSION_BUS_ADDRESS=" + desktop->busAddress(), "LANG=" + language()})
    EXPECT_NE(environment.find(std::string(1, '\0') + entry + std::string(1, '\0')), std::string::npos)
        << entry;
  tessaband::platform::terminateProcess(*sleeper);
  tessaband::platform::waitChild(*sleeper, true);
}

// The main program's own accessor: the engine driver in the main program's folder, run as root
// carrying an administrator (as sudo starts the main program), sends the update notification and
// the credential request. The service starts the notifier elevated; it runs as the user, shows
// its balloon on the user's bus (taken from the user's session: the driver has no display) and
// answers both.
class NotifierAccessorE2eTest : public NotifierE2eTest {
 protected:
  void stageMore() override {
    ASSERT_TRUE(tessaband::test::makeAdministrator(user.name, "tbntfadm"));
    // The main program's folder as the install stages it, the driver in its program's place.
    const fs::path driver =
        fs::path(TB_BINARY_DIR) / "installer" / "helmswardn" / "model" / "tools" / "model_driver";
    product.stageStandingIn(tessaband::test::Product::mtessman, driver);
  }
  void installMore() override { ASSERT_TRUE(product.install(tessaband::test::Product::mtessman).ok); }

  // Starts the driver with the cases; its output file.
  fs::path startDriver(const std::vector<std::string>& cases) {
    const fs::path out = reports / ("driver" + std::to_string(++runs) + ".jsonl");
    std::vector<std::string> argv{(h.opt() / "mtessman" / "mtessman").string(), "engine", out.string()};
    argv.insert(argv.end(), cases.begin(), cases.end());
    tessaband::platform::StartOptions options;
    options.nullStandardStreams = true;
    options.environment = tessaband::platform::Environment{{"TESSABAND_ROOT", h.root().string()},
                                                           {"PATH", "/usr/bin:/bin"},
                                                           {"SUDO_USER", user.name},
                                                           {"SUDO_UID", std::to_string(user.uid)},
                                                           {"SUDO_GID", std::to_string(user.gid)}};
    std::error_code ec;
    auto pid = tessaband::platform::startProcess(argv[0], argv, options, ec);
    EXPECT_TRUE(pid) << ec.message();
    if (pid) drivers.push_back(*pid);
    return out;
  }

  // The driver's end: at most 30 s after its last line, else it is ended.
  void endDriver() {
    for (pid_t pid : drivers) {
      if (!tessaband::test::eventually([&] { return !tessaband::platform::isProcessRunning(pid); }, 30s))
        tessaband::platform::terminateProcess(pid);
      const auto status = tessaband::platform::waitChild(pid, true);
      EXPECT_TRUE(status && *status == 0) << "driver " << pid;
    }
    drivers.clear();
  }

  std::vector<pid_t> drivers;
};

TEST_F(NotifierAccessorE2eTest, EnginesNotificationAndCredentialRequestReachTheNotifierThatRunsAsTheUser) {
  constexpr char kUrl[] = "http://proxy.example.test:3128";
  // The driver lives on a while, as the main program does: the icon's launch awaits its end.
  const fs::path notified = startDriver({"notify-exist", "linger,3000"});
  const auto first = lines(notified, 1);
  ASSERT_GE(first.size(), 1u) << diagnostics();
  EXPECT_EQ(first[0]["result"], true) << first[0].dump() << diagnostics();
  const auto notify = desktop->waitForRecord("Notify", 0, 30s);
  ASSERT_TRUE(notify) << diagnostics();
  EXPECT_EQ((*notify)["summary"], "Updates available");
  const auto pids = notifierPids();
  ASSERT_EQ(pids.size(), 1u);
  const std::string id = std::to_string(user.uid);
  EXPECT_EQ(statusLine(pids[0], "Uid"), "\t" + id + "\t" + id + "\t" + id + "\t" + id);
  EXPECT_EQ(statusLine(pids[0], "Gid").substr(0, std::to_string(user.gid).size() + 1),
            "\t" + std::to_string(user.gid));

  // The balloon times out; the credential request then shows the need-proxy icon, whose click
  // opens the dialog.
  ASSERT_TRUE(desktop->command("close " + std::to_string((*notify)["id"].get<unsigned>()) + " 1"));
  endDriver();
  const fs::path asked = startDriver({std::string("proxy-request,") + kUrl + "," + kTypedPassword});
  const auto needProxy = desktop->waitForRecord("Notify", 1, 30s);
  ASSERT_TRUE(needProxy) << diagnostics();
  EXPECT_EQ((*needProxy)["summary"], "Proxy authentication required");
  ASSERT_NO_FATAL_FAILURE(clickIcon((*needProxy)["id"].get<unsigned>()));
  ASSERT_TRUE(tessaband::test::eventually([&] { return proxyDialogShown(); }, 30s)) << diagnostics();
  std::this_thread::sleep_for(800ms);
  ASSERT_NO_FATAL_FAILURE(fillProxyDialog("tessa", kTypedPassword));
  const auto answer = lines(asked, 1);
  ASSERT_EQ(answer.size(), 1u) << diagnostics();
  EXPECT_EQ(answer[0]["result"], true) << answer[0].dump();
  EXPECT_EQ(answer[0]["filled"], true);
  EXPECT_EQ(answer[0]["logon"], user.name);
  EXPECT_EQ(answer[0]["user_id"], "tessa");
  EXPECT_EQ(answer[0]["password_matches"], true);
  endDriver();
  EXPECT_EQ(notifierPids(), pids);  // the same notifier answered both
  EXPECT_EQ(logsOf("").find(kTypedPassword), std::string::npos);
}

}  // namespace

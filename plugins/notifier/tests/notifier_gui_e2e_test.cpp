// The notifier end to end: the service, the real mtessntf and mtessdly, a test user logged on to a
// test desktop (a tray host, the user's own session bus and recording notification server), and
// the notifier's client run as that user. What the user sees, what a click starts and as whom,
// what the proxy dialog returns, and who else may reach the notifier.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/StringUtl.h"
#include "messaging/MessageQueue.h"
#include "platform/process.h"
#include "platform/sessions.h"
#include "platform/testing/child_process.h"
#include "plugins/notifier/tests/desktop_session.h"
#include "testsupport/e2e_harness.h"
#include "testsupport/gui/gui_harness.h"
#include "testsupport/gui/xvfb_server.h"
#include "testsupport/poll.h"
#include "testsupport/standin_staging.h"
#include "testsupport/test_users.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr char kTypedPassword[] = "Typed-Pw-4711";

class NotifierE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
    user = tessaband::test::ensureTestUser("tbntf_user");
    other = tessaband::test::ensureTestUser("tbntf_other");
    ASSERT_TRUE(xvfb.running());
    xvfb.applyEnvironment();  // for the screenshots
    const fs::path opt = h.opt();
    const fs::path built = fs::path(TB_BINARY_DIR) / "plugins" / "notifier" / "mtessntf";
    h.stageFile(built / "mtessntf", "mtessntf/mtessntf");
    for (const char* file : {"plugin.json", "mtessntf.xrc", "common.xrc"}) {
      h.stageFile(built / file, fs::path("mtessntf") / file);
      ::chmod((opt / "mtessntf" / file).c_str(), 0644);
    }
    for (const auto& e : fs::directory_iterator(built / "wording")) {
      h.stageFile(e.path(), fs::path("mtessntf") / "wording" / e.path().filename());
      ::chmod((opt / "mtessntf" / "wording" / e.path().filename()).c_str(), 0644);
    }
    h.stageFile(fs::path(TB_BINARY_DIR) / "plugins" / "delayexec" / "mtessdly" / "mtessdly",
                "mtessdly/mtessdly");
    h.stageFile(fs::path(TB_SOURCE_DIR) / "plugins" / "delayexec" / "plugin.json", "mtessdly/plugin.json");
    ::chmod((opt / "mtessdly" / "plugin.json").c_str(), 0644);
    h.stageFile(fs::path(TB_TOOLS_DIR) / "notifier_client", "tbntfclient/tbntfclient");
    svc_test::Harness::writeFile(opt / "tbntfclient" / "plugin.json", R"({"plugin_name": "tbntfclient"})");
    ASSERT_TRUE(tessaband::test::installInPluginTable("mtessntf", opt / "mtessntf" / "mtessntf"));
    ASSERT_TRUE(tessaband::test::installInPluginTable("mtessdly", opt / "mtessdly" / "mtessdly"));
    ASSERT_TRUE(tessaband::test::installInPluginTable("tbntfclient", opt / "tbntfclient" / "tbntfclient"));
    tessaband::test::writeTestCipherSettings(h.root());

    reports = h.root() / "reports";
    fs::create_directories(reports);
    fs::permissions(reports, fs::perms::all);
    // The program a click starts: root's, in the install tree; it reports as whom it ran.
    fs::create_directories(opt / "probe");
    ::chmod((opt / "probe").c_str(), 0755);
    svc_test::Harness::writeFile(
        opt / "probe" / "probe.sh",
        "#!/bin/sh\nf=" + reports.string() +
            "/$$.report\n{ echo \"uid=$(id -u)\"; for a in \"$@\"; do echo \"arg=$a\"; "
            "done; } > \"$f.part\" && mv \"$f.part\" \"$f\"\n");
    ::chmod((opt / "probe" / "probe.sh").c_str(), 0755);
    svc_test::Harness::writeFile(opt / "probe" / "plugin.json", R"({"plugin_name": "probe"})");

    ASSERT_TRUE(h.createService());
    ASSERT_TRUE(h.startService()) << h.query();
    for (const auto* u : {&user, &other})
      ASSERT_TRUE(tessaband::msg_queue::prepareEndpointFolder(StringUtl::fromUtf8(u->name)));

    tessaband::test::DesktopOptions options;
    options.uid = user.uid;
    options.gid = user.gid;
    options.userName = user.name;
    options.display = xvfb.display();
    desktop = std::make_unique<tessaband::test::DesktopSession>(h.root() / "desktop", options);
    ASSERT_TRUE(desktop->ready());
    bool created = false;
    std::error_code ec;
    ASSERT_TRUE(tessaband::platform::logonUser(user.name,
                                               {{"DISPLAY", xvfb.display()},
                                                {"DBUS_SESSION_BUS_ADDRESS", desktop->busAddress()},
                                                {"LANG", "en_US.UTF-8"}},
                                               created, ec))
        << ec.message();
  }

  void TearDown() override {
    if (::testing::Test::IsSkipped()) return;
    h.stopService();
  }

  // Starts the client as the account with the cases; its output file.
  fs::path startClient(const tessaband::test::TestUser& as, const std::vector<json>& cases) {
    const fs::path out = reports / ("client" + std::to_string(++runs) + ".jsonl");
    std::vector<std::string> argv{(h.opt() / "tbntfclient" / "tbntfclient").string(), "--out", out.string()};
    for (const auto& c : cases) {
      argv.push_back("--case");
      argv.push_back(c.dump());
    }
    std::error_code ec;
    auto token = tessaband::platform::tokenForUser(as.name, ec);
    EXPECT_TRUE(token) << ec.message();
    if (!token) return out;
    tessaband::platform::StartOptions options;
    options.token = &*token;
    options.nullStandardStreams = true;
    options.environment =
        tessaband::platform::Environment{{"TESSABAND_ROOT", h.root().string()},
                                         {"HOME", as.home},
                                         {"PATH", "/usr/bin:/bin"},
                                         {"DISPLAY", xvfb.display()},
                                         {"DBUS_SESSION_BUS_ADDRESS", desktop->busAddress()},
                                         {"LANG", "en_US.UTF-8"}};
    auto pid = tessaband::platform::startProcess(argv[0], argv, options, ec);
    EXPECT_TRUE(pid) << ec.message();
    if (pid) clients.push_back(*pid);
    return out;
  }

  // The client's lines, once there are `count` of them.
  std::vector<json> lines(const fs::path& out, std::size_t count, std::chrono::milliseconds limit = 60s) {
    std::vector<json> found;
    tessaband::test::eventually(
        [&] {
          found.clear();
          std::ifstream in(out);
          for (std::string line; std::getline(in, line);)
            if (!line.empty()) found.push_back(json::parse(line, nullptr, false));
          return found.size() >= count;
        },
        limit);
    return found;
  }

  // What the clients and the programs left, for a failure's message.
  std::string diagnostics() {
    std::string text;
    for (pid_t pid : clients) {
      const auto status = tessaband::platform::waitChild(pid, false);
      text += "client " + std::to_string(pid) + ": " + (status ? std::to_string(*status) : "running") + "\n";
    }
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(h.dataFolder(), ec))
      text += e.path().string() + "\n";
    return text + logsOf("mtessntf") + logsOf("mtessdly");
  }

  std::vector<fs::path> probeReports() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(reports, ec))
      if (e.path().extension() == ".report") out.push_back(e.path());
    return out;
  }

  // The pids of the running notifiers of this machine.
  std::vector<pid_t> notifierPids() {
    std::vector<pid_t> pids;
    std::vector<pid_t> all;
    tessaband::platform::listProcessIds(all);
    const fs::path program = h.opt() / "mtessntf" / "mtessntf";
    for (pid_t pid : all) {
      std::error_code ec;
      const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
      if (!ec && exe == program) pids.push_back(pid);
    }
    return pids;
  }

  static std::string statusLine(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
    return "";
  }

  std::string logsOf(const std::string& program) {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(h.dataFolder(), ec)) {
      if (e.path().extension() != ".log") continue;
      if (!program.empty() && e.path().parent_path().filename() != program) continue;
      all += tessaband::test::readTextFile(e.path());
    }
    return all;
  }

  // A click on the shown icon in the tray, as the user's pointer gives it; the balloon's click
  // when no icon window can be found (the tray host embeds it).
  void clickIcon(unsigned balloonId) {
    std::string output;
    const int found = tessaband::platform::testing::runCollectingOutput(
        {"/usr/bin/env", "DISPLAY=" + xvfb.display(), "/usr/bin/xdotool", "search", "--onlyvisible",
         "--classname", "mtessntf"},
        output);
    const std::string window = output.substr(0, output.find('\n'));
    if (found == 0 && !window.empty()) {
      std::string ignored;
      tessaband::platform::testing::runCollectingOutput(
          {"/usr/bin/env", "DISPLAY=" + xvfb.display(), "/usr/bin/xdotool", "mousemove", "--window", window,
           "6", "6", "click", "1"},
          ignored);
      clickedIcon = true;
      return;
    }
    ASSERT_TRUE(desktop->command("invoke " + std::to_string(balloonId) + " default"));
  }

  std::string xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/env", "DISPLAY=" + xvfb.display(), "/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    tessaband::platform::testing::runCollectingOutput(argv, output);
    return output;
  }

  tessaband::test::XvfbServer xvfb;
  svc_test::Harness h;
  tessaband::test::TestUser user, other;
  std::unique_ptr<tessaband::test::DesktopSession> desktop;
  fs::path reports;
  std::vector<pid_t> clients;
  int runs = 0;
  bool clickedIcon = false;
};

json updateCase(std::int64_t type, std::int64_t event, const std::string& path, std::int64_t pid,
                const std::string& resource = "/notification/update/") {
  return json{{"resource", resource},
              {"data",
               {{"key_notification_type", type},
                {"key_notification_event", event},
                {"key_executable_file_path", path},
                {"key_arguments", "--from icon"},
                {"key_processid", pid}}}};
}

TEST_F(NotifierE2eTest, UpdateIconShowsItsBalloonAndItsClickStartsTheProgramAsTheUserAfterTheAwaitedProcess) {
  // The awaited process: the user's own.
  std::error_code ec;
  auto token = tessaband::platform::tokenForUser(user.name, ec);
  ASSERT_TRUE(token);
  tessaband::platform::StartOptions sleepOptions;
  sleepOptions.token = &*token;
  sleepOptions.nullStandardStreams = true;
  const auto sleeper = tessaband::platform::startProcess("/bin/sleep", {"sleep", "4"}, sleepOptions, ec);
  ASSERT_TRUE(sleeper) << ec.message();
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
  const fs::path out = startClient(user, {firstTry});

  const auto notify = desktop->waitForRecord("Notify", 0, 30s);
  ASSERT_TRUE(notify);
  EXPECT_EQ((*notify)["summary"], "Proxy authentication required");
  ASSERT_NO_FATAL_FAILURE(clickIcon((*notify)["id"].get<unsigned>()));

  // The dialog comes up with the focus in its user id field.
  auto dialogShown = [&] {
    for (const auto& w : tessaband::test::gui::topLevelWindows(xvfb.display()))
      if (w.mapped && w.title.find("roxy") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(tessaband::test::eventually(dialogShown, 30s));
  std::this_thread::sleep_for(800ms);
  xdotool({"type", "--delay", "40", "tessa"});
  // The password field, below the user id field (the text fields keep their Tab).
  const std::string dialog = xdotool({"search", "--onlyvisible", "--name", "roxy"});
  xdotool({"mousemove", "--window", dialog.substr(0, dialog.find('\n')), "310", "130", "click", "1"});
  std::this_thread::sleep_for(300ms);
  xdotool({"type", "--delay", "40", kTypedPassword});
  std::this_thread::sleep_for(300ms);
  tessaband::test::gui::saveScreenshot(tessaband::test::gui::grabScreen(), "proxy_typed");
  xdotool({"key", "Return"});
  auto first = lines(out, 1);
  ASSERT_GE(first.size(), 1u);
  ASSERT_EQ(first[0]["result"], "complete") << first[0].dump();
  EXPECT_EQ(first[0]["data"]["key_result_logonusename"], user.name);
  EXPECT_EQ(first[0]["data"]["key_result_proxy_user_id"], "tessa");
  EXPECT_EQ(first[0]["password"], kTypedPassword);
  EXPECT_NE(first[0]["data"]["key_result_proxy_encrypted_password"], kTypedPassword);

  // Once it has closed, a repeated ask opens at once; Escape answers 4.
  ASSERT_TRUE(tessaband::test::eventually([&] { return !dialogShown(); }, 30s));
  const fs::path again = startClient(user, {repeated, missing});
  ASSERT_TRUE(tessaband::test::eventually(dialogShown, 30s));
  std::this_thread::sleep_for(800ms);
  xdotool({"key", "Escape"});
  const auto all = lines(again, 2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["code"], 4);
  EXPECT_EQ(all[1]["code"], 1);

  // The typed password is in no log and in nothing the notification server was given.
  EXPECT_EQ(logsOf("").find(kTypedPassword), std::string::npos);
  EXPECT_EQ(tessaband::test::readTextFile(desktop->recordPath()).find(kTypedPassword), std::string::npos);
}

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

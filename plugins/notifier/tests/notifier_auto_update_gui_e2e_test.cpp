// "Check automatically and tell me about updates" on the installed product, end to end: the
// setting stored as the main program stores it, the download module's result of the scheduled
// check (the stand-in's kept registration, posted once the module runs), the checking mtessman
// that the service starts for it and that ends right after its notice, the real notifier's balloon
// and icon in a tray, the click, and mtessman started by mtessdly as root carrying the user, on
// the user's display. The rounds run before and after a restart of the service; TB_NOTIFY_ROUNDS
// asks for more (scripts/probe-auto-update-notify.sh runs 20 under load).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/CommonDirectory.h"
#include "common/StringUtl.h"
#include "messaging/MessageQueue.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sessions.h"
#include "platform/testing/child_process.h"
#include "plugins/notifier/tests/desktop_session.h"
#include "plugins/notifier/tests/machine_reading.h"
#include "programhelpers/SoftwareId.h"
#include "testsupport/e2e_harness.h"
#include "testsupport/gui/xvfb_server.h"
#include "testsupport/poll.h"
#include "testsupport/product_machine.h"
#include "testsupport/standin_staging.h"
#include "testsupport/test_users.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using notifier_test::statusLine;

const char kProductKey[] = "Software\\MARVU\\MarvuKivaloModules\\mtessman";

class AutoUpdateNotifyE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
    user = tessaband::test::ensureTestUser("tbntf_auto");
    ASSERT_TRUE(tessaband::test::makeAdministrator(user.name, "tbntfauto"));
    ASSERT_TRUE(xvfb.running());
    const fs::path opt = h.opt();
    // The product as mtessman --install finds it: the main program with the stand-ins' program
    // list, the real mtessdly and mtessntf, the module stand-ins in their roles, the tools.
    tessaband::test::ProductMachine programs(h);
    for (const auto tool : {tessaband::test::Tool::platformctl, tessaband::test::Tool::sessionAgent,
                            tessaband::test::Tool::proxyConfig})
      programs.stage(tool);
    programs.stageWithPluginJson(tessaband::test::Product::mtessman, fs::path(TB_BINARY_DIR) / "installer" /
                                                                         "helmswardn" / "program" /
                                                                         "mtessman-standins" / "plugin.json");
    programs.stage(tessaband::test::Product::mtessdly);
    programs.stage(tessaband::test::Product::mtessntf);
    for (const auto& [role, folder] : std::vector<std::pair<std::string, std::string>>{
             {"mtessaxb", "mtessaxb"}, {"mtesslog", "mtesslog"}, {"mtessaxa", "modules/mtessaxa"}}) {
      h.stageFile(tessaband::test::stagedStandIn(), fs::path(folder) / role);
      svc_test::Harness::writeFile(
          opt / folder / "plugin.json",
          json{{"plugin_name", role}, {"version", "1.0.0.0"}, {"executable_name", role}}.dump());
    }
    tessaband::test::writeTestCipherSettings(h.root());
    const auto installed = tessaband::test::runProcess({mtessman().string(), "--install"});
    ASSERT_EQ(installed.exitCode, 0) << installed.output;
    ASSERT_TRUE(tessaband::test::eventually([&] { return checkingRuns().empty(); }, 90s));
    ASSERT_TRUE(h.connectDriver());
    client = tessaband::test::stageSorvoClient(opt);
    ASSERT_TRUE(h.installFrom(tessaband::test::kSorvoClientName, client.parent_path()).ok);
    ASSERT_TRUE(tessaband::msg_queue::prepareEndpointFolder(StringUtl::fromUtf8(user.name)));
    output = h.root() / "out";
    fs::create_directories(output);
    fs::permissions(output, fs::perms(0777));

    tessaband::test::DesktopOptions options;
    options.uid = user.uid;
    options.gid = user.gid;
    options.userName = user.name;
    options.display = xvfb.display();
    desktop = std::make_unique<tessaband::test::DesktopSession>(h.root() / "desktop", options);
    ASSERT_TRUE(desktop->ready());
    std::error_code ec;
    ASSERT_TRUE(desktop->logOn(user.name, "en_US.UTF-8", ec)) << ec.message();

    std::wstring id;
    ASSERT_TRUE(tessaband::SoftwareId::get(L"exp", id));
    softwareId = StringUtl::toUtf8(id);
    moduleData = StringUtl::toUtf8(tessaband::ApplicationData(L"mtessaxb").getPath());
    // A newer product in the module's catalogue.
    const auto catalogue = tessaband::test::runProcess(
        {(fs::path(TB_BINARY_DIR) / "standins" / "mtessaxb" / "make-catalogue").string(), "--version",
         "9.0.0.0", "--report-dir", (h.root() / "reports").string()});
    ASSERT_EQ(catalogue.exitCode, 0) << catalogue.output;
    // The setting as the main program's settings screen stores it.
    ASSERT_EQ(tessaband::platform::registry::setString(tessaband::platform::registry::Hive::LocalMachine,
                                                       kProductKey, "auto_update_setting",
                                                       "update_settings_auto_update_notify"),
              tessaband::platform::registry::Status::Ok);
  }

  void TearDown() override {
    for (pid_t pid : programProcesses()) ::kill(pid, SIGKILL);
  }

  fs::path mtessman() const { return h.opt() / "mtessman" / "mtessman"; }

  // The processes of a staged program, with their command lines.
  std::vector<std::pair<pid_t, std::vector<std::string>>> processesOf(const fs::path& program) const {
    std::vector<std::pair<pid_t, std::vector<std::string>>> found;
    std::error_code ec;
    const fs::path target = fs::canonical(program, ec);
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code rc;
      if (fs::read_symlink(e.path() / "exe", rc) != target) continue;
      std::vector<std::string> argv;
      std::ifstream in(e.path() / "cmdline", std::ios::binary);
      for (std::string word; std::getline(in, word, '\0');) argv.push_back(word);
      found.emplace_back(std::stoi(name), argv);
    }
    return found;
  }
  std::vector<pid_t> programProcesses() const {
    std::vector<pid_t> pids;
    for (const auto& [pid, argv] : processesOf(mtessman())) pids.push_back(pid);
    return pids;
  }
  // The instances the service started for a request ("-l start_from_k").
  std::vector<pid_t> checkingRuns() const {
    std::vector<pid_t> pids;
    for (const auto& [pid, argv] : processesOf(mtessman()))
      for (const auto& word : argv)
        if (word == "start_from_k") pids.push_back(pid);
    return pids;
  }
  // The screens' runs: no launch mode.
  std::vector<pid_t> guiRuns() const {
    std::vector<pid_t> pids;
    for (const auto& [pid, argv] : processesOf(mtessman())) {
      bool launched = false;
      for (const auto& word : argv) launched = launched || word == "-l";
      if (!launched) pids.push_back(pid);
    }
    return pids;
  }

  static std::string environmentOf(pid_t pid) {
    return std::string(1, '\0') + tessaband::test::readTextFile("/proc/" + std::to_string(pid) + "/environ");
  }

  std::string logsOf(const std::string& program) const {
    return notifier_test::logsOf(h.dataFolder(), program);
  }
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // The module's journal lines of its result posts, in order.
  std::vector<json> posts() const {
    std::vector<json> out;
    std::ifstream in(moduleData / ("journal-" + user.name + ".jsonl"));
    for (std::string line; std::getline(in, line);) {
      const json l = json::parse(line, nullptr, false);
      if (l.is_object() && l.contains("posted")) out.push_back(l["posted"]);
    }
    return out;
  }

  // Runs the clients' test tool as the user with the case (it starts the user's module).
  void askAsUser(const std::string& kase) {
    std::error_code ec;
    auto token = tessaband::platform::tokenForUser(user.name, ec);
    ASSERT_TRUE(token) << ec.message();
    tessaband::platform::StartOptions options;
    options.token = &*token;
    options.environment =
        tessaband::platform::Environment{{"TESSABAND_ROOT", h.root().string()}, {"PATH", "/usr/bin:/bin"}};
    options.nullStandardStreams = true;
    const std::string out = (output / ("ask" + std::to_string(++asks) + ".jsonl")).string();
    auto pid = tessaband::platform::startProcess(
        client.string(), {client.string(), "--out", out, "--case", kase}, options, ec);
    ASSERT_TRUE(pid) << ec.message();
    tessaband::platform::waitChild(*pid, true);
  }

  // One round: the module posts the result of its kept registration; the balloon and the icon are
  // shown; the click starts the main program's screens as root carrying the user. The order in
  // which the checking instance ended and the notifier registered the launch, as mtessdly saw it.
  std::string round(int number) {
    SCOPED_TRACE("round " + std::to_string(number));
    const auto started = Clock::now();
    {
      json scenario = json::parse(std::ifstream(moduleData / "scenario.json"));
      scenario["kept_registration"] = {
          {"plugin", "mtessman"}, {"software_id", softwareId}, {"after_ms", 0}, {"user", user.name}};
      std::ofstream(moduleData / "scenario.json", std::ios::trunc) << scenario.dump();
    }
    const std::size_t shown = desktop->records("Notify").size();
    const std::size_t posted = posts().size();
    const std::string before = logsOf("mtessdly");
    for (const auto& [pid, argv] : processesOf(h.opt() / "mtessaxb" / "mtessaxb")) ::kill(pid, SIGKILL);
    askAsUser("refresh");  // the module runs again, and posts the kept registration's result
    const auto notify = desktop->waitForRecord("Notify", shown, 60s);
    EXPECT_TRUE(notify) << logsOf("mtessntf") << logsOf("mtessdly") << logsOf("mtessman");
    if (!notify) return "no balloon";
    EXPECT_EQ((*notify)["summary"], "Updates available");
    EXPECT_TRUE(tessaband::test::eventually([&] { return posts().size() > posted; }, 30s));
    if (posts().size() > posted) {
      EXPECT_EQ(posts()[posted]["answer"], "complete") << posts()[posted].dump();
    }
    // The icon in the tray.
    std::string window;
    EXPECT_TRUE(tessaband::test::eventually(
        [&] {
          std::string out;
          tessaband::platform::testing::runCollectingOutput(
              {"/usr/bin/env", "DISPLAY=" + xvfb.display(), "/usr/bin/xdotool", "search", "--onlyvisible",
               "--classname", "mtessntf"},
              out);
          window = out.substr(0, out.find('\n'));
          return !window.empty();
        },
        20s));
    const auto checkingEnded = tessaband::test::eventually([&] { return checkingRuns().empty(); }, 60s);
    EXPECT_TRUE(checkingEnded);
    // The click on the icon.
    const std::set<pid_t> guisBefore = [&] {
      const auto g = guiRuns();
      return std::set<pid_t>(g.begin(), g.end());
    }();
    if (!window.empty()) {
      std::string ignored;
      tessaband::platform::testing::runCollectingOutput(
          {"/usr/bin/env", "DISPLAY=" + xvfb.display(), "/usr/bin/xdotool", "mousemove", "--window", window,
           "6", "6", "click", "1"},
          ignored);
    } else {
      EXPECT_TRUE(desktop->command("invoke " + std::to_string((*notify)["id"].get<unsigned>()) + " default"));
    }
    pid_t gui = 0;
    EXPECT_TRUE(tessaband::test::eventually(
        [&] {
          for (pid_t pid : guiRuns())
            if (!guisBefore.count(pid)) gui = pid;
          return gui != 0;
        },
        30s))
        << logsOf("mtessdly") << logsOf("mtessntf");
    if (gui != 0) {
      // Root carrying the user, on the user's display.
      EXPECT_EQ(statusLine(gui, "Uid").substr(0, 3), "\t0\t");
      const std::string environment = environmentOf(gui);
      EXPECT_NE(environment.find(std::string(1, '\0') + "SUDO_UID=" + std::to_string(user.uid) + '\0'),
                std::string::npos);
      EXPECT_NE(environment.find(std::string(1, '\0') + "DISPLAY=" + xvfb.display() + '\0'),
                std::string::npos);
      ::kill(gui, SIGKILL);
      EXPECT_TRUE(
          tessaband::test::eventually([&] { return !tessaband::platform::isProcessRunning(gui); }, 10s));
    }
    const std::string after = logsOf("mtessdly");
    const bool endedFirst = count(after, "the awaited process has ended already") >
                            count(before, "the awaited process has ended already");
    const std::string order = endedFirst ? "ended before the registration" : "ended after the registration";
    std::cout << "round " << number << ": balloon after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()
              << " ms, checking instance " << order << ", screens started as uid 0 for " << user.name << "\n";
    return order;
  }

  tessaband::test::XvfbServer xvfb;
  svc_test::Harness h;
  tessaband::test::TestUser user;
  std::unique_ptr<tessaband::test::DesktopSession> desktop;
  fs::path client, output, moduleData;
  std::string softwareId;
  int asks = 0;
};

TEST_F(AutoUpdateNotifyE2eTest,
       EveryScheduledResultOfANewerProductShowsItsBalloonAndItsClickOpensTheScreens) {
  int rounds = 2;
  if (const char* asked = std::getenv("TB_NOTIFY_ROUNDS")) rounds = std::max(2, std::atoi(asked));
  int balloons = 0;
  for (int i = 1; i <= rounds; ++i) {
    // Half way, the service is restarted: the notices of the programs it starts afterwards are
    // still theirs.
    if (i == rounds / 2 + 1) {
      ASSERT_EQ(h.ctl({"service", "stop", "MarvuKivalo"}).exitCode, 0);
      ASSERT_EQ(h.ctl({"service", "start", "MarvuKivalo"}).exitCode, 0);
      ASSERT_TRUE(h.connectDriver());
      std::cout << "the service was restarted\n";
    }
    if (round(i) != "no balloon") ++balloons;
    if (::testing::Test::HasFatalFailure()) break;
  }
  EXPECT_EQ(balloons, rounds);
  std::cout << "balloons: " << balloons << " of " << rounds << "\n";
  const std::string service = logsOf("mtesskrn");
  EXPECT_EQ(service.find("refused: /system/plugin/process/launched/"), std::string::npos);
}

}  // namespace

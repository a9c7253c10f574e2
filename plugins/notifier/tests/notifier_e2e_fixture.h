#pragma once
// The notifier's end-to-end set-up: the service, the real mtessntf and mtessdly staged in an
// install tree, a test user logged on to a test desktop (a tray host, the user's own session bus
// and recording notification server), and the notifier's client run as an account.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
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
#include "plugins/notifier/tests/machine_reading.h"
#include "testsupport/e2e_harness.h"
#include "testsupport/gui/gui_harness.h"
#include "testsupport/gui/xvfb_server.h"
#include "testsupport/poll.h"
#include "testsupport/product_machine.h"
#include "testsupport/standin_staging.h"
#include "testsupport/test_users.h"

namespace notifier_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr char kTypedPassword[] = "Typed-Pw-4711";

class NotifierE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
    user = tessaband::test::ensureTestUser("tbntf_user");
    other = tessaband::test::ensureTestUser("tbntf_other");
    ASSERT_TRUE(xvfb.running());
    xvfb.applyEnvironment();  // for the screenshots
    const fs::path opt = h.opt();
    // The notifier and mtessdly as the install stages them (plugin.json, layouts, wording).
    product.stage(tessaband::test::Product::mtessntf);
    product.stage(tessaband::test::Product::mtessdly);
    h.stageFile(fs::path(TB_TOOLS_DIR) / "notifier_client", "tbntfclient/tbntfclient");
    svc_test::Harness::writeFile(opt / "tbntfclient" / "plugin.json",
                                 R"({"plugin_name": "tbntfclient", "version": "1.0.0"})");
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

    ASSERT_NO_FATAL_FAILURE(stageMore());
    ASSERT_TRUE(h.createService());
    ASSERT_TRUE(h.startService()) << h.query();
    // mtessdly is installed as the product installs it: through the service.
    ASSERT_TRUE(h.connectDriver());
    ASSERT_TRUE(product.install(tessaband::test::Product::mtessdly).ok);
    // mtessntf too, and the test client.
    ASSERT_TRUE(product.install(tessaband::test::Product::mtessntf).ok);
    ASSERT_TRUE(product.install("tbntfclient", h.opt() / "tbntfclient").ok);
    ASSERT_NO_FATAL_FAILURE(installMore());
    for (const auto* u : {&user, &other})
      ASSERT_TRUE(tessaband::msg_queue::prepareEndpointFolder(StringUtl::fromUtf8(u->name)));

    tessaband::test::DesktopOptions options;
    options.server = server();
    options.uid = user.uid;
    options.gid = user.gid;
    options.userName = user.name;
    options.display = xvfb.display();
    desktop = std::make_unique<tessaband::test::DesktopSession>(h.root() / "desktop", options);
    ASSERT_TRUE(desktop->ready());
    std::error_code ec;
    ASSERT_TRUE(desktop->logOn(user.name, language(), ec)) << ec.message();
  }

  // Further programs for the plug-in table, staged before the service starts.
  virtual void stageMore() {}
  // Further programs installed through the service, once it runs.
  virtual void installMore() {}

  // The notification server and the language of the desktop.
  virtual tessaband::test::DesktopServer server() const { return tessaband::test::DesktopServer::recorder; }
  virtual std::string language() const { return "en_US.UTF-8"; }

  void TearDown() override {
    if (::testing::Test::IsSkipped()) return;
    h.stopService();
  }

  // A process of the account that sleeps for the seconds given: the awaited process of a launch,
  // living long enough for a slow (sanitized, loaded) notifier to register the launch while it runs.
  std::optional<pid_t> startAwaitedProcess(const tessaband::test::TestUser& as, int seconds) {
    std::error_code ec;
    auto token = tessaband::platform::tokenForUser(as.name, ec);
    if (!token) return std::nullopt;
    tessaband::platform::StartOptions options;
    options.token = &*token;
    options.nullStandardStreams = true;
    return tessaband::platform::startProcess("/bin/sleep", {"sleep", std::to_string(seconds)}, options, ec);
  }

  // Starts the client as the account with the cases (elevated: as root carrying the account, as
  // sudo starts it), on the bus of the session (the user's when null); its output file.
  fs::path startClient(const tessaband::test::TestUser& as, const std::vector<json>& cases,
                       bool elevated = false, const tessaband::test::DesktopSession* session = nullptr) {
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
    if (!elevated) options.token = &*token;
    options.nullStandardStreams = true;
    options.environment = tessaband::platform::Environment{
        {"TESSABAND_ROOT", h.root().string()},
        {"HOME", as.home},
        {"PATH", "/usr/bin:/bin"},
        {"DISPLAY", xvfb.display()},
        {"DBUS_SESSION_BUS_ADDRESS", (session ? session : desktop.get())->busAddress()},
        {"LANG", language()}};
    if (elevated) {
      options.environment->emplace_back("SUDO_USER", as.name);
      options.environment->emplace_back("SUDO_UID", std::to_string(as.uid));
      options.environment->emplace_back("SUDO_GID", std::to_string(as.gid));
    }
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

  std::string logsOf(const std::string& program) { return notifier_test::logsOf(h.dataFolder(), program); }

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

  // Types the user id and the password into the shown proxy dialog and confirms it with Return.
  // The password field is found by its name in the layouts the notifier loads (common.xrc beside
  // it): its middle, in its panel at the top of the dialog, laid out left to right.
  void fillProxyDialog(const std::string& userId, const std::string& password) {
    xdotool({"type", "--delay", "40", userId});  // the dialog opens with the focus in the user id
    const std::string layout = tessaband::test::readTextFile(h.opt() / "mtessntf" / "common.xrc");
    const std::size_t at = layout.find("name=\"proxy_authentication_password\"");
    ASSERT_NE(at, std::string::npos);
    const std::size_t end = layout.find("</object>", at);
    auto pair = [&](const std::string& tag) {
      const std::size_t open = layout.find("<" + tag + ">", at);
      EXPECT_LT(open, end) << tag;
      int a = 0, b = 0;
      std::sscanf(layout.c_str() + open + tag.size() + 2, "%d,%d", &a, &b);
      return std::make_pair(a, b);
    };
    const auto [x, y] = pair("pos");
    const auto [width, height] = pair("size");
    ASSERT_GT(width, 0);
    const std::string dialog = xdotool({"search", "--onlyvisible", "--name", "roxy"});
    ASSERT_FALSE(dialog.empty());
    xdotool({"mousemove", "--window", dialog.substr(0, dialog.find('\n')), std::to_string(x + width / 2),
             std::to_string(y + height / 2), "click", "1"});
    std::this_thread::sleep_for(300ms);
    xdotool({"type", "--delay", "40", password});
    std::this_thread::sleep_for(300ms);
    tessaband::test::gui::saveScreenshot(tessaband::test::gui::grabScreen(), "proxy_typed");
    xdotool({"key", "Return"});
  }

  bool proxyDialogShown() {
    for (const auto& w : tessaband::test::gui::topLevelWindows(xvfb.display()))
      if (w.mapped && w.title.find("roxy") != std::string::npos) return true;
    return false;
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
  tessaband::test::ProductMachine product{h};
  tessaband::test::TestUser user, other;
  std::unique_ptr<tessaband::test::DesktopSession> desktop;
  fs::path reports;
  std::vector<pid_t> clients;
  int runs = 0;
  bool clickedIcon = false;
};

inline json updateCase(std::int64_t type, std::int64_t event, const std::string& path, std::int64_t pid,
                       const std::string& resource = "/notification/update/") {
  return json{{"resource", resource},
              {"data",
               {{"key_notification_type", type},
                {"key_notification_event", event},
                {"key_executable_file_path", path},
                {"key_arguments", "--from icon"},
                {"key_processid", pid}}}};
}

}  // namespace notifier_test

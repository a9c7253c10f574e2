// The requests mtessman serves, sent by the clients' test tool as a test administrator: the service
// starts "mtessman -l start_from_k" for the requester, the instance serves the request and ends.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "installer/helmswardn/program/tests/mtessman_fixture.h"
#include "installer/helmswardn/sorvo/tests/desktop_proxies.h"
#include "messaging/MessageQueue.h"
#include "platform/testing/child_process.h"
#include "programhelpers/SoftwareId.h"
#include "testsupport/timing_file.h"

using namespace mtessman_test;

namespace {

class MtessmanRequestsTest : public MtessmanTest {
 protected:
  void SetUp() override {
    MtessmanTest::SetUp();
    if (IsSkipped()) return;
    admin = tessaband::test::ensureTestUser(adminName);
    ASSERT_TRUE(tessaband::test::makeAdministrator(admin.name, "tbmanadm"));
    client = tessaband::test::stageSorvoClient(h.opt());
    ASSERT_FALSE(client.empty());
    ASSERT_EQ(run({"--install"}).exitCode, 0);
    ASSERT_TRUE(noProgramRuns());
    // The requester is installed through the service that the install started.
    ASSERT_TRUE(h.connectDriver());
    ASSERT_TRUE(h.installFrom(tessaband::test::kSorvoClientName, client.parent_path()).ok);
    ASSERT_TRUE(tessaband::msg_queue::prepareEndpointFolder(StringUtl::fromUtf8(admin.name)));
    output = h.root() / "out";
    fs::create_directories(output);
    fs::permissions(output, fs::perms(0777));
    std::wstring id;
    ASSERT_TRUE(tessaband::SoftwareId::get(L"exp", id));
    softwareId = StringUtl::toUtf8(id);
  }

  // The catalogue of make-catalogue with the offered version, and the answers given.
  void catalogue(const std::string& version, const json& answers = json::object()) {
    const auto r = tessaband::test::runProcess(
        {(fs::path(TB_BINARY_DIR) / "standins" / "mtessaxb" / "make-catalogue").string(), "--version",
         version, "--report-dir", (h.root() / "reports").string()});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    tessaband::standin::ScenarioWriter writer(moduleData);
    writer.json() = json::parse(std::ifstream(moduleData / "scenario.json"));
    for (const auto& [key, queue] : answers.items()) writer.answers(key, queue);
    writer.write();
  }

  // The client's one line for the case, run as the administrator.
  json ask(const std::string& kase) {
    return askAs(admin, client, h.root(), output / ("run" + std::to_string(++runs) + ".jsonl"), kase);
  }

  // The module's journal lines of its result posts, in order.
  std::vector<json> posts() {
    std::vector<json> out;
    for (const auto& l : tessaband::standin::readJournal(moduleData, admin.name))
      if (l.contains("posted")) out.push_back(l["posted"]);
    return out;
  }

  // The administrator who asks (set before SetUp).
  std::string adminName = "tbman_admin";
  tessaband::test::TestUser admin;
  fs::path client, output;
  std::string softwareId;
  int runs = 0;
};

// The administrator's desktop gives the proxies: an account of its own, whose settings no other test
// sees.
class MtessmanProxyTest : public MtessmanRequestsTest {
 protected:
  MtessmanProxyTest() { adminName = "tbproxy_man"; }
};

}  // namespace

TEST_F(MtessmanRequestsTest, SilentCheckAnswersTheFourKeysAndTheInstanceEnds) {
  using tessaband::standin::errorAnswer;
  struct Row {
    const char* name;
    std::string version;
    json answers;
    json values;
  } rows[] = {
      {"newer",
       "9.0.0.0",
       json::object(),
       {{"key_exists_update", true},
        {"key_error", 0},
        {"key_sorvo_error", 200},
        {"key_sorvo_error_details", ""}}},
      {"equal",
       "1.0.0.0",
       json::object(),
       {{"key_exists_update", false},
        {"key_error", 0},
        {"key_sorvo_error", 200},
        {"key_sorvo_error_details", ""}}},
      {"server error",
       "9.0.0.0",
       {{"GET /soft/info/", json::array({errorAnswer(500, "internal_server_error", "500", "broken")})}},
       {{"key_exists_update", false}, {"key_error", 1000}, {"key_sorvo_error", 500}}},
      {"server needs a newer program",
       "9.0.0.0",
       {{"POST /refresh/", json::array({errorAnswer(2000, "need_update", "2000")})}},
       {{"key_exists_update", true}, {"key_error", 0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(catalogue(row.version, row.answers));
    const auto before = logFiles();
    const json line = ask("silent-check");
    EXPECT_EQ(line["result"], true) << line.dump();
    EXPECT_EQ(line["accepted"], true);
    for (const auto& [key, value] : row.values.items()) EXPECT_EQ(line["values"][key], value) << key;
    if (row.values.contains("key_error") && row.values["key_error"] == 1000) {
      EXPECT_NE(line["values"]["key_sorvo_error_details"], "");
    }
    ASSERT_TRUE(noProgramRuns()) << "the instance did not end";
    std::string lines;
    for (const auto& l : newLogLines(before)) lines += l + "\n";
    EXPECT_NE(lines.find("Input command line:-l start_from_k"), std::string::npos) << lines;
    EXPECT_NE(lines.find("Trace::Out result=0"), std::string::npos) << lines;
    // Its code is the one of a failed run; its last line says it served its request.
    const std::string last = newLogLines(before).empty() ? "" : newLogLines(before).back();
    EXPECT_NE(last.find("]the run ends having served its request: exit code 255"), std::string::npos)
        << lines;
  }
}

// The proxy of the administrator's desktop reaches the download module with the silent check that
// the administrator's request starts: mtessman (as root carrying the administrator) finds the install
// tree's proxy-config, which reads the administrator's GNOME settings and runs the script they name.
TEST_F(MtessmanProxyTest, TheDesktopsProxyReachesTheModuleWithTheSilentCheck) {
  ASSERT_NO_FATAL_FAILURE(catalogue("1.0.0.0"));
  tessaband::test::DesktopProxies desktop(admin, h.root());
  for (const auto& c : desktop.cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(desktop.apply(c), "");
    const std::size_t before = tessaband::standin::readJournal(moduleData, admin.name).size();
    const json line = ask("silent-check");
    EXPECT_EQ(line["result"], true) << line.dump();
    ASSERT_TRUE(noProgramRuns()) << "the instance did not end";
    const auto journal = tessaband::standin::readJournal(moduleData, admin.name);
    std::vector<json> proxies;
    for (std::size_t i = before; i < journal.size(); ++i)
      if (journal[i].contains("data") && journal[i]["data"].contains("proxy_url"))
        proxies.push_back(journal[i]["data"]["proxy_url"]);
    ASSERT_FALSE(proxies.empty()) << "no request with a proxy";
    for (const auto& proxy : proxies) EXPECT_EQ(proxy, json({{"type", "string"}, {"value", c.proxy}}));
  }
}

// An ordinary account's requests to the service account's main program are refused and start
// nothing; a request-started run holds no run mutex, so the administrator's own requests and a
// person's start of the program go on.
TEST_F(MtessmanRequestsTest, AnAccountsRequestsNeitherReachNorBlockRootsProgram) {
  ASSERT_NO_FATAL_FAILURE(catalogue("9.0.0.0"));
  const auto intruder = tessaband::test::ensureTestUser("tbset_other");
  ASSERT_TRUE(tessaband::msg_queue::prepareEndpointFolder(StringUtl::fromUtf8(intruder.name)));
  for (const char* kase : {"silent-check,root", "driver-updatecheck,root"}) {
    SCOPED_TRACE(kase);
    const auto before = logFiles();
    const json line =
        askAs(intruder, client, h.root(), output / ("intruder" + std::to_string(++runs) + ".jsonl"), kase);
    EXPECT_EQ(line["result"], false) << line.dump();
    EXPECT_EQ(line["status"], 403) << line.dump();
    ASSERT_TRUE(noProgramRuns(std::chrono::seconds(5)));
    for (const auto& l : newLogLines(before))
      EXPECT_EQ(l.find("Input command line:-l start_from_k"), std::string::npos) << l;
  }
  // The administrator's own request still starts its instance, and a person's start after it finds
  // no run mutex left behind.
  const json own = ask("silent-check");
  EXPECT_EQ(own["result"], true) << own.dump();
  const Run person = run({"--logtransmission"});
  EXPECT_FALSE(person.logged("double launched error")) << person.logText();
}

// The driver-update request: with a product update pending it completes without a check;
// otherwise the check runs at the driver-check module first.
TEST_F(MtessmanRequestsTest, DriverRequestChecksAtTheModuleUnlessAnUpdateIsPending) {
  using tessaband::platform::registry::Hive;
  const fs::path moduleFolder = StringUtl::toUtf8(tessaband::ApplicationData(L"mtessaxa").getPath());
  const auto checks = [&] {
    return tessaband::standin::journalOf(tessaband::standin::readJournal(moduleFolder, admin.name), "POST",
                                         "/notify_updatable_driver_check/result/")
        .size();
  };
  ASSERT_EQ(tessaband::platform::registry::setDword(Hive::LocalMachine, kProductKey, "exist_update", 1),
            tessaband::platform::registry::Status::Ok);
  json line = ask("driver-updatecheck");
  EXPECT_EQ(line["result"], true) << line.dump();
  EXPECT_EQ(line["accepted"], true);
  ASSERT_TRUE(noProgramRuns());
  EXPECT_EQ(checks(), 0u);

  ASSERT_EQ(tessaband::platform::registry::deleteValue(Hive::LocalMachine, kProductKey, "exist_update"),
            tessaband::platform::registry::Status::Ok);
  ASSERT_EQ(tessaband::platform::registry::setString(Hive::LocalMachine, kProductKey,
                                                     "updatable_drivers_notification_setting",
                                                     "updatable_drivers_notification_setting_notify"),
            tessaband::platform::registry::Status::Ok);
  line = ask("driver-updatecheck");
  EXPECT_EQ(line["result"], true) << line.dump();
  EXPECT_EQ(line["accepted"], true);
  ASSERT_TRUE(noProgramRuns());
  EXPECT_EQ(checks(), 1u);
}

// With driver notification on and the driver-check module not installed, the driver-update request
// ends within seconds: the service knows at once that the module is not there, and the instance
// does not wait out the service's delivery window.
TEST_F(MtessmanRequestsTest, DriverRequestWithoutTheDriverCheckModuleEndsWithinSeconds) {
  using tessaband::platform::registry::Hive;
  const svc_test::Answer removed = h.call(
      svc_test::MessageActor(L"mtesskrn", L""), svc_test::Message::METHOD_DELETE, L"/system/plugin/",
      [](svc_test::Message& m) { m.setStringData(L"plugin_name", L"mtessaxa"); }, 60000);
  ASSERT_TRUE(removed.ok);
  ASSERT_EQ(tessaband::platform::registry::setString(Hive::LocalMachine, kProductKey,
                                                     "updatable_drivers_notification_setting",
                                                     "updatable_drivers_notification_setting_notify"),
            tessaband::platform::registry::Status::Ok);
  const auto started = std::chrono::steady_clock::now();
  const json line = ask("driver-updatecheck");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << line.dump();
  EXPECT_EQ(line["accepted"], true) << line.dump();
  ASSERT_TRUE(noProgramRuns(std::chrono::seconds(20))) << "the instance did not end";
  // The service refused the request for the module at once, not after its delivery window.
  const std::string service = h.serviceLog();
  EXPECT_NE(service.find("startNewDestination() in PluginManagerManipulator.cpp"), std::string::npos);
  EXPECT_EQ(service.find("MessageSender::eTimeout"), std::string::npos) << service;
}

// The download module's result for a registration it kept: the service starts the instance for the
// result and its handler runs the command. A newer version completes; none (the command fails)
// gives the module the bad-request error, not a success.
TEST_F(MtessmanRequestsTest, PostedResultOfAKeptRegistrationRunsTheCommand) {
  struct Row {
    const char* version;
    json posted;
  } rows[] = {
      {"9.0.0.0", {{"answer", "complete"}, {"accepted", true}}},
      {"1.0.0.0",
       {{"answer", "error"},
        {"accepted", true},
        {"code", 400},
        {"domain", StringUtl::toUtf8(tessaband::plugin::MessageError::makeDomain(L"http_client"))}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.version);
    // A fresh module each time: it posts a kept registration's result once it runs.
    ask("refresh");
    ASSERT_NO_FATAL_FAILURE(catalogue(row.version));
    tessaband::standin::ScenarioWriter writer(moduleData);
    writer.json() = json::parse(std::ifstream(moduleData / "scenario.json"));
    writer.keptRegistration("mtessman", softwareId, 0);
    writer.write();
    const std::size_t seen = posts().size();
    for (pid_t pid : modulePids()) ::kill(pid, SIGKILL);
    ask("refresh");  // starts the module again
    ASSERT_TRUE(tessaband::test::eventually([&] { return posts().size() > seen; }, std::chrono::seconds(60)));
    EXPECT_EQ(posts().back(), row.posted);
    ASSERT_TRUE(noProgramRuns());
  }
}

// An automatic update that the download module's result starts, whose download lasts longer than
// the request-mode instance's wait for a request: the wait ends with the request's arrival, the
// request runs to its own end, the setup program runs and nothing is left pending. The machine's
// timing file gives the wait 4 s (its real minute is RequestModeWithoutARequestEndsAfterItsWait's);
// the download takes about 10 s.
TEST_F(MtessmanRequestsTest, AutomaticUpdateWhoseDownloadOutlastsTheRequestWindowRunsItsSetup) {
  using tessaband::platform::registry::Hive;
  constexpr auto kRequestWindow = std::chrono::seconds(4);
  constexpr auto kDownload = std::chrono::milliseconds(10000);
  static_assert(kDownload > 2 * kRequestWindow, "the download outlasts the wait");
  tessaband::test::writeTimingFile(h.root(), {{tessaband::timing_key::kRequestWait, kRequestWindow}});
  ASSERT_EQ(tessaband::platform::registry::setString(Hive::LocalMachine, kProductKey, "auto_update_setting",
                                                     "update_settings_auto_update"),
            tessaband::platform::registry::Status::Ok);
  ask("refresh");
  ASSERT_NO_FATAL_FAILURE(catalogue("9.0.0.0"));
  // The package in eight chunks, paced so that its transfer outlasts the window.
  const auto bytes = static_cast<std::size_t>(fs::file_size(moduleData / "files" / "installer.zip"));
  const std::size_t chunk = std::max<std::size_t>(1, (bytes + 7) / 8);
  const std::size_t pauses = std::max<std::size_t>(1, (bytes + chunk - 1) / chunk - 1);
  tessaband::standin::ScenarioWriter writer(moduleData);
  writer.json() = json::parse(std::ifstream(moduleData / "scenario.json"));
  writer.download(static_cast<int>(chunk), static_cast<int>(kDownload.count() / pauses));
  writer.keptRegistration("mtessman", softwareId, 0);
  writer.write();
  const auto before = logFiles();
  const std::size_t seen = posts().size();
  for (pid_t pid : modulePids()) ::kill(pid, SIGKILL);
  const auto started = std::chrono::steady_clock::now();
  ask("refresh");  // starts the module again, which posts the kept registration's result
  const fs::path reports = h.root() / "reports";
  const auto reported = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(reports, ec))
      if (e.path().extension() == ".report") return true;
    return false;
  };
  ASSERT_TRUE(tessaband::test::eventually(reported, std::chrono::seconds(90))) << [&] {
    std::string lines;
    for (const auto& l : newLogLines(before)) lines += l + "\n";
    return lines;
  }();
  // The setup ran after the instance's wait would have ended.
  EXPECT_GE(std::chrono::steady_clock::now() - started, kRequestWindow);
  ASSERT_TRUE(tessaband::test::eventually([&] { return posts().size() > seen; }, std::chrono::seconds(30)));
  EXPECT_EQ(posts().back()["answer"], "complete") << posts().back().dump();
  ASSERT_TRUE(noProgramRuns());
  std::string lines;
  for (const auto& l : newLogLines(before)) lines += l + "\n";
  EXPECT_EQ(lines.find("no request came within"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("a served request is still running at the end"), std::string::npos) << lines;
  EXPECT_NE(lines.find("]the run ends having served its request: exit code 255"), std::string::npos) << lines;
  const auto pending =
      tessaband::platform::registry::getDword(Hive::LocalMachine, kProductKey, "exist_update");
  EXPECT_TRUE(!pending || *pending == 0) << "exist_update=" << *pending;
}

// The driver-update request in the instance's other states: while its check runs at the module the
// notify mutex stays held (a GUI start meanwhile ends at check 3), and it goes with the instance;
// after a silent check in the same instance the request completes without a check; and a silent
// check sent by root to a --install run held at the log-transmission plug-in still runs the check.
TEST_F(MtessmanRequestsTest, DriverRequestWhileTheNotifyMutexIsHeldAndSilentCheckInAnInstall) {
  using tessaband::platform::registry::Hive;
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  const std::string notify = "Global\\tessaband_manager_helmswardn_notify_driver_update";
  const fs::path driverModule = StringUtl::toUtf8(tessaband::ApplicationData(L"mtessaxa").getPath());
  const auto checks = [&] {
    return tessaband::standin::journalOf(tessaband::standin::readJournal(driverModule, admin.name), "POST",
                                         "/notify_updatable_driver_check/result/")
        .size();
  };
  ASSERT_EQ(tessaband::platform::registry::setString(Hive::LocalMachine, kProductKey,
                                                     "updatable_drivers_notification_setting",
                                                     "updatable_drivers_notification_setting_notify"),
            tessaband::platform::registry::Status::Ok);

  {
    SCOPED_TRACE("the check runs at the module");
    tessaband::standin::ScenarioWriter(driverModule)
        .answers("POST /notify_updatable_driver_check/result/",
                 json::array({{{"accept_pid", "own"},
                               {"wait_ms", 4000},
                               {"complete", {{"values", {{"key_exist_updatable_driver", false}}}}}}}))
        .write();
    json line;
    std::thread asker([&] { line = ask("driver-updatecheck"); });
    EXPECT_TRUE(tessaband::test::eventually([&] { return checks() == 1; }));
    EXPECT_TRUE(mutexExists(notify));
    const Run gui = run({});
    EXPECT_EQ(gui.exitCode, 12) << gui.logText();
    EXPECT_TRUE(gui.logged("notify driver update double launched error")) << gui.logText();
    asker.join();
    EXPECT_EQ(line["result"], true) << line.dump();
    ASSERT_TRUE(noProgramRuns());
    EXPECT_FALSE(mutexExists(notify));
  }

  ASSERT_TRUE(h.connectDriver());
  {
    SCOPED_TRACE("after a silent check in the same instance");
    ASSERT_NO_FATAL_FAILURE(catalogue(
        "9.0.0.0", {{"POST /refresh/", json::array({{{"wait_ms", 3000}, {"complete", json::object()}}})}}));
    const auto refreshes = [&] {
      return tessaband::standin::journalOf(tessaband::standin::readJournal(moduleData, admin.name), "POST",
                                           "/refresh/")
          .size();
    };
    const std::size_t seen = refreshes();
    json line;
    std::thread asker([&] { line = ask("silent-check"); });
    EXPECT_TRUE(tessaband::test::eventually([&] { return refreshes() > seen; }));
    const svc_test::Answer answer =
        h.call(svc_test::MessageActor(L"mtessman", StringUtl::fromUtf8(admin.name)),
               svc_test::Message::METHOD_POST, L"/resource_notify_driver_updatecheck");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.accepts, 1);
    asker.join();
    EXPECT_EQ(line["result"], true) << line.dump();
    EXPECT_EQ(line["values"]["key_exists_update"], true) << line.dump();
    ASSERT_TRUE(noProgramRuns());
    EXPECT_EQ(checks(), 1u);  // only the first part's
  }

  {
    SCOPED_TRACE("sent by root to an install held at the log-transmission plug-in");
    ASSERT_NO_FATAL_FAILURE(catalogue("9.0.0.0"));
    const fs::path logModule = StringUtl::toUtf8(tessaband::ApplicationData(L"mtesslog").getPath());
    const json held = json::array({{{"wait_ms", 8000}, {"complete", json::object()}}});
    tessaband::standin::ScenarioWriter(logModule)
        .answers("POST /resource_log_transmission_tessaband_install_type/", held)
        .answers("POST /log_transmission_participate/", held)
        .write();
    const std::string rootUser = StringUtl::toUtf8(h.driver().user());
    const auto heldRequests = [&] { return tessaband::standin::readJournal(logModule, rootUser).size(); };
    const std::size_t seen = heldRequests();
    const auto before = logFiles();
    const pid_t install = startProgram({"--install"}, h.root() / "install.out");
    ASSERT_GT(install, 0);
    EXPECT_TRUE(tessaband::test::eventually([&] { return heldRequests() > seen; }, std::chrono::seconds(60)));
    // The install replaced the service: the driver announces itself to the new one.
    ASSERT_TRUE(h.connectDriver());
    const svc_test::Answer answer =
        h.call(svc_test::MessageActor(L"mtessman", h.driver().user()), svc_test::Message::METHOD_GET,
               L"/newer_tessaband/update_check/silent");
    EXPECT_TRUE(answer.ok);
    ASSERT_TRUE(answer.message);
    EXPECT_TRUE(answer.message->getBooleanData(L"key_exists_update"));
    EXPECT_EQ(answer.message->getIntegerData(L"key_error"), 0);
    EXPECT_EQ(tessaband::platform::testing::waitForChildWithin(install, std::chrono::seconds(120)), 0);
    const Run r = collect(before, 0);
    EXPECT_TRUE(r.logged("Trace::In Receive: GET/resource_newer_tessaband_update_check_silent"))
        << r.logText();
    EXPECT_TRUE(r.logged("Program::install()")) << r.logText();
  }
}

// An automatic update whose instance is killed with SIGKILL in the middle of its download leaves
// the partial package in root's temporary folder; the next start of the program removes it. The
// update stays pending (exist_update) for the next check.
TEST_F(MtessmanRequestsTest, TheNextStartRemovesThePartialDownloadOfAKilledUpdate) {
  using tessaband::platform::registry::Hive;
  ASSERT_EQ(tessaband::platform::registry::setString(Hive::LocalMachine, kProductKey, "auto_update_setting",
                                                     "update_settings_auto_update"),
            tessaband::platform::registry::Status::Ok);
  ask("refresh");
  ASSERT_NO_FATAL_FAILURE(catalogue("9.0.0.0"));
  // The package in eight chunks, a second apart.
  const auto bytes = static_cast<std::size_t>(fs::file_size(moduleData / "files" / "installer.zip"));
  tessaband::standin::ScenarioWriter writer(moduleData);
  writer.json() = json::parse(std::ifstream(moduleData / "scenario.json"));
  writer.download(static_cast<int>(std::max<std::size_t>(1, (bytes + 7) / 8)), 1000);
  writer.keptRegistration("mtessman", softwareId, 0);
  writer.write();
  for (pid_t pid : modulePids()) ::kill(pid, SIGKILL);
  ask("refresh");  // starts the module again, which posts the kept registration's result
  const fs::path temp = StringUtl::toUtf8(tessaband::TempStorage(L"mtessman").getPath());
  const auto partial = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(temp, ec))
      if (e.path().filename().string().rfind("download-", 0) == 0) return e.path();
    return fs::path();
  };
  ASSERT_TRUE(tessaband::test::eventually([&] { return !partial().empty(); }, std::chrono::seconds(60)));
  const fs::path left = partial();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // a few chunks in
  for (pid_t pid : programProcesses()) ::kill(pid, SIGKILL);
  ASSERT_TRUE(noProgramRuns(std::chrono::seconds(10)));
  ASSERT_TRUE(fs::exists(left));
  std::error_code ec;
  if (fs::exists(left / "installer.zip", ec)) {
    EXPECT_LT(fs::file_size(left / "installer.zip", ec), bytes);
  }

  // The administrator's next start (root carrying the administrator, as sudo starts it), for whom
  // the killed instance ran.
  ::setenv("SUDO_USER", admin.name.c_str(), 1);
  ::setenv("SUDO_UID", std::to_string(admin.uid).c_str(), 1);
  ::setenv("SUDO_GID", std::to_string(admin.gid).c_str(), 1);
  const Run r = run({"--logtransmission"});
  for (const char* v : {"SUDO_USER", "SUDO_UID", "SUDO_GID"}) ::unsetenv(v);
  EXPECT_TRUE(r.logged("gui_mode =0")) << r.logText();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(r.logged("a download folder an ended run left goes: " + left.filename().string()))
      << r.logText();
}

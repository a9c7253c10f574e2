// The update engine as the main program runs it, end to end: the service under the emulated
// service manager, the download-module stand-in and the real mtessdly in its plug-in table, and the
// engine driver in the main program's folder, run as root carrying a test user's identity (as sudo
// carries it) so that its requests go out for that user.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/CommonDirectory.h"
#include "common/StringUtl.h"
#include "installer/helmswardn/model/tests/engine_driver.h"
#include "messaging/MessageQueue.h"
#include "platform/process.h"
#include "programhelpers/SoftwareId.h"
#include "standins/mtessaxb/scenario.h"
#include "testsupport/e2e_harness.h"
#include "testsupport/poll.h"
#include "testsupport/product_machine.h"
#include "testsupport/standin_staging.h"
#include "testsupport/test_users.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using svc_test::Harness;
using tessaband::standin::errorAnswer;
using tessaband::standin::journalOf;
using tessaband::standin::readJournal;
using tessaband::standin::ScenarioWriter;
using tessaband::standin::softInfoEntry;
using tessaband::test::readTextFile;

namespace {

// Drives update checks and setup launches through real processes and judges them by what those
// processes leave behind. The fixture stages the programs in a harness machine, starts the service
// and installs them through it. A test then writes a scenario, which settles the module's answers
// and so has to be there before the driver starts, and runs the driver with a list of cases. It
// compares three traces: the driver's JSON lines, the journal of requests the module received, and
// the reports written by started setup probes. Service, journal and report folder last for a whole
// test, so later steps have to allow for earlier ones.
constexpr const char kProxyUrl[] = "http://proxy.tbengine.test:8080";
constexpr const char kProxyUser[] = "tbengineproxy";
// The first test searches the machine's logs for this exact text, so it has to be a string that
// nothing else there would write by chance.
constexpr const char kProxyPassword[] = "Engine-Pw-0815";

class EngineE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both skips come before any user or file is created. GTEST_SKIP leaves SetUp, but TearDown
    // still runs afterwards, which is why it asks whether the test was skipped.
    if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
    if (!fs::exists(fs::path(TB_BINARY_DIR) / "standins" / "mtessaxb" / "mtessaxb" / "mtessaxb"))
      GTEST_SKIP() << "built without the stand-ins";
    user = tessaband::test::ensureTestUser("tbengine_e2e");
    const fs::path opt = h.opt();
    // The main program's folder as the install stages it, the driver in its program's place; mtessdly,
    // the stand-in, and a setup program.
    product.stageStandingIn(tessaband::test::Product::mtessman, fs::path(TB_TOOLS_DIR) / "model_driver");
    product.stage(tessaband::test::Product::mtessdly);
    tessaband::test::stageMtessaxb(opt);
    h.stageFile(fs::path(TB_TOOLS_DIR) / "setup_probe", "tbsetup/setup_probe");
    Harness::writeFile(opt / "tbsetup" / "plugin.json", R"({"plugin_name": "tbsetup", "version": "1.0"})");
    tessaband::test::writeTestCipherSettings(h.root());

    // The probe's reports, written as the test user.
    reports = h.root() / "reports";
    fs::create_directories(reports);
    // The folder is created by root while the probe runs as the test user; without open
    // permissions it could not leave a report, and a launch that worked would look like one that
    // never happened.
    fs::permissions(reports, fs::perms::all);
    Harness::writeFile(opt / "tbsetup" / "report_folder", reports.string() + "\n");
    // A root-owned program outside the allowed folders.
    outside = h.root() / "elsewhere" / "setup_probe";
    fs::create_directories(outside.parent_path());
    fs::copy_file(fs::path(TB_TOOLS_DIR) / "setup_probe", outside);
    // The outside copy is told where to report as well. Were it started by mistake it would leave
    // a file there; without this line, the missing report would prove nothing.
    Harness::writeFile(outside.parent_path() / "report_folder", reports.string() + "\n");

    data = StringUtl::toUtf8(tessaband::ApplicationData(L"mtessaxb").getPath());
    ASSERT_FALSE(data.empty());
    ASSERT_TRUE(tessaband::SoftwareId::get(L"dom", softwareId));
    ASSERT_TRUE(h.createService());
    ASSERT_TRUE(h.startService()) << h.query();
    // The main program's stand-in, mtessdly and the download module's stand-in are installed as
    // the product installs them: through the service.
    ASSERT_TRUE(h.connectDriver());
    ASSERT_TRUE(product.install(tessaband::test::Product::mtessman).ok);
    ASSERT_TRUE(product.install(tessaband::test::Product::mtessdly).ok);
    ASSERT_TRUE(product.install(tessaband::test::Product::mtessaxb).ok);
    ASSERT_TRUE(tessaband::msg_queue::prepareEndpointFolder(StringUtl::fromUtf8(user.name)));
  }

  void TearDown() override {
    // A failed assertion in SetUp does not count as a skip, so the service is stopped even when
    // SetUp broke off halfway.
    if (!::testing::Test::IsSkipped()) h.stopService();
  }

  // The path carries the main program's name, but the file behind it is the test driver that SetUp
  // staged in its place.
  fs::path driver() const { return h.opt() / "mtessman" / "mtessman"; }
  fs::path probe() const { return h.opt() / "tbsetup" / "setup_probe"; }

  // Starts the driver as root carrying the test user's identity; its pid.
  pid_t startDriver(const std::vector<std::string>& cases, const fs::path& out) {
    return engine_test::startEngineDriver(driver(), h.root(), user, cases, out);
  }

  std::vector<json> readLines(const fs::path& out) { return engine_test::readDriverLines(out); }

  // Runs the driver to its end; one line per case.
  std::vector<json> drive(const std::vector<std::string>& cases) {
    // The counter gives each run its own output file (driver1.jsonl, driver2.jsonl), so that lines
    // of an earlier run are never counted with those of a later one.
    const fs::path out = h.root() / ("driver" + std::to_string(++runs) + ".jsonl");
    const pid_t pid = startDriver(cases, out);
    // The failure is already recorded by startEngineDriver; the empty result makes the caller's
    // size assertion stop the test before it indexes a line.
    if (pid == 0) return {};
    const auto status = tessaband::platform::waitChild(pid, true);
    EXPECT_TRUE(status && *status == 0) << readTextFile(out);
    auto lines = readLines(out);
    // An ASSERT cannot be used in a function that returns a value, so a wrong number of lines is
    // still handed back. Callers have to assert the size themselves before they index.
    EXPECT_EQ(lines.size(), cases.size()) << readTextFile(out);
    return lines;
  }

  std::vector<json> journal() { return readJournal(data, user.name); }
  ScenarioWriter scenario() { return ScenarioWriter(data); }

  std::string driverLog() {
    std::string all;
    std::error_code ec;
    // With the error code, a folder that does not exist yet gives an empty text instead of an
    // exception. The order of the files is unspecified, so search the result for single lines and
    // not for an order across files.
    for (const auto& e : fs::directory_iterator(h.dataFolder() / "model_driver", ec))
      if (e.path().extension() == ".log") all += readTextFile(e.path());
    return all;
  }

  std::vector<fs::path> reportFiles() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(reports, ec))
      if (e.path().extension() == ".report") out.push_back(e.path());
    return out;
  }

  // Members are built in the order of declaration, and product is built from h, so h has to stay
  // in front of it.
  Harness h;
  tessaband::test::ProductMachine product{h};
  tessaband::test::TestUser user;
  fs::path data, reports, outside;
  std::wstring softwareId;
  int runs = 0;
};

TEST_F(EngineE2eTest, UpdateChecksThroughTheServiceToTheModule) {
  const std::string id = StringUtl::toUtf8(softwareId);
  // The length of 14 takes in the literal's closing zero byte after 13 characters. A transfer that
  // stopped at a zero byte would deliver 13, and the comparison of ext_bytes below would fail.
  const std::string ext("PK\x03\x04-ext-info", 14);
  // The catalogue: the product's record with its extended-information package.
  auto catalogue = [&] {
    ScenarioWriter writer = scenario();
    writer.file("ext.zip", ext)
        .file("array.json", "[1, 2]")
        .software(id, softInfoEntry(id, "2.0.0.0"), "ext.zip");
    return writer;
  };
  // A row's script changes the catalogue before it is written; null leaves it as it is. Its check
  // then gets the driver's lines, one per case, and just the journal lines that this row added.
  struct Row {
    const char* name;
    std::function<void(ScenarioWriter&)> script;
    std::vector<std::string> cases;
    std::function<void(const std::vector<json>& lines, const std::vector<json>& sent)> check;
  };
  const Row rows[] = {
      {"two checks, one refresh",
       nullptr,
       {"check", "check"},
       [&](const std::vector<json>& lines, const std::vector<json>& sent) {
         for (const auto& line : lines) {
           EXPECT_EQ(line["status"], 3);
           EXPECT_EQ(line["result_code"], "succes");
           EXPECT_EQ(line["message"], "no_error");
           EXPECT_EQ(line["records"], json::array({json::array({id, "2.0.0.0"})}));
           EXPECT_EQ(line["ext_bytes"], ext.size());
         }
         // Both checks run in one driver process, so the second finds the refresh done: the step
         // 20 is missing from its progress and a single POST serves both. The information itself
         // is fetched each time, hence two GETs.
         EXPECT_EQ(lines[0]["progress"], json::array({0, 20, 100}));
         EXPECT_EQ(lines[1]["progress"], json::array({0, 100}));
         EXPECT_EQ(journalOf(sent, "POST", "/refresh/").size(), 1u);
         const auto infos = journalOf(sent, "GET", "/soft/info/");
         ASSERT_EQ(infos.size(), 2u);
         EXPECT_EQ(infos[0]["data"]["soft_id"]["value"], id);
       }},
      {"refresh cannot connect, the next check refreshes again",
       [](ScenarioWriter& w) {
         // The answers are used up in order: the first refresh gets error 1002, the second the
         // default answer.
         w.answers("POST /refresh/",
                   json::array({errorAnswer(1002, "cant_connect", "1002"), json{{"default", true}}}));
       },
       {"check", "check"},
       [&](const std::vector<json>& lines, const std::vector<json>& sent) {
         EXPECT_EQ(lines[0]["status"], 5);
         EXPECT_EQ(lines[0]["result_code"], "check_update_fail");
         EXPECT_EQ(lines[0]["message"], "cant_connect_network");
         EXPECT_EQ(lines[0]["module_number"], "1002");
         EXPECT_EQ(lines[0]["progress"], json::array({0}));
         EXPECT_EQ(lines[1]["status"], 3);
         // The failed refresh is not remembered as done, so the second check sends another. Only
         // that one gets as far as asking for information, which makes two POSTs but one GET.
         EXPECT_EQ(journalOf(sent, "POST", "/refresh/").size(), 2u);
         EXPECT_EQ(journalOf(sent, "GET", "/soft/info/").size(), 1u);
       }},
      {"server needs a newer program",
       [](ScenarioWriter& w) {
         w.answers("POST /refresh/", json::array({errorAnswer(2000, "need_update", "2000")}));
       },
       {"check"},
       [&](const std::vector<json>& lines, const std::vector<json>& sent) {
         EXPECT_EQ(lines[0]["status"], 5);
         // Here the status is 5 as in the failures, yet the result code stays "succes"; only the
         // message tells the cause. Code that looks at the result code alone would miss it.
         EXPECT_EQ(lines[0]["result_code"], "succes");
         EXPECT_EQ(lines[0]["message"], "server_is_need_update_version");
         EXPECT_EQ(lines[0]["pair"], json::array({false, false}));
         EXPECT_EQ(journalOf(sent, "GET", "/soft/info/").size(), 0u);
       }},
      {"proxy demands credentials, then gets them",
       [](ScenarioWriter& w) { w.proxy(kProxyUrl, kProxyUser, kProxyPassword); },
       {"check", std::string("credentials,") + kProxyUser + "," + kProxyPassword, "check"},
       [&](const std::vector<json>& lines, const std::vector<json>& sent) {
         EXPECT_EQ(lines[0]["status"], 5);
         EXPECT_EQ(lines[0]["result_code"], "check_update_fail");
         EXPECT_EQ(lines[0]["message"], "proxy_authentication_required");
         EXPECT_EQ(lines[0]["proxy_url"], kProxyUrl);
         // The credentials case writes a line of its own at index 1, so the second check is found
         // at index 2.
         EXPECT_EQ(lines[2]["status"], 3);
         EXPECT_EQ(lines[2]["records"], json::array({json::array({id, "2.0.0.0"})}));
         const auto auths = journalOf(sent, "POST", "/proxy_auth/");
         ASSERT_EQ(auths.size(), 1u);
         EXPECT_EQ(auths[0]["data"]["proxy_userid"]["value"], kProxyUser);
       }},
      {"information is an array",
       [](ScenarioWriter& w) {
         // The stream is valid JSON, but an array where a record is expected. It has to end as the
         // unspecified error 1000 rather than as an empty success.
         w.answers("GET /soft/info/",
                   json::array({json{
                       {"complete", {{"streams", {{"info", "array.json"}, {"ext_list", "ext.zip"}}}}}}}));
       },
       {"check"},
       [&](const std::vector<json>& lines, const std::vector<json>&) {
         EXPECT_EQ(lines[0]["status"], 5);
         EXPECT_EQ(lines[0]["module_number"], "1000");
         EXPECT_EQ(lines[0]["message"], "unspecified_error");
         EXPECT_EQ(lines[0]["result_code"], "check_update_fail");
       }},
      {"refresh without a proxy setting",
       nullptr,
       {"initialize-without-proxy"},
       [&](const std::vector<json>& lines, const std::vector<json>& sent) {
         EXPECT_EQ(lines[0]["code"], "1000");
         EXPECT_EQ(lines[0]["result_code"], "check_update_fail");
         EXPECT_EQ(lines[0]["needed"], true);
         EXPECT_TRUE(sent.empty());
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a fresh catalogue, so that what one script sets, such as the proxy,
    // does not reach the next row.
    ScenarioWriter writer = catalogue();
    if (row.script) row.script(writer);
    writer.write();
    // The journal grows over all rows. With 5 entries before the run and 8 after it, the row's
    // check sees the last 3.
    const std::size_t before = journal().size();
    const auto lines = drive(row.cases);
    // The checks index the lines without asking for their number, so a short result has to end the
    // test here.
    ASSERT_EQ(lines.size(), row.cases.size());
    const auto all = journal();
    row.check(lines, std::vector<json>(all.begin() + static_cast<long>(before), all.end()));
  }
  // The plain password is in no log of the machine and in no journal line.
  std::string logs;
  for (const auto& e :
       fs::recursive_directory_iterator(h.dataFolder(), fs::directory_options::skip_permission_denied))
    if (e.path().extension() == ".log" || e.path().extension() == ".jsonl") logs += readTextFile(e.path());
  // Shows that the collected text does cover the credentials exchange; on an empty text the search
  // for the password below would pass without meaning anything.
  EXPECT_NE(logs.find("proxy_auth"), std::string::npos);
  EXPECT_EQ(logs.find(kProxyPassword), std::string::npos);
}

TEST_F(EngineE2eTest, SetupProgramStartsAfterTheDriverHasEnded) {
  scenario().write();
  // The silent launch, then a while alive: nothing may start before this process has ended.
  const fs::path out = h.root() / "silent.jsonl";
  const pid_t pid = startDriver({"silent," + probe().string(), "linger,2500"}, out);
  ASSERT_NE(pid, 0);
  // If the driver had ended before the first look, the loop body and its assertion would never
  // have run; this flag turns that into a failure.
  bool sawItRunning = false;
  // The child is reaped only after the loop, so its pid cannot pass to another process while it is
  // being polled. At 20 ms a round, the 2500 ms of lingering allow for up to about 125 looks.
  while (tessaband::platform::isProcessRunning(pid)) {
    sawItRunning = true;
    ASSERT_TRUE(reportFiles().empty()) << "started before the driver ended";
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(sawItRunning);
  tessaband::platform::waitChild(pid, true);
  const auto lines = readLines(out);
  ASSERT_EQ(lines.size(), 2u) << readTextFile(out);
  EXPECT_EQ(lines[0]["result"], true);
  EXPECT_EQ(lines[0]["pid"], pid);
  ASSERT_TRUE(tessaband::test::eventually([&] { return !reportFiles().empty(); }, 10s));
  ASSERT_EQ(reportFiles().size(), 1u);
  std::string report = readTextFile(reportFiles().front());
  EXPECT_NE(report.find("uid=" + std::to_string(user.uid) + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("euid=" + std::to_string(user.uid) + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("arg=/VERYSILENT\narg=/NORESTART\narg=/SUPPRESSMSGBOXES\narg=/SP-\n"),
            std::string::npos)
      << report;
  // Six lines are uid, euid and the four arguments, so an additional argument would show up here.
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 6) << report;
  // Removed so that the count of reports further down starts from zero.
  fs::remove(reportFiles().front());

  // The plain launch, an empty path, a path outside the allowed folders, and the client itself.
  const auto more = drive({"run," + probe().string(), "run,", "run," + outside.string(),
                           "register-twice," + probe().string(), "execute-cancel," + probe().string()});
  ASSERT_EQ(more.size(), 5u);
  EXPECT_EQ(more[0]["result"], true);
  EXPECT_EQ(more[1]["result"], false);
  EXPECT_EQ(more[2]["result"], false);
  // The second registration is refused with code 2. Nothing is executed in this case, so it adds
  // no report.
  EXPECT_EQ(more[3]["results"], json::array({true, false}));
  EXPECT_EQ(more[3]["codes"], json::array({0, 2}));
  EXPECT_EQ(more[4]["results"], json::array({true, false}));
  EXPECT_EQ(more[4]["codes"], json::array({0, 2}));
  // The plain launch and the executed one start, without arguments; the outside program never.
  ASSERT_TRUE(tessaband::test::eventually([&] { return reportFiles().size() >= 2; }, 10s));
  std::this_thread::sleep_for(1500ms);  // a third launch would have had its turn by now
  // Two of the five cases lead to a start: the plain run and the execution. The empty path, the
  // outside path and the bare registration do not.
  ASSERT_EQ(reportFiles().size(), 2u);
  for (const auto& file : reportFiles()) {
    report = readTextFile(file);
    // Comparing the whole text, and not searching in it, also proves that no arg= line was
    // written.
    EXPECT_EQ(report, "uid=" + std::to_string(user.uid) + "\neuid=" + std::to_string(user.uid) + "\n");
  }
  const std::string log = driverLog();
  EXPECT_NE(log.find("error_code=2 setup_exe_path=" + outside.string()), std::string::npos) << log;
  std::istringstream in(log);
  // The log covers both driver runs. The refusals in the two client cases come back in their JSON
  // lines and add no error line, which leaves the one for the outside path.
  int errorLines = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("error_code=") != std::string::npos) ++errorLines;
  EXPECT_EQ(errorLines, 1) << log;  // nothing but the entry line for the empty path
  // The line end belongs to the search: without it, the entry line of any launch with a path would
  // match too.
  EXPECT_TRUE(log.find("Trace::In setup_exe_path=\n") != std::string::npos ||
              log.find("Trace::In setup_exe_path=\r\n") != std::string::npos)
      << log;
}

}  // namespace

// The program manager against the real service: a driver on the real framework, run as root from
// the main program's folder of a test install tree, installs, updates, lists, stops and uninstalls
// a program of two plug-in modules (copies of the service's test plug-in) and itself as the
// manager module.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "installer/helmswardn/model/Module.h"
#include "installer/helmswardn/model/Repository.h"
#include "platform/registry.h"
#include "testsupport/e2e_harness.h"
#include "testsupport/test_users.h"

namespace {

using svc_test::Answer;
using svc_test::Harness;
using tessaband::helmswardn::kUpdateDateValue;
using tessaband::helmswardn::kVersionBeforeUpdateValue;
using tessaband::helmswardn::Repository;
using tessaband::plugin::Message;
using tessaband::plugin::MessageActor;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Installs, updates and removes programs in a separate driver process and checks the effects from
// outside it. A test stages folders and plugin.json files, runs the driver with one operation,
// then reads its output file, the registry, the service's plug-in list and the plug-ins' log. The
// registry and the install tree carry the state from one driver run to the next, so the steps of a
// test build on each other and cannot be reordered. The service has to be created, started and
// connected before any of this.
const MessageActor kService(L"mtesskrn", L"");

// The path is relative to the main program's folder: from opt/mtessman, "../tbmoda/" leads to
// opt/tbmoda, which is where stage() puts that module.
json module(const std::string& name, const std::string& version, bool manager = false) {
  json m = {{"name", name}, {"version", version}, {"path", "../" + name + "/"}};
  if (manager) m["attribute"] = "manager";
  return m;
}

// tbmain: the driver as manager module; tbtools: the two plug-in modules.
json standardList(const std::string& version) {
  // json::array is spelled out because a bare brace list can be read as an object or collapse to
  // its single element, and tbmain's module_list has just one entry.
  return json::array(
      {{{"name", "tbmain"},
        {"version", version},
        {"module_list", json::array({module("mtessman", version, true)})}},
       {{"name", "tbtools"},
        {"version", version},
        {"module_list", json::array({module("tbmoda", version), module("tbmodb", version)})}}});
}

class ProgramManagerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so without root nothing is created.
    if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(h.createService());
    ASSERT_TRUE(h.startService({"tessaband_service_arg_launched_from_n"}));
    ASSERT_TRUE(h.connectDriver());
  }

  // The main program's folder with the driver and its plugin.json, and the module packages.
  void stage(const std::string& version, const json& list, const std::vector<std::string>& modules) {
    const fs::path main = h.opt() / "mtessman";
    // stage() runs again over the same folders for an update, which create_directories accepts.
    // The chmod that follows sets the mode whatever the umask is.
    fs::create_directories(main);
    ::chmod(main.c_str(), 0755);
    Harness::link(std::string(TB_TOOLS_DIR) + "/model_driver", main / "mtessman");
    // Only the main program's plugin.json holds program_list. Staging a higher version here is
    // what gives a later update run something to do.
    Harness::writeFile(main / "plugin.json", json({{"plugin_name", "mtessman"},
                                                   {"version", version},
                                                   {"executable_name", "mtessman"},
                                                   {"program_list", list}})
                                                 .dump());
    for (const auto& name : modules) {
      const fs::path dir = h.opt() / name;
      fs::create_directories(dir);
      ::chmod(dir.c_str(), 0755);
      Harness::link(std::string(TB_BINARY_DIR) + "/service/tools/test_plugin", dir / name);
      // Each module gets the log path as an option, so their start and stop lines land in one
      // file, where the tests count them with h.logLines.
      Harness::writeFile(dir / "plugin.json", json({{"plugin_name", name},
                                                    {"version", version},
                                                    {"executable_name", name},
                                                    {"program_options", "--log " + h.logPath().string()}})
                                                  .dump());
    }
  }
  // The staged modules have to match those that standardList() names, apart from mtessman, which
  // stage() sets up by itself.
  void stageStandard(const std::string& version) {
    stage(version, standardList(version), {"tbmoda", "tbmodb"});
  }

  // Runs the driver; its output file.
  std::vector<std::string> drive(const std::string& op, const std::vector<std::string>& switches) {
    // The name depends on op alone, so the second update run uses driver_update.out again. The
    // exact line checks there rely on the driver starting the file afresh.
    const std::string out = (h.root() / ("driver_" + op + ".out")).string();
    std::vector<std::string> argv = {(h.opt() / "mtessman" / "mtessman").string(), op, out};
    argv.insert(argv.end(), switches.begin(), switches.end());
    const auto run = tessaband::test::runProcess(argv);
    // The exit code tells only whether the driver ran: an operation that fails still exits with 0
    // and reports result=0 in its output. EXPECT is used because ASSERT cannot stand in a function
    // that returns a value.
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::ifstream in(out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  std::map<std::wstring, std::wstring> registered() {
    Answer list = h.call(kService, Message::METHOD_GET, L"/system/pluginlist/");
    EXPECT_TRUE(list.ok);
    std::map<std::wstring, std::wstring> out;
    // Without a message the map stays empty, so the caller's comparison fails instead of a null
    // pointer being read.
    if (!list.message) return out;
    for (const auto& name : {L"mtessman", L"tbmoda", L"tbmodb"}) {
      // A name the service does not list gives no entry at all, so count() can tell an
      // unregistered module. Other plug-ins in the reply are ignored.
      if (list.message->getDataType(name) == Message::DATA_STRING)
        out[name] = list.message->getStringData(name);
    }
    return out;
  }

  // The service's plug-in table in the registry.
  std::vector<std::string> table() {
    std::vector<std::string> names;
    tessaband::platform::registry::listSubKeys(
        tessaband::platform::registry::Hive::LocalMachine,
        "SYSTEM\\CurrentControlSet\\services\\MarvuKivalo\\Parameters\\plugin", names);
    // Sorted so that comparisons do not depend on the order in which the registry lists the keys.
    std::sort(names.begin(), names.end());
    return names;
  }

  // A new Repository for every read, so a check does not lean on an object made before the driver
  // process changed the registry.
  std::shared_ptr<Repository> repo() { return std::shared_ptr<Repository>(Repository::create(L"mtessman")); }
  // The uninstall checks rely on an absent value reading as an empty string, so "" here does not
  // tell absent from empty.
  std::string moduleValue(const std::wstring& m, const wchar_t* v) {
    return StringUtl::toUtf8(repo()->readModuleEntry(m, v));
  }
  std::string programValue(const std::wstring& p, const wchar_t* v) {
    return StringUtl::toUtf8(repo()->readProgramEntry(p, v));
  }

  Harness h;
};

TEST_F(ProgramManagerE2E, InstallUpdateListsStopAndUninstall) {
  stageStandard("1.0.0.0");
  // Planted before the install: finding the setting empty afterwards shows that the install
  // started from a fresh key and did not just write over the old one.
  ASSERT_TRUE(repo()->writeAutoUpdateSetting(L"on"));

  // Install: a fresh key, the version and list written, every module registered and dated.
  EXPECT_THAT(drive("install", {"--install"}), Contains("result=1"));
  EXPECT_EQ(repo()->readAutoUpdateSetting(), L"");
  EXPECT_EQ(repo()->readTessabandVersion(), L"1.0.0.0");
  // Compared as parsed JSON, so spacing and the order of keys in the stored text do not matter.
  EXPECT_EQ(json::parse(StringUtl::toUtf8(repo()->readProgramList())), standardList("1.0.0.0"));
  EXPECT_EQ(registered(), (std::map<std::wstring, std::wstring>{
                              {L"mtessman", L"1.0.0.0"}, {L"tbmoda", L"1.0.0.0"}, {L"tbmodb", L"1.0.0.0"}}));
  for (const wchar_t* p : {L"tbmain", L"tbtools"})
    EXPECT_THAT(programValue(p, kUpdateDateValue), HasSubstr("\"wYear\":"));
  for (const wchar_t* m : {L"mtessman", L"tbmoda", L"tbmodb"})
    EXPECT_THAT(moduleValue(m, kUpdateDateValue), HasSubstr("\"wYear\":"));

  // Update to 1.1.0.0: each module is told, the versions before the update and the dates written.
  stageStandard("1.1.0.0");
  EXPECT_THAT(drive("update", {"--update"}), ::testing::ElementsAre("update_required=1", "result=1"));
  EXPECT_EQ(repo()->readTessabandVersion(), L"1.1.0.0");
  EXPECT_EQ(registered(), (std::map<std::wstring, std::wstring>{
                              {L"mtessman", L"1.1.0.0"}, {L"tbmoda", L"1.1.0.0"}, {L"tbmodb", L"1.1.0.0"}}));
  EXPECT_EQ(h.logLines("start tbmoda root update").size(), 1u);
  EXPECT_EQ(programValue(L"tbtools", kVersionBeforeUpdateValue), "1.0.0.0");
  for (const wchar_t* m : {L"mtessman", L"tbmoda", L"tbmodb"})
    EXPECT_EQ(moduleValue(m, kVersionBeforeUpdateValue), "1.0.0.0");
  // Kept so that the real date can be put back after the next step has overwritten it with a
  // marker. The marker is needed because two runs close together could write equal dates, which
  // would hide a second write.
  const std::string dated = programValue(L"tbtools", kUpdateDateValue);

  // A second update run at the same version writes nothing.
  ASSERT_TRUE(repo()->writeProgramEntry(L"tbtools", kUpdateDateValue, L"unchanged"));
  EXPECT_THAT(drive("update", {"--update"}), ::testing::ElementsAre("update_required=0", "result=1"));
  EXPECT_EQ(programValue(L"tbtools", kUpdateDateValue), "unchanged");
  // The lists run below reads this entry, so it gets back the date that the update wrote.
  ASSERT_TRUE(repo()->writeProgramEntry(L"tbtools", kUpdateDateValue, StringUtl::fromUtf8(dated)));

  // A run of option type other: the rows from the registry and the service's table.
  const auto rows = drive("lists", {});
  EXPECT_THAT(rows,
              Contains(::testing::MatchesRegex(
                  "updated\\|\\$tbtools\\|1\\.0\\.0\\.0\\|[^|]+\\|tbtools_description\\|1\\.1\\.0\\.0\\|2")));
  // The same program in the other list: the current version now stands in the third field, and the
  // field after the description is empty.
  EXPECT_THAT(rows, Contains(::testing::MatchesRegex(
                        "available\\|\\$tbtools\\|1\\.1\\.0\\.0\\|[^|]+\\|tbtools_description\\|\\|2")));
  EXPECT_THAT(rows, Contains("result=1"));

  // Stop: the module's process of a test user (started on demand) ends.
  const auto user = tessaband::test::ensureTestUser("tbmodel_user");
  // The user needs a session first, since the echo request below is addressed to tbmoda as that
  // user.
  ASSERT_EQ(h.ctl({"session", "logon", user.name}).exitCode, 0);
  Answer echo = h.call(
      MessageActor(L"tbmoda", StringUtl::fromUtf8(user.name)), Message::METHOD_GET, L"/echo/",
      [](Message& m) { m.setIntegerData(L"process_id", 0); }, 60000);
  // The answer proves that the user's process is running. Without it, the stop step would have no
  // process to end and its log line would never come.
  ASSERT_TRUE(echo.ok) << (echo.error ? echo.error->getDetails() : L"no answer");
  EXPECT_THAT(drive("stop", {"--stop"}), Contains("result=1"));
  // Polled, because the process may write its stop line only after the driver has returned.
  EXPECT_TRUE(svc_test::eventually([&] { return h.logLines("stop tbmoda " + user.name).size() == 1; }));

  // Uninstall: the modules unregistered, their values and the programs' values removed.
  EXPECT_THAT(drive("uninstall", {"--uninstall"}), Contains("result=1"));
  // (The service lists uninstalled plug-ins until it rebuilds its table; the registry table tells.)
  EXPECT_EQ(h.logLines("start tbmoda root uninstall").size(), 1u);
  EXPECT_EQ(h.logLines("start tbmodb root uninstall").size(), 1u);
  // Only the two plug-in modules leave the table. The manager module mtessman stays registered,
  // and so does tbdriver, which is not in the program list.
  EXPECT_EQ(table(), (std::vector<std::string>{"mtessman", "tbdriver"}));
  for (const wchar_t* m : {L"mtessman", L"tbmoda", L"tbmodb"}) {
    // The manager's values are removed too, although its table entry stays.
    EXPECT_EQ(moduleValue(m, kUpdateDateValue), "");
    EXPECT_EQ(moduleValue(m, kVersionBeforeUpdateValue), "");
  }
  EXPECT_EQ(programValue(L"tbtools", kUpdateDateValue), "");
}

TEST_F(ProgramManagerE2E, AFolderTheServiceRefusesEndsTheInstall) {
  // Three programs put the failure in the middle: tbmain comes before it, tbtools fails, and
  // tblater shows whether the install goes on.
  const json list = json::array({{{"name", "tbmain"},
                                  {"version", "1.0.0.0"},
                                  {"module_list", json::array({module("mtessman", "1.0.0.0", true)})}},
                                 {{"name", "tbtools"},
                                  {"version", "1.0.0.0"},
                                  {"module_list", json::array({module("tbmoda", "1.0.0.0")})}},
                                 {{"name", "tblater"},
                                  {"version", "1.0.0.0"},
                                  {"module_list", json::array({module("tbmodb", "1.0.0.0")})}}});
  // Has to come before the ownership and mode changes, as it sets each module folder to 0755. The
  // folder of tbmodb is left that way, so its absence later is due to the install having ended.
  stage("1.0.0.0", list, {"tbmoda", "tbmodb"});
  // Writable by the test account's group: not a trusted folder.
  const auto user = tessaband::test::ensureTestUser("tbmodel_user");
  ASSERT_EQ(::chown((h.opt() / "tbmoda").c_str(), 0, user.gid), 0);
  // 0775 adds group write to the 0755 from stage(), and the chown above made the test user's group
  // the one that gains it.
  ASSERT_EQ(::chmod((h.opt() / "tbmoda").c_str(), 0775), 0);

  EXPECT_THAT(drive("install", {"--install"}), Contains("result=0"));
  // This local variable hides the member function table(); the check asks the service and not the
  // registry.
  const auto table = registered();
  EXPECT_EQ(table.count(L"tbmoda"), 0u);
  EXPECT_EQ(table.count(L"tbmodb"), 0u);
  // What succeeded before the failure is kept: tbmain still has its date, so a failed install is
  // not rolled back.
  EXPECT_THAT(programValue(L"tbmain", kUpdateDateValue), HasSubstr("\"wYear\":"));
  // The failing program gets no date, nor does its module, and the checks on tblater and tbmodb
  // show that nothing after it was begun.
  EXPECT_EQ(programValue(L"tbtools", kUpdateDateValue), "");
  EXPECT_EQ(moduleValue(L"tbmoda", kUpdateDateValue), "");
  EXPECT_EQ(programValue(L"tblater", kUpdateDateValue), "");
  EXPECT_EQ(moduleValue(L"tbmodb", kUpdateDateValue), "");
}

}  // namespace

// mtesslog as a real process: the service under the emulated service manager starts it on demand
// for the clients' test tool, which runs as a test administrator; the download-module stand-in
// "mtessaxb" takes the upload. The timer interval is 1 s.
#include <gtest/gtest.h>

#include "installer/helmswardn/sorvo/tests/desktop_proxies.h"
#include "platform/calendar.h"
#include "plugins/logtransmission/package/name_hash.h"
#include "plugins/logtransmission/probes/tests/cups_server.h"
#include "plugins/logtransmission/tests/mtesslog_fixture.h"

namespace {

using namespace mtesslog_test;
using MtesslogE2E = MtesslogTest;

TEST_F(MtesslogE2E, ConsentScheduleUploadAndRestart) {
  // The machine has one printer of the brand, which the package's "information.json" lists.
  lidra_test::CupsServer cups;
  ASSERT_NO_FATAL_FAILURE(cups.start());
  ASSERT_NO_FATAL_FAILURE(cups.addQueue(
      "MarvuA", lidra_test::CupsServer::ppd("MARVU Alpha", "*Manufacturer: \"MARVU\"\n", "1.2")));

  // Consent from an administrator: stored, a date drawn, the autorun reserved.
  auto lines = runClient({"participate,true"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["result"], true) << lines[0].dump();
  EXPECT_EQ(dword("participate"), std::optional<std::uint32_t>(1));
  const std::string next = text("next_transmission_date_and_time");
  ASSERT_EQ(next.size(), 20u) << next;
  const int day = std::stoi(next.substr(9, 2));
  const int hour = std::stoi(next.substr(12, 2));
  EXPECT_TRUE(day >= 1 && day <= 26) << next;
  EXPECT_TRUE(hour >= 9 && hour <= 16) << next;
  EXPECT_EQ(next.substr(18), "00");
  const std::string table = std::string(tessaband::test::kPluginTableKey) + "mtesslog";
  EXPECT_TRUE(eventually(
      [&] {
        reg::Value v;
        return reg::Store(reg::Hive::LocalMachine).getValue(table, "autorun", v) == reg::Status::Ok &&
               v.data == std::vector<std::uint8_t>{1};
      },
      20s))
      << "autorun reserved";

  // It runs as root carrying the administrator.
  std::vector<pid_t> pids = mtesslogPids();
  ASSERT_EQ(pids.size(), 1u);
  std::error_code ec;
  auto token = tessaband::platform::tokenOfProcess(pids[0], ec);
  ASSERT_TRUE(token) << ec.message();
  EXPECT_EQ(token->uid, 0u);
  EXPECT_EQ(token->userName, user.name);

  // A second instance is refused.
  {
    const auto second = tessaband::test::runProcess({program.string(), "-l", "start_from_k"});
    EXPECT_EQ(second.exitCode, 255) << second.output;
  }

  // Install types: a pending "cdinstall" replaces the first request, once; the first type stays.
  ASSERT_EQ(reg::setDword(reg::Hive::LocalMachine, kKeyPath, "cdinstall", 1), reg::Status::Ok);
  lines = runClient({"installtype,0", "installtype,2"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["result"], true);
  EXPECT_EQ(lines[1]["result"], true);
  EXPECT_EQ(dword("tessaband_install_type"), std::optional<std::uint32_t>(1));
  EXPECT_FALSE(dword("cdinstall"));

  // A date that passed while the plug-in was not running: the first tick after a restart uploads,
  // on any weekday.
  ASSERT_TRUE(harness->stopService());
  EXPECT_TRUE(eventually([&] { return mtesslogPids().empty(); }, 20s)) << "the service's stop ends mtesslog";
  svc_test::Harness::reap();
  EXPECT_EQ(svc_test::Harness::zombieChildren(), 0);
  ASSERT_EQ(reg::setString(reg::Hive::LocalMachine, kKeyPath, "next_transmission_date_and_time",
                           "2020-Jan-10 10:30:00"),
            reg::Status::Ok);
  ASSERT_TRUE(harness->startService());
  lines = runClient({"installtype,2"});  // starts it on demand
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(eventually([&] { return dword("last_transmission_result").has_value(); }, 90s)) << "an attempt";
  EXPECT_EQ(dword("last_transmission_result"), std::optional<std::uint32_t>(1));
  // The result is stored first, then the date of the attempt.
  EXPECT_TRUE(eventually([&] { return text("last_transmission_date_and_time") != "<missing>"; }, 10s))
      << "the attempt's date";
  std::tm now{};
  {
    const std::time_t t = std::time(nullptr);
    tessaband::platform::calendar::localTime(t, now);
  }
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int nextMonth = (now.tm_mon + 1) % 12;
  const int nextYear = now.tm_year + 1900 + (now.tm_mon == 11 ? 1 : 0);
  // The result is stored first, then the date moves on.
  const std::string monthOn = std::to_string(nextYear) + "-" + kMonths[nextMonth] + "-10 10:30:00";
  EXPECT_TRUE(eventually([&] { return text("next_transmission_date_and_time") == monthOn; }, 10s))
      << text("next_transmission_date_and_time");
  EXPECT_TRUE(eventually([&] { return !fs::exists(harness->dataFolder() / "_temp" / "mtesslog"); }, 10s))
      << "the temporary folder is removed";

  // What the module got: the two keys, a package that unzips.
  const auto got = uploads();
  std::set<std::string> keys;
  std::string packageName;
  for (const auto& line : got) {
    if (line.contains("data")) {
      for (const auto& [key, value] : line["data"].items())
        if (key != "process_owner" && key != "process_id") keys.insert(key);
      EXPECT_EQ(line["data"]["log_transmission_file_path"]["type"], "string");
      EXPECT_EQ(line["data"]["proxy_url"], json({{"type", "string"}, {"value", ""}}));
    }
    if (line.contains("received")) {
      EXPECT_FALSE(line["received"].contains("refused")) << line.dump();
      packageName = line["received"].value("file", "");
    }
  }
  EXPECT_EQ(keys, (std::set<std::string>{"log_transmission_file_path", "proxy_url"}));
  ASSERT_FALSE(packageName.empty()) << "no copy made";
  const std::string bytes = tessaband::test::readTextFile(moduleData / "received" / packageName);
  const auto entries = lidra_test::readZip(bytes);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  ASSERT_EQ(names, (std::vector<std::string>{"MARVU_DRV.zip", "information.json", "V4Store.zip"}));
  const std::string printer = "\"" + lidra_test::utf8(tessaband::lidra::hashName(L"MarvuA")) +
                              "\":{\"Customized driver settings\":\"0\",\"Printer Driver Name\":\"MARVU "
                              "Alpha\",\"Printer Driver Version\":\"1.2.0.0\"}";
  EXPECT_NE(entries[1].data.find("\"Printer Driver Info\":{" + printer + "}"), std::string::npos)
      << entries[1].data;
}

TEST_F(MtesslogE2E, AFailedUploadKeepsTheDateAndARestartRetries) {
  tessaband::standin::ScenarioWriter(moduleData)
      .answers("POST /send_log_transmission/",
               json::array({json{{"error", {{"code", 500}, {"kind", "k"}, {"code_text", "500"}}}}}))
      .write();
  ASSERT_EQ(reg::setDword(reg::Hive::LocalMachine, kKeyPath, "participate", 1), reg::Status::Ok);
  ASSERT_EQ(reg::setString(reg::Hive::LocalMachine, kKeyPath, "next_transmission_date_and_time",
                           "2020-Jan-10 10:30:00"),
            reg::Status::Ok);
  auto lines = runClient({"installtype,0"});  // starts it on demand
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(eventually([&] { return dword("last_transmission_result").has_value(); }, 90s)) << "an attempt";
  EXPECT_EQ(dword("last_transmission_result"), std::optional<std::uint32_t>(0));
  EXPECT_EQ(text("next_transmission_date_and_time"), "2020-Jan-10 10:30:00") << "the date is kept";
  // A restart finds the date passed and tries again at its first tick; the module takes it now.
  tessaband::standin::ScenarioWriter(moduleData).write();
  ASSERT_TRUE(harness->stopService());
  ASSERT_TRUE(eventually([&] { return mtesslogPids().empty(); }, 20s));
  ASSERT_TRUE(harness->startService());
  lines = runClient({"installtype,0"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      eventually([&] { return dword("last_transmission_result") == std::optional<std::uint32_t>(1); }, 90s));
  EXPECT_TRUE(
      eventually([&] { return text("next_transmission_date_and_time") != "2020-Jan-10 10:30:00"; }, 10s));
}

// The administrator's desktop gives the proxies: an account of its own, whose settings no other test
// sees.
class MtesslogProxyE2E : public MtesslogTest {
 protected:
  MtesslogProxyE2E() { adminName = "tbproxy_log"; }
};

// The proxy of the administrator's desktop reaches the download module with the upload: mtesslog (as
// root carrying the administrator) finds the install tree's proxy-config, which reads the
// administrator's GNOME settings and runs the script they name; a start of the plug-in after the
// administrator's logon carries the session's proxy variables.
TEST_F(MtesslogProxyE2E, TheDesktopsProxyReachesTheModuleWithTheUpload) {
  ASSERT_EQ(reg::setDword(reg::Hive::LocalMachine, kKeyPath, "participate", 1), reg::Status::Ok);
  tessaband::test::DesktopProxies desktop(user, harness->root());
  std::size_t seen = 0;
  for (const auto& c : desktop.cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(desktop.apply(c), "");
    // Each case has a start of the plug-in of its own, after a date that has passed.
    ASSERT_TRUE(harness->stopService());
    ASSERT_TRUE(eventually([&] { return mtesslogPids().empty(); }, 20s));
    ASSERT_EQ(reg::setString(reg::Hive::LocalMachine, kKeyPath, "next_transmission_date_and_time",
                             "2020-Jan-10 10:30:00"),
              reg::Status::Ok);
    ASSERT_TRUE(harness->startService());
    ASSERT_EQ(runClient({"installtype,0"}).size(), 1u);  // starts it on demand
    std::vector<json> requests;
    ASSERT_TRUE(eventually(
        [&] {
          requests.clear();
          for (const auto& line : uploads())
            if (line.contains("data")) requests.push_back(line["data"]);
          return requests.size() > seen;
        },
        90s))
        << "no upload";
    ASSERT_EQ(requests.size(), seen + 1);
    seen = requests.size();
    EXPECT_EQ(requests.back()["proxy_url"], json({{"type", "string"}, {"value", c.proxy}}));
  }
}

TEST_F(MtesslogE2E, WithdrawnConsentStopsTheTicksAndTheAutorun) {
  auto lines = runClient({"participate,true", "participate,false"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["result"], true);
  EXPECT_EQ(dword("participate"), std::optional<std::uint32_t>(0));
  const std::string table = std::string(tessaband::test::kPluginTableKey) + "mtesslog";
  EXPECT_TRUE(eventually(
      [&] {
        reg::Value v;
        return reg::Store(reg::Hive::LocalMachine).getValue(table, "autorun", v) == reg::Status::Ok &&
               v.data == std::vector<std::uint8_t>{0};
      },
      20s))
      << "autorun cancelled";
  // A passed date does not upload without consent.
  ASSERT_EQ(reg::setString(reg::Hive::LocalMachine, kKeyPath, "next_transmission_date_and_time",
                           "2020-Jan-10 10:30:00"),
            reg::Status::Ok);
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(dword("last_transmission_result")) << "no tick ran an action";
  EXPECT_TRUE(uploads().empty());
}

}  // namespace

namespace {

using namespace mtesslog_test;
using MtesslogE2E = MtesslogTest;

// The install (plain root) starts the one instance of the machine; an administrator's consent
// later reaches that instance instead of starting one of its own, which would find the instance's
// mutex and end.
TEST_F(MtesslogE2E, AnAdministratorsConsentReachesTheInstanceThatTheInstallStarted) {
  auto lines = runClientAs("root", {"installtype,0"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["result"], true) << lines[0].dump();
  const std::vector<pid_t> before = mtesslogPids();
  ASSERT_EQ(before.size(), 1u);
  const auto started = std::chrono::steady_clock::now();
  lines = runClient({"participate,true"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["result"], true) << lines[0].dump();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(dword("participate"), std::optional<std::uint32_t>(1));
  EXPECT_EQ(mtesslogPids(), before) << "the same instance";
}

}  // namespace

// An ordinary second account against mtesslog: its requests change nothing, it gets no instance
// that runs as itself, and it cannot read the package or plant anything in the plug-in's
// temporary folder. Also: the upload reaches the own user's module while another user's module
// runs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "plugins/logtransmission/tests/mtesslog_fixture.h"
#include "testsupport/intruder.h"

namespace {

using namespace mtesslog_test;
// A request of the ordinary account waits out the service's delivery window for an instance that
// never announces itself: 8 s here (its real length is ServiceSlowE2E's).
class MtesslogSecurity : public MtesslogTest {
 protected:
  MtesslogSecurity() { timing = {{tessaband::timing_key::kDeliveryWindow, 8s}}; }
};

constexpr const char kOrdinary[] = "tblog_user";

TEST_F(MtesslogSecurity, AnOrdinaryAccountsRequestsToTheRunningInstanceChangeNothing) {
  auto lines = runClient({"participate,true", "installtype,1"});
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_EQ(lines[0]["result"], true);
  ASSERT_EQ(mtesslogPids().size(), 1u);
  const std::string next = text("next_transmission_date_and_time");
  lines = runClientAs(kOrdinary, {"participate,false", "installtype,2"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["result"], false);
  EXPECT_EQ(lines[1]["result"], false);
  EXPECT_EQ(dword("participate"), std::optional<std::uint32_t>(1));
  EXPECT_EQ(dword("tessaband_install_type"), std::optional<std::uint32_t>(1));
  EXPECT_EQ(text("next_transmission_date_and_time"), next);
  const std::string table = std::string(tessaband::test::kPluginTableKey) + "mtesslog";
  reg::Value v;
  ASSERT_EQ(reg::Store(reg::Hive::LocalMachine).getValue(table, "autorun", v), reg::Status::Ok);
  EXPECT_EQ(v.data, std::vector<std::uint8_t>{1}) << "the autorun stays reserved";
  for (pid_t pid : mtesslogPids()) {
    std::error_code ec;
    auto token = tessaband::platform::tokenOfProcess(pid, ec);
    if (token) {
      EXPECT_EQ(token->uid, 0u) << "no instance runs as the ordinary account";
    }
  }
}

// The service answers the request for an instance that never announces itself as soon as that
// instance has ended (at its elevation check), not at the end of its delivery window.
TEST_F(MtesslogSecurity, WithNoInstanceAnOrdinaryAccountGetsNoneOfItsOwn) {
  // The install run made mtesslog's data folder root's, so an instance of the ordinary account has
  // no log file there: the machine's programs started from here log to their standard error, which
  // the service's root plug-ins share with its output, and an account's instance does not.
  svc_test::Harness::writeFile(harness->dataFolder() / "logsetting.json", R"({"output_type": "debug_view"})");
  const KeySnapshot installed = keySnapshot();
  ASSERT_TRUE(installed.exists) << "the install run wrote the plug-in's key";
  const auto started = std::chrono::steady_clock::now();
  auto lines = runClientAs(kOrdinary, {"participate,true"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["result"], false);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 8s) << "answered only at the end of the window, not when the instance had ended";
  EXPECT_EQ(keySnapshot(), installed) << "nothing written";
  EXPECT_TRUE(mtesslogPids().empty());
  // Its start ended at the elevation check, and what it said there went nowhere near root's output.
  EXPECT_EQ(harness->serviceOutput().find("Not Elevated Error"), std::string::npos)
      << harness->serviceOutput();
}

TEST_F(MtesslogSecurity, ThePackageIsTheUploadersAlone) {
  // The module holds its answer for a while.
  tessaband::standin::ScenarioWriter(moduleData)
      .answers("POST /send_log_transmission/",
               json::array({json{{"wait_ms", 8000}, {"complete", json::object()}}}))
      .write();
  ASSERT_EQ(reg::setDword(reg::Hive::LocalMachine, kKeyPath, "participate", 1), reg::Status::Ok);
  ASSERT_EQ(reg::setString(reg::Hive::LocalMachine, kKeyPath, "next_transmission_date_and_time",
                           "2020-Jan-10 10:30:00"),
            reg::Status::Ok);
  auto lines = runClient({"installtype,0"});  // starts it on demand
  ASSERT_EQ(lines.size(), 1u);
  const fs::path temp = harness->dataFolder() / "_temp" / "mtesslog";
  fs::path package;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& line : uploads())
          if (line.contains("data")) package = line["data"]["log_transmission_file_path"].value("value", "");
        return !package.empty() && fs::exists(package);
      },
      90s))
      << "the upload is held with the package in place";
  EXPECT_EQ(package.parent_path(), temp);
  struct stat st {};
  ASSERT_EQ(::lstat(package.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, user.uid) << "handed to the administrator whose module reads it";
  // The nested archives and "information.json" beside it are root's alone.
  std::vector<fs::path> parts;
  std::error_code ec;
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    parts.push_back(it->path());
    if (it->path() == package) continue;
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << it->path();
    EXPECT_EQ(st.st_uid, 0u) << it->path();
  }
  tessaband::test::Intruder intruder(kOrdinary);
  for (const auto& part : parts)
    EXPECT_EQ(intruder.run({"try-read", part.string()}), 0) << part << " was readable";
  EXPECT_EQ(intruder.run({"try-create", temp.string()}), 0) << "a file could be planted";
  ASSERT_TRUE(eventually([&] { return dword("last_transmission_result").has_value(); }, 60s));
  EXPECT_EQ(dword("last_transmission_result"), std::optional<std::uint32_t>(1));
}

// The upload names its "process_owner": the service must hand it to that user's module, not to
// another user's that happens to run. Needs the router to route such a request by its owner.
TEST_F(MtesslogSecurity, TheUploadGoesToTheOwnUsersModuleWhileAnotherUsersRuns) {
  tessaband::test::ensureTestUser("tblog_user2");
  auto other = runClientAs("tblog_user2", {"refresh"});
  ASSERT_EQ(other.size(), 1u);
  ASSERT_EQ(reg::setDword(reg::Hive::LocalMachine, kKeyPath, "participate", 1), reg::Status::Ok);
  ASSERT_EQ(reg::setString(reg::Hive::LocalMachine, kKeyPath, "next_transmission_date_and_time",
                           "2020-Jan-10 10:30:00"),
            reg::Status::Ok);
  auto lines = runClient({"installtype,0"});
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(eventually([&] { return dword("last_transmission_result").has_value(); }, 90s));
  EXPECT_EQ(dword("last_transmission_result"), std::optional<std::uint32_t>(1));
  EXPECT_FALSE(uploads().empty()) << "the administrator's module got no upload";
  EXPECT_TRUE(uploads("tblog_user2").empty()) << "the other user's module got the upload";
}

}  // namespace

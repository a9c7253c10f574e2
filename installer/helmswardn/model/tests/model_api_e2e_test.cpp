// The model facade end to end (see self_update_fixture.h), built by the driver from the real parts
// in the main program's order with the wording beside it: the silent self-update through a proxy
// that wants credentials from the user's notifier, the update-available notification, and the two
// settings that the download module and the log-transmission plug-in must accept first. The driver
// runs as root carrying an administrator test user; the stand-in plays the notifier, the
// driver-check module and the log-transmission plug-in as well.
#include <string>
#include <thread>
#include <vector>

#include "installer/helmswardn/model/tests/model_api_e2e_fixture.h"

namespace self_update_test {
namespace {

using tessaband::standin::errorAnswer;
using tessaband::standin::journalOf;

TEST_F(ModelApiE2eTest, SilentUpdateAsksForProxyCredentialsOnceAndStartsTheSetupAfterTheDriver) {
  catalogue().proxy(kProxyUrl, kProxyUser, kProxyPassword).write();
  writeNotifierScenario();
  ASSERT_NO_FATAL_FAILURE(reserve());
  ASSERT_TRUE(repository->writeExistUpdate());

  const fs::path out = nextOut();
  const pid_t pid = startDriver(admin, {"silent-update", "linger,1500"}, out);
  ASSERT_NE(pid, 0);
  while (tessaband::platform::isProcessRunning(pid)) {
    ASSERT_TRUE(reportFiles().empty()) << "started before the driver ended";
    std::this_thread::sleep_for(20ms);
  }
  tessaband::platform::waitChild(pid, true);
  const auto lines = readLines(out);
  ASSERT_EQ(lines.size(), 2u) << readTextFile(out);
  EXPECT_EQ(lines[0]["result"], true) << lines[0];
  EXPECT_EQ(lines[0]["exist_update"], false);
  EXPECT_FALSE(repository->readExistUpdate());
  EXPECT_TRUE(tessaband::test::eventually([&] { return autorun() == 0; }, 10s)) << autorun();

  const auto proxies = journalOf(notifierJournal(admin), "POST", "/notification/proxy/");
  ASSERT_EQ(proxies.size(), 1u);
  EXPECT_EQ(proxies[0]["data"]["key_proxy_url"]["value"], kProxyUrl);
  EXPECT_EQ(proxies[0]["data"]["key_proxy_auth_first_try"]["value"], true);
  EXPECT_EQ(proxies[0]["data"]["key_proxy_request_function"]["value"],
            "key_proxy_request_function_auto_update");
  const auto auths = journalOf(moduleJournal(admin), "POST", "/proxy_auth/");
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(auths[0]["data"]["proxy_userid"]["value"], kProxyUser);

  ASSERT_TRUE(tessaband::test::eventually([&] { return !reportFiles().empty(); }, 10s));
  ASSERT_EQ(reportFiles().size(), 1u);
  EXPECT_EQ(readTextFile(reportFiles().front()),
            "uid=0\nsudo_uid=" + std::to_string(admin.uid) +
                "\narg=/VERYSILENT\narg=/NORESTART\narg=/SUPPRESSMSGBOXES\narg=/SP-\n");
  EXPECT_EQ(everyLogAndJournal().find(kProxyPassword), std::string::npos);

  // The driver's last message to the service is its framework's stop notice, sent as the model
  // went: the last request from mtessman that the service logged.
  const std::string log = h.serviceLog();
  const std::size_t from = log.rfind("from().plugin()=mtessman ");
  ASSERT_NE(from, std::string::npos) << log;
  const std::size_t method = log.find("method()=", from);
  ASSERT_NE(method, std::string::npos);
  EXPECT_EQ(log.substr(method, log.find('\n', method) - method),
            "method()=3 resource()=/system/plugin/process/launched/");
}

TEST_F(ModelApiE2eTest, AFailedDownloadOrDeclinedCredentialsLaunchNothingAndKeepThePendingUpdate) {
  struct Case {
    std::string name;
    bool proxy;
    json moduleAnswers;
    json notifierAnswers;
  };
  const std::vector<Case> cases = {
      {"another download error", false,
       json{{"GET /soft/object/", json::array({errorAnswer(1002, "cant_connect", "1002")})}}, json::object()},
      {"the notifier declines", true, json::object(),
       json{{"POST /notification/proxy/",
             json::array({json{{"error", {{"code", 1000}, {"details", "no"}}}}})}}},
  };
  ASSERT_NO_FATAL_FAILURE(reserve());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScenarioWriter writer = catalogue();
    if (c.proxy) writer.proxy(kProxyUrl, kProxyUser, kProxyPassword);
    for (const auto& [key, queue] : c.moduleAnswers.items()) writer.answers(key, queue);
    writer.write();
    writeNotifierScenario(c.notifierAnswers);
    ASSERT_TRUE(repository->writeExistUpdate());
    const auto lines = driveModel({"silent-update"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["result"], false) << lines[0];
    EXPECT_EQ(lines[0]["exist_update"], true);
    EXPECT_EQ(autorun(), 1);
  }
  EXPECT_EQ(journalOf(notifierJournal(admin), "POST", "/notification/proxy/").size(), 1u);
  std::this_thread::sleep_for(1500ms);  // a launch would have had its turn by now
  EXPECT_TRUE(reportFiles().empty());
}

TEST_F(ModelApiE2eTest, UpdateAvailableReachesTheNotifierWithTheDriversOwnPathAndProcess) {
  catalogue().write();
  writeNotifierScenario();
  ASSERT_TRUE(repository->writeExistUpdate());
  const auto lines = driveModel({"notify-available"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["result"], true);
  EXPECT_EQ(lines[0]["exist_update"], false);
  const auto updates = journalOf(notifierJournal(admin), "POST", "/notification/update/");
  ASSERT_EQ(updates.size(), 1u);
  const json& data = updates[0]["data"];
  EXPECT_EQ(data["key_notification_type"]["value"], 0);
  EXPECT_EQ(data["key_executable_file_path"]["value"], driver().string());
  EXPECT_EQ(data["key_processid"]["value"], lines[0]["pid"]);
}

TEST_F(ModelApiE2eTest, SettingsAreStoredOnlyWhenTheOtherProcessAcceptedThem) {
  // Accepted: written, both ways.
  catalogue().write();
  ScenarioWriter(logData).write();
  auto lines = driveModel({"driver-setting,0", "log-setting,0", "driver-setting,1", "log-setting,1"});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["setting"], "updatable_drivers_notification_setting_donot_notify");
  EXPECT_EQ(lines[1]["stored"], true);
  EXPECT_EQ(lines[1]["value"], 0);
  EXPECT_EQ(lines[2]["setting"], "updatable_drivers_notification_setting_notify");
  EXPECT_EQ(lines[3]["value"], 1);
  // Refused: the values stay.
  const json refused = json::array({errorAnswer(1000, "refused", "1000")});
  ScenarioWriter module = catalogue();
  module.answers("DELETE /soft/info/notify_driver_update_check/", refused).write();
  ScenarioWriter(logData).answers("POST /log_transmission_participate/", refused).write();
  lines = driveModel({"driver-setting,0", "log-setting,0"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["setting"], "updatable_drivers_notification_setting_notify");
  EXPECT_EQ(lines[1]["stored"], true);
  EXPECT_EQ(lines[1]["value"], 1);
  const auto participates = journalOf(tessaband::standin::readJournal(logData, admin.name), "POST",
                                      "/log_transmission_participate/");
  ASSERT_EQ(participates.size(), 3u);
  EXPECT_EQ(participates[2]["data"]["log_transmission_participate"]["value"], false);
  EXPECT_EQ(journalOf(moduleJournal(admin), "DELETE", "/soft/info/notify_driver_update_check/").size(), 2u);
}

}  // namespace
}  // namespace self_update_test

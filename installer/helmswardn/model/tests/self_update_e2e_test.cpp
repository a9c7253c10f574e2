// The product's self-update end to end (see self_update_fixture.h): the update information and the
// installer arrive through the service from the module, the setup program runs only after the
// driver has ended, downloads can be interrupted, the automatic update check is registered and
// withdrawn, and the notifier's requests reach the user's notifier.
#include <algorithm>

#include "installer/helmswardn/model/tests/self_update_fixture.h"
#include "installer/helmswardn/sorvo/SorvoAPI.h"

namespace self_update_test {
namespace {

using namespace std::chrono_literals;
using tessaband::standin::journalOf;
using tessaband::test::readTextFile;

std::string mib(std::size_t bytes) {
  return StringUtl::toUtf8(tessaband::sorvo::toMebibyteText(static_cast<std::int64_t>(bytes)));
}

TEST_F(SelfUpdateE2eTest, InstallerArrivesAndItsSetupRunsOnceAfterTheDriverAsRootCarryingTheUser) {
  catalogue().write();
  // A download folder that an ended run left behind.
  fs::create_directories(temp / "download-left" / "part");
  Harness::writeFile(temp / "download-left" / "part" / "installer.zip", "left");
  for (const auto& p : {temp / "download-left", temp / "download-left" / "part",
                        temp / "download-left" / "part" / "installer.zip"})
    ASSERT_EQ(::lchown(p.c_str(), admin.uid, admin.gid), 0);
  const auto lines = drive(admin, {"check", "extract-info", "download"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["status"], 3);
  EXPECT_EQ(lines[1]["result_code"], "succes");
  EXPECT_EQ(lines[1]["path"], (temp / "ext_info" / "ubek.json").string());
  EXPECT_EQ(lines[1]["wording"], (temp / "ext_info" / "wording").string() + "/");
  EXPECT_TRUE(fs::is_regular_file(temp / "ext_info" / "ubek.json"));
  EXPECT_TRUE(fs::is_regular_file(temp / "ext_info" / "wording" / "en.json"));
  EXPECT_FALSE(fs::exists(temp / "ext_info.zip"));

  // The module's 0, 50 and 100 percent arrive as 20, 60 and 100, with the megabytes, in their
  // order; a progress still waiting for delivery gives way to a newer one, never the last.
  EXPECT_EQ(lines[2]["status"], 3) << lines[2];
  EXPECT_EQ(lines[2]["result"], setupProgram().string());
  const std::string total = mib(package.size());
  const auto inOrderEndingWithTheLast = [&](const json& got, const json& every) {
    ASSERT_TRUE(got.is_array() && !got.empty()) << lines[2];
    EXPECT_EQ(got.back(), every.back()) << lines[2];
    std::size_t at = 0;
    for (const auto& p : got) {
      while (at < every.size() && every[at] != p) ++at;
      EXPECT_LT(at, every.size()) << p << " out of order or unknown in " << lines[2];
    }
  };
  inOrderEndingWithTheLast(lines[2]["progress"], json::array({0, 20, 60, 100}));
  inOrderEndingWithTheLast(lines[2]["mbytes"], json::array({json::array({mib(0), total}),
                                                            json::array({mib(package.size() / 2), total}),
                                                            json::array({total, total})}));
  const auto gets = journalOf(moduleJournal(admin), "GET", "/soft/object/");
  ASSERT_EQ(gets.size(), 1u);
  const std::string output = gets[0]["data"]["output_file_path"]["value"];
  EXPECT_EQ(fs::path(output).filename(), "installer.zip");
  EXPECT_EQ(fs::path(output).parent_path().filename().string(),
            "download-" + gets[0]["data"]["key_dl_uuid"]["value"].get<std::string>());

  // The blocking form gives exactly S; the setup program then starts once the driver has ended.
  const fs::path out = nextOut();
  const pid_t pid = startDriver(admin, {"download-blocking", "run-downloaded", "linger,1500"}, out);
  ASSERT_NE(pid, 0);
  while (tessaband::platform::isProcessRunning(pid)) {
    ASSERT_TRUE(reportFiles().empty()) << "started before the driver ended";
    std::this_thread::sleep_for(20ms);
  }
  tessaband::platform::waitChild(pid, true);
  const auto more = readLines(out);
  ASSERT_EQ(more.size(), 3u) << readTextFile(out);
  EXPECT_EQ(more[0]["result_code"], "succes") << more[0];
  EXPECT_EQ(more[0]["expected"], setupProgram().string());
  EXPECT_EQ(more[1]["result"], true);
  ASSERT_TRUE(tessaband::test::eventually([&] { return !reportFiles().empty(); }, 10s));
  std::this_thread::sleep_for(1000ms);  // a second start would have had its turn by now
  ASSERT_EQ(reportFiles().size(), 1u);
  EXPECT_EQ(readTextFile(reportFiles().front()), "uid=0\nsudo_uid=" + std::to_string(admin.uid) + "\n");

  // Only S is left in root's own folder; no download folder in T.
  EXPECT_EQ(entriesOf(temp / "installer"), std::set<std::string>{"setup.exe"});
  EXPECT_TRUE(downloadFolders().empty());
  struct stat st {};
  ASSERT_EQ(::lstat(setupProgram().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat((temp / "installer").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(SelfUpdateE2eTest, SetupOfAUserOutsideTheAdministratorsNeverRuns) {
  catalogue().write();
  const auto lines = drive(plain, {"download-blocking", "run-downloaded"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["result_code"], "succes") << lines[0];
  EXPECT_EQ(lines[1]["result"], true);  // registered and executed, as far as the driver can tell
  // The start as the user, who may not run root's 0700 program, fails; the log says why.
  const std::string failed = "process creation failed, path=" + setupProgram().string() + " reason=";
  ASSERT_TRUE(
      tessaband::test::eventually([&] { return logsOf("mtessdly").find(failed) != std::string::npos; }, 10s))
      << logsOf("mtessdly");
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(reportFiles().empty());
}

TEST_F(SelfUpdateE2eTest, InterruptedDownloadCancelsOnceAndLeavesNothing) {
  ScenarioWriter writer = catalogue();
  writer.download(64 << 10, 150);
  writer.write();
  const auto lines = drive(admin, {"interrupt-mid", "interrupt-after"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["interrupt"], true) << lines[0];
  EXPECT_EQ(lines[0]["status"], 4);
  EXPECT_EQ(lines[1]["interrupt"], false) << lines[1];
  EXPECT_EQ(lines[1]["status"], 3);
  const auto journal = moduleJournal(admin);
  const auto gets = journalOf(journal, "GET", "/soft/object/");
  const auto cancels = journalOf(journal, "DELETE", "/soft/object/request/");
  ASSERT_EQ(gets.size(), 2u);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["data"]["key_dl_uuid"]["value"], gets[0]["data"]["key_dl_uuid"]["value"]);
  EXPECT_TRUE(downloadFolders().empty());
  // The interrupted download was never extracted: what is there is the second one's setup program.
  EXPECT_EQ(entriesOf(temp / "installer"), std::set<std::string>{"setup.exe"});
}

TEST_F(SelfUpdateE2eTest, AutomaticUpdateCheckIsRegisteredAndWithdrawn) {
  ScenarioWriter writer = catalogue();
  writer.write();
  auto lines = drive(admin, {"register-auto", "unregister-auto"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["result_code"], "succes") << lines[0];
  EXPECT_EQ(lines[0]["version"], "2.0.0.0");
  EXPECT_EQ(lines[1]["result_code"], "succes") << lines[1];
  auto journal = moduleJournal(admin);
  EXPECT_EQ(journalOf(journal, "POST", "/soft/info/auto_update_check/").size(), 1u);
  EXPECT_EQ(journalOf(journal, "DELETE", "/soft/info/auto_update_check/").size(), 1u);

  // A record that cannot be read.
  writer.file("array.json", "[1, 2]")
      .answers("POST /soft/info/auto_update_check/",
               json::array({json{{"complete", {{"streams", {{"info", "array.json"}}}}}}}));
  writer.write();
  lines = drive(admin, {"register-auto"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["result_code"], "set_autoupdate_setting_fail");
  EXPECT_EQ(lines[0]["module_number"], "1000");
  EXPECT_EQ(lines[0]["message"], "unspecified_error");
  EXPECT_EQ(lines[0]["version"], "");
}

TEST_F(SelfUpdateE2eTest, NotificationsAndTheCredentialRequestReachTheUsersNotifier) {
  catalogue().write();
  writeNotifierScenario();
  const auto lines = drive(admin, {"notify-exist", "notify-done", "notify-driver,4242",
                                   std::string("proxy-request,") + kProxyUrl + "," + kProxyPassword});
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[i]["result"], true) << lines[i];
  EXPECT_EQ(lines[3]["result"], true);
  EXPECT_EQ(lines[3]["filled"], true);
  EXPECT_EQ(lines[3]["logon"], admin.name);
  EXPECT_EQ(lines[3]["user_id"], kProxyUser);
  EXPECT_EQ(lines[3]["need_registration"], true);
  EXPECT_EQ(lines[3]["password_matches"], true);

  const auto journal = notifierJournal(admin);
  const auto updates = journalOf(journal, "POST", "/notification/update/");
  const auto drivers = journalOf(journal, "POST", "/notification/updatabledriver/");
  const auto proxies = journalOf(journal, "POST", "/notification/proxy/");
  ASSERT_EQ(updates.size(), 2u);
  ASSERT_EQ(drivers.size(), 1u);
  ASSERT_EQ(proxies.size(), 1u);
  const auto pid = lines[0]["pid"];
  for (int type = 0; type < 2; ++type) {
    const json& data = updates[type]["data"];
    EXPECT_EQ(data["key_notification_type"], json({{"type", "integer"}, {"value", type}}));
    EXPECT_EQ(data["key_notification_event"], json({{"type", "integer"}, {"value", 0}}));
    EXPECT_EQ(data["key_executable_file_path"], json({{"type", "string"}, {"value", driver().string()}}));
    EXPECT_EQ(data["key_arguments"], json({{"type", "string"}, {"value", ""}}));
    EXPECT_EQ(data["key_processid"], json({{"type", "integer"}, {"value", pid}}));
  }
  const json& d = drivers[0]["data"];
  EXPECT_EQ(d["key_notification_type"]["value"], 2);
  EXPECT_EQ(d["key_executable_file_path"]["value"], (h.opt() / "modules" / "mtessaxa" / "mtessaxa").string());
  EXPECT_EQ(d["key_arguments"]["value"], "-l updatedriver");
  EXPECT_EQ(d["key_processid"]["value"], 4242);
  const json& p = proxies[0]["data"];
  EXPECT_EQ(p["key_proxy_url"], json({{"type", "string"}, {"value", kProxyUrl}}));
  EXPECT_EQ(p["key_proxy_auth_first_try"], json({{"type", "bool"}, {"value", true}}));
  EXPECT_EQ(p["key_last_proxy_user_id"], json({{"type", "string"}, {"value", ""}}));
  EXPECT_EQ(p["key_last_need_proxy_registration"], json({{"type", "bool"}, {"value", false}}));
  EXPECT_EQ(p["key_proxy_request_function"],
            json({{"type", "string"}, {"value", "key_proxy_request_function_auto_update"}}));
  EXPECT_EQ(updates[0]["from"]["user"], admin.name);

  // The plain password is in no log and no journal of the machine.
  std::string logs;
  for (const auto& e :
       fs::recursive_directory_iterator(h.dataFolder(), fs::directory_options::skip_permission_denied))
    if (e.path().extension() == ".log" || e.path().extension() == ".jsonl") logs += readTextFile(e.path());
  EXPECT_EQ(logs.find(kProxyPassword), std::string::npos);
}

}  // namespace
}  // namespace self_update_test

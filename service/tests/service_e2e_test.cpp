// The service as a real process under the emulated service control manager, with real plug-in
// processes: install, on-demand starts for a test user, routing, restart after SIGKILL, the
// "/system/" protocol's errors, autorun, and the stop.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/machine.h"
#include "platform/registry.h"
#include "testsupport/e2e_harness.h"
#include "testsupport/test_users.h"

using namespace svc_test;
namespace reg = tessaband::platform::registry;
namespace scm = tessaband::platform::scm;

namespace {

using tessaband::test::runAs;

const std::string kPluginKey = "SYSTEM\\CurrentControlSet\\services\\MarvuKivalo\\Parameters\\plugin";
const MessageActor kService(L"mtesskrn", L"");

std::vector<std::string> registeredPlugins() {
  std::vector<std::string> names;
  reg::listSubKeys(reg::Hive::LocalMachine, kPluginKey, names);
  std::sort(names.begin(), names.end());
  return names;
}

std::string queueFile(const std::wstring& name) { return tessaband::msg_queue::endpointPath(name).string(); }

struct ErrorCase {
  const char* what;
  Message::Method method;
  const wchar_t* resource;
  std::function<void(Message&)> setup;
  std::uint16_t code;
  const wchar_t* details;
};

class ServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
    user = tessaband::test::ensureTestUser("tbsvc_user");
    userW = StringUtl::fromUtf8(user.name);
  }
  Answer relay(const std::wstring& text) {
    return h.call(
        MessageActor(L"tbclient", userW), Message::METHOD_POST, L"/relay/",
        [&](Message& m) {
          m.setIntegerData(L"process_id", 0);  // no identity lent: the user's own session
          m.setStringData(L"peer", L"tbecho");
          m.setStringData(L"text", text);
        },
        60000);
  }
  // The test user logged on, the service started by the main program, the driver connected and
  // the echo and client plug-ins installed.
  void startWithEchoAndClient() {
    h.stagePlugin("tbecho");
    h.stagePlugin("tbclient");
    ASSERT_TRUE(h.createService());
    ASSERT_EQ(h.ctl({"session", "logon", user.name}).exitCode, 0);
    ASSERT_TRUE(h.startService({"tessaband_service_arg_launched_from_n"}));
    ASSERT_TRUE(h.connectDriver());
    ASSERT_TRUE(h.install("tbecho").ok);
    ASSERT_TRUE(h.install("tbclient").ok);
  }

  Harness h;
  tessaband::test::TestUser user;
  std::wstring userW;
};

TEST_F(ServiceE2E, MainRoad) {
  h.stagePlugin("tbecho");
  h.stagePlugin("tbclient");
  ASSERT_TRUE(h.createService());
  ASSERT_EQ(h.ctl({"session", "logon", user.name}).exitCode, 0);
  ASSERT_TRUE(h.startService());
  EXPECT_TRUE(eventually([] {
    auto history = scm::statusHistory(kServiceName);
    return history.size() >= 2 && history.front() == "START_PENDING" && history.back() == "RUNNING";
  }));
  EXPECT_EQ(h.query(), "RUNNING");
  ASSERT_TRUE(h.connectDriver());

  // Install both plug-ins: each runs once as root in launch mode "install" and is stopped again.
  for (const char* name : {"tbecho", "tbclient"}) {
    Answer a = h.install(name);
    ASSERT_TRUE(a.ok) << name << (a.error ? a.error->getDetails() : L"");
    EXPECT_EQ(a.accepts, 1);
  }
  EXPECT_EQ(h.logLines("start tbecho root install 0 ").size(), 1u);
  EXPECT_TRUE(eventually([&] { return h.logLines("stop tbecho root").size() == 1; }));
  EXPECT_EQ(registeredPlugins(), (std::vector<std::string>{"tbclient", "tbdriver", "tbecho"}));

  Answer list = h.call(kService, Message::METHOD_GET, L"/system/pluginlist/");
  ASSERT_TRUE(list.ok);
  EXPECT_EQ(list.message->getStringData(L"tbecho"), L"1.0.0");

  // A request to the test user's client starts it on demand; it asks the echo plug-in, which is
  // started with the client's identity, and the answer comes back through the service.
  Answer first = relay(L"hello");
  ASSERT_TRUE(first.ok) << (first.error ? first.error->getDetails() : L"no answer");
  EXPECT_EQ(first.message->getStringData(L"text"), L"hello");
  EXPECT_EQ(first.message->getIntegerData(L"uid"), static_cast<std::int64_t>(user.uid));
  EXPECT_EQ(first.message->getStringData(L"user"), userW);
  EXPECT_EQ(h.logLines("start tbclient " + user.name + " start_from_k " + std::to_string(user.uid)).size(),
            1u);
  EXPECT_EQ(h.logLines("start tbecho " + user.name + " start_from_k " + std::to_string(user.uid)).size(), 1u);

  // Per-user queues are the user's own; the service's queue stays open to every plug-in.
  struct stat st {};
  ASSERT_EQ(::stat(queueFile(L"marvu_tsb__tbecho__" + userW).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.uid);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(queueFile(L"marvu_tsb__mtesskrn").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  // The active-user list names the user, in a file of the service's temporary folder.
  Answer users = h.call(kService, Message::METHOD_GET, L"/system/plugin/activeuserlist/",
                        [](Message& m) { m.setStringData(L"plugin_name", L"tbecho"); });
  ASSERT_TRUE(users.ok);
  ASSERT_EQ(users.message->getDataType(L"active_users"), Message::DATA_STREAM);

  // Killed from outside, the echo plug-in is started again by the next request.
  auto echoPid = static_cast<pid_t>(first.message->getIntegerData(L"pid"));
  ASSERT_EQ(::kill(echoPid, SIGKILL), 0);
  Harness::reap();
  Answer second = relay(L"again");
  ASSERT_TRUE(second.ok) << (second.error ? second.error->getDetails() : L"no answer");
  EXPECT_EQ(second.message->getStringData(L"text"), L"again");
  EXPECT_NE(second.message->getIntegerData(L"pid"), echoPid);

  // Stop: every plug-in is asked to end, the service ends STOPPED, nothing is left behind.
  pid_t service = h.servicePid();
  ASSERT_TRUE(h.stopService());
  EXPECT_EQ(h.query(), "STOPPED");
  EXPECT_TRUE(eventually([&] { return h.logLines("stop tbclient " + user.name).size() == 1; }));
  EXPECT_EQ(h.logLines("stop tbecho " + user.name).size(), 1u);
  EXPECT_TRUE(eventually([&] {
    Harness::reap();
    return ::kill(service, 0) != 0 && Harness::zombieChildren() == 0;
  }));
  h.disconnectDriver();
  // Every end point went with its receiver.
  std::vector<std::string> stray;
  for (const auto& e : fs::recursive_directory_iterator(tessaband::platform::machineRoot() / "queues")) {
    if (e.is_socket()) stray.push_back(e.path().string());
  }
  EXPECT_TRUE(stray.empty()) << stray.front();
}

TEST_F(ServiceE2E, BadPluginJsonAndBadSystemRequests) {
  ASSERT_TRUE(h.createService());
  ASSERT_TRUE(h.startService({"tessaband_service_arg_launched_from_n"}));
  ASSERT_TRUE(h.connectDriver());
  h.stagePlugin("tbecho");

  // Folders whose plugin.json cannot be used: nothing is added, nothing is written.
  struct JsonCase {
    const char* name;
    std::string json;
  } jsonCases[] = {
      {"badarray", "[1, 2]"},
      {"badtext", "{\"plugin_name\": "},
      {"badname", "{\"plugin_name\": \"BADNAME\", \"version\": \"1\"}"},
      {"badversion", "{\"plugin_name\": \"badversion\"}"},
      {"badexe", "{\"plugin_name\": \"badexe\", \"version\": \"1\", \"executable_name\": \"missing\"}"},
      {"badtype", "{\"plugin_name\": \"badtype\", \"version\": 7}"},
      {"badescape",
       "{\"plugin_name\": \"badescape\", \"version\": \"1\", \"executable_name\": \"../tbecho/tbecho\"}"},
      {"badperm", "{\"plugin_name\": \"badperm\", \"version\": \"1\"}"},  // folder writable by all, below
  };
  for (const auto& c : jsonCases) {
    fs::create_directories(h.opt() / c.name);
    ::chmod((h.opt() / c.name).c_str(), 0755);
    Harness::link(std::string(TB_BINARY_DIR) + "/service/tools/test_plugin", h.opt() / c.name / c.name);
    Harness::writeFile(h.opt() / c.name / "plugin.json", c.json);
    if (std::string(c.name) == "badperm") ::chmod((h.opt() / c.name).c_str(), 0777);
    Answer a = h.install(c.name);
    ASSERT_TRUE(a.error.has_value()) << c.name;  // a refused install is answered with its error
    EXPECT_EQ(a.error->getCode(), 5000) << c.name;
  }
  // Flags that are no JSON booleans are read as absent, each with a line naming it and the file: the
  // plug-in is installed as one without them.
  fs::create_directories(h.opt() / "tbflags");
  ::chmod((h.opt() / "tbflags").c_str(), 0755);
  Harness::link(std::string(TB_BINARY_DIR) + "/service/tools/test_plugin", h.opt() / "tbflags" / "tbflags");
  Harness::writeFile(h.opt() / "tbflags" / "plugin.json",
                     R"({"plugin_name": "tbflags", "version": "1", "one_instance_per_machine": "yes",
                         "serves_root_only": 1})");
  ASSERT_TRUE(h.install("tbflags").ok);
  const std::string serviceLog = h.serviceLog();
  for (const char* flag : {"one_instance_per_machine", "serves_root_only"}) {
    EXPECT_EQ(reg::getDword(reg::Hive::LocalMachine, kPluginKey + "\\tbflags", flag), 0u) << flag;
    const std::string line = std::string("plugin.json : <") + flag +
                             "> is not true or false and is read as absent, file=" +
                             (h.opt() / "tbflags" / "plugin.json").string();
    EXPECT_NE(serviceLog.find(line), std::string::npos) << line << "\n" << serviceLog;
  }

  // A folder outside the install tree is refused as well.
  fs::path outside = h.root() / "elsewhere" / "tbecho";
  fs::create_directories(outside);
  Harness::link(std::string(TB_BINARY_DIR) + "/service/tools/test_plugin", outside / "tbecho");
  Harness::writeFile(outside / "plugin.json", "{\"plugin_name\": \"tbecho\", \"version\": \"1\"}");
  Answer outsideAnswer = h.call(kService, Message::METHOD_POST, L"/system/plugin/", [&](Message& m) {
    m.setStringData(L"plugin_name", L"tbecho");
    m.setStringData(L"install_dir", StringUtl::fromUtf8(outside.string()));
  });
  ASSERT_TRUE(outsideAnswer.error.has_value());
  EXPECT_EQ(outsideAnswer.error->getCode(), 5000);
  EXPECT_EQ(registeredPlugins(), (std::vector<std::string>{"tbdriver", "tbflags"}));
  EXPECT_TRUE(h.logLines("start tbecho").empty());

  const std::wstring p = L"Message Parameter : ";
  ErrorCase cases[] = {
      {"install without folder", Message::METHOD_POST, L"/system/plugin/",
       [](Message& m) { m.setStringData(L"plugin_name", L"x"); }, 5002,
       L"<plugin_name> and <install_dir> are required"},
      {"update without old version", Message::METHOD_POST, L"/system/plugin/",
       [](Message& m) {
         m.setBooleanData(L"update", true);
         m.setStringData(L"plugin_name", L"x");
       },
       5002, L"<plugin_name> and <old_version> are required"},
      {"uninstall without name", Message::METHOD_DELETE, L"/system/plugin/", nullptr, 5002,
       L"<plugin_name> is required"},
      {"start with process_id as text", Message::METHOD_POST, L"/system/plugin/process/",
       [](Message& m) {
         m.setStringData(L"process_id", L"12");
         m.setStringData(L"plugin_name", L"x");
         m.setStringData(L"user", L"y");
       },
       5002, L"<plugin_name> and <user> are required"},
      {"stop without user", Message::METHOD_DELETE, L"/system/plugin/process/",
       [](Message& m) { m.setStringData(L"plugin_name", L"x"); }, 5002,
       L"<plugin_name> and <user> are required"},
      {"active users without name", Message::METHOD_GET, L"/system/plugin/activeuserlist/", nullptr, 5002,
       L"<plugin_name> is required"},
      {"unknown resource", Message::METHOD_GET, L"/system/nothing/", nullptr, 404, nullptr},
      {"wrong method", Message::METHOD_GET, L"/system/plugin/", nullptr, 405, nullptr},
      {"put", Message::METHOD_PUT, L"/system/pluginlist/", nullptr, 405, nullptr},
  };
  for (const auto& c : cases) {
    Answer a = h.call(kService, c.method, c.resource, c.setup);
    ASSERT_TRUE(a.done) << c.what;
    ASSERT_TRUE(a.error.has_value()) << c.what;
    EXPECT_EQ(a.error->getCode(), c.code) << c.what;
    if (c.details) {
      EXPECT_EQ(a.error->getDetails(), p + c.details) << c.what;
    }
    EXPECT_EQ(a.error->getDomain(), MessageError::frameworkDomain()) << c.what;
    if (c.code == 5002) {
      EXPECT_EQ(a.accepts, 1) << c.what;
    }
  }

  // An update whose plugin.json has become unreadable fails with 5000 and keeps the old version.
  ASSERT_TRUE(h.install("tbecho").ok);
  Harness::writeFile(h.opt() / "tbecho" / "plugin.json", "not json");
  Answer upd = h.call(kService, Message::METHOD_POST, L"/system/plugin/", [](Message& m) {
    m.setBooleanData(L"update", true);
    m.setStringData(L"plugin_name", L"tbecho");
    m.setStringData(L"old_version", L"0.9");
    m.setBooleanData(L"reboot", false);
  });
  ASSERT_TRUE(upd.error.has_value());
  EXPECT_EQ(upd.error->getCode(), 5000);
  EXPECT_EQ(upd.error->getDetails(), L"plugin.json : invalid format");
  EXPECT_EQ(reg::getString(reg::Hive::LocalMachine, kPluginKey + "\\tbecho", "version").value_or(""),
            "1.0.0");
  ASSERT_TRUE(h.stopService());
}

TEST_F(ServiceE2E, AutorunForAdministratorsAtStartAndLogon) {
  tessaband::test::TestUser admin = tessaband::test::ensureTestUser("tbsvc_admin");
  ASSERT_TRUE(tessaband::test::makeAdministrator(admin.name, "tbsvcadm"));
  h.stagePlugin("tbclient");
  ASSERT_TRUE(h.createService());
  ASSERT_TRUE(h.startService({"tessaband_service_arg_launched_from_n"}));
  ASSERT_TRUE(h.connectDriver());
  ASSERT_TRUE(h.install("tbclient").ok);
  // The plug-in reserves its own autorun (it runs for root here, started on demand).
  Answer r = h.call(MessageActor(L"tbclient", L"root"), Message::METHOD_POST, L"/reserve/", nullptr, 60000);
  ASSERT_TRUE(r.ok) << (r.error ? r.error->getDetails() : L"no answer");
  std::string resume = "start tbclient " + admin.name + " resume";

  // A logon of an administrator starts it; one of an ordinary user does not.
  ASSERT_EQ(h.ctl({"session", "logon", user.name}).exitCode, 0);
  ASSERT_EQ(h.ctl({"session", "logon", admin.name}).exitCode, 0);
  EXPECT_TRUE(eventually([&] { return h.logLines(resume).size() == 1; }));
  EXPECT_TRUE(h.logLines("start tbclient " + user.name).empty());

  // A start without the argument makes the pass for the logged-on administrator; with it, not.
  ASSERT_TRUE(h.stopService());
  ASSERT_TRUE(h.startService());
  ASSERT_TRUE(h.connectDriver());
  EXPECT_TRUE(eventually([&] { return h.logLines(resume).size() == 2; }));
  ASSERT_TRUE(h.stopService());
  ASSERT_TRUE(h.startService({"tessaband_service_arg_launched_from_n"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(h.logLines(resume).size(), 2u);
  EXPECT_TRUE(h.logLines("start tbclient " + user.name).empty());
  ASSERT_TRUE(h.stopService());
}

TEST_F(ServiceE2E, PauseStopsThePluginsAndContinueStartsAfresh) {
  ASSERT_NO_FATAL_FAILURE(startWithEchoAndClient());
  ASSERT_TRUE(relay(L"one").ok);

  // The test's own driver ends first, as a plug-in does, so that the pause waits for no process
  // that will not end.
  h.disconnectDriver();
  auto r = h.ctl({"service", "pause", kServiceName});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(h.query(), "PAUSED");
  EXPECT_TRUE(eventually([&] {
    return h.logLines("stop tbclient " + user.name).size() == 1 &&
           h.logLines("stop tbecho " + user.name).size() == 1;
  }));

  r = h.ctl({"service", "continue", kServiceName});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(h.query(), "RUNNING");
  ASSERT_TRUE(h.connectDriver());  // a new router knows nobody yet
  Answer again = relay(L"two");
  ASSERT_TRUE(again.ok) << (again.error ? again.error->getDetails() : L"no answer");
  EXPECT_EQ(again.message->getStringData(L"text"), L"two");
  EXPECT_EQ(h.logLines("start tbclient " + user.name + " start_from_k").size(), 2u);
  ASSERT_TRUE(h.stopService());
}

TEST_F(ServiceE2E, AnswerNamingAFileOutsideTheTemporaryFoldersDoesNotDeleteIt) {
  fs::path victim = h.root() / "victim.txt";
  Harness::writeFile(victim, "keep me");
  h.stagePlugin("tbecho", "--stop-answer-stream " + victim.string());
  ASSERT_TRUE(h.createService());
  ASSERT_TRUE(h.startService({"tessaband_service_arg_launched_from_n"}));
  ASSERT_TRUE(h.connectDriver());
  // The install run is stopped with DELETE "/system/plugin/process/", whose answer names the file.
  ASSERT_TRUE(h.install("tbecho").ok);
  EXPECT_TRUE(eventually([&] { return h.logLines("stop tbecho root").size() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(fs::exists(victim));
  ASSERT_TRUE(h.stopService());
}

TEST_F(ServiceE2E, PluginManagerThatCannotBeMadeIsAFailedStart) {
  // Something else holds the service queue's name: the router, and so the plug-in manager, cannot
  // be made.
  std::string queue = queueFile(L"marvu_tsb__mtesskrn");
  fs::create_directories(fs::path(queue).parent_path());
  ASSERT_EQ(::mkdir(queue.c_str(), 0700), 0);
  ASSERT_TRUE(h.createService());
  ASSERT_EQ(h.ctl({"service", "start", kServiceName}).exitCode, 0);
  EXPECT_TRUE(scm::waitForState(kServiceName, scm::State::Stopped, 20000));
  ::rmdir(queue.c_str());
  auto history = scm::statusHistory(kServiceName);
  EXPECT_EQ(std::count(history.begin(), history.end(), "RUNNING"), 0);
  scm::ServiceStatusProcess st;
  ASSERT_TRUE(scm::queryServiceStatus(kServiceName, st));
  EXPECT_EQ(st.status.currentState, scm::State::Stopped);
  EXPECT_NE(st.status.win32ExitCode, 0u);
}

TEST_F(ServiceE2E, ProcessIdOfAnotherUserLendsNoIdentity) {
  tessaband::test::TestUser other = tessaband::test::ensureTestUser("tbsvc_other");
  ASSERT_NO_FATAL_FAILURE(startWithEchoAndClient());
  auto startFor = [&](const std::string& who) {
    return h.call(
        MessageActor(L"tbclient", userW), Message::METHOD_POST, L"/startfor/",
        [&](Message& m) {
          m.setIntegerData(L"process_id", 0);
          m.setStringData(L"plugin", L"tbecho");
          m.setStringData(L"user", StringUtl::fromUtf8(who));
        },
        60000);
  };
  // The client (running as the test user) names its own process for another account, which has no
  // session: nothing may run with the client's identity on that account's behalf.
  Answer refused = startFor(other.name);
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(refused.error->getCode(), 403);
  EXPECT_EQ(refused.error->getDetails(), L"/system/plugin/process/ is not allowed for this account");
  // For its own account its identity is used.
  ASSERT_TRUE(startFor(user.name).ok);
  EXPECT_TRUE(eventually([&] {
    return h.logLines("start tbecho " + user.name + " start_from_other_plugin " + std::to_string(user.uid))
               .size() == 1;
  }));
  EXPECT_EQ(h.logLines("start tbecho").size(), 2u);  // the install run and the one above
  ASSERT_TRUE(h.stopService());
}

// Runs a test tool as `user` and returns its exit code (stdout to /dev/null).
std::string readAllLogs(const fs::path& folder) {
  std::string all;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().extension() == ".log") {
      std::ifstream in(it->path());
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return all;
}

TEST_F(ServiceE2E, ForgedSourcesAndUndecodableMessagesAreDroppedAndTheServiceKeepsServing) {
  const std::string intruder = std::string(TB_TOOLS_DIR) + "/svc_intruder";
  const fs::path data = StringUtl::toUtf8(tessaband::CommonDirectory::rootPath());
  fs::create_directories(data);
  std::ofstream(data / "logsetting.json") << R"({"output_type": "file"})";
  ASSERT_NO_FATAL_FAILURE(startWithEchoAndClient());

  // An ordinary account asks, in root's driver's name, for the echo plug-in's uninstall.
  ASSERT_EQ(runAs(user, {intruder, "forge", StringUtl::toUtf8(h.driver().user()), "tbecho"}), 0);
  // 50 undecodable messages a second beside the driver's own requests: every request answered.
  std::thread flood([&] { runAs(user, {intruder, "garbage", "100", "20"}); });
  for (int i = 0; i < 10; ++i) {
    Answer list = h.call(kService, Message::METHOD_GET, L"/system/pluginlist/", nullptr, 5000);
    EXPECT_TRUE(list.ok) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  flood.join();
  EXPECT_EQ(registeredPlugins(), (std::vector<std::string>{"tbclient", "tbdriver", "tbecho"}));
  Answer list = h.call(kService, Message::METHOD_GET, L"/system/pluginlist/");
  ASSERT_TRUE(list.ok);
  EXPECT_EQ(list.message->getStringData(L"tbecho"), L"1.0.0");

  const std::string logs = readAllLogs(data);
  EXPECT_NE(
      logs.find("message from uid " + std::to_string(user.uid) + " dropped: it claims the source tbdriver"),
      std::string::npos);
  EXPECT_NE(logs.find("message from uid " + std::to_string(user.uid) + " dropped: it does not decode"),
            std::string::npos);
  EXPECT_EQ(logs.find("receiver restarted"), std::string::npos);
  ASSERT_TRUE(h.stopService());
}

}  // namespace

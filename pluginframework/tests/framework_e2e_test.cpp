// A plug-in program built on the framework, run by the real service under the emulated service
// control manager: installed from its plugin.json, started on demand, announced, serving a request
// of a second plug-in, sending its own requests with callbacks, and stopped by the service.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

#include "testsupport/e2e_harness.h"
#include "testsupport/test_users.h"

using namespace svc_test;

namespace {

class FrameworkE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
    user = tessaband::test::ensureTestUser("tbfw_user");
    userW = StringUtl::fromUtf8(user.name);
  }

  // opt/<name>/<name> is the framework's test plug-in, with its plugin.json.
  void stage(const std::string& name, const std::string& peer) {
    fs::path dir = h.opt() / name;
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    Harness::link(std::string(TB_TOOLS_DIR) + "/fw_plugin", dir / name);
    Harness::writeFile(dir / "plugin.json", "{\"plugin_name\": \"" + name +
                                                "\", \"version\": \"1.0.0\", \"program_options\": \"--log " +
                                                h.logPath().string() + " --peer " + peer + "\"}");
  }

  // Log lines "<event> <plugin> <pid>" of one plug-in.
  std::vector<std::string> events(const std::string& plugin) const {
    std::vector<std::string> out;
    for (const auto& line : h.pluginLog()) {
      auto last = line.rfind(' ');
      if (last == std::string::npos) continue;
      auto before = line.rfind(' ', last - 1);
      if (before == std::string::npos) continue;
      if (line.substr(before + 1, last - before - 1) == plugin) out.push_back(line.substr(0, before));
    }
    return out;
  }
  std::size_t count(const std::string& plugin, const std::string& event) const {
    auto e = events(plugin);
    return static_cast<std::size_t>(std::count(e.begin(), e.end(), event));
  }
  std::vector<pid_t> pids(const std::string& plugin, const std::string& event) const {
    std::vector<pid_t> out;
    for (const auto& line : h.pluginLog()) {
      const std::string prefix = event + " " + plugin + " ";
      if (line.rfind(prefix, 0) == 0)
        out.push_back(static_cast<pid_t>(std::atoi(line.c_str() + prefix.size())));
    }
    return out;
  }

  Harness h;
  tessaband::test::TestUser user;
  std::wstring userW;
};

}  // namespace

TEST_F(FrameworkE2E, InstalledStartedOnDemandServesAndStopsCleanly) {
  stage("tbfwa", "tbfwb");
  stage("tbfwb", "tbfwa");
  ASSERT_TRUE(h.createService());
  ASSERT_EQ(h.ctl({"session", "logon", user.name}).exitCode, 0);
  ASSERT_TRUE(h.startService());
  ASSERT_TRUE(h.connectDriver());

  // Install: each program runs once in launch mode "install", announces itself and is stopped by
  // the service's DELETE, ending through its terminate callback with exit code 0.
  for (const char* name : {"tbfwa", "tbfwb"}) {
    Answer a = h.install(name);
    ASSERT_TRUE(a.ok) << name << " " << (a.error ? StringUtl::toUtf8(a.error->getDetails()) : "");
    EXPECT_TRUE(eventually([&] { return count(name, "exit 0") == 1; })) << name;
    // The stop may be handled before the main thread notes that its announcement was answered:
    // the two threads' lines interleave, each thread's in its order.
    std::vector<std::string> seen = events(name), handling, main;
    for (const auto& e : seen) (e == "stop" || e == "terminate" ? handling : main).push_back(e);
    EXPECT_EQ(main, (std::vector<std::string>{"install", "announced", "uid 0", "exit 0"})) << name;
    EXPECT_EQ(handling, (std::vector<std::string>{"stop", "terminate"})) << name;
    EXPECT_EQ(seen.back(), "exit 0") << name;
  }

  // On demand: the driver asks tbfwa (for the test user); tbfwa asks tbfwb with its own request,
  // which the service starts for the same user; the answer travels back through both.
  Answer asked = h.call(
      MessageActor(L"tbfwa", userW), Message::METHOD_POST, L"/fw/ask/",
      [](Message& m) {
        m.setIntegerData(L"process_id", 0);
        m.setStringData(L"text", L"hello \u65e5\u672c");
      },
      60000);
  ASSERT_TRUE(asked.ok) << (asked.error ? StringUtl::toUtf8(asked.error->getDetails()) : "no answer");
  EXPECT_EQ(asked.accepts, 1);
  EXPECT_EQ(asked.message->getStringData(L"echo"), L"hello \u65e5\u672c");
  EXPECT_EQ(count("tbfwa", "start start_from_k"), 1u);
  EXPECT_EQ(count("tbfwb", "start start_from_k") + count("tbfwb", "start start_from_other_plugin"), 1u);
  EXPECT_EQ(count("tbfwb", "served tbfwa"), 1u);
  EXPECT_EQ(count("tbfwa", "peer-accepted"), 1u);
  EXPECT_EQ(count("tbfwa", "peer-completed"), 1u);
  // Both instances run as the test user.
  const std::string uid = "uid " + std::to_string(user.uid);
  EXPECT_EQ(count("tbfwa", uid), 1u);
  EXPECT_EQ(count("tbfwb", uid), 1u);

  // A system request with its callbacks, made by the running plug-in. The autorun reservation is
  // one value for the whole machine: an administrator's to make.
  ASSERT_TRUE(tessaband::test::makeAdministrator(user.name, "tbfwadm"));
  Answer autorun = h.call(
      MessageActor(L"tbfwa", userW), Message::METHOD_POST, L"/fw/autorun/",
      [](Message& m) { m.setIntegerData(L"process_id", 0); }, 60000);
  EXPECT_TRUE(autorun.done);
  EXPECT_EQ(count("tbfwa", "autorun-completed") + count("tbfwa", "autorun-error 5002") +
                count("tbfwa", "autorun-error 5006"),
            1u);

  // Service stop: each plug-in gets the service's DELETE, runs stop and terminate once and exits 0.
  ASSERT_TRUE(h.stopService());
  for (const char* name : {"tbfwa", "tbfwb"}) {
    EXPECT_TRUE(eventually([&] { return count(name, "exit 0") == 2; })) << name;
    EXPECT_EQ(count(name, "stop"), 2u) << name;
    EXPECT_EQ(count(name, "terminate"), 2u) << name;
    EXPECT_EQ(count(name, "announcement-failed"), 0u) << name;
  }
  for (const auto& line : h.pluginLog())
    EXPECT_EQ(line.rfind("construction-failed", 0), std::string::npos) << line;
  // Every process of the plug-ins has ended.
  for (const char* name : {"tbfwa", "tbfwb"}) {
    for (pid_t pid : pids(name, "announced")) {
      EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << name << " " << pid;
    }
  }
  Harness::reap();
  EXPECT_EQ(Harness::zombieChildren(), 0);
}

TEST_F(FrameworkE2E, PluginsEndWithTheServiceThatStartedThem) {
  stage("tbfwa", "tbfwb");
  ASSERT_TRUE(h.createService());
  ASSERT_EQ(h.ctl({"session", "logon", user.name}).exitCode, 0);
  ASSERT_TRUE(h.startService());
  ASSERT_TRUE(h.connectDriver());
  ASSERT_TRUE(h.install("tbfwa").ok);
  auto echo = [&] {
    return h.call(
        MessageActor(L"tbfwa", userW), Message::METHOD_GET, L"/fw/echo/",
        [](Message& m) {
          m.setIntegerData(L"process_id", 0);
          m.setStringData(L"text", L"hi");
        },
        60000);
  };
  Answer before = echo();
  ASSERT_TRUE(before.ok) << (before.error ? StringUtl::toUtf8(before.error->getDetails()) : "no answer");
  const std::vector<pid_t> old = pids("tbfwa", "announced");
  ASSERT_EQ(old.size(), 2u);  // the install run and the one that answered

  // The service dies without a stop: its plug-ins notice and end.
  pid_t service = h.servicePid();
  ASSERT_GT(service, 0);
  ASSERT_EQ(::kill(service, SIGKILL), 0);
  for (pid_t pid : old) {
    EXPECT_TRUE(eventually([&] {
      Harness::reap();
      return !tessaband::platform::isProcessRunning(pid);
    })) << pid;
  }

  // The next service starts a new instance, which answers.
  ASSERT_TRUE(h.startService());
  ASSERT_TRUE(h.connectDriver());
  Answer after = echo();
  ASSERT_TRUE(after.ok) << (after.error ? StringUtl::toUtf8(after.error->getDetails()) : "no answer");
  const std::vector<pid_t> now = pids("tbfwa", "announced");
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(std::count(old.begin(), old.end(), now.back()), 0);
  for (pid_t pid : old) EXPECT_FALSE(tessaband::platform::isProcessRunning(pid)) << pid;
  ASSERT_TRUE(h.stopService());
}

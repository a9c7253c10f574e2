#pragma once
// The session agent's end-to-end set-up: the notifier's (the service, mtessntf as the autorun
// plug-in of a logged-on administrator, the user's test desktop), with the user logged off; agents
// are started as an account on a display with a session bus and more variables.
#include <signal.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/session_agents.h"
#include "plugins/notifier/tests/notifier_e2e_fixture.h"

namespace notifier_test {

class SessionAgentE2eTest : public NotifierE2eTest {
 protected:
  void installMore() override {
    // The notifier, installed, starts for every logged-on administrator: its reservation of the
    // autorun, the service's POST that a plug-in sends for itself once it has announced itself.
    ASSERT_TRUE(reserveAutorunOf(L"mtessntf", h.opt() / "mtessntf"));
    tessaband::platform::registry::Value autorun;
    ASSERT_EQ(tessaband::platform::registry::getValue(
                  tessaband::platform::registry::Hive::LocalMachine,
                  std::string(tessaband::test::kPluginTableKey) + "mtessntf", "autorun", autorun),
              tessaband::platform::registry::Status::Ok);
    EXPECT_EQ(autorun.data, std::vector<std::uint8_t>{1});
  }

  // The plug-in's own road to its autorun, walked by this process (root) on the plug-in's end
  // point: it announces itself as the plug-in's instance (POST /system/plugin/process/launched/),
  // sends POST /system/plugin/process/reservation/ and announces its end. True once the service
  // completed all three.
  static bool reserveAutorunOf(const std::wstring& plugin, const fs::path& folder) {
    namespace msg_queue = tessaband::msg_queue;
    namespace defs = tessaband::helmswardk;
    using tessaband::plugin::Message;
    using tessaband::plugin::MessageActor;
    const MessageActor self(plugin, L"");
    auto toService =
        std::make_shared<msg_queue::Sender>(svc_test::Harness::queueName(svc_test::serviceActor()));
    auto manager = std::make_shared<tessaband::plugin::internal::MessageManager>(toService);
    msg_queue::Receiver receiver(svc_test::Harness::queueName(self));
    receiver.start(
        [manager](const std::vector<std::uint8_t>& bytes, const msg_queue::SenderCredentials&) {
          try {
            manager->dispatch(Message::fromBytes(bytes));
          } catch (...) {
          }
        },
        [](const msg_queue::Error&) {});
    const auto completed = [&](Message::Method method, const std::wstring& resource,
                               const std::function<void(Message&)>& setup) {
      Message request = manager->createRequest(svc_test::serviceActor(), self, method, resource);
      request.setIntegerData(defs::kKeyProcessId,
                             static_cast<std::int64_t>(tessaband::platform::system::currentProcessId()));
      if (setup) setup(request);
      auto done = std::make_shared<std::atomic<bool>>(false);
      tessaband::plugin::RequestSender sender = manager->createRequestSender(request);
      sender.onCompleted([done](const Message&) { *done = true; });
      return sender.send() && tessaband::test::eventually([&] { return done->load(); }, 30s);
    };
    const bool announced = completed(Message::METHOD_POST, defs::kResourceProcessLaunched, [&](Message& m) {
      m.setStringData(defs::kKeyPluginName, plugin);
      m.setStringData(defs::kKeyInstallDir, StringUtl::fromUtf8(folder.string()));
      m.setStringData(defs::kKeyLaunchMode, defs::kModeStartFromOtherPlugin);
    });
    const bool reserved = announced && completed(Message::METHOD_POST, defs::kResourceAutorun, nullptr);
    const bool ended =
        announced && completed(Message::METHOD_DELETE, defs::kResourceProcessLaunched, nullptr);
    receiver.stop();
    return reserved && ended;
  }
  void SetUp() override {
    NotifierE2eTest::SetUp();
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(tessaband::test::makeAdministrator(user.name, "tbntfadm"));
    // The fixture's own logon of the user (straight into the table) is not what is tested here.
    std::error_code ec;
    tessaband::platform::logoffUser(user.name, ec);
  }
  void TearDown() override {
    for (pid_t pid : agents) {
      ::kill(pid, SIGKILL);
      tessaband::platform::waitChild(pid, true);
    }
    NotifierE2eTest::TearDown();
  }

  struct Agent {
    pid_t pid = -1;
    fs::path out;
    std::string output() const { return tessaband::test::readTextFile(out); }
    bool says(const std::string& line) const { return output().find(line + "\n") != std::string::npos; }
  };

  // The agent as the account on the display, with the session's bus and more variables.
  Agent startAgent(const tessaband::test::TestUser& as, const std::string& display, const std::string& bus,
                   const tessaband::platform::Environment& more = {}) {
    Agent agent;
    agent.out = h.root() / ("agent-" + as.name + "-" + std::to_string(++agentRuns) + ".out");
    std::error_code ec;
    auto token = tessaband::platform::tokenForUser(as.name, ec);
    EXPECT_TRUE(token) << ec.message();
    if (!token) return agent;
    tessaband::platform::StartOptions options;
    options.token = &*token;
    options.outputFile = agent.out.string();
    options.environment = tessaband::platform::Environment{{"TESSABAND_ROOT", h.root().string()},
                                                           {"HOME", as.home},
                                                           {"PATH", "/usr/bin:/bin"},
                                                           {"DISPLAY", display},
                                                           {"DBUS_SESSION_BUS_ADDRESS", bus},
                                                           {"LANG", "en_US.UTF-8"}};
    for (const auto& v : more) options.environment->push_back(v);
    const std::string program = std::string(TB_BINARY_DIR) + "/platform/session-agent";
    auto pid = tessaband::platform::startProcess(program, {program}, options, ec);
    EXPECT_TRUE(pid) << ec.message();
    if (pid) {
      agent.pid = *pid;
      agents.push_back(*pid);
    }
    return agent;
  }

  static bool loggedOn(const std::string& name) {
    return tessaband::platform::findSessionOfUser(name).has_value();
  }

  // The user's notifier started in the session and shows an update's balloon on the user's desktop.
  void notificationShows() {
    // Started elevated for the administrator, it becomes the user at once.
    const std::string uid = "\t" + std::to_string(user.uid) + "\t";
    ASSERT_TRUE(tessaband::test::eventually(
        [&] {
          const auto pids = notifierPids();
          return pids.size() == 1 && statusLine(pids[0], "Uid").rfind(uid, 0) == 0;
        },
        60s))
        << logsOf("mtesskrn") << logsOf("mtessntf");
    const auto sleeper = startAwaitedProcess(user, 10);
    ASSERT_TRUE(sleeper);
    const auto answers =
        lines(startClient(user, {updateCase(0, 0, (h.opt() / "probe" / "probe.sh").string(), *sleeper)}), 1);
    ASSERT_EQ(answers.size(), 1u) << diagnostics();
    EXPECT_EQ(answers[0]["result"], "complete");
    const auto notify = desktop->waitForRecord("Notify", 0, 30s);
    ASSERT_TRUE(notify) << diagnostics();
    EXPECT_EQ((*notify)["summary"], "Updates available");
  }

  std::vector<pid_t> agents;
  int agentRuns = 0;
};

}  // namespace notifier_test

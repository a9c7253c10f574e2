// Faults of the service's plug-in host, each against the real service with real plug-in
// processes: the autorun pass, an uninstall followed by an install in one run, plug-ins killed
// under load, the stop while requests are in flight, and a stop that is not answered.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "testsupport/e2e_harness.h"
#include "testsupport/test_users.h"
#include "testsupport/timing_file.h"

using namespace svc_test;
namespace reg = tessaband::platform::registry;

namespace {

const std::string kPluginKey = "SYSTEM\\CurrentControlSet\\services\\MarvuKivalo\\Parameters\\plugin";
const MessageActor kService(L"mtesskrn", L"");

// The options of a root process that carries the identity of the account, as sudo gives it.
tessaband::platform::StartOptions asSudoOf(const tessaband::test::TestUser& user) {
  tessaband::platform::Environment env = tessaband::platform::currentEnvironment();
  env.emplace_back("SUDO_USER", user.name);
  env.emplace_back("SUDO_UID", std::to_string(user.uid));
  env.emplace_back("SUDO_GID", std::to_string(user.gid));
  tessaband::platform::StartOptions options;
  options.environment = env;
  options.nullStandardStreams = true;
  return options;
}

std::vector<std::string> registeredPlugins() {
  std::vector<std::string> names;
  reg::listSubKeys(reg::Hive::LocalMachine, kPluginKey, names);
  std::sort(names.begin(), names.end());
  return names;
}

class ServiceFaultsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  }

  // The service running with the plug-in tbecho installed, and the test user logged on.
  MessageActor startWithEcho(const std::string& options = "") {
    tessaband::test::TestUser user = tessaband::test::ensureTestUser("tbsvc_user");
    h.stagePlugin("tbecho", options);
    EXPECT_TRUE(h.createService());
    EXPECT_EQ(h.ctl({"session", "logon", user.name}).exitCode, 0);
    EXPECT_TRUE(h.startService({"tessaband_service_arg_launched_from_n"}));
    EXPECT_TRUE(h.connectDriver());
    EXPECT_TRUE(h.install("tbecho").ok);
    return MessageActor(L"tbecho", StringUtl::fromUtf8(user.name));
  }

  Answer ask(const MessageActor& echo, int timeoutMs = 60000) {
    return h.call(
        echo, Message::METHOD_GET, L"/echo/", [](Message& m) { m.setIntegerData(L"process_id", 0); },
        timeoutMs);
  }

  // Sends `count` requests for the plug-in at once, each from a thread of its own.
  std::vector<std::thread> burst(const MessageActor& echo, int count) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) threads.emplace_back([this, echo] { ask(echo, 8000); });
    return threads;
  }

  Answer stopFor(const MessageActor& echo) {
    return h.call(
        kService, Message::METHOD_DELETE, L"/system/plugin/process/",
        [&](Message& m) {
          m.setStringData(L"plugin_name", echo.plugin());
          m.setStringData(L"user", echo.user());
        },
        60000);
  }

  Harness h;
};

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST_F(ServiceFaultsE2E, StopWithSixtyRequestsInFlightEndsSoon) {
  for (bool serviceStop : {false, true}) {
    SCOPED_TRACE(serviceStop ? "service stop" : "DELETE /system/plugin/process/");
    if (serviceStop) {
      ASSERT_TRUE(h.startService({"tessaband_service_arg_launched_from_n"}));
      ASSERT_TRUE(h.connectDriver());
    }
    const MessageActor echo =
        serviceStop ? MessageActor(L"tbecho", StringUtl::fromUtf8("tbsvc_user")) : startWithEcho();
    Answer first = ask(echo);
    ASSERT_TRUE(first.ok) << (first.error ? first.error->getDetails() : L"no answer");
    auto pid = static_cast<pid_t>(first.message->getIntegerData(L"pid"));

    std::vector<std::thread> threads = burst(echo, 60);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto began = Clock::now();
    if (serviceStop) {
      EXPECT_TRUE(h.stopService());
    } else {
      Answer stopped = stopFor(echo);
      EXPECT_TRUE(stopped.ok) << (stopped.error ? stopped.error->getDetails() : L"no answer");
    }
    // Generous: the product's wait for an answer is 45 s.
    const double took = secondsSince(began);
    std::cout << "the stop took " << took << " s\n";
    EXPECT_LT(took, 5.0);
    EXPECT_TRUE(
        eventually([&] { return !tessaband::platform::isProcessRunning(pid); }, std::chrono::seconds(5)));
    for (auto& t : threads) t.join();
    if (!serviceStop) {
      ASSERT_TRUE(h.stopService());
    }
  }
}

// Makes the next process of the machine take the pid (as root, through ns_last_pid); a child that
// only sleeps. Returns its pid, or 0 when another process took the pid first.
pid_t childAtPid(pid_t wanted) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      if (!last) return 0;
      last << (wanted - 1);
    }
    pid_t child = ::fork();
    if (child == 0) {
      ::pause();
      ::_exit(0);
    }
    if (child == wanted) return child;
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
  return 0;
}

TEST_F(ServiceFaultsE2E, StopWaitEndsWithTheProcessAndSparesItsPidsNextOwner) {
  // A plug-in that never answers the stop, killed from outside while the service waits for it.
  const MessageActor echo = startWithEcho("--ignore-stop");
  Answer first = ask(echo);
  ASSERT_TRUE(first.ok) << (first.error ? first.error->getDetails() : L"no answer");
  auto pid = static_cast<pid_t>(first.message->getIntegerData(L"pid"));

  Answer stopped;
  auto began = Clock::now();
  std::thread stopper([&] { stopped = stopFor(echo); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The service reaps its ended children; then the pid is free for another process.
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); },
                         std::chrono::seconds(15)));
  pid_t decoy = childAtPid(pid);
  stopper.join();
  EXPECT_TRUE(stopped.ok) << (stopped.error ? stopped.error->getDetails() : L"no answer");
  EXPECT_LT(secondsSince(began), 20.0);  // not the 45 s of a wait for an answer that cannot come
  if (decoy == 0) std::cout << "no process could be given the pid " << pid << "\n";
  if (decoy > 0) {
    EXPECT_TRUE(tessaband::platform::isProcessRunning(decoy)) << "the pid's new owner was signalled";
    ::kill(decoy, SIGKILL);
    ::waitpid(decoy, nullptr, 0);
  }
  ASSERT_TRUE(h.stopService());
}

TEST_F(ServiceFaultsE2E, BrokenAutorunEntryDoesNotKeepTheNextPluginFromStarting) {
  tessaband::test::TestUser admin = tessaband::test::ensureTestUser("tbsvc_admin");
  ASSERT_TRUE(tessaband::test::makeAdministrator(admin.name, "tbsvcadm"));
  h.stagePlugin("tbclient");
  ASSERT_TRUE(h.createService());
  ASSERT_TRUE(h.startService({"tessaband_service_arg_launched_from_n"}));
  ASSERT_TRUE(h.connectDriver());
  ASSERT_TRUE(h.install("tbclient").ok);
  ASSERT_TRUE(h.stopService());

  // An entry sorted before the sound one whose program is gone, both reserved for autorun.
  const std::vector<std::uint8_t> reserved{1};
  ASSERT_EQ(reg::setString(reg::Hive::LocalMachine, kPluginKey + "\\tbaaa", "path",
                           "\"" + (h.opt() / "tbaaa" / "tbaaa").string() + "\""),
            reg::Status::Ok);
  ASSERT_EQ(reg::setString(reg::Hive::LocalMachine, kPluginKey + "\\tbaaa", "version", "1.0.0"),
            reg::Status::Ok);
  for (const char* name : {"tbaaa", "tbclient"})
    ASSERT_EQ(
        reg::setValue(reg::Hive::LocalMachine, kPluginKey + "\\" + name, "autorun", reg::REG_NONE, reserved),
        reg::Status::Ok);

  ASSERT_EQ(h.ctl({"session", "logon", admin.name}).exitCode, 0);
  ASSERT_TRUE(h.startService());
  EXPECT_TRUE(eventually([&] { return h.logLines("start tbclient " + admin.name + " resume").size() == 1; }));
  EXPECT_TRUE(h.logLines("start tbaaa").empty());
  ASSERT_TRUE(h.stopService());
}

TEST_F(ServiceFaultsE2E, UninstallThenInstallInOneRunWritesTheKeyAgain) {
  h.stagePlugin("tbecho");
  ASSERT_TRUE(h.createService());
  ASSERT_TRUE(h.startService({"tessaband_service_arg_launched_from_n"}));
  ASSERT_TRUE(h.connectDriver());
  ASSERT_TRUE(h.install("tbecho").ok);
  Answer removed = h.call(
      kService, Message::METHOD_DELETE, L"/system/plugin/",
      [](Message& m) { m.setStringData(L"plugin_name", L"tbecho"); }, 60000);
  ASSERT_TRUE(removed.ok) << (removed.error ? removed.error->getDetails() : L"no answer");
  EXPECT_EQ(registeredPlugins(), (std::vector<std::string>{"tbdriver"}));

  // The new install reads its plugin.json (a new version) and runs its install step again.
  h.stagePlugin("tbecho", "", "2.0.0");
  ASSERT_TRUE(h.install("tbecho").ok);
  EXPECT_EQ(h.logLines("start tbecho root install ").size(), 2u);
  EXPECT_EQ(registeredPlugins(), (std::vector<std::string>{"tbdriver", "tbecho"}));

  // After a restart the service knows the plug-in from its key.
  ASSERT_TRUE(h.stopService());
  ASSERT_TRUE(h.startService({"tessaband_service_arg_launched_from_n"}));
  ASSERT_TRUE(h.connectDriver());
  Answer list = h.call(kService, Message::METHOD_GET, L"/system/pluginlist/");
  ASSERT_TRUE(list.ok);
  EXPECT_EQ(list.message->getStringData(L"tbecho"), L"2.0.0");
  ASSERT_TRUE(h.stopService());
}

TEST_F(ServiceFaultsE2E, PluginKilledUnderLoadOrTwiceIsStartedAgainByTheNextRequest) {
  tessaband::test::TestUser user = tessaband::test::ensureTestUser("tbsvc_user");
  const MessageActor echo(L"tbecho", StringUtl::fromUtf8(user.name));
  h.stagePlugin("tbecho");
  ASSERT_TRUE(h.createService());
  ASSERT_EQ(h.ctl({"session", "logon", user.name}).exitCode, 0);
  ASSERT_TRUE(h.startService({"tessaband_service_arg_launched_from_n"}));
  ASSERT_TRUE(h.connectDriver());
  ASSERT_TRUE(h.install("tbecho").ok);
  auto ask = [&](int timeoutMs = 60000) {
    return h.call(
        echo, Message::METHOD_GET, L"/echo/", [](Message& m) { m.setIntegerData(L"process_id", 0); },
        timeoutMs);
  };
  Answer first = ask();
  ASSERT_TRUE(first.ok) << (first.error ? first.error->getDetails() : L"no answer");
  auto pid = static_cast<pid_t>(first.message->getIntegerData(L"pid"));

  // Killed while a burst of requests for it is on the way: the burst's answers may be errors, but
  // each request gets its final answer, and the next request for the same user starts it afresh
  // and is answered.
  std::vector<Answer> answers(40);
  std::vector<std::thread> burst;
  for (int i = 0; i < 40; ++i) {
    burst.emplace_back([&, i] { answers[i] = ask(); });
    if (i == 20) {
      EXPECT_EQ(::kill(pid, SIGKILL), 0);
    }
  }
  for (auto& t : burst) t.join();
  for (int i = 0; i < 40; ++i) {
    EXPECT_TRUE(answers[i].done) << "request " << i << " got no final answer (" << answers[i].accepts
                                 << " accepts)";
  }
  Harness::reap();
  Answer after = ask();
  ASSERT_TRUE(after.ok) << (after.error ? std::to_string(after.error->getCode()) : "no answer");
  EXPECT_TRUE(h.logLines("start tbecho " + user.name + " start_limited_communication").empty());

  // Killed twice, 3 s apart: each next request is answered by a new process.
  for (int round = 0; round < 2; ++round) {
    pid = static_cast<pid_t>(after.message->getIntegerData(L"pid"));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    Harness::reap();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    after = ask();
    ASSERT_TRUE(after.ok) << round << " "
                          << (after.error ? std::to_string(after.error->getCode()) : "no answer");
    EXPECT_NE(after.message->getIntegerData(L"pid"), pid);
  }
  EXPECT_TRUE(h.logLines("start tbecho " + user.name + " start_limited_communication").empty());
  ASSERT_TRUE(h.stopService());
}

// A request whose target will never serve it ends within seconds with the service's error, not
// after the delivery window or the requester's own limit: a plug-in that is not installed, one whose
// started process ends without announcing itself, and one whose process is killed after it
// accepted the request.
TEST_F(ServiceFaultsE2E, RequestWhoseTargetNeverServesItEndsWithinSeconds) {
  h.stagePlugin("tbquitter", "--end-unannounced");
  const MessageActor echo = startWithEcho();
  ASSERT_TRUE(h.install("tbquitter").ok);
  const Answer first = ask(echo);
  ASSERT_TRUE(first.ok);
  const auto echoPid = static_cast<pid_t>(first.message->getIntegerData(L"pid"));
  struct Row {
    const char* name;
    MessageActor to;
    const wchar_t* resource;
    pid_t killAfterAccept;
    std::wstring details;
  } rows[] = {
      {"not installed", MessageActor(L"tbnothere", L"root"), L"/echo/", 0, L"tbnothere is not installed"},
      {"ends unannounced", MessageActor(L"tbquitter", L"root"), L"/echo/", 0,
       L"MessageSender::eDestinationDoesNotExist"},
      {"killed after its Accept", echo, L"/hang/", echoPid, L"the process serving the request has ended"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::thread killer;
    if (row.killAfterAccept > 0)
      killer = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ::kill(row.killAfterAccept, SIGKILL);
      });
    const auto started = std::chrono::steady_clock::now();
    const Answer a = h.call(
        row.to, Message::METHOD_GET, row.resource, [](Message& m) { m.setIntegerData(L"process_id", 0); },
        30000);
    const auto waited = std::chrono::steady_clock::now() - started;
    if (killer.joinable()) killer.join();
    ASSERT_TRUE(a.done);
    ASSERT_TRUE(a.error.has_value());
    EXPECT_EQ(a.error->getCode(), 5006);
    EXPECT_EQ(a.error->getDetails(), row.details);
    EXPECT_LT(waited, std::chrono::seconds(10));
    if (row.killAfterAccept > 0) {
      EXPECT_EQ(a.accepts, 1);
    }
  }
  // The killed instance is started again by the next request.
  EXPECT_TRUE(ask(echo).ok);
  ASSERT_TRUE(h.stopService());
}

TEST_F(ServiceFaultsE2E, ActiveUserListIsTheRequestersAndGoneOnceRead) {
  const MessageActor echo = startWithEcho();
  tessaband::test::TestUser user = tessaband::test::ensureTestUser("tbsvc_user");
  // The end point of the test account served by a root process that carries the account's
  // identity, as sudo gives it: the account of the sender (root) is not the end point's user.
  const tessaband::platform::StartOptions options = asSudoOf(user);
  const std::string program = (h.opt() / "tbecho" / "tbecho").string();
  std::error_code ec;
  auto pid = tessaband::platform::startProcess(
      program, {program, "--log", h.logPath().string(), "-l", "start_from_other_plugin"}, options, ec);
  ASSERT_TRUE(pid) << ec.message();
  ASSERT_TRUE(eventually([&] { return !h.logLines("announced tbecho ok").empty(); }));

  Answer asked = h.call(echo, Message::METHOD_POST, L"/ask/", [](Message& m) {
    m.setIntegerData(L"method", Message::METHOD_GET);
    m.setStringData(L"resource", L"/system/plugin/activeuserlist/");
    m.setStringData(L"plugin_name", L"tbecho");
  });
  ASSERT_TRUE(asked.ok) << (asked.error ? asked.error->getDetails() : L"no answer");
  // The requester read its list and deleted it: no list is left in any temporary folder.
  auto leftovers = [&] {
    std::vector<std::string> files;
    std::error_code walk;
    for (std::filesystem::recursive_directory_iterator it(h.dataFolder() / "_temp", walk), end;
         !walk && it != end; it.increment(walk))
      if (it->is_regular_file()) files.push_back(it->path().string());
    return files;
  };
  EXPECT_TRUE(eventually([&] { return leftovers().empty(); }, std::chrono::seconds(5)))
      << ::testing::PrintToString(leftovers());
  ASSERT_TRUE(h.stopService());
  ::kill(*pid, SIGKILL);
  tessaband::platform::waitChild(*pid, true);
}

// A process of the end point's user that announces itself (root carrying the user, as the main
// program runs from the menu) while the service's own start for that end point has not announced
// itself, or runs beside it, has taken the end point: its requests, its liveness and its stop
// notice are the announcer's, whatever becomes of the process the service started.
TEST_F(ServiceFaultsE2E, AProcessThatAnnouncesItselfTakesTheEndPointFromTheOneTheServiceStarted) {
  h.stagePlugin("tbquiet", "--silent");
  const MessageActor echo = startWithEcho();
  ASSERT_TRUE(h.install("tbquiet").ok);
  tessaband::test::TestUser user = tessaband::test::ensureTestUser("tbsvc_user");
  struct Row {
    const char* what;
    MessageActor actor;
    bool servesFirst;  // the service's instance announces itself and answers the first request
  } rows[] = {{"the started one has not announced itself", MessageActor(L"tbquiet", echo.user()), false},
              {"the started one has announced itself", echo, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string plugin = StringUtl::toUtf8(row.actor.plugin());
    const auto startedBefore = h.logLines("start " + plugin + " " + user.name).size();
    // The service starts its instance for a request, which waits while that one stays silent.
    Answer first;
    std::thread asking([&] { first = ask(row.actor, 60000); });
    ASSERT_TRUE(
        eventually([&] { return h.logLines("start " + plugin + " " + user.name).size() > startedBefore; }));
    const auto started = h.logLines("start " + plugin + " " + user.name).back();
    const pid_t serviceStarted = static_cast<pid_t>(std::stol(started.substr(started.rfind(' ') + 1)));

    if (row.servesFirst) asking.join();
    const std::string announced = "announced " + plugin + " ok";
    const auto announcedBefore = h.logLines(announced).size();
    const tessaband::platform::StartOptions options = asSudoOf(user);
    const std::string program = (h.opt() / plugin / plugin).string();
    std::error_code ec;
    const auto announcer = tessaband::platform::startProcess(
        program, {program, "--log", h.logPath().string(), "-l", "start_from_other_plugin"}, options, ec);
    ASSERT_TRUE(announcer) << ec.message();
    ASSERT_TRUE(eventually([&] { return h.logLines(announced).size() > announcedBefore; }));
    if (!row.servesFirst) asking.join();
    ASSERT_TRUE(first.ok) << (first.error ? first.error->getDetails() : L"no answer");
    EXPECT_EQ(first.message->getIntegerData(L"pid"), row.servesFirst ? serviceStarted : *announcer);

    // The service's own instance ends: the end point lives on with its announcer.
    ::kill(serviceStarted, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !tessaband::platform::isProcessRunning(serviceStarted); }));
    const Answer after = ask(row.actor, 20000);
    ASSERT_TRUE(after.ok) << (after.error ? after.error->getDetails() : L"no answer");
    EXPECT_EQ(after.message->getIntegerData(L"pid"), *announcer);
    // Its stop notice is its own.
    const Answer notice = h.call(row.actor, Message::METHOD_POST, L"/ask/", [](Message& m) {
      m.setIntegerData(L"method", Message::METHOD_DELETE);
      m.setStringData(L"resource", L"/system/plugin/process/launched/");
    });
    EXPECT_TRUE(notice.ok) << (notice.error ? notice.error->getDetails() : L"no answer");
    EXPECT_EQ(h.serviceLog().find("refused: /system/plugin/process/launched/"), std::string::npos);
    ::kill(*announcer, SIGKILL);
    tessaband::platform::waitChild(*announcer, true);
  }
  ASSERT_TRUE(h.stopService());
}

// While a stop waits for a plug-in that does not answer it, the service's other requests are
// served. The stop's wait is 10 s here (its real length is ServiceSlowE2E's).
TEST_F(ServiceFaultsE2E, AStopThatIsNotAnsweredHoldsBackNoOtherRequest) {
  tessaband::test::writeTimingFile(h.root(), {{tessaband::timing_key::kStopWait, std::chrono::seconds(10)}});
  h.stagePlugin("tbdeaf", "--ignore-stop");
  ASSERT_TRUE(h.createService());
  ASSERT_TRUE(h.startService({"tessaband_service_arg_launched_from_n"}));
  ASSERT_TRUE(h.connectDriver());
  ASSERT_TRUE(h.install("tbdeaf").ok);
  ASSERT_TRUE(h.call(MessageActor(L"tbdeaf", L"root"), Message::METHOD_GET, L"/echo/", nullptr, 60000).ok);

  Answer stopped;
  std::atomic<bool> stopEnded{false};
  const auto started = std::chrono::steady_clock::now();
  std::thread stop([&] {
    stopped = h.call(
        kService, Message::METHOD_DELETE, L"/system/plugin/process/",
        [](Message& m) {
          m.setStringData(L"plugin_name", L"tbdeaf");
          m.setStringData(L"user", L"root");
        },
        70000);
    stopEnded = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // While the stop waits for its plug-in, the service's other requests are served.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(h.call(kService, Message::METHOD_GET, L"/system/pluginlist/", nullptr, 3000).ok);
  }
  EXPECT_FALSE(stopEnded) << "the stop no longer waited for its plug-in";
  stop.join();
  EXPECT_TRUE(stopped.ok);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(9900)) << "the stop waited the machine's window";
  EXPECT_LT(took, std::chrono::seconds(40)) << "the stop waited the product's window, not the machine's";
  ASSERT_TRUE(h.stopService());
}

// An install run that never announces itself is answered 5008 after the 45 readiness tests, each
// the machine's pause apart: 100 ms here (the real second is ServiceSlowE2E's).
TEST_F(ServiceFaultsE2E, InstallRunThatNeverAnnouncesIsAnsweredAfterTheMachinesReadinessWait) {
  tessaband::test::writeTimingFile(
      h.root(), {{tessaband::timing_key::kReadyPollInterval, std::chrono::milliseconds(100)}});
  h.stagePlugin("tbmute", "--never-announce");
  ASSERT_TRUE(h.createService());
  ASSERT_TRUE(h.startService({"tessaband_service_arg_launched_from_n"}));
  ASSERT_TRUE(h.connectDriver());
  const auto started = std::chrono::steady_clock::now();
  Answer a = h.install("tbmute");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(a.done);
  ASSERT_TRUE(a.error.has_value());
  EXPECT_EQ(a.error->getCode(), 5008);
  EXPECT_GE(took, std::chrono::milliseconds(4400));
  EXPECT_LT(took, std::chrono::seconds(30));
  ASSERT_TRUE(h.stopService());
}

}  // namespace

// The lines of every log of the machine (the service's, the plug-ins', this process's) that tell of
// a message that found no room or was dropped, each after its file's name.
std::string lostMessageLines(const Harness& h) {
  std::vector<fs::path> files{h.logPath()};
  std::error_code ec;
  for (fs::recursive_directory_iterator it(h.dataFolder(), ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && it->path().extension() == ".log") files.push_back(it->path());
  std::string text;
  for (const auto& f : files) {
    std::ifstream in(f);
    for (std::string line; std::getline(in, line);)
      if (line.find("no room") != std::string::npos || line.find("dropped") != std::string::npos)
        text += f.filename().string() + ": " + line + "\n";
  }
  return text.empty() ? "no log line tells of a message without room or dropped\n" : text;
}

// A burst of requests, each from a thread of its own: every request gets its answer (an end point
// without room is tried again later, never given up at once), none late. Prints what it took, and
// on a failure the lines of the machine's logs about messages without room or dropped.
void expectEveryRequestAnswered(const Harness& h, const std::function<Answer()>& ask, int requests,
                                double seconds) {
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  const auto began = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < requests; ++i) {
    threads.emplace_back([&] {
      Answer a = ask();
      (a.ok ? answered : failed)++;
    });
  }
  for (auto& t : threads) t.join();
  const double took = secondsSince(began);
  std::cout << requests << " requests answered in " << took << " s, " << failed << " not\n";
  EXPECT_EQ(answered.load(), requests);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LT(took, seconds);
  if (::testing::Test::HasFailure())
    std::cout << "---- messages without room or dropped ----\n" << lostMessageLines(h) << "---- end ----\n";
}

// With the service's and the framework's pauses at 0 the answers of a thousand requests fill the end
// points faster than their owners read them.
TEST_F(ServiceFaultsE2E, AThousandRequestsAtOnceWithNoPauseAreAllAnswered) {
  tessaband::test::writeTimingFile(h.root(),
                                   {{tessaband::timing_key::kSendPause, std::chrono::milliseconds(0)},
                                    {tessaband::timing_key::kHandlingPause, std::chrono::milliseconds(0)}});
  const MessageActor echo = startWithEcho();
  ASSERT_TRUE(ask(echo).ok);
  expectEveryRequestAnswered(
      h, [&] { return ask(echo, 40000); }, 1000, 40.0);
  ASSERT_TRUE(h.stopService());
}

// The same with the usual pauses (a hundred: each delivery is paced).
TEST_F(ServiceFaultsE2E, AHundredRequestsAtOnceWithTheUsualPausesAreAllAnswered) {
  const MessageActor echo = startWithEcho();
  ASSERT_TRUE(ask(echo).ok);
  expectEveryRequestAnswered(
      h, [&] { return ask(echo, 40000); }, 100, 40.0);
  ASSERT_TRUE(h.stopService());
}

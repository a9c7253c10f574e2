// A stop, and the shutdown that stops every service, end within the stop's bound whichever kind of
// the service's threads does not end: each kind is held by this test (stopped under ptrace, as a
// thread stuck in its next wait), the stop is timed, and the service's log names what did not end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "testsupport/e2e_harness.h"
#include "testsupport/test_users.h"
#include "testsupport/timing_file.h"

using namespace svc_test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// The plug-ins' stop answer wait of these machines; the stop's bound is 15 s longer.
constexpr auto kStopWait = 3s;
constexpr auto kStopBound = kStopWait + 15s;

std::string threadName(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Threads of a process held in a ptrace stop until the process ends (or this ends).
class HeldThreads {
 public:
  // Holds every thread of `pid` whose name is in `names` (every thread but the main one when
  // `names` is empty).
  HeldThreads(pid_t pid, const std::set<std::string>& names) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
      const std::string name = threadName(pid, tid);
      if (tid == pid || (!names.empty() && names.count(name) == 0)) continue;
      if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) continue;
      if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) continue;
      int status = 0;
      if (::waitpid(tid, &status, __WALL) == tid && WIFSTOPPED(status)) {
        m_tids.push_back(tid);
        m_names.insert(name);
      }
    }
  }
  ~HeldThreads() {
    // Those still there go on; those that ended with their process are collected.
    for (pid_t tid : m_tids) ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    collect();
  }
  // Collects the held threads that have ended (their process ended beneath them).
  void collect() {
    int status = 0;
    for (pid_t tid : m_tids)
      while (::waitpid(tid, &status, __WALL | WNOHANG) == tid) {
      }
  }
  const std::set<std::string>& names() const { return m_names; }
  std::size_t count() const { return m_tids.size(); }

 private:
  std::vector<pid_t> m_tids;
  std::set<std::string> m_names;
};

TEST(ServiceStopBound, AStopEndsWithinItsBoundWhicheverKindOfThreadIsHeldAndNamesIt) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  struct Case {
    const char* what;
    std::set<std::string> held;  // empty: every thread but the main one
    bool shutdown;               // stopped by platformctl shutdown, else by platformctl service stop
    const char* named;           // in the line that says what the stop waited for (null: any step)
  };
  const Case cases[] = {
      {"the sending threads", {"send-requests", "send-answers", "send-launches"}, false, "send-"},
      {"the receiving threads", {"queue-receive"}, true, nullptr},
      {"every thread", {}, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    tessaband::test::writeTimingFile(h.root(), {{tessaband::timing_key::kStopWait, kStopWait}});
    h.stagePlugin("tbecho");
    ASSERT_TRUE(h.createService());
    ASSERT_TRUE(h.startService({"tessaband_service_arg_launched_from_n"}));
    ASSERT_TRUE(h.connectDriver());
    ASSERT_TRUE(h.install("tbecho").ok);
    // A running plug-in, so that the stop has one to stop.
    const Answer echo = h.call(
        MessageActor(L"tbecho", L"root"), Message::METHOD_GET, L"/echo/",
        [](Message& m) { m.setIntegerData(L"process_id", 0); }, 60000);
    ASSERT_TRUE(echo.ok);
    h.disconnectDriver();
    const pid_t service = h.servicePid();
    ASSERT_GT(service, 0);
    std::error_code ec;
    tessaband::platform::ProcessHandle process = tessaband::platform::ProcessHandle::open(service, ec);
    ASSERT_TRUE(process.valid()) << ec.message();
    HeldThreads held(service, c.held);
    ASSERT_GT(held.count(), 0u);
    if (!c.held.empty()) {
      EXPECT_EQ(held.names(), c.held);
    }

    const auto begin = Clock::now();
    const auto r = c.shutdown ? h.ctl({"shutdown"}) : h.ctl({"service", "stop", kServiceName});
    const auto answered = Clock::now() - begin;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(tessaband::platform::scm::waitForState(kServiceName, tessaband::platform::scm::State::Stopped,
                                                       30000));
    // Within the bound, and far below the hold (which lasts as long as the test lets it).
    EXPECT_LT(answered, kStopBound + 15s);
    const bool ended = tessaband::test::eventually(
        [&] {
          held.collect();
          return !process.isRunning();
        },
        30s);
    EXPECT_TRUE(ended) << "the service's process runs on";
    EXPECT_LT(Clock::now() - begin, kStopBound + 30s);
    const std::string log = h.serviceLog();
    const auto line = log.find("the stop did not end within " + std::to_string(kStopBound.count()) + " s: ");
    ASSERT_NE(line, std::string::npos) << log;
    if (c.named) {
      const std::string text = log.substr(line, log.find('\n', line) - line);
      EXPECT_NE(text.find(c.named), std::string::npos) << text;
    }
    if (!ended) process.signal(SIGKILL);
  }
}

}  // namespace

// What mtessman's two user-facing starts cost, as real processes on a machine of the bench's own
// (the staging of the program's end-to-end tests). Run by hand, as root, on an idle machine; ctest
// does not run it. Prints every round and the median in milliseconds.
//
//  - SilentCheck: a test administrator's requester (the clients' test tool) sends the silent update
//    check; the service starts "mtessman -l start_from_k" for it, and the instance answers Complete.
//    Per round: "instance" is from the instance's first log line (its start by the service) to the
//    line it writes once the Complete is out; "round trip" is the requester's whole run, from its
//    own start to its end (an upper bound).
//  - FirstScreen: mtessman started as root carrying the administrator on an Xvfb server of the
//    bench, to its first screen (the splash) mapped; the X server is polled every 5 ms.
//
// Usage: program_mtessman_bench [--gtest_filter=*SilentCheck*|*FirstScreen*]; the rounds come from
// TB_BENCH_ROUNDS (default 9).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "installer/helmswardn/program/tests/mtessman_fixture.h"
#include "messaging/MessageQueue.h"
#include "platform/testing/child_process.h"
#include "testsupport/gui/gui_harness.h"
#include "testsupport/gui/xvfb_server.h"

using namespace mtessman_test;
using Clock = std::chrono::steady_clock;

namespace {

int rounds() {
  const char* text = std::getenv("TB_BENCH_ROUNDS");
  const int n = text ? std::atoi(text) : 9;
  return n > 0 ? n : 9;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The milliseconds of the day of a log line's time stamp ("[tag][program][YYYY-MM-DD HH-MM-SS-mmm]").
long long lineMillis(const std::string& line) {
  const auto open = line.find("][", line.find("][") + 2);
  if (open == std::string::npos) return -1;
  const auto blank = line.find(' ', open);
  if (blank == std::string::npos) return -1;
  int h = 0, m = 0, s = 0, ms = 0;
  if (std::sscanf(line.c_str() + blank + 1, "%d-%d-%d-%d", &h, &m, &s, &ms) != 4) return -1;
  return ((h * 60LL + m) * 60 + s) * 1000 + ms;
}

class MtessmanBench : public MtessmanTest {
 protected:
  void SetUp() override {
    MtessmanTest::SetUp();
    if (IsSkipped()) return;
    admin = tessaband::test::ensureTestUser("tbman_admin");
    ASSERT_TRUE(tessaband::test::makeAdministrator(admin.name, "tbmanadm"));
    client = tessaband::test::stageSorvoClient(h.opt());
    ASSERT_FALSE(client.empty());
    ASSERT_EQ(run({"--install"}).exitCode, 0);
    ASSERT_TRUE(noProgramRuns());
    // The requester is installed through the service that the install started.
    ASSERT_TRUE(h.connectDriver());
    ASSERT_TRUE(h.installFrom(tessaband::test::kSorvoClientName, client.parent_path()).ok);
    const auto r = tessaband::test::runProcess(
        {(fs::path(TB_BINARY_DIR) / "standins" / "mtessaxb" / "make-catalogue").string(), "--version",
         "9.0.0.0", "--report-dir", (h.root() / "reports").string()});
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }

  tessaband::test::TestUser admin;
  fs::path client;
};

}  // namespace

TEST_F(MtessmanBench, SilentCheck) {
  ASSERT_TRUE(tessaband::msg_queue::prepareEndpointFolder(StringUtl::fromUtf8(admin.name)));
  const fs::path out = h.root() / "out";
  fs::create_directories(out);
  fs::permissions(out, fs::perms(0777));
  // A first round starts the download module; it is not counted.
  askAs(admin, client, h.root(), out / "warm.jsonl", "silent-check");
  ASSERT_TRUE(noProgramRuns());
  std::vector<double> instance, roundTrip;
  for (int i = 0; i < rounds(); ++i) {
    const auto before = logFiles();
    const auto started = Clock::now();
    const json line =
        askAs(admin, client, h.root(), out / ("round" + std::to_string(i) + ".jsonl"), "silent-check");
    const double total = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    ASSERT_EQ(line["result"], true) << line.dump();
    ASSERT_TRUE(noProgramRuns());
    long long first = -1, answered = -1;
    for (const auto& l : newLogLines(before)) {
      if (first < 0 && l.find("Input command line:") != std::string::npos) first = lineMillis(l);
      if (l.find("Trace::Out Receive: GET/resource_newer_tessaband_update_check_silent") != std::string::npos)
        answered = lineMillis(l);
    }
    ASSERT_GE(first, 0);
    ASSERT_GE(answered, first);
    instance.push_back(static_cast<double>(answered - first));
    roundTrip.push_back(total);
    std::printf("round %d: instance %.0f ms, round trip %.0f ms\n", i + 1, instance.back(), total);
  }
  std::printf("silent check, median: instance %.0f ms, round trip %.0f ms (%d rounds)\n", median(instance),
              median(roundTrip), rounds());
}

TEST_F(MtessmanBench, FirstScreen) {
  tessaband::test::XvfbServer server;
  ASSERT_TRUE(server.running());
  server.applyEnvironment();
  std::vector<double> shown;
  for (int i = 0; i < rounds(); ++i) {
    std::vector<std::string> argv{program().string()};
    tessaband::platform::Environment env = tessaband::platform::currentEnvironment();
    env.emplace_back("SUDO_USER", admin.name);
    env.emplace_back("SUDO_UID", std::to_string(admin.uid));
    env.emplace_back("SUDO_GID", std::to_string(admin.gid));
    tessaband::platform::StartOptions options;
    options.environment = env;
    options.nullStandardStreams = true;
    std::error_code ec;
    const auto started = Clock::now();
    const pid_t pid = tessaband::platform::startProcess(argv[0], argv, options, ec).value_or(-1);
    ASSERT_GT(pid, 0) << ec.message();
    bool mapped = false;
    while (!mapped && Clock::now() - started < std::chrono::seconds(30)) {
      for (const auto& w : tessaband::test::gui::topLevelWindows())
        if (w.mapped && !w.title.empty()) mapped = true;
      if (!mapped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    ::kill(pid, SIGTERM);
    tessaband::platform::testing::waitForChildWithin(pid, std::chrono::seconds(10));
    ASSERT_TRUE(mapped);
    ASSERT_TRUE(noProgramRuns());
    shown.push_back(ms);
    std::printf("round %d: first screen %.0f ms\n", i + 1, ms);
  }
  std::printf("GUI start to the first screen, median %.0f ms (%d rounds)\n", median(shown), rounds());
}

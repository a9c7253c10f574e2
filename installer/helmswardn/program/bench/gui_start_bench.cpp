// How long the GUI start takes: from SetupHelper::runGui to the first screen of the flow mapped on
// an Xvfb server of the harness, over the probe program (tests/tools/gui_app_probe.cpp). Each
// round starts the probe, reads the moment runGui began from its stderr ("runGui at <us>", on the
// monotonic clock), waits for the probe's "screen shown", then polls the X server every 5 ms until
// the screen's window is mapped, and lets the probe close it. Prints every round and the median in
// milliseconds. The figure includes the load of the machine: run it on an idle one.
//
// Usage: gui_start_bench [ROUNDS]   (default 9)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/gui/gui_harness.h"
#include "testsupport/gui/xvfb_server.h"
#include "testsupport/machine_root.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

long long nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

bool screenMapped() {
  for (const auto& w : tessaband::test::gui::topLevelWindows())
    if (w.title == "Flow screen" && w.mapped) return true;
  return false;
}

// One round; the milliseconds from runGui to the mapped screen, or a negative number on failure.
double round(const std::string& probe, const std::string& errFile) {
  int toChild[2];
  int fromChild[2];
  if (::pipe(toChild) != 0) return -1;
  if (::pipe(fromChild) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_addclose(&actions, toChild[1]);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  posix_spawn_file_actions_addclose(&actions, fromChild[0]);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string word = "flow";
  std::string program = probe;
  char* argv[] = {program.data(), word.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  if (spawned != 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    return -1;
  }
  // The probe says when the flow showed its first screen; from then on the X server is asked
  // until the screen's window is mapped (asking it from the start would load it with
  // connections and slow the very start that is measured).
  std::string out;
  char chunk[256];
  while (out.find("screen shown\n") == std::string::npos) {
    const ssize_t n = ::read(fromChild[0], chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  long long mapped = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (out.find("screen shown\n") != std::string::npos && Clock::now() < deadline) {
    if (screenMapped()) {
      mapped = nowMicros();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (::write(toChild[1], "go\n", 3) != 3) mapped = 0;
  while (::read(fromChild[0], chunk, sizeof chunk) > 0) {
  }
  ::close(fromChild[0]);
  ::close(toChild[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::ifstream in(errFile);
  const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto at = err.find("runGui at ");
  if (mapped == 0 || at == std::string::npos) {
    std::fprintf(stderr, "%s", err.c_str());
    return -1;
  }
  const long long began = std::atoll(err.c_str() + at + 10);
  return static_cast<double>(mapped - began) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a probe that ended early must not end the benchmark
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  tessaband::test::MachineRoot machine;
  tessaband::test::XvfbServer server;
  if (!server.running()) {
    std::fprintf(stderr, "no Xvfb server\n");
    return 2;
  }
  server.applyEnvironment();
  const std::string probe = std::string(TB_TOOLS_DIR) + "/gui_app_probe";
  const std::string errFile = (machine.path() / "probe.err").string();
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const double ms = round(probe, errFile);
    if (ms < 0) {
      std::fprintf(stderr, "round %d failed\n", i + 1);
      return 1;
    }
    std::printf("round %d: %.1f ms\n", i + 1, ms);
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  std::printf("median from runGui to the first screen mapped: %.1f ms over %d rounds\n",
              times[times.size() / 2], rounds);
  return 0;
}

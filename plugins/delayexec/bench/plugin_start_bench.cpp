// One side of scripts/bench-plugin-start.sh: how long a plug-in program takes from its start to its
// first wait for the service, the announcement of its launch. On the machine root that
// TESSABAND_ROOT names, this tool takes the service's queue (no service runs there), starts PROGRAM
// with ARGs RUNS times, one after another, and for each run prints the milliseconds from just
// before the program's start to the arrival of its first message on that queue; the program is
// then killed and reaped. A run whose first message is not a /system/ request of the program, or
// that sends nothing within 20 s, ends the tool with 1.
//   plugin_start_bench RUNS PROGRAM [ARG...]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "messaging/Message.h"
#include "messaging/MessageConstants.h"
#include "messaging/MessageQueue.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace mq = tessaband::msg_queue;

// The first message of the run, and when it came.
struct Arrival {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Clock::time_point> at;
  std::vector<std::uint8_t> bytes;
  std::string error;
};

void kill(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: plugin_start_bench RUNS PROGRAM [ARG...]\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  if (runs <= 0 || std::getenv("TESSABAND_ROOT") == nullptr) {
    std::fprintf(stderr, "plugin_start_bench: RUNS must be a positive number and TESSABAND_ROOT set\n");
    return 2;
  }
  const std::wstring serviceQueue =
      std::wstring(tessaband::plugin::constants::kQueueNamePrefix) + L"mtesskrn";
  Arrival arrival;
  std::optional<mq::Receiver> receiver;
  try {
    receiver.emplace(serviceQueue, mq::Senders::eEveryAccount);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "plugin_start_bench: the service's queue cannot be taken: %s\n", e.what());
    return 1;
  }
  receiver->start(
      [&arrival](const std::vector<std::uint8_t>& bytes, const mq::SenderCredentials&) {
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(arrival.mutex);
        if (arrival.at) return;
        arrival.at = now;
        arrival.bytes = bytes;
        arrival.changed.notify_all();
      },
      [&arrival](const mq::Error& error) {
        std::lock_guard<std::mutex> lock(arrival.mutex);
        arrival.error = error.what();
        arrival.changed.notify_all();
      });

  for (int run = 0; run < runs; ++run) {
    {
      std::lock_guard<std::mutex> lock(arrival.mutex);
      arrival.at.reset();
      arrival.bytes.clear();
    }
    const Clock::time_point begin = Clock::now();
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[2], nullptr, nullptr, argv + 2, environ) != 0) {
      std::fprintf(stderr, "plugin_start_bench: %s cannot be started\n", argv[2]);
      return 1;
    }
    std::unique_lock<std::mutex> lock(arrival.mutex);
    const bool came = arrival.changed.wait_until(lock, begin + std::chrono::seconds(20), [&arrival] {
      return arrival.at.has_value() || !arrival.error.empty();
    });
    const std::optional<Clock::time_point> at = arrival.at;
    const std::vector<std::uint8_t> bytes = arrival.bytes;
    const std::string error = arrival.error;
    lock.unlock();
    kill(pid);
    if (!came || !at) {
      std::fprintf(stderr, "plugin_start_bench: %s sent nothing to the service within 20 s%s%s\n", argv[2],
                   error.empty() ? "" : ": ", error.c_str());
      return 1;
    }
    std::wstring resource;
    try {
      resource = tessaband::plugin::Message::fromBytes(bytes).resource();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "plugin_start_bench: the first message does not decode: %s\n", e.what());
      return 1;
    }
    if (resource.rfind(L"/system/", 0) != 0) {
      std::fprintf(stderr, "plugin_start_bench: the first message is no announcement: %ls\n",
                   resource.c_str());
      return 1;
    }
    std::printf("%.3f\n", std::chrono::duration<double, std::milli>(*at - begin).count());
    std::fflush(stdout);
  }
  return 0;
}

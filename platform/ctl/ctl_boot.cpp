// platformctl boot | shutdown: the machine's start and stop, as the boot unit runs them.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/boot_unit.h"
#include "platform/ctl/commands.h"
#include "platform/scm.h"

namespace tessaband::platform::ctl {
namespace {

namespace scm = tessaband::platform::scm;
using Clock = std::chrono::steady_clock;

// What is left of the bound, in milliseconds (0 once it has passed).
unsigned millisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<unsigned>(left) : 0u;
}

// Waits until the started service has left START_PENDING, at most until `until`; the state then.
scm::State awaitStarted(const std::string& name, Clock::time_point until) {
  for (;;) {
    scm::ServiceStatusProcess st;
    if (!scm::queryServiceStatus(name, st)) return scm::State::Stopped;
    if (st.status.currentState != scm::State::StartPending || Clock::now() >= until)
      return st.status.currentState;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Starts every service with automatic start that is not running, with no start argument, as the
// control manager does at system start; all of them within the boot's bound, each within its own,
// and ends once they run (systemd counts the machine started when the unit's start has ended).
// One that fails keeps the others from nothing. A start of the boot unit that was armed for this
// boot is no machine start: it starts nothing.
int boot(const std::vector<std::string>& args) {
  if (!args.empty()) return usageError("boot takes no arguments");
  if (scm::takeBootArming()) {
    std::cout
        << "the boot unit was started when a service was set to start with the machine, for its stop at "
           "this boot's shutdown: this start starts no service"
        << std::endl;
    return kExitOk;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(scm::kBootWaitMs);
  int failed = 0;
  for (const std::string& name : scm::listServices()) {
    scm::ServiceConfig config;
    if (!scm::queryServiceConfig(name, config) || config.startType != scm::StartType::Auto) continue;
    scm::ServiceStatusProcess st;
    if (scm::queryServiceStatus(name, st) && st.status.currentState != scm::State::Stopped) continue;
    const unsigned left = millisecondsLeft(deadline);
    if (left == 0) {
      std::cerr << "platformctl: " << name << ": not started: the boot's time ran out" << std::endl;
      ++failed;
      continue;
    }
    const unsigned bound = std::min(left, scm::kBootStartWaitMs);
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(bound);
    scm::Result r = scm::startService(name, {}, bound);
    if (r) {
      const scm::State state = awaitStarted(name, until);
      if (state == scm::State::StartPending) {
        std::cerr << "platformctl: " << name << ": started, but still START_PENDING after " << bound / 1000
                  << " s" << std::endl;
        ++failed;
      } else if (state == scm::State::Stopped) {
        std::cerr << "platformctl: " << name << ": started, but it stopped again" << std::endl;
        ++failed;
      } else {
        std::cout << "started " << name << " (" << scm::stateName(state) << ")" << std::endl;
      }
    } else if (r.error != scm::kErrorServiceAlreadyRunning) {
      std::cerr << "platformctl: " << name << ": " << r.message << " (error " << r.error << ")" << std::endl;
      ++failed;
    }
  }
  return failed == 0 ? kExitOk : kExitError;
}

// Stops every running service (as at system shutdown): each gets its stop at once, and all of
// them are waited for within the shutdown's bound, so that a service that does not end holds up
// no other.
int shutdown(const std::vector<std::string>& args) {
  if (!args.empty()) return usageError("shutdown takes no arguments");
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(scm::kShutdownWaitMs);
  struct Stop {
    std::string name;
    std::string failure;  // empty once stopped
  };
  std::vector<Stop> stops;
  for (const std::string& name : scm::listServices()) {
    scm::ServiceStatusProcess st;
    if (!scm::queryServiceStatus(name, st) || st.status.currentState == scm::State::Stopped) continue;
    stops.push_back(Stop{name, std::string()});
  }
  std::vector<std::thread> threads;
  threads.reserve(stops.size());
  for (Stop& stop : stops) {
    threads.emplace_back([&stop, deadline] {
      scm::Result r = scm::controlService(stop.name, scm::kControlStop, nullptr, millisecondsLeft(deadline));
      if (!r && r.error != scm::kErrorServiceNotActive) {
        stop.failure = r.message;
      } else if (!scm::waitForState(stop.name, scm::State::Stopped,
                                    std::min(millisecondsLeft(deadline), scm::kShutdownEndWaitMs))) {
        stop.failure = "it has not ended";
      }
    });
  }
  for (std::thread& t : threads) t.join();
  int failed = 0;
  for (const Stop& stop : stops) {
    if (stop.failure.empty()) {
      std::cout << "stopped " << stop.name << std::endl;
    } else {
      std::cerr << "platformctl: " << stop.name << " did not stop: " << stop.failure << std::endl;
      ++failed;
    }
  }
  return failed == 0 ? kExitOk : kExitError;
}

const CommandRegistration bootRegistration(
    "boot", "  platformctl boot       (starts every stopped service with automatic start, no start argument)",
    boot);
const CommandRegistration shutdownRegistration("shutdown",
                                               "  platformctl shutdown   (stops every running service)",
                                               shutdown);

}  // namespace
}  // namespace tessaband::platform::ctl

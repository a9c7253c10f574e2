// platformctl boot | shutdown: the machine's start and stop, as the boot unit runs them.
#include <iostream>
#include <string>
#include <vector>

#include "platform/ctl/commands.h"
#include "platform/scm.h"

namespace tessaband::platform::ctl {
namespace {

namespace scm = tessaband::platform::scm;

// Starts every service with automatic start that is not running, with no start argument, as the
// control manager does at system start. One that fails keeps the others from nothing.
int boot(const std::vector<std::string>& args) {
  if (!args.empty()) return usageError("boot takes no arguments");
  int failed = 0;
  for (const std::string& name : scm::listServices()) {
    scm::ServiceConfig config;
    if (!scm::queryServiceConfig(name, config) || config.startType != scm::StartType::Auto) continue;
    scm::ServiceStatusProcess st;
    if (scm::queryServiceStatus(name, st) && st.status.currentState != scm::State::Stopped) continue;
    scm::Result r = scm::startService(name, {});
    if (r) {
      std::cout << "started " << name << std::endl;
    } else if (r.error != scm::kErrorServiceAlreadyRunning) {
      std::cerr << "platformctl: " << name << ": " << r.message << " (error " << r.error << ")" << std::endl;
      ++failed;
    }
  }
  return failed == 0 ? kExitOk : kExitError;
}

// Stops every running service (as at system shutdown), waiting for each to end.
int shutdown(const std::vector<std::string>& args) {
  if (!args.empty()) return usageError("shutdown takes no arguments");
  int failed = 0;
  for (const std::string& name : scm::listServices()) {
    scm::ServiceStatusProcess st;
    if (!scm::queryServiceStatus(name, st) || st.status.currentState == scm::State::Stopped) continue;
    scm::Result r = scm::controlService(name, scm::kControlStop, nullptr, 600000);
    if ((r || r.error == scm::kErrorServiceNotActive) &&
        scm::waitForState(name, scm::State::Stopped, 15000)) {
      std::cout << "stopped " << name << std::endl;
    } else {
      std::cerr << "platformctl: " << name << " did not stop: " << r.message << std::endl;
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

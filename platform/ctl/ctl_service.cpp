// platformctl service ...: the service control manager's tool.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/ctl/commands.h"
#include "platform/scm.h"

namespace tessaband::platform::ctl {
namespace {

namespace scm = tessaband::platform::scm;

// Turns the words of a service command into calls to the control manager and prints the outcome.
// serviceCommand picks the branch; create and config both read their options through parseOptions
// into a change record in which only the options given are set. create copies these over a default
// configuration, while config hands the record on as it is. Results end in report, which makes the
// exit code, and commands that affect or query a running service finish with printState.
bool parseStartType(const std::string& word, scm::StartType& out) {
  if (word == "auto")
    out = scm::StartType::Auto;
  else if (word == "demand")
    out = scm::StartType::Demand;
  else if (word == "disabled")
    out = scm::StartType::Disabled;
  else
    return false;
  return true;
}

// Reads "--binpath P --start T --display D --description X" into a change record.
bool parseOptions(const std::vector<std::string>& args, size_t from, scm::ServiceConfigChange& change,
                  std::string& error) {
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& opt = args[i];
    // Options come strictly in pairs; without this test, args[++i] below would read past the end.
    // An unknown option in last place is also reported as lacking a value.
    if (i + 1 >= args.size()) {
      error = "option " + opt + " needs a value";
      return false;
    }
    // Steps over the value so that the loop goes on at the next option. The value is taken as it
    // stands, even if it begins with dashes: "--display --start" sets the display name to
    // "--start". A repeated option overwrites the earlier one.
    const std::string& value = args[++i];
    if (opt == "--binpath") {
      change.binaryPath = value;
    } else if (opt == "--start") {
      scm::StartType t;
      if (!parseStartType(value, t)) {
        error = "--start takes auto, demand or disabled";
        return false;
      }
      change.startType = t;
    } else if (opt == "--display") {
      change.displayName = value;
    } else if (opt == "--description") {
      change.description = value;
    } else {
      error = "unknown option " + opt;
      return false;
    }
  }
  return true;
}

// Maps a result to the exit code: silent on success, message and error number on stderr otherwise.
int report(const scm::Result& r) {
  if (r) return kExitOk;
  return fail(r.message + " (error " + std::to_string(r.error) + ")");
}

// Queries afresh, so the word printed is the state at this moment and not one assumed from the
// command just sent.
int printState(const std::string& name) {
  scm::ServiceStatusProcess st;
  scm::Result r = scm::queryServiceStatus(name, st);
  if (!r) return report(r);
  std::cout << scm::stateName(st.status.currentState) << std::endl;
  return kExitOk;
}

// Takes the plain number, not the enum, so a stored value outside the known range still prints, as
// UNKNOWN. It names five types, though --start accepts only three words.
std::string startTypeWord(std::uint32_t type) {
  switch (type) {
    case 0:
      return "BOOT_START";
    case 1:
      return "SYSTEM_START";
    case 2:
      return "AUTO_START";
    case 3:
      return "DEMAND_START";
    case 4:
      return "DISABLED";
    default:
      return "UNKNOWN";
  }
}

// One "NAME: value" line per item of the stored configuration.
int printConfig(const std::string& name) {
  scm::ServiceConfig config;
  scm::Result r = scm::queryServiceConfig(name, config);
  if (!r) return report(r);
  auto start = static_cast<std::uint32_t>(config.startType);
  // Room enough: "0x", eight hex digits and the NUL take 11 characters for a 32-bit value.
  char type[16];
  std::snprintf(type, sizeof type, "0x%x", static_cast<unsigned>(config.serviceType));
  std::cout << "SERVICE_NAME: " << name << "\n"
            << "TYPE: " << type << "\n"
            << "START_TYPE: " << start << " " << startTypeWord(start) << "\n"
            << "ERROR_CONTROL: " << config.errorControl << "\n"
            << "BINARY_PATH_NAME: " << config.binaryPath << "\n"
            << "DISPLAY_NAME: " << config.displayName << "\n"
            << "DESCRIPTION: " << config.description << std::endl;
  return kExitOk;
}

// The name is required before the sub-command is looked at, so every branch can rely on args[1].
int serviceCommand(const std::vector<std::string>& args) {
  if (args.size() < 2) return usageError("service needs a sub-command and a service name");
  const std::string& sub = args[0];
  const std::string& name = args[1];
  if (sub == "create") {
    scm::ServiceConfigChange change;
    std::string error;
    if (!parseOptions(args, 2, change, error)) return usageError(error);
    // Only create insists on a path; config may leave it out to keep the stored one.
    if (!change.binaryPath) return usageError("service create needs --binpath");
    scm::ServiceConfig config;
    config.binaryPath = *change.binaryPath;
    // Options not given leave the defaults of ServiceConfig in place.
    if (change.startType) config.startType = *change.startType;
    if (change.displayName) config.displayName = *change.displayName;
    if (change.description) config.description = *change.description;
    return report(scm::createService(name, config));
  }
  if (sub == "config") {
    scm::ServiceConfigChange change;
    std::string error;
    if (!parseOptions(args, 2, change, error)) return usageError(error);
    return report(scm::changeServiceConfig(name, change));
  }
  if (sub == "start") {
    // Everything after the name goes to the service unread, dashes included; with no more words
    // the list is empty.
    std::vector<std::string> startArgs(args.begin() + 2, args.end());
    scm::Result r = scm::startService(name, startArgs);
    if (!r) return report(r);
    return printState(name);
  }
  if (sub == "stop" || sub == "pause" || sub == "continue") {
    if (args.size() != 2) return usageError("service " + sub + " takes only the service name");
    // Only the three words tested above get here, so the last case can only be continue. The call
    // below allows a stop 600000 ms (ten minutes) and the other two 120000 ms (two minutes).
    std::uint32_t control = sub == "stop"    ? scm::kControlStop
                            : sub == "pause" ? scm::kControlPause
                                             : scm::kControlContinue;
    // A stop can take a while: the service ends each of its plug-ins in turn.
    scm::Result r = scm::controlService(name, control, nullptr, sub == "stop" ? 600000 : 120000);
    if (!r) return report(r);
    // An accepted stop need not mean that the service has ended, so it gets up to 15 s more. The
    // result isn't tested: printState shows whichever state was reached.
    if (sub == "stop") scm::waitForState(name, scm::State::Stopped, 15000);
    return printState(name);
  }
  if (sub == "query") {
    if (args.size() != 2) return usageError("service query takes only the service name");
    return printState(name);
  }
  if (sub == "qc") {
    if (args.size() != 2) return usageError("service qc takes only the service name");
    return printConfig(name);
  }
  if (sub == "delete") {
    if (args.size() != 2) return usageError("service delete takes only the service name");
    return report(scm::deleteService(name));
  }
  return usageError("unknown service sub-command '" + sub + "'");
}

// A new sub-command needs both a branch in serviceCommand and a line in this text.
const CommandRegistration registration("service",
                                       "  service create NAME --binpath PATH [--start auto|demand|disabled] "
                                       "[--display TEXT] [--description TEXT]\n"
                                       "  service config NAME [--binpath PATH] [--start "
                                       "auto|demand|disabled] [--display TEXT] [--description TEXT]\n"
                                       "  service start NAME [ARG...]\n"
                                       "  service stop|pause|continue|query|qc|delete NAME",
                                       serviceCommand);

}  // namespace
}  // namespace tessaband::platform::ctl

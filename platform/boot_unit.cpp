#include "platform/boot_unit.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <utility>

#include "platform/install_tree.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/scm_store.h"
#include "platform/system_files.h"
#include "platform/trusted_path.h"

namespace tessaband::platform::scm {
namespace {

namespace fs = std::filesystem;

bool anyAutomaticService() {
  for (const std::string& name : store::list()) {
    ServiceConfig config;
    if (store::read(name, config) && config.startType == StartType::Auto) return true;
  }
  return false;
}

// A word of a unit's command line: quoted, with the characters systemd treats specially escaped.
std::string unitWord(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string bootUnitText(const fs::path& platformctl) {
  std::string text =
      "[Unit]\n"
      "Description=Tessaband services with automatic start\n"
      "After=network.target\n"
      "\n"
      "[Service]\n"
      "Type=oneshot\n"
      "RemainAfterExit=yes\n";
  if (isIsolatedMachine())
    text += "Environment=" + unitWord("TESSABAND_ROOT=" + machineRoot().string()) + "\n";
  // A service that fails to start does not fail the unit: that would end the services that did
  // start and keep the stop from running at shutdown.
  text += "ExecStart=-" + unitWord(platformctl.string()) + " boot\n";
  text += "ExecStop=" + unitWord(platformctl.string()) + " shutdown\n";
  text += "TimeoutStartSec=" + std::to_string(kBootUnitStartTimeoutSec) + "\n";
  text += "TimeoutStopSec=" + std::to_string(kBootUnitStopTimeoutSec) + "\n";
  text +=
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  return text;
}

fs::path bootTool() { return installedTool("platformctl").path; }

namespace {

class BootToolCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "boot unit tool"; }
  std::string message(int value) const override {
    switch (static_cast<BootToolError>(value)) {
      case BootToolError::missing:
        return "platformctl is missing from the install tree's bin folder";
      case BootToolError::refused:
        return "platformctl of the install tree's bin folder is refused: another account could replace it";
    }
    return "platformctl cannot be used";
  }
};

}  // namespace

std::error_code make_error_code(BootToolError e) {
  static const BootToolCategory category;
  return {static_cast<int>(e), category};
}

bool isLiveSystemdHost() { return !isIsolatedMachine() && system_files::systemdIsInit(); }

bool runHostSystemctl(const std::vector<std::string>& args, std::chrono::seconds limit, int output) {
  const std::string program = "/usr/bin/systemctl";
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  StartOptions options;
  Environment environment{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  if (output >= 0) {
    environment.emplace_back("LANG", "C.UTF-8");
    options.outputDescriptor = output;
  }
  options.environment = std::move(environment);
  ProcessHandle pinned;
  options.pinned = &pinned;
  std::error_code ec;
  const std::optional<pid_t> pid = startProcess(program, argv, options, ec);
  if (!pid) return false;
  if (pinned.valid() && !pinned.waitForExit(limit)) pinned.signal(SIGKILL);
  const std::optional<int> status = waitChild(*pid, true);
  return status && *status == 0;
}

namespace {

bool exists(const std::string& relative) {
  struct stat st {};
  return ::lstat(system_files::pathOf(relative).c_str(), &st) == 0;
}

}  // namespace

BootUnitHost machineBootHost() {
  BootUnitHost host;
  const InstalledTool tool = installedTool("platformctl");
  host.tool = tool.path;
  host.toolRefused = !tool && !tool.missing;
  host.toolProblem = tool.problem;
  if (isLiveSystemdHost())
    host.systemctl = [](const std::vector<std::string>& args) {
      return runHostSystemctl(args, std::chrono::minutes(2));
    };
  return host;
}

std::error_code syncBootUnit(const BootUnitHost& host, std::string* why) {
  if (!system_files::systemdIsInit()) return {};
  if (!anyAutomaticService()) {
    if (!exists(kBootUnitFile) && !exists(kBootUnitLink)) return {};
    std::error_code ec = system_files::removeEntry(kBootUnitLink);
    std::error_code ec2 = system_files::removeEntry(kBootUnitFile);
    system_files::removeEntry(kBootArmingFile);
    if (host.systemctl) {
      // Once reloaded, the unit has no file and so no commands: its stop ends it without running
      // `platformctl shutdown` (which would stop a service that is still running), and systemd
      // forgets it, rather than listing it "not-found active" until the next boot.
      host.systemctl({"daemon-reload"});
      host.systemctl({"stop", kBootUnitName});
    }
    return ec ? ec : ec2;
  }
  const fs::path& tool = host.tool;
  const auto toolError = [why](BootToolError e, const std::string& problem) {
    if (why) *why = problem.empty() ? make_error_code(e).message() : problem;
    return make_error_code(e);
  };
  if (tool.empty())
    return toolError(host.toolRefused ? BootToolError::refused : BootToolError::missing, host.toolProblem);
  // The unit runs the tool as root at every start: one that another account could replace is refused.
  if (const TrustedPathResult trusted = checkTrustedPath(tool); !trusted)
    return toolError(BootToolError::refused, "platformctl is not used: " + trusted.reason);
  if (std::error_code ec = system_files::writeFile(kBootUnitFile, bootUnitText(tool), 0644)) return ec;
  if (std::error_code ec = system_files::writeLink(kBootUnitLink, std::string("/") + kBootUnitFile))
    return ec;
  if (!host.systemctl || !host.systemctl({"daemon-reload"})) return {};
  // Started now, the unit's stop runs at this boot's shutdown. Its start is no machine start: the
  // arming tells the boot it runs to start nothing (an install starts its services itself, an
  // uninstall stops them). A unit that is active already needs no start.
  if (host.systemctl({"is-active", "--quiet", kBootUnitName})) return {};
  if (system_files::writeFile(kBootArmingFile, "", 0644)) return {};
  if (!host.systemctl({"start", "--no-block", kBootUnitName})) system_files::removeEntry(kBootArmingFile);
  return {};
}

bool takeBootArming() { return system_files::takeEntry(kBootArmingFile); }

std::error_code syncBootUnit(std::string* why) { return syncBootUnit(machineBootHost(), why); }

}  // namespace tessaband::platform::scm

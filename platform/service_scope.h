#pragma once
// Where systemd is the init of the running host, every service program the manager starts (at
// boot, by an install, by platformctl) runs in a scope unit of its own that systemd keeps, not in
// the cgroup of whatever started it: a login session's scope, a package manager's or a first-boot
// unit, the boot unit. Those end with their starter and take every process of their cgroup with
// them; the service's scope ends only when the service and whatever it started have ended.
//
// The start goes through systemd-run --scope: the detached process the manager forks runs
// systemd-run, which moves itself into a new transient scope and then executes the service program
// in place. So the process the manager started, with its pid, start time, session, clean
// environment and output file, is the service program itself, and the manager's status, controls
// and pinning work on it as anywhere else. The scope is ordered before the boot unit
// (kBootUnitName), so that at shutdown the boot unit's stop (every service's stop control) runs
// first and the scopes are stopped after it.
//
// Elsewhere (no systemd, and every machine made for a test) services start as detached processes.
//
// The scope is named after the service, "tessaband-<folder>.scope" (tessaband-marvukivalo.scope),
// so that an administrator finds it under one name at every start. A scope name is systemd's
// while a unit of it exists: a scope of an earlier start may still hold programs the service
// started (ending after it, or a setup program that restarts the service), and then the start
// waits a little for it to go and otherwise takes the next free "tessaband-<folder>-2.scope"...
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessaband::platform::scm {

inline constexpr const char* kSystemdRun = "/usr/bin/systemd-run";

// Whether systemd has a unit of the name (loaded, active or not: true; none: false), or nullopt
// when it cannot be asked.
using UnitLookup = std::function<std::optional<bool>(const std::string& unit)>;

// How the manager starts a service program: through `systemdRun` when it is set (a program that
// takes systemd-run's arguments below and, once its scope runs, executes the command in place),
// directly otherwise. The program must pass the trusted-path check (platform/trusted_path.h).
// `unitExists` names the scope (scopeUnitName); without it every start takes a fresh name.
struct ServiceLauncher {
  std::filesystem::path systemdRun;
  UnitLookup unitExists;
};

// The running machine's: kSystemdRun on the live systemd host (isLiveSystemdHost), asking the
// host's systemctl for units, none elsewhere.
ServiceLauncher machineServiceLauncher();

// How long a start waits for the scope of an earlier start to go before it takes another name.
inline constexpr std::chrono::milliseconds kScopeGoneWait{3000};

// The scope's name for a start of the service whose folder below the manager's state is `folder`
// (every character that a unit name cannot hold written as "_"): "tessaband-<folder>.scope" when
// systemd has no unit of that name or it goes within `goneWait`; else the first of
// "tessaband-<folder>-2.scope" to "-9.scope" that it has none of; else, and whenever a lookup
// cannot say, a fresh "tessaband-<folder>-<12 random hexadecimal digits>.scope".
std::string scopeUnitName(const std::string& folder, const UnitLookup& unitExists,
                          std::chrono::milliseconds goneWait = kScopeGoneWait);

// The unit's description: "Tessaband service <name>", the name as it is when it is valid UTF-8
// without control characters, else the folder name.
std::string scopeDescription(const std::string& serviceName, const std::string& folder);

// systemd-run's argument vector (its own path first) that runs `command` (an absolute program path
// and its arguments) in place in the new scope `unit`.
std::vector<std::string> scopeCommand(const std::filesystem::path& systemdRun, const std::string& unit,
                                      const std::string& description,
                                      const std::vector<std::string>& command);

}  // namespace tessaband::platform::scm

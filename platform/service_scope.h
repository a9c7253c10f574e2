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
#include <filesystem>
#include <string>
#include <vector>

namespace tessaband::platform::scm {

inline constexpr const char* kSystemdRun = "/usr/bin/systemd-run";

// How the manager starts a service program: through `systemdRun` when it is set (a program that
// takes systemd-run's arguments below and, once its scope runs, executes the command in place),
// directly otherwise. The program must pass the trusted-path check (platform/trusted_path.h).
struct ServiceLauncher {
  std::filesystem::path systemdRun;
};

// The running machine's: kSystemdRun on the live systemd host (isLiveSystemdHost), none elsewhere.
ServiceLauncher machineServiceLauncher();

// A fresh scope name for a start of the service whose folder below the manager's state is
// `folder`: "tessaband-<folder>-<12 random hexadecimal digits>.scope", with every character that a
// unit name cannot hold written as "_". A new one per start: a scope of an earlier start may still
// hold processes the service started (a setup program that restarts it).
std::string scopeUnitName(const std::string& folder);

// The unit's description: "Tessaband service <name>", the name as it is when it is valid UTF-8
// without control characters, else the folder name.
std::string scopeDescription(const std::string& serviceName, const std::string& folder);

// systemd-run's argument vector (its own path first) that runs `command` (an absolute program path
// and its arguments) in place in the new scope `unit`.
std::vector<std::string> scopeCommand(const std::filesystem::path& systemdRun, const std::string& unit,
                                      const std::string& description,
                                      const std::vector<std::string>& command);

}  // namespace tessaband::platform::scm

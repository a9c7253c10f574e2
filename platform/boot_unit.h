#pragma once
// The machine's start and shutdown on a systemd host: while the service database holds a service
// with automatic start, the systemd unit "tessaband-services.service" in the machine's
// "etc/systemd/system" runs `platformctl boot` when the machine starts (which starts every
// service with automatic start, with no start argument, as the control manager does) and
// `platformctl shutdown` when it stops; it is enabled through the link in "multi-user.target.wants"
// that `systemctl enable` would make. Without systemd as the init (no "run/systemd/system") nothing
// is written. Creating, configuring and deleting a service bring the unit in line.
#include <filesystem>
#include <string>
#include <system_error>

namespace tessaband::platform::scm {

inline constexpr const char* kBootUnitName = "tessaband-services.service";
// The unit's path below the machine's system folders, and its link's.
inline constexpr const char* kBootUnitFile = "etc/systemd/system/tessaband-services.service";
inline constexpr const char* kBootUnitLink =
    "etc/systemd/system/multi-user.target.wants/tessaband-services.service";

// The bounds of the unit's commands, from which its timeouts follow. `platformctl boot` starts the
// services one after another, each waited for at most kBootStartWaitMs and all of them within
// kBootWaitMs; `platformctl shutdown` sends every running service its stop at once and waits for
// all of them within kShutdownWaitMs (a service's answer to the stop and its end).
inline constexpr unsigned kBootStartWaitMs = 30000;
inline constexpr unsigned kBootWaitMs = 4 * 60 * 1000;
inline constexpr unsigned kShutdownWaitMs = 10 * 60 * 1000;
// What a service that has answered its stop gets to end, within kShutdownWaitMs.
inline constexpr unsigned kShutdownEndWaitMs = 15000;
// The unit's TimeoutStartSec and TimeoutStopSec: the command's bound and a minute for the tool itself.
inline constexpr unsigned kBootUnitStartTimeoutSec = kBootWaitMs / 1000 + 60;
inline constexpr unsigned kBootUnitStopTimeoutSec = kShutdownWaitMs / 1000 + 60;

// The unit's text for the tool at `platformctl`, for the current machine root.
std::string bootUnitText(const std::filesystem::path& platformctl);

// Where the unit finds platformctl: the running program when it is platformctl, otherwise
// "bin/platformctl" of the install tree that holds the running program (the folder above its
// own). Empty when there is none.
std::filesystem::path bootTool();

// Writes and enables the unit when a service with automatic start exists, removes it otherwise;
// does nothing where systemd is not the init. A tool that is missing or fails the trusted-path check
// (platform/trusted_path.h) writes nothing and gives ENOENT or EPERM.
std::error_code syncBootUnit();

}  // namespace tessaband::platform::scm

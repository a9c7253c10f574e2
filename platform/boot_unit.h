#pragma once
// The machine's start and shutdown on a systemd host: while the service database holds a service
// with automatic start, the systemd unit "tessaband-services.service" in the machine's
// "etc/systemd/system" runs `platformctl boot` when the machine starts (which starts every
// service with automatic start, with no start argument, as the control manager does) and
// `platformctl shutdown` when it stops; it is enabled through the link in "multi-user.target.wants"
// that `systemctl enable` would make. Without systemd as the init (no "run/systemd/system") nothing
// is written. Creating, configuring and deleting a service bring the unit in line.
//
// On the live host (the default machine, systemd running as its init) the running manager learns
// of it at once: after the unit is written it reloads its units and starts this one without
// waiting, so that its stop runs at this boot's shutdown; after the unit is removed it reloads and
// stops it. A
// machine made for a test never calls the host's manager. That start is no machine start: before
// it the unit is armed (kBootArmingFile), and the boot it runs takes the arming and starts nothing,
// so that it never races the install that starts its service itself, or an uninstall that stops it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace tessaband::platform::scm {

inline constexpr const char* kBootUnitName = "tessaband-services.service";
// The unit's path below the machine's system folders, and its link's.
inline constexpr const char* kBootUnitFile = "etc/systemd/system/tessaband-services.service";
inline constexpr const char* kBootUnitLink =
    "etc/systemd/system/multi-user.target.wants/tessaband-services.service";

// The arming of the unit's next start for this boot, below the machine's system folders ("run" is
// emptied at every machine start).
inline constexpr const char* kBootArmingFile = "run/tessaband/boot-unit-armed";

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

// Where the unit finds platformctl: "bin/platformctl" of the install tree that holds the running
// program (platform/install_tree.h; for platformctl itself, that is the running program). Empty
// when it is missing or another account could have put it there or changed it.
std::filesystem::path bootTool();

// The errors of syncBootUnit that concern its tool: their messages name platformctl and what is
// wrong with it.
enum class BootToolError { missing = 1, refused = 2 };
std::error_code make_error_code(BootToolError e);

// True on the live systemd host: the default machine root, with systemd as the init.
bool isLiveSystemdHost();

// Runs the host's /usr/bin/systemctl with `args`, waited for at most `limit` (then killed); true
// when it exited with 0. Its output goes to the caller's, or (read in the C language) to the
// descriptor `output` when one is given.
bool runHostSystemctl(const std::vector<std::string>& args, std::chrono::seconds limit, int output = -1);

// What bringing the unit in line works with: the tool the unit runs (empty when there is none:
// refused when the install tree's was refused, missing otherwise), and the running manager's
// `systemctl` (given its arguments, true when it succeeded), empty where no manager is told.
struct BootUnitHost {
  std::filesystem::path tool;
  bool toolRefused = false;
  std::string toolProblem;  // when `tool` is empty: a line naming the tool's path and why it is not used
  std::function<bool(const std::vector<std::string>& args)> systemctl;
};

// The running machine's: the install tree's platformctl, and on the live systemd host /usr/bin/systemctl,
// each call waited for at most two minutes (its messages go to the caller's standard error).
BootUnitHost machineBootHost();

// Writes and enables the unit when a service with automatic start exists, removes it otherwise;
// does nothing where systemd is not the init. A tool that is missing or fails the trusted-path check
// (platform/trusted_path.h) writes nothing and gives BootToolError::missing or ::refused. Then the host's
// manager is told: `daemon-reload` after writing the unit, then, unless it is active, the arming and `start
// --no-block` of the unit; `daemon-reload` and `stop` of the unit after removing it (without its file the
// unit runs no command at that stop, and systemd forgets it). A call the manager refuses leaves the files as
// they are (the unit takes effect at the next boot) and is no error. For an error of its tool, `why` (when
// given) receives a line that names the tool's path and what is wrong with it.
std::error_code syncBootUnit(const BootUnitHost& host, std::string* why = nullptr);
// syncBootUnit(machineBootHost(), why).
std::error_code syncBootUnit(std::string* why = nullptr);

// Removes the arming; true when the unit's start was armed (the boot then starts nothing).
bool takeBootArming();

}  // namespace tessaband::platform::scm

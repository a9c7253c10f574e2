#pragma once
// What a desktop needs to offer the product: the menu entry that starts the main program through
// pkexec, the polkit action that lets pkexec run it as root with the user's display, and the
// autostart entry that starts the session agent at every login. They live in the machine's system
// folders (platform/system_files.h):
//   usr/share/applications/tessaband-manager.desktop
//   usr/share/polkit-1/actions/com.marvu.tessaband.manager.policy
//   etc/xdg/autostart/tessaband-session-agent.desktop
#include <filesystem>
#include <string>
#include <system_error>

namespace tessaband::platform::desktop {

inline constexpr const char* kMenuEntryFile = "usr/share/applications/tessaband-manager.desktop";
inline constexpr const char* kPolkitActionFile =
    "usr/share/polkit-1/actions/com.marvu.tessaband.manager.policy";
inline constexpr const char* kAutostartEntryFile = "etc/xdg/autostart/tessaband-session-agent.desktop";
inline constexpr const char* kPolkitActionId = "com.marvu.tessaband.manager";

// The files' texts. `program` is the main program's absolute path, `agent` the session agent's.
std::string menuEntryText(const std::filesystem::path& program, const std::string& name,
                          const std::string& comment);
std::string polkitActionText(const std::filesystem::path& program, const std::string& name);
std::string autostartEntryText(const std::filesystem::path& agent);

// Writes the files (replacing older ones); the first error, after trying every file. A machine root
// other than the default one gets the autostart entry alone: the menu entry starts the program
// through pkexec, which keeps no TESSABAND_ROOT, so it would start it on the default machine. An
// empty `agent` (there is none to start) writes no autostart entry and removes an older one.
std::error_code installDesktopFiles(const std::filesystem::path& program, const std::filesystem::path& agent,
                                    const std::string& name, const std::string& comment);
// Removes them; missing ones are no error.
std::error_code removeDesktopFiles();

}  // namespace tessaband::platform::desktop

#pragma once
// The machine's system folders ("etc", "usr/share", "run"): where the files that the desktop and
// the init system read are placed (units, autostart and menu entries, polkit actions). For the
// default machine root they are the host's own (/etc, /usr/share, /run); for any other machine
// root the same folders inside it, so that a machine made for a test never touches the host.
//
// Every write is root's: the folders on the way are opened from the top one by one, never through
// a link (a missing one is made root-owned 0755); a file is written under a fresh hidden name and
// renamed over its place, so a reader never sees half of it.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace tessaband::platform::system_files {

// "/" for the default machine root, the machine root otherwise.
std::filesystem::path systemRoot();

// The absolute path of `relative` (such as "etc/xdg/autostart/x.desktop") below systemRoot().
std::filesystem::path pathOf(const std::string& relative);

// True when systemd is the init of the machine (its "run/systemd/system" is a folder).
bool systemdIsInit();

// Writes (or replaces) the regular file `relative` with `contents` and `mode`.
std::error_code writeFile(const std::string& relative, const std::string& contents, mode_t mode);
// Makes (or replaces) the symbolic link `relative` pointing at `target`.
std::error_code writeLink(const std::string& relative, const std::string& target);
// Removes the file or link `relative`; a missing one (or missing folder) is no error.
std::error_code removeEntry(const std::string& relative);
// Removes the file or link `relative`; true when it was there and is gone.
bool takeEntry(const std::string& relative);

}  // namespace tessaband::platform::system_files

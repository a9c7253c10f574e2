#pragma once
// Security descriptors of folders and files, in their Linux form: owner, group and mode bits.
//
// Every change goes through a descriptor opened with O_PATH|O_NOFOLLOW, never through the path
// again: the owner is set with fchownat(fd, "", ..., AT_EMPTY_PATH) and the mode through the
// descriptor's /proc/self/fd entry, so a symbolic link planted in place of the entry is refused
// (ELOOP) rather than followed. Tree walks open each sub-folder relative to its parent's
// descriptor, never follow links, leave symbolic links, devices, sockets and FIFOs alone and skip
// regular files with more than one hard link (they may be links to files outside the tree).
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include "platform/files.h"

namespace tessaband::platform::security {

struct Descriptor {
  std::optional<uid_t> owner;  // unchanged when empty
  std::optional<gid_t> group;  // unchanged when empty
  std::optional<mode_t> mode;  // permission bits incl. sticky/setgid (07777); unchanged when empty
};

// What the entry has now (lstat; a link is reported, not followed).
using EntryInfo = files::EntryInfo;
std::optional<EntryInfo> inspect(const std::filesystem::path& path, std::error_code& ec);

// Applies the descriptor to a folder: the last component must be a real folder (a link or any
// other kind of entry fails with ELOOP or ENOTDIR).
std::error_code applyToFolder(const std::filesystem::path& folder, const Descriptor& descriptor);
// Applies the descriptor to a regular file (a link or another kind fails).
std::error_code applyToFile(const std::filesystem::path& file, const Descriptor& descriptor);

// Walks everything below `folder` (not the folder itself), depth first in directory order, and
// asks `decide` for the descriptor of each folder and regular file (empty optional: leave it).
// Stops at the first failure and returns it.
using TreeRule = std::function<std::optional<Descriptor>(const EntryInfo& entry)>;
std::error_code applyBelow(const std::filesystem::path& folder, const TreeRule& decide);

// Creates one folder (its parent must exist) with the descriptor applied through a no-follow
// descriptor; an existing entry is not touched and gives EEXIST.
std::error_code createFolder(const std::filesystem::path& folder, const Descriptor& descriptor);

// Creates the folder and its missing parents; each created folder gets the descriptor, existing
// ones are left as they are. The result names the first failure; a non-folder in the way is
// ENOTDIR.
std::error_code createFolders(const std::filesystem::path& folder, const Descriptor& descriptor);

}  // namespace tessaband::platform::security

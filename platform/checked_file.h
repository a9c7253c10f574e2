#pragma once
// Opening a file that another process named, for reading, without letting that process steer the
// reader anywhere else: the file must lie below a given folder, no component below that folder may
// be a symbolic link, the file must be a regular file, and it must belong to root, to the reading
// process's own account or to the one account the caller names.
//
// The walk opens every folder below `top` relative to its parent with O_NOFOLLOW and the file
// itself with O_NOFOLLOW|O_NONBLOCK (a FIFO never blocks the reader), and checks the opened file,
// so what is checked is what is read. Nothing here logs.
#include <filesystem>
#include <fstream>
#include <string>

namespace tessaband::platform {

// Opens `top` / `relative` into `stream` (binary, read only). `relative` is a relative path of
// plain names (no empty, "." or ".." component). `ownerName` may be empty (root and the own account
// only). False with the reason in `why` and `stream` untouched when any check fails.
bool openCheckedFileBelow(const std::filesystem::path& top, const std::filesystem::path& relative,
                          const std::string& ownerName, std::fstream& stream, std::string& why);

}  // namespace tessaband::platform

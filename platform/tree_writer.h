#pragma once
// Writing new files into a folder tree that the writer makes itself, without letting anything in
// that tree steer the writes elsewhere: every folder below the top is opened relative to its
// parent with O_NOFOLLOW (a symbolic link there is never followed), the file is made anew with
// O_CREAT|O_EXCL|O_NOFOLLOW after an existing entry of its name is removed, folders get mode 0700
// and files 0600. Nothing here logs.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace tessaband::platform {

// Writes `size` bytes to top/relative. `top` is created with its missing parents (mode 0700) when
// it does not exist; it is taken as the caller names it. `relative` separates its parts with "/";
// empty and "." parts are passed over; a ".." part, a leading "/" or a last part that is not a
// plain name gives std::errc::invalid_argument. Missing folders below `top` are created. With
// `modified` (seconds since the epoch) the file's modification time is set on the open file. A
// failed write or close is reported like a failed open; what was made before stays.
std::error_code writeNewFileBelow(const std::filesystem::path& top, const std::string& relative,
                                  const void* data, std::size_t size, std::optional<std::int64_t> modified);

}  // namespace tessaband::platform

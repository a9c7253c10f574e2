#pragma once
// What the files of the platform layer share among themselves, and no folder above it uses: the
// error code of an errno value and the entry record of what stat gave.
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/files.h"

namespace tessaband::platform::internal {

// The error code of an errno value; without one, of errno as it stands.
inline std::error_code errnoError(int code = errno) { return std::error_code(code, std::generic_category()); }

// The entry record of what stat gave.
inline files::EntryInfo entryInfoOf(const struct stat& st) {
  files::EntryInfo info;
  info.owner = st.st_uid;
  info.group = st.st_gid;
  info.mode = st.st_mode & 07777;
  info.isDirectory = S_ISDIR(st.st_mode);
  info.isRegularFile = S_ISREG(st.st_mode);
  info.isSymlink = S_ISLNK(st.st_mode);
  info.links = st.st_nlink;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.allocated = static_cast<std::uint64_t>(st.st_blocks) * 512u;
  info.lastWriteNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return info;
}

}  // namespace tessaband::platform::internal

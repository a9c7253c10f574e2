#pragma once
// What the files of the platform layer share among themselves, and no folder above it uses: the
// error code of an errno value, the entry record of what stat gave and the pause between tries of
// a lock that has no timed wait, and text written into XML.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "platform/files.h"

namespace tessaband::platform::internal {

// The error code of an errno value; without one, of errno as it stands.
inline std::error_code errnoError(int code = errno) { return std::error_code(code, std::generic_category()); }

// `text` as XML's character data or attribute value: its markup characters written as entities.
inline std::string xmlText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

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

// Before the next try of a lock that another holds: sleeps `pause` (never past `deadline`) and
// doubles it up to `longest`; false, without sleeping, once the deadline has passed.
inline bool pauseBeforeRetry(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds& pause,
                             std::chrono::milliseconds longest) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return false;
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
  pause = std::min(pause * 2, longest);
  return true;
}

}  // namespace tessaband::platform::internal

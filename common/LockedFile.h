#pragma once
// Reading and testing for shared files under a machine-wide mutex named after the file:
// "Global\" followed by the file's path with every backslash replaced by a slash. The guard lives
// for one call. Nothing here logs: the logging set-up itself reads "logsetting.json" through
// these functions.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/DateTime.h"
#include "platform/named_object.h"

class LockedFile {
 public:
  // Creates or opens "Global\" + name, not owned. Every account may open it. Null when it cannot
  // be made.
  static std::unique_ptr<tessaband::platform::NamedMutexHandle> createGlobalMutex(const std::wstring& name);

  // Reads the whole file under its mutex (awaited without limit). An empty file succeeds with the
  // buffer left as it was. A missing file, a failed open, size query or read, a short read, or a
  // mutex that could not be made or taken gives false with an empty buffer. Files larger than
  // 4294967295 bytes (or `maxSize`, for settings files) are refused.
  static bool readAll(const std::wstring& path, std::vector<char>& buffer,
                      std::uint64_t maxSize = 4294967295ull);

  // True when the file exists under its mutex and the name stored on disk equals the last
  // component of the path exactly (so a name that differs only in letter case counts as missing).
  // False when the mutex cannot be made or taken.
  static bool exists(const std::wstring& path);

  // readAll for files found by walking a folder that other accounts can write to: the last
  // component is opened without following a link, only a regular file is read, and the opened
  // file must still lie below `root` (a folder given by its canonical path) once open, so a
  // folder swapped for a link during the walk is not read through. Same mutex and results as
  // readAll; false (empty buffer) for anything else.
  static bool readAllNoFollow(const std::wstring& path, const std::wstring& root, std::vector<char>& buffer);

  // The file's last-write time as UTC calendar fields (weekday and fractions dropped), taken under
  // the same mutex as readAll. A link is not followed (its own time is given). False, with the
  // record untouched, when the file is missing or the mutex cannot be made or taken.
  static bool getFileTime(const std::wstring& path, TimeUtl::DateTime& time);
};

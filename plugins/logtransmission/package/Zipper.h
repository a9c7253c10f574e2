#pragma once
// Writes zip archives with minizip: deflate at the default level, no encryption, comments or extra
// fields. Entry names are stored in the narrow code page (UTF-8); the UTF-8 name flag (bit 11) is
// set only on names with non-ASCII characters, so ASCII names are stored exactly as the zip
// format's plain form has them.
//
// The archive file is created new: whatever stands at the path (a link included, which is removed
// and never followed) is removed first and the file is made with O_CREAT|O_EXCL|O_NOFOLLOW, and
// minizip writes through that descriptor only. An archive is written by one owner.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/DateTime.h"

namespace tessaband::platform::files {
class OpenFile;
}

class Zipper {
 public:
  // A Zipper with the archive opened in create mode; null when it cannot be opened.
  static std::unique_ptr<Zipper> create(const std::wstring& path);

  Zipper();
  // Closes the archive (minizip writes the central directory).
  virtual ~Zipper();
  Zipper(const Zipper&) = delete;
  Zipper& operator=(const Zipper&) = delete;

  // Adds one deflated entry dated by `time` (DOS time: two-second steps; years before 1980 show
  // as 1980). An empty name or empty data writes nothing and gives false. True when the entry
  // was closed successfully.
  virtual bool addFile(const std::wstring& name, std::vector<char> data, const TimeUtl::DateTime& time);

  // The same for bytes read piece by piece: `read` fills the buffer and gives the count, 0 at the
  // end, a negative count on an error (the entry then fails). Nothing is held but one piece; a
  // source that gives no bytes writes no entry and gives false.
  using Source = std::function<std::int64_t(char* buffer, std::size_t size)>;
  virtual bool addStream(const std::wstring& name, const Source& read, const TimeUtl::DateTime& time);

  // Opens the archive: create mode makes a new file (replacing an existing one), append mode adds
  // to the archive of an existing file. True when minizip gave a handle.
  virtual bool open(const std::wstring& path, bool append);

  // Closes the archive now; true when minizip wrote it out and the file closed cleanly.
  bool close();

 private:
  void* m_handle = nullptr;
  std::unique_ptr<tessaband::platform::files::OpenFile> m_file;
};

#pragma once
// Writing new files into a folder tree that the writer makes itself, without letting anything in
// that tree steer the writes elsewhere: every folder below the top is opened relative to its
// parent with O_NOFOLLOW (a symbolic link there is never followed), the file is made anew with
// O_CREAT|O_EXCL|O_NOFOLLOW after an existing entry of its name is removed, folders get mode 0700
// and files 0600. Nothing here logs.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.h"

namespace tessaband::platform {

// Writes `size` bytes to top/relative. `top` is created with its missing parents (mode 0700) when
// it does not exist; it is taken as the caller names it. `relative` separates its parts with "/";
// empty and "." parts are passed over; a ".." part, a leading "/" or a last part that is not a
// plain name gives std::errc::invalid_argument. Missing folders below `top` are created. With
// `modified` (seconds since the epoch) the file's modification time is set on the open file. A
// failed write or close is reported like a failed open; what was made before stays.
std::error_code writeNewFileBelow(const std::filesystem::path& top, const std::string& relative,
                                  const void* data, std::size_t size, std::optional<std::int64_t> modified);

// One extraction into a folder tree, by the same rules, that remembers what it made so that a
// failed one can take back exactly that: the folders (the top and its parents included) and files it
// created, newest first, removed relative to the top's descriptor and never through a link. What
// stood there before, or what another process added to a made folder, stays (such a folder is then
// not empty and stays too).
class TreeWriter {
 public:
  // Opens `top` (trailing "/" ignored), making it and its missing parents (mode 0700). The top
  // itself must be a real folder, not a link to one (ELOOP / ENOTDIR).
  static std::unique_ptr<TreeWriter> open(const std::filesystem::path& top, std::error_code& ec);
  ~TreeWriter();
  TreeWriter(const TreeWriter&) = delete;
  TreeWriter& operator=(const TreeWriter&) = delete;

  // A new file top/relative (the rules of writeNewFileBelow for `relative`), open for writing;
  // missing folders below the top are made.
  files::Descriptor createFile(const std::string& relative, std::error_code& ec);
  // Writes all bytes to a file made here.
  static std::error_code write(const files::Descriptor& file, const void* data, std::size_t size);
  // Sets the modification time of a file made here (seconds since the epoch); failures are ignored.
  static void setModified(const files::Descriptor& file, std::int64_t modified);
  // Closes a file made here; a failed close is reported.
  static std::error_code close(files::Descriptor& file);
  // Removes what this writer made, newest first. Safe to call more than once.
  void removeMade();

 private:
  TreeWriter() = default;
  // The folder that holds the last part (made when `make`); borrowed, valid until the next call.
  int openParent(const std::vector<std::string>& parts, bool make, std::error_code& ec);

  std::filesystem::path m_top;
  files::Descriptor m_topFd;
  std::vector<std::filesystem::path> m_madeAbove;  // the top and its parents made, outermost first
  std::vector<std::vector<std::string>> m_made;    // made below the top, in order; a folder ends in ""
  std::vector<std::string> m_parentKey;            // the folder m_parentFd holds open
  files::Descriptor m_parentFd;
};

}  // namespace tessaband::platform

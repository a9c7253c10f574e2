#pragma once
// Reading zip archives: listing their files, reading one, and extracting the whole archive into a
// folder with each file's modification time. The zip format itself is minizip's.
//
// Names are read as UTF-8; a name without the UTF-8 flag that is not UTF-8 is read as IBM code
// page 437, as the format defines names without that flag. Each name is normalised once, when the
// file index is built: every "\" becomes "/", then one leading "./" or, failing that, one leading
// "/" is removed, and then the empty and "." parts are dropped. The index, every lookup and every target path
// use that one form; two entries with one form fail the archive.
//
// An entry is a folder when its name ends in "/" (or a backslash), whatever its attributes, or when its
// DOS directory bit or its Unix mode says so; folders are made only for the files below them.
//
// Archives come from downloads, so extraction trusts none of them:
//  - an entry whose normalised name is absolute, starts with a drive ("C:") or has a ".." part, an
//    entry whose Unix mode marks anything but a file or a folder (a link, a device, a FIFO), a name
//    flagged UTF-8 that is not valid UTF-8, and a central directory that cannot be walked to its end all fail
//    the whole extraction;
//  - folders and files are made below the destination without following links, folders 0700 and
//    files 0600; the archive's modes are never applied;
//  - files are written in chunks as they are read (memory stays flat whatever their size); an entry
//    that yields other than its declared size fails;
//  - an archive whose declared sizes would leave less than 500 MiB free on the destination's drive
//    is refused before anything is written;
//  - a failed extraction removes what it made (files, folders, the destination itself when it made
//    it) and nothing else, never through a link.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "programhelpers/TimeUtl.h"

namespace tessaband::helmswardn {

class ZipAccess {
 public:
  // A file's place in the central directory (minizip's position).
  struct FilePosition {
    std::uint64_t posInZipDirectory = 0;
    std::uint64_t numFile = 0;
  };
  using FileIndex = std::map<std::wstring, FilePosition>;

  // Opens the archive; null when it cannot be opened (a path without a UTF-8 form included).
  static std::unique_ptr<ZipAccess> create(const std::wstring& path);

  virtual ~ZipAccess();
  ZipAccess(const ZipAccess&) = delete;
  ZipAccess& operator=(const ZipAccess&) = delete;

  // The normalised names of the files (folders left out), in map order.
  virtual std::vector<std::wstring> getFileNames();
  virtual FileIndex getFileIndex();
  // The file's local date and time as stored; year 0, January 1st, 00:00:00 when not found.
  virtual TimeUtl::DateTime getFileTime(const std::wstring& name);
  // Appends the file's bytes; false when it cannot be read whole (damaged data included).
  virtual bool readFileAt(const FilePosition& position, std::vector<std::uint8_t>& bytes);
  // The name is normalised first. With an index, the exact name; before it, minizip's lookup,
  // which ignores the case of ASCII letters.
  virtual bool readFile(const std::wstring& name, std::vector<std::uint8_t>& bytes);
  // Writes every file below the destination (an empty one too). No files: true, nothing created. A
  // refused entry, or a file that cannot be read or written: false, and what it made is removed.
  virtual bool extractAll(const std::wstring& destination);
  // Why the last extractAll failed, in one line: the file it met and the system's text of the
  // error ("bin/a.dll: No space left on device"), a refused entry, too little free space; empty
  // after one that succeeded.
  std::wstring failure() const { return m_failure; }
  virtual bool open(const std::wstring& path);
  // The current file's name as stored; empty for a folder or a name that is not valid UTF-8.
  virtual std::wstring getCurrentFileName();

  // "\" to "/", then one leading "./" or "/" removed.
  static std::wstring normalizeName(const std::wstring& name);

 protected:
  ZipAccess() = default;

 private:
  enum class Entry { File, Folder, Invalid };
  // Reads the current entry: its stored name and what it is; `encrypted` (when given) tells
  // whether its data is encrypted.
  Entry readCurrentEntry(std::wstring& name, bool* encrypted = nullptr);
  // Why an entry must not be extracted; empty when it may.
  static std::wstring refusalOf(const std::wstring& normalized);
  void buildIndex();
  void ensureIndex();
  // Positions minizip on the named file: through the index when there is one.
  bool locate(const std::wstring& normalized);
  bool readCurrent(std::vector<std::uint8_t>& bytes);
  // Passes the current file's bytes to `sink` in chunks; false when the sink refuses, the data is
  // damaged or the file gives other than the size it declares.
  bool streamCurrent(const std::function<bool(const std::uint8_t*, std::size_t)>& sink);

  void* m_handle = nullptr;  // unzFile
  FileIndex m_index;
  // Set by buildIndex when an entry was refused or the directory could not be walked to its end.
  std::wstring m_indexFault;
  std::wstring m_failure;
};

}  // namespace tessaband::helmswardn

#pragma once
// The shared data folder and the folders inside it.
//
// Layout (every folder path ends with "/"):
//   root                      <common application-data folder>/MARVU_TSB/
//   folder of a name S        root + S + "/"
//   a program's data folder   root + program name + "/"          (ApplicationData)
//   a program's temp folder   root + "_temp/" + program name + "/"  (TempStorage)
//   a temporary file          temp folder + a UUID text
//
// Access rights. The service runs as root and the per-user plug-ins as their users; both write into
// the tree (log files into the data folders, data-stream files into the temporary folders). A root
// construction puts the folders from the root down to the asked one into this form:
//   - the root: owner root, group the Administrators group (platform/accounts.h), mode 0755;
//   - "_temp", and every folder that root makes for another program: owner root, group the
//     Administrators group, mode 01777: every account may add entries, and the sticky bit keeps
//     anyone but an entry's owner (and root) from removing or replacing it;
//   - the data and temporary folders of the program that runs as root (the program name of the
//     log writer): owner root, group the Administrators group, mode 0755, root's alone; except for
//     a program whose instances run as its users as well (its entry says so with
//     setProgramRunsAsItsUsers), whose folders stay shared (01777) after a root run of it.
// An existing root-owned folder of the second kind keeps its mode (root never opens a folder to
// others that it once made for itself); one writable by others without the sticky bit gets it.
// Root works from the common application-data folder down with descriptors (platform/files.h): it
// never follows a link, never walks, chowns or chmods an entry that another account owns, and an
// entry where one of these folders belongs that is a link, not a folder, or another account's is
// moved aside (".aside-<uuid>" in the same folder), the folder made anew and the displaced entry
// removed (another account's folder by a process running as that account). Nothing below the
// asked folder is looked at, so what other accounts put into the shared folders can neither make
// a preparation fail nor slow it down.
// Another account's construction succeeds when the root is root-owned and not writable by group or
// others, and every folder from there down to the asked one exists or can be made by the account
// in its parent (it then owns the new folder, mode 0755), and each is owned by root or by the
// account itself and is not writable by others unless sticky; a folder that another user made is
// refused, as its owner could replace the entries in it.
//
// Nothing is ever placed in the current directory: when the common application-data folder cannot
// be had, or the folder cannot be prepared, the path is empty and the callers fail.
//
// A folder's preparation and removal are guarded by the machine-wide mutex
// "Global\" + the folder path (NamedMutex). Nothing here logs but a refused data stream: the log
// writer builds its own paths with these classes.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iosfwd>
#include <memory>
#include <string>

#include "common/SystemInfo.h"

namespace tessaband {

class CommonDirectory {
 public:
  static constexpr const wchar_t kRootFolderName[] = L"MARVU_TSB";

  // Computes the folder's path (the root itself for an empty name) and prepares it. Never throws;
  // on any failure the path is empty.
  explicit CommonDirectory(std::wstring subFolderName = std::wstring());
  virtual ~CommonDirectory();

  // The folder path with a trailing "/", or empty.
  virtual std::wstring getPath() const;
  // Under the folder's guard mutex, deletes the folder with all its content, from its parent's
  // descriptor: links are removed, not followed; folders of other accounts inside stay (and the
  // result is false). True when at least one entry was removed and nothing failed; false for an
  // empty path or a folder already gone.
  virtual bool remove();
  // The same, but entries of other accounts (and the folders that hold them) stay without failing
  // it: true when everything of this account's own that was there went and nothing else failed.
  bool removeOwn();

  // The root path computed without preparing anything ("" without an application-data folder).
  static std::wstring rootPath();

  // Whether the program that runs here (logging::getProgramName()) runs as its users as well, one
  // instance per user beside root's runs of it: its data and temporary folders then stay shared
  // after a root run. The program's entry says so before it makes any folder; false until then.
  static void setProgramRunsAsItsUsers(bool runsAsItsUsers);

 private:
  bool removeTree(bool othersMayStay);

  std::wstring m_path;
  std::wstring m_subFolder;
  SystemInfo m_systemInfo;
};

// A program's data folder.
class ApplicationData {
 public:
  explicit ApplicationData(const std::wstring& programName);
  virtual ~ApplicationData();
  virtual std::wstring getPath() const;
  virtual bool remove();

 private:
  CommonDirectory m_directory;
};

// A program's temporary folder "_temp/" + program name ("_temp/" itself for an empty name).
class TempStorage {
 public:
  explicit TempStorage(const std::wstring& programName);
  virtual ~TempStorage();
  virtual std::wstring getPath() const;
  virtual bool remove();
  // CommonDirectory::removeOwn.
  bool removeOwn();

  // A new path in the temporary folder of the program (for the program named by
  // logging::getProgramName() when none is given): folder + a UUID text. The file is not created.
  // Empty when the folder could not be prepared (never a bare name in the current directory).
  static std::wstring createTemporaryPath();
  static std::wstring createTemporaryPath(const std::wstring& programName);

  // Empties the program's temporary folder at service start: puts it into its form (see above)
  // and removes it with all its content. Always true. Does nothing for an empty program name
  // (that would be every program's temporary folders).
  static bool prepareFolder();
  static bool prepareFolder(const std::wstring& programName);

  // True when the absolute path names an entry inside the product's temporary folders ("_temp/"
  // of the shared data folder), with every link in the folders that hold it resolved; the entry
  // itself may be a link. The test for paths that another process handed over.
  static bool isTemporaryFile(const std::filesystem::path& file);

 private:
  CommonDirectory m_directory;
};

namespace internal {

// The file behind a DataStream. The wide stream reads and writes UTF-8 (no byte-order mark).
class DataStreamImpl {
 public:
  DataStreamImpl(std::wstring path, bool flag);
  virtual ~DataStreamImpl();
  DataStreamImpl(const DataStreamImpl&) = delete;
  DataStreamImpl& operator=(const DataStreamImpl&) = delete;

  // Starts the file anew: closes an open wide stream (a failed close sets its fail bit), then
  // opens the path for writing with truncation; a failed open sets the fail bit. A missing file is
  // made 0600 for its writer (O_EXCL, never through a link); an existing one is used only when it
  // is a regular file of the writer's own.
  std::wfstream& openFileStream();
  // Opens the file for binary reading (once; later calls return the same stream, rewound to its
  // start, so that every reader gets the whole file; a refused file stays failed). The path came
  // from another process, so only a regular file inside the product's temporary folders is read,
  // reached and opened without following any link below "_temp/", owned by root, by this process's
  // account or by `senderAccount` (the account that sent the stream; empty for none). A refused or
  // missing file gives a stream in the failed state and one "[Error]" line.
  std::fstream& openNarrowFileStream(const std::wstring& senderAccount = std::wstring());
  // Flushes and closes each stream that exists, narrow first.
  void close();

  const std::wstring& getPath() const { return m_path; }
  bool getFlag() const { return m_flag; }
  std::int64_t getValue() const { return m_value; }
  void setValue(std::int64_t value) { m_value = value; }

 private:
  std::unique_ptr<std::fstream> m_narrow;
  std::unique_ptr<std::wfstream> m_wide;
  bool m_flag;
  std::wstring m_path;
  std::int64_t m_value = -1;
};

}  // namespace internal

// A file handed from one process to another inside a message, by path. Copies share the record.
class DataStream {
 public:
  // No file (getPath empty, isValid false).
  DataStream() = default;
  explicit DataStream(const std::wstring& path, bool flag = false);
  explicit DataStream(std::shared_ptr<internal::DataStreamImpl> impl);

  bool isValid() const { return static_cast<bool>(m_impl); }
  std::wstring getPath() const;
  bool getFlag() const;
  // The shared record (null for an empty DataStream).
  const std::shared_ptr<internal::DataStreamImpl>& impl() const { return m_impl; }

 private:
  std::shared_ptr<internal::DataStreamImpl> m_impl;
};

}  // namespace tessaband

namespace UuidUtl {
// A new UUID in its lower-case text form (8-4-4-4-12, no braces); empty when it cannot be made.
std::wstring createUuidString();
}  // namespace UuidUtl

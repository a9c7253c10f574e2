#pragma once
// Files and folders worked on from an anchor, never through a path that another account could
// bend: every step opens one name relative to the folder descriptor before it (O_NOFOLLOW), so a
// symbolic link, a trailing "/" or a "." / ".." in a name can never lead outside the anchor.
//
// The rules for a privileged caller in a folder that other accounts can write (the sticky, shared
// folders of the data tree):
//   - a file is made with O_CREAT|O_EXCL|O_NOFOLLOW|O_NONBLOCK and checked with fstat (a regular
//     file owned by the caller) before O_NONBLOCK is cleared, so a planted FIFO, link or file is
//     never opened or written;
//   - a folder of its own is used only when it is a real folder owned by the expected account
//     (one made for another account also only where nobody else can have put it); anything else in
//     its place (a link, a file, another account's folder) is moved aside under a fresh hidden name
//     and the folder is made anew; nothing is ever walked, chowned or chmodded that another account
//     owns, and nothing of another account's is removed that someone else may have put there
//     (another account's folder moved aside is removed by a process running as that account when
//     only that account can have put it there, and is otherwise left where only it reaches it);
//   - removal is unlinkat relative to the folder's descriptor, and only of entries whose owner
//     the caller names.
// Names handed to the *At operations are single path components: empty, ".", ".." and anything
// holding "/" or NUL are refused with EINVAL.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace tessaband::platform::files {

// An owned file or folder descriptor (close-on-exec). Moves, never copies.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : m_fd(fd) {}
  ~Descriptor();
  Descriptor(Descriptor&& other) noexcept : m_fd(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  bool valid() const { return m_fd >= 0; }
  int get() const { return m_fd; }
  int release();
  void reset();

 private:
  int m_fd = -1;
};

// True when `name` is one usable path component (see above).
bool isPlainName(const std::string& name);

// Opens an absolute folder path as an anchor: the last component must be a real folder (a link in
// its place fails with ENOTDIR or ELOOP); a path that ends in "/" is refused (EINVAL). A folder
// that may be passed but not read is opened O_PATH (it still serves as an anchor).
Descriptor openFolder(const std::filesystem::path& folder, std::error_code& ec);

// Opens the sub-folder `name` of `parent` (O_DIRECTORY|O_NOFOLLOW): a link or another kind of
// entry gives ENOTDIR (or ELOOP).
Descriptor openFolderAt(const Descriptor& parent, const std::string& name, std::error_code& ec);

// What a folder of one's own is to look like.
struct FolderForm {
  uid_t owner = 0;
  std::optional<gid_t> group;  // unchanged when empty
  mode_t mode = 0755;          // permission bits incl. sticky (07777)
  // The mode only for a folder that is made; an existing one keeps its mode (never loosened).
  bool modeOnlyWhenMade = false;
};

// Opens the folder `name` of `parent` in the given form: an existing real folder owned by
// form.owner gets the group and mode (for a root caller making it for another account: only when
// nobody but that account can have put it there, i.e. nobody else may write in `parent`, or
// `parent` is sticky and nobody else may write in the folder); a missing one is made; anything else
// in its place is exchanged in one step for a new folder made under a hidden name (".aside-" + a
// UUID), so an entry made again and again cannot keep the folder out. What was displaced is
// removed: a link, a file or an empty folder at once (whoever could move it there could remove it).
// Another account's folder with content (for a root caller), as root never walks it: by a process
// started as that account ("rm -rf" of the hidden name, not waited for) when nobody but that
// account can have put it there; otherwise it is left for its owner, whoever moved it there, in
// ".aside/<uid>/<name>.<suffix>" beside it (".aside" root's, 0711; "<uid>" the owner's, 0700),
// with a notice line naming it. Making a folder for another owner needs root. `movedAside`
// (optional) tells whether an entry had to go.
Descriptor ensureFolderAt(const Descriptor& parent, const std::string& name, const FolderForm& form,
                          std::error_code& ec, bool* movedAside = nullptr);

// Renames the entry `name` of `parent` to a fresh hidden name (".aside-" + a UUID) in the same
// folder, never replacing anything, and removes it there as ensureFolderAt removes what it
// displaced (a folder of the caller's own with content stays). The entry itself is not opened.
std::error_code moveAside(const Descriptor& parent, const std::string& name);

// Where the notice lines of this module go (one line, without its line feed, for each folder left
// for its owner): standard error until a writer is set; an empty writer restores it. Thread-safe.
using NoticeWriter = std::function<void(const std::string& line)>;
void setNoticeWriter(NoticeWriter writer);
// The same, unless a writer is set already; true when this one was set.
bool setNoticeWriterIfUnset(NoticeWriter writer);

// Makes a new regular file (see the rules above) with `mode`, open for writing (appending when
// `append`). EEXIST when any entry holds the name; EPERM when what was opened is not a regular
// file owned by the caller.
Descriptor createFileAt(const Descriptor& parent, const std::string& name, mode_t mode, bool append,
                        std::error_code& ec);

// The same for an absolute path: its folder is opened as the anchor (openFolder).
Descriptor createFile(const std::filesystem::path& file, mode_t mode, bool append, std::error_code& ec);

// Makes a file named `stem` + `extension` in `parent`; when the name is taken (by anything: a
// file, a FIFO, a link), `stem` + "_1" + `extension`, "_2" and so on up to `maxSuffix`. Gives the
// descriptor and the name it made.
Descriptor createFreshFileAt(const Descriptor& parent, const std::string& stem, const std::string& extension,
                             mode_t mode, unsigned maxSuffix, std::string& madeName, std::error_code& ec);

// The entry `name` of `parent` as lstat sees it (a link is reported, not followed).
struct EntryInfo {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;  // permission bits (07777)
  bool isDirectory = false;
  bool isRegularFile = false;
  bool isSymlink = false;
  std::uint64_t links = 0;
  std::uint64_t size = 0;        // bytes (st_size)
  std::uint64_t allocated = 0;   // bytes the file system gives it (st_blocks)
  std::int64_t lastWriteNs = 0;  // its last write, in nanoseconds since the epoch (st_mtim)
};
std::optional<EntryInfo> inspectAt(const Descriptor& parent, const std::string& name, std::error_code& ec);
// The same for an open descriptor.
std::optional<EntryInfo> inspect(const Descriptor& fd, std::error_code& ec);

// Removes the entry `name` of `parent` when it is a regular file (or a link, FIFO, socket: never
// a folder) owned by one of `owners`. ENOENT when it is gone, EPERM when its owner is not named,
// EISDIR for a folder.
std::error_code removeOwnedFileAt(const Descriptor& parent, const std::string& name,
                                  const std::set<uid_t>& owners);

// Marks the caller's file as written now: a shared lock (flock) on its open file description,
// held until the descriptor is closed (or the process ends). False when the lock is not had (the
// file system takes none, or removeUnlessInUseAt holds the file for its removal).
bool holdInUse(const Descriptor& fd);
// Whether the file has been removed from its folder (no link is left).
bool isUnlinked(const Descriptor& fd);

// Removes the regular file `name` of `parent`, of one link and owned by one of `owners`, unless a
// writer holds it in use (holdInUse): EBUSY then. The file is opened (never following a link,
// never blocking) and held exclusively for the removal, so that no writer marks it meanwhile;
// ENOENT when it is gone, EPERM for another owner, more links or another kind of entry. Call it
// only where no other account can put entries under the names (as removeOwnedFileAt).
std::error_code removeUnlessInUseAt(const Descriptor& parent, const std::string& name,
                                    const std::set<uid_t>& owners);

// Removes the folder `name` of `parent` with everything in it, descending only into real folders
// owned by one of `owners` (the folder itself included): the files, links, FIFOs and sockets in such
// a folder are unlinked whoever owns them (a link is removed, never followed); a folder of another
// account is never entered and stays, and with it its parents; the result then is EPERM. A chain
// deeper than 64 folders is not followed (ELOOP). `removed` counts the entries that went.
std::error_code removeTreeAt(const Descriptor& parent, const std::string& name, const std::set<uid_t>& owners,
                             std::uint64_t& removed);

// Whether `parent` lists an entry named exactly `name` (byte for byte).
bool listsEntryAt(const Descriptor& parent, const std::string& name);

// The names in `parent` that start with `prefix` and end with `suffix`, from the first
// `readLimit` entries the folder gives (so that a folder others pile entries into costs a bounded
// time); `complete` tells whether the folder had no more.
std::vector<std::string> listNamesAt(const Descriptor& parent, const std::string& prefix,
                                     const std::string& suffix, std::size_t readLimit, bool& complete);

// Reads a whole regular file (opened O_NONBLOCK|O_NOFOLLOW|O_NOCTTY, checked with fstat) of at most
// `maxSize` bytes. A file of size 0 gives true and leaves `bytes` untouched.
bool readRegularFile(const std::filesystem::path& file, std::uint64_t maxSize, std::vector<char>& bytes);
// The same for a file already open (from its start).
bool readOpenRegularFile(const Descriptor& fd, std::uint64_t maxSize, std::vector<char>& bytes);

// Sets the permission bits of an open file or folder (fchmod; not for an O_PATH descriptor).
std::error_code setMode(const Descriptor& fd, mode_t mode);

// Hands a file made for another account to that account (fchown of the descriptor: owner and
// group), so that it alone reads it; the mode is kept. Needs root.
std::error_code handTo(const Descriptor& fd, uid_t owner, gid_t group);

// Opens an existing regular file for reading without following a link in its place, without
// blocking on a FIFO and without taking a terminal (O_NOFOLLOW|O_NONBLOCK|O_NOCTTY, then fstat;
// EINVAL for anything but a regular file).
Descriptor openRegularForReading(const std::filesystem::path& file, std::error_code& ec);

// Opens a file that another process named, for reading, without letting that process steer the
// reader anywhere else: `top` / `relative` must lie below the absolute folder `top`, no component
// below it may be a symbolic link (each folder is opened relative to its parent with O_NOFOLLOW, the
// file with O_NOFOLLOW|O_NONBLOCK, so a FIFO never blocks), the file must be a regular file and
// belong to root, to the caller's own account or to the account `ownerName` (may be empty). The
// checked open file itself is read into `stream` (binary, read only). `relative` is a path of plain
// names (no empty, "." or ".." component). False with the reason in `why` and `stream` untouched
// when any check fails. Nothing here logs.
bool openCheckedFileBelow(const std::filesystem::path& top, const std::filesystem::path& relative,
                          const std::string& ownerName, std::fstream& stream, std::string& why);

// A path that names exactly the open file of `fd` (its /proc/self/fd entry), for library calls
// that take only a path; valid while the descriptor stays open.
std::string descriptorPath(const Descriptor& fd);

// The path the kernel gives for the open file of `fd` (where it lies now, links resolved).
bool openedPath(const Descriptor& fd, std::string& path);

// The last-write time of an entry (lstat: a link's own), in seconds since the epoch.
std::optional<std::int64_t> lastWriteTime(const std::filesystem::path& entry);

// Reads up to `size` bytes (retrying EINTR); the count read, 0 at the end, -1 on an error.
std::int64_t readSome(const Descriptor& fd, void* buffer, std::size_t size);

// Writes all bytes (retrying short writes and EINTR); false on any failure.
bool writeAll(int fd, const void* data, std::size_t size);
// Appends all bytes to the end of the file as writeAll does, or none: after a failed write (a full
// disk) the file is cut back to the size it had before. For one writer of the file at a time.
bool appendWhole(int fd, const void* data, std::size_t size);

// The caller's effective uid.
uid_t effectiveUid();

// Opens the entry `name` of `parent` for reading when it is a regular file: never through a link in
// its place, never blocking on a FIFO, never taking a terminal (O_NOFOLLOW|O_NONBLOCK|O_NOCTTY, then
// fstat; EINVAL for anything but a regular file).
Descriptor openRegularForReadingAt(const Descriptor& parent, const std::string& name, std::error_code& ec);
// Renames the entry `from` of `fromParent` to `to` in `toParent` (renameat, never replacing an
// entry: EEXIST). Neither entry is opened.
std::error_code renameAt(const Descriptor& fromParent, const std::string& from, const Descriptor& toParent,
                         const std::string& to);
// Copies everything from the current offset of `from` to the end into `to`; `copied` counts the
// bytes written.
std::error_code copyContents(const Descriptor& from, const Descriptor& to, std::uint64_t& copied);

}  // namespace tessaband::platform::files

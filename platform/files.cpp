#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/accounts.h"
#include "platform/internal.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/thread_annotations.h"

namespace tessaband::platform::files {

using internal::errnoError;

namespace {

// The program that removes another account's displaced folder, run as that account.
constexpr char kRemover[] = "/bin/rm";
// The folder, beside a prepared one, where root leaves other accounts' folders that stood in the way.
constexpr char kHoldingFolder[] = ".aside";

// A folder opened without following a link; a folder that may be passed but not read (as the
// sticky "users" folders, 01733) is opened O_PATH, which serves as an anchor all the same.
int openDirAt(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = ::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return fd;
}

// Gives a folder we hold open its group and mode (through the descriptor, never the path).
// `existing` is what the descriptor of a folder that was there already showed (null for one just
// made): a folder already in its form is not written to, as a change of group or mode is an inode
// write and folders are prepared before every use.
std::error_code applyForm(int fd, const FolderForm& form, const struct stat* existing) {
  const bool regroup = form.group && (!existing || existing->st_gid != *form.group);
  if (regroup && ::fchown(fd, static_cast<uid_t>(-1), *form.group) != 0) return errnoError();
  // A change of group clears the set-id bits: the mode is set again after one.
  const bool remode = !existing || (!form.modeOnlyWhenMade &&
                                    (regroup || (existing->st_mode & 07777) != (form.mode & 07777)));
  if (remode && ::fchmod(fd, form.mode & 07777) != 0) return errnoError();
  return {};
}

std::error_code makeFolderAt(int parent, const std::string& name, const FolderForm& form, Descriptor& out) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0) return errnoError();
  Descriptor fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return errnoError();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errnoError();
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return errnoError(EPERM);
  if (form.owner != st.st_uid && ::fchown(fd.get(), form.owner, static_cast<gid_t>(-1)) != 0)
    return errnoError();
  if (auto ec = applyForm(fd.get(), form, nullptr)) return ec;
  out = std::move(fd);
  return {};
}

std::error_code removeTreeIn(int parent, const std::string& name, const std::set<uid_t>& owners,
                             std::uint64_t& removed, int depth) {
  struct stat st;
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errnoError();
  if (depth == 0 && owners.count(st.st_uid) == 0) return errnoError(EPERM);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, name.c_str(), 0) != 0) return errnoError();
    ++removed;
    return {};
  }
  if (owners.count(st.st_uid) == 0) return errnoError(EPERM);
  // A deep chain is refused rather than walked without end.
  if (depth > 64) return errnoError(ELOOP);
  Descriptor dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return errnoError();
  struct stat dst;
  if (::fstat(dir.get(), &dst) != 0) return errnoError();
  if (owners.count(dst.st_uid) == 0) return errnoError(EPERM);
  std::vector<std::string> names;
  {
    int listFd = ::dup(dir.get());
    if (listFd < 0) return errnoError();
    DIR* d = ::fdopendir(listFd);
    if (d == nullptr) {
      std::error_code ec = errnoError();
      ::close(listFd);
      return ec;
    }
    while (struct dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  std::error_code first;
  for (const std::string& entry : names) {
    std::error_code ec = removeTreeIn(dir.get(), entry, owners, removed, depth + 1);
    if (ec && ec != std::errc::no_such_file_or_directory && !first) first = ec;
  }
  if (first) return first;
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return errnoError();
  ++removed;
  return {};
}

}  // namespace

Descriptor::~Descriptor() { reset(); }

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    reset();
    m_fd = other.release();
  }
  return *this;
}

int Descriptor::release() {
  int fd = m_fd;
  m_fd = -1;
  return fd;
}

void Descriptor::reset() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

bool isPlainName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

Descriptor openFolder(const std::filesystem::path& folder, std::error_code& ec) {
  const std::string text = folder.string();
  if (text.empty() || text.front() != '/' || (text.size() > 1 && text.back() == '/')) {
    ec = errnoError(EINVAL);
    return Descriptor();
  }
  Descriptor fd(openDirAt(AT_FDCWD, text.c_str()));
  ec = fd.valid() ? std::error_code() : errnoError();
  return fd;
}

Descriptor openFolderAt(const Descriptor& parent, const std::string& name, std::error_code& ec) {
  if (!isPlainName(name)) {
    ec = errnoError(EINVAL);
    return Descriptor();
  }
  Descriptor fd(openDirAt(parent.get(), name.c_str()));
  ec = fd.valid() ? std::error_code() : errnoError();
  return fd;
}

namespace {

// Hands the removal of another account's folder with content to a process that runs as that
// account: root never walks what another account owns, and the process can remove nothing its
// owner could not (a link in the folder's place is removed itself). Root does not wait for it, so
// however much the account piled up holds up no preparation.
void removeAsItsOwner(const Descriptor& parent, const std::string& aside, uid_t owner) {
  if (::geteuid() != 0 || owner == 0) return;
  std::error_code ec;
  const std::filesystem::path folder =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(parent.get()), ec);
  if (ec || !folder.is_absolute()) return;
  const std::optional<Token> token = tokenForUid(owner, ec);
  if (!token) return;  // an owner without an account: the entry stays
  StartOptions options;
  options.token = &*token;
  options.detach = true;
  options.nullStandardStreams = true;
  const std::string path = (folder / aside).string();
  startProcess(kRemover, {"rm", "-rf", "--one-file-system", "--", path}, options, ec);
}

// Whether nobody but the owner of the folder `entry` (or root) can have put it where it stands in
// `parent`: nobody else may write in the parent, or the parent is sticky (only an entry's owner
// renames it there) and nobody else may write in the folder (moving a folder into another one
// needs write access to the folder itself, for its "..").
bool placedByItsOwner(int parent, const struct stat& entry) {
  struct stat folder;
  if (::fstat(parent, &folder) != 0) return false;
  if ((folder.st_mode & 022) == 0 && (folder.st_uid == 0 || folder.st_uid == entry.st_uid)) return true;
  return (folder.st_mode & S_ISVTX) != 0 && (entry.st_mode & 022) == 0;
}

Mutex g_noticeMutex;
NoticeWriter g_noticeWriter GUARDED_BY(g_noticeMutex);

void notice(const std::string& line) {
  NoticeWriter writer;
  {
    MutexLock lock(g_noticeMutex);
    writer = g_noticeWriter;
  }
  if (writer) {
    writer(line);
  } else {
    system::writeStandardError(line + "\n");
  }
}

// The folder of `owner` in the holding folder of `parent` (".aside", root's, 0711: only root makes
// entries there): the owner's alone (0700), made when missing.
Descriptor ownerFolderIn(const Descriptor& parent, uid_t owner) {
  std::error_code ec;
  Descriptor holding = ensureFolderAt(parent, kHoldingFolder, FolderForm{0, std::nullopt, 0711}, ec);
  if (!holding.valid()) return Descriptor();
  const std::string name = std::to_string(owner);
  for (int attempt = 0; attempt < 2; ++attempt) {
    Descriptor fd(::openat(holding.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) {
      struct stat st;
      if (::fstat(fd.get(), &st) != 0 || st.st_uid != owner) return Descriptor();
      return fd;
    }
    if (errno != ENOENT) return Descriptor();
    std::optional<gid_t> group;
    if (auto account = accounts::findUser(owner)) group = account->gid;
    Descriptor made;
    const std::error_code madeError = makeFolderAt(holding.get(), name, FolderForm{owner, group, 0700}, made);
    if (!madeError) return made;
    if (madeError != std::errc::file_exists) {
      ::unlinkat(holding.get(), name.c_str(), AT_REMOVEDIR);  // half made
      return Descriptor();
    }
  }
  return Descriptor();
}

// Leaves another account's folder with content, which someone else may have put in the place of
// `name`, where only its owner reaches it: ".aside/<uid>/<name>.<suffix>" in the same folder, with
// a line naming it. Where that cannot be made, it stays at `aside`.
void keepForItsOwner(const Descriptor& parent, const std::string& aside, const std::string& name,
                     uid_t owner) {
  Descriptor own = ownerFolderIn(parent, owner);
  if (!own.valid()) return;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string kept = name + "." + system::createUuid().substr(0, 8);
    if (::renameat2(parent.get(), aside.c_str(), own.get(), kept.c_str(), RENAME_NOREPLACE) == 0) {
      std::error_code ec;
      const std::string folder =
          std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(parent.get()), ec).string();
      notice("a folder of account " + std::to_string(owner) + " stood where " + folder + "/" + name +
             " belongs; it was left for its owner as " + folder + "/" + kHoldingFolder + "/" +
             std::to_string(owner) + "/" + kept);
      return;
    }
    if (errno != EEXIST) return;
  }
}

// Removes what was displaced from `name` to `aside`: a link, a file or another non-folder, or an
// empty folder at once (whoever could move it there could remove it). Another account's folder
// with content goes through that account (removeAsItsOwner) only when nobody else can have put it
// there; otherwise it is left for its owner (keepForItsOwner), as root removes nothing of an
// account's that the account did not put there itself. A folder of root's own with content stays
// (root never walks a folder that others could write to).
void disposeAside(const Descriptor& parent, const std::string& aside, const std::string& name) {
  struct stat st;
  if (::fstatat(parent.get(), aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (::unlinkat(parent.get(), aside.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0) return;
  if (!S_ISDIR(st.st_mode) || (errno != ENOTEMPTY && errno != EEXIST)) return;
  if (::geteuid() != 0 || st.st_uid == 0) return;
  if (placedByItsOwner(parent.get(), st))
    removeAsItsOwner(parent, aside, st.st_uid);
  else
    keepForItsOwner(parent, aside, name, st.st_uid);
}

}  // namespace

std::error_code moveAside(const Descriptor& parent, const std::string& name) {
  if (!isPlainName(name)) return errnoError(EINVAL);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string aside = ".aside-" + system::createUuid();
    if (::renameat2(parent.get(), name.c_str(), parent.get(), aside.c_str(), RENAME_NOREPLACE) == 0) {
      disposeAside(parent, aside, name);
      return {};
    }
    if (errno != EEXIST) return errnoError();
  }
  return errnoError(EEXIST);
}

Descriptor ensureFolderAt(const Descriptor& parent, const std::string& name, const FolderForm& form,
                          std::error_code& ec, bool* movedAside) {
  if (movedAside) *movedAside = false;
  if (!isPlainName(name)) {
    ec = errnoError(EINVAL);
    return Descriptor();
  }
  // Whatever stands in the way is swapped out in one step (the folder is made under a hidden name
  // and exchanged with the entry), so an account that makes the name again and again cannot make
  // the preparation fail; only a name that keeps appearing and vanishing between two steps would
  // need another round.
  for (int attempt = 0; attempt < 64; ++attempt) {
    Descriptor fd(openDirAt(parent.get(), name.c_str()));
    if (fd.valid()) {
      struct stat st;
      if (::fstat(fd.get(), &st) != 0) {
        ec = errnoError();
        return Descriptor();
      }
      // A folder made for another account is taken as it stands only where nobody else can have put
      // it: root changes nothing of a folder that another account moved there.
      if (st.st_uid == form.owner && (form.owner == ::geteuid() || placedByItsOwner(parent.get(), st))) {
        ec = applyForm(fd.get(), form, &st);
        if (ec) return Descriptor();
        return fd;
      }
      // Another account's folder where ours belongs: never adopted.
    } else if (errno == ENOENT) {
      Descriptor made;
      ec = makeFolderAt(parent.get(), name, form, made);
      if (!ec) return made;
      if (ec != std::errc::file_exists) return Descriptor();
      continue;  // someone made an entry meanwhile: look again
    } else if (errno != ELOOP && errno != ENOTDIR) {
      ec = errnoError();
      return Descriptor();
    }
    const std::string aside = ".aside-" + system::createUuid();
    Descriptor made;
    ec = makeFolderAt(parent.get(), aside, form, made);
    if (ec) {
      ::unlinkat(parent.get(), aside.c_str(), AT_REMOVEDIR);
      return Descriptor();
    }
    if (::renameat2(parent.get(), aside.c_str(), parent.get(), name.c_str(), RENAME_EXCHANGE) == 0) {
      if (movedAside) *movedAside = true;
      disposeAside(parent, aside, name);
      ec.clear();
      return made;
    }
    const int err = errno;
    if (err == ENOENT &&
        ::renameat2(parent.get(), aside.c_str(), parent.get(), name.c_str(), RENAME_NOREPLACE) == 0) {
      ec.clear();
      return made;  // the entry went meanwhile; ours is in its place
    }
    ::unlinkat(parent.get(), aside.c_str(), AT_REMOVEDIR);
    if (err != ENOENT && err != EEXIST) {
      ec = errnoError(err);
      return Descriptor();
    }
  }
  ec = errnoError(EAGAIN);
  return Descriptor();
}

Descriptor createFileAt(const Descriptor& parent, const std::string& name, mode_t mode, bool append,
                        std::error_code& ec) {
  if (!isPlainName(name)) {
    ec = errnoError(EINVAL);
    return Descriptor();
  }
  int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : 0);
  Descriptor fd(::openat(parent.get(), name.c_str(), flags, mode & 0777));
  if (!fd.valid()) {
    ec = errnoError();
    return Descriptor();
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ec = errnoError(EPERM);
    return Descriptor();
  }
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0 || ::fchmod(fd.get(), mode & 07777) != 0) {
    ec = errnoError();
    return Descriptor();
  }
  ec.clear();
  return fd;
}

Descriptor createFile(const std::filesystem::path& file, mode_t mode, bool append, std::error_code& ec) {
  const std::string text = file.string();
  const std::size_t slash = text.rfind('/');
  if (slash == std::string::npos || slash + 1 == text.size()) {
    ec = errnoError(EINVAL);
    return Descriptor();
  }
  Descriptor folder = openFolder(slash == 0 ? std::string("/") : text.substr(0, slash), ec);
  if (!folder.valid()) return Descriptor();
  return createFileAt(folder, text.substr(slash + 1), mode, append, ec);
}

Descriptor createFreshFileAt(const Descriptor& parent, const std::string& stem, const std::string& extension,
                             mode_t mode, unsigned maxSuffix, std::string& madeName, std::error_code& ec) {
  for (unsigned suffix = 0; suffix <= maxSuffix; ++suffix) {
    std::string name = stem + (suffix == 0 ? std::string() : "_" + std::to_string(suffix)) + extension;
    Descriptor fd = createFileAt(parent, name, mode, true, ec);
    if (fd.valid()) {
      madeName = name;
      return fd;
    }
    if (ec != std::errc::file_exists) return Descriptor();
  }
  return Descriptor();
}

std::optional<EntryInfo> inspectAt(const Descriptor& parent, const std::string& name, std::error_code& ec) {
  if (!isPlainName(name)) {
    ec = errnoError(EINVAL);
    return std::nullopt;
  }
  struct stat st;
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    ec = errnoError();
    return std::nullopt;
  }
  ec.clear();
  return internal::entryInfoOf(st);
}

std::optional<EntryInfo> inspect(const Descriptor& fd, std::error_code& ec) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    ec = errnoError();
    return std::nullopt;
  }
  ec.clear();
  return internal::entryInfoOf(st);
}

std::error_code removeOwnedFileAt(const Descriptor& parent, const std::string& name,
                                  const std::set<uid_t>& owners) {
  if (!isPlainName(name)) return errnoError(EINVAL);
  struct stat st;
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errnoError();
  if (S_ISDIR(st.st_mode)) return errnoError(EISDIR);
  if (owners.count(st.st_uid) == 0) return errnoError(EPERM);
  // The name is resolved in the same folder again: in a sticky folder only the entry's owner (or
  // root) could have put another entry under it meanwhile, and it stays inside this folder.
  if (::unlinkat(parent.get(), name.c_str(), 0) != 0) return errnoError();
  return {};
}

bool holdInUse(const Descriptor& fd) {
  for (;;) {
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool isUnlinked(const Descriptor& fd) {
  struct stat st;
  return ::fstat(fd.get(), &st) == 0 && st.st_nlink == 0;
}

std::error_code removeUnlessInUseAt(const Descriptor& parent, const std::string& name,
                                    const std::set<uid_t>& owners) {
  if (!isPlainName(name)) return errnoError(EINVAL);
  struct stat named;
  if (::fstatat(parent.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return errnoError();
  if (!S_ISREG(named.st_mode) || owners.count(named.st_uid) == 0 || named.st_nlink != 1)
    return errnoError(EPERM);
  const Descriptor fd(
      ::openat(parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return errnoError();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errnoError();
  if (st.st_dev != named.st_dev || st.st_ino != named.st_ino || !S_ISREG(st.st_mode) ||
      owners.count(st.st_uid) == 0)
    return errnoError(EPERM);
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EWOULDBLOCK) return errnoError(EBUSY);
    if (errno != EINTR) return errnoError();
  }
  // Still the entry under the name: only its owner (or root) could have put another one there.
  struct stat again;
  if (::fstatat(parent.get(), name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0) return errnoError();
  if (again.st_dev != st.st_dev || again.st_ino != st.st_ino) return errnoError(ENOENT);
  if (::unlinkat(parent.get(), name.c_str(), 0) != 0) return errnoError();
  return {};
}

std::error_code removeTreeAt(const Descriptor& parent, const std::string& name, const std::set<uid_t>& owners,
                             std::uint64_t& removed) {
  if (!isPlainName(name)) return errnoError(EINVAL);
  return removeTreeIn(parent.get(), name, owners, removed, 0);
}

namespace {

// A listing of the folder through a descriptor of its own (the caller's keeps its place); null
// when it cannot be read.
DIR* openListing(const Descriptor& parent) {
  const int listFd = ::openat(parent.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return nullptr;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) ::close(listFd);
  return dir;
}

}  // namespace

bool listsEntryAt(const Descriptor& parent, const std::string& name) {
  DIR* dir = openListing(parent);
  if (dir == nullptr) return false;
  bool found = false;
  while (struct dirent* e = ::readdir(dir)) {
    if (name == e->d_name) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

std::vector<std::string> listNamesAt(const Descriptor& parent, const std::string& prefix,
                                     const std::string& suffix, std::size_t readLimit, bool& complete) {
  std::vector<std::string> names;
  complete = false;
  DIR* dir = openListing(parent);
  if (dir == nullptr) return names;
  std::size_t read = 0;
  for (;;) {
    if (read == readLimit) break;
    errno = 0;
    const struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      complete = errno == 0;
      break;
    }
    ++read;
    const std::string_view name(e->d_name);
    if (name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 && isPlainName(e->d_name))
      names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

bool readRegularFile(const std::filesystem::path& file, std::uint64_t maxSize, std::vector<char>& bytes) {
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  return readOpenRegularFile(fd, maxSize, bytes);
}

bool readOpenRegularFile(const Descriptor& fd, std::uint64_t maxSize, std::vector<char>& bytes) {
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) return true;
  if (size > maxSize) return false;
  std::vector<char> buffer(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::read(fd.get(), buffer.data() + done, buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done != buffer.size()) return false;
  bytes.swap(buffer);
  return true;
}

void setNoticeWriter(NoticeWriter writer) {
  MutexLock lock(g_noticeMutex);
  g_noticeWriter = std::move(writer);
}

bool setNoticeWriterIfUnset(NoticeWriter writer) {
  MutexLock lock(g_noticeMutex);
  if (g_noticeWriter) return false;
  g_noticeWriter = std::move(writer);
  return true;
}

std::error_code setMode(const Descriptor& fd, mode_t mode) {
  if (::fchmod(fd.get(), mode & 07777) != 0) return errnoError();
  return {};
}

std::error_code handTo(const Descriptor& fd, uid_t owner, gid_t group) {
  if (::fchown(fd.get(), owner, group) != 0) return errnoError();
  return {};
}

Descriptor openRegularForReading(const std::filesystem::path& file, std::error_code& ec) {
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    ec = errnoError();
    return Descriptor();
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    ec = errnoError(EINVAL);
    return Descriptor();
  }
  ec.clear();
  return fd;
}

namespace {
std::string checkedErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }
}  // namespace

bool openCheckedFileBelow(const std::filesystem::path& top, const std::filesystem::path& relative,
                          const std::string& ownerName, std::fstream& stream, std::string& why) {
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name.empty() || name == "." || name == ".." || name == "/") {
      why = "path component not allowed: '" + name + "'";
      return false;
    }
    parts.push_back(name);
  }
  if (!top.is_absolute() || parts.empty()) {
    why = "no file below an absolute folder";
    return false;
  }

  Descriptor dir(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    why = checkedErrnoText("open folder");
    return false;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = ::openat(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      why = checkedErrnoText("open folder '" + parts[i] + "'");
      return false;
    }
    dir = Descriptor(next);
  }
  Descriptor file(
      ::openat(dir.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    why = errno == ELOOP ? std::string("the file is a symbolic link") : checkedErrnoText("open file");
    return false;
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0) {
    why = checkedErrnoText("fstat");
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return false;
  }
  bool ownerAllowed = st.st_uid == accounts::kLocalSystemUid || st.st_uid == ::geteuid();
  if (!ownerAllowed && !ownerName.empty()) {
    const auto account = accounts::findUser(ownerName);
    ownerAllowed = account && account->uid == st.st_uid;
  }
  if (!ownerAllowed) {
    why = "file owner " + std::to_string(st.st_uid) + " is not allowed";
    return false;
  }
  // The checked open file itself, reopened through its descriptor's entry: the same inode,
  // whatever happens to the path meanwhile.
  std::fstream opened("/proc/self/fd/" + std::to_string(file.get()), std::ios::in | std::ios::binary);
  if (!opened.is_open()) {
    why = "reopen of the checked file failed";
    return false;
  }
  stream = std::move(opened);
  return true;
}

std::string descriptorPath(const Descriptor& fd) { return "/proc/self/fd/" + std::to_string(fd.get()); }

bool openedPath(const Descriptor& fd, std::string& path) {
  const std::string link = descriptorPath(fd);
  std::vector<char> target(4096);
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) < target.size()) {
      path.assign(target.data(), static_cast<std::size_t>(n));
      return true;
    }
    if (target.size() >= (1u << 20)) return false;
    target.resize(target.size() * 2);
  }
}

std::optional<std::int64_t> lastWriteTime(const std::filesystem::path& entry) {
  struct stat st;
  if (::lstat(entry.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

std::int64_t readSome(const Descriptor& fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, size);
    if (n >= 0) return static_cast<std::int64_t>(n);
    if (errno != EINTR) return -1;
  }
}

bool writeAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool appendWhole(int fd, const void* data, std::size_t size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (writeAll(fd, data, size)) return true;
  // The torn part goes: the file ends where it ended before.
  while (::ftruncate(fd, st.st_size) != 0 && errno == EINTR) {
  }
  return false;
}

uid_t effectiveUid() { return ::geteuid(); }

Descriptor openRegularForReadingAt(const Descriptor& parent, const std::string& name, std::error_code& ec) {
  if (!isPlainName(name)) {
    ec = errnoError(EINVAL);
    return Descriptor();
  }
  Descriptor fd(
      ::openat(parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    ec = errnoError();
    return Descriptor();
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    ec = errnoError(EINVAL);
    return Descriptor();
  }
  ec.clear();
  return fd;
}

std::error_code renameAt(const Descriptor& fromParent, const std::string& from, const Descriptor& toParent,
                         const std::string& to) {
  if (!isPlainName(from) || !isPlainName(to)) return errnoError(EINVAL);
  if (::renameat2(fromParent.get(), from.c_str(), toParent.get(), to.c_str(), RENAME_NOREPLACE) != 0)
    return errnoError();
  return {};
}

std::error_code copyContents(const Descriptor& from, const Descriptor& to, std::uint64_t& copied) {
  copied = 0;
  // The kernel copies without a round trip through this process where it can.
  for (;;) {
    const ssize_t n = ::copy_file_range(from.get(), nullptr, to.get(), nullptr, 1 << 30, 0);
    if (n > 0) {
      copied += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (copied == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
    return errnoError();
  }
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(from.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError();
    if (n == 0) return {};
    if (!writeAll(to.get(), buffer.data(), static_cast<std::size_t>(n))) return errnoError(EIO);
    copied += static_cast<std::uint64_t>(n);
  }
}

}  // namespace tessaband::platform::files

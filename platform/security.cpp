/*
 * Sets owner, group and mode on single entries or whole trees, and creates folders with them. An
 * entry is opened first, its type is checked on the opened descriptor, and the change is then made
 * through that same descriptor, so check and change concern one inode. The tree walk leaves the
 * choice of descriptor to a callback and recurses with one open descriptor per level. Errors are
 * returned as codes, and work done before a failure stays done.
 */
#include "platform/security.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/internal.h"

namespace tessaband::platform::security {

using internal::errnoError;

namespace {

// Applies the descriptor through an O_PATH descriptor of the entry itself.
std::error_code applyToFd(int fd, const Descriptor& d) {
  // Owner goes before mode because a change of owner can clear the setuid and setgid bits; the
  // chmod after it has the last word. An id of -1 tells the kernel to leave that one as it is.
  if (d.owner || d.group) {
    uid_t owner = d.owner ? *d.owner : static_cast<uid_t>(-1);
    gid_t group = d.group ? *d.group : static_cast<gid_t>(-1);
    if (::fchownat(fd, "", owner, group, AT_EMPTY_PATH) != 0) return errnoError();
  }
  if (d.mode) {
    // The descriptor's /proc entry names exactly the opened inode; chmod through it never
    // resolves the original path again.
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    // fchmod refuses an O_PATH descriptor, hence the path form. The mask drops file type bits:
    // 0100640 becomes 0640.
    if (::chmod(proc.c_str(), *d.mode & 07777) != 0) return errnoError();
  }
  return {};
}

// The starting folder is depth 0. A folder 257 levels below it still gets its descriptor, then the
// walk into it fails with ELOOP.
constexpr int kMaxDepth = 256;

std::error_code walk(int dirfd, const TreeRule& decide, int depth) {
  if (depth > kMaxDepth) return errnoError(ELOOP);
  std::vector<std::string> names;
  {
    // Opening "." again gives the listing a descriptor of its own, which closedir closes, while
    // dirfd stays usable for the calls below. All names are collected first, so no listing is open
    // during recursion.
    int listFd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return errnoError();
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
      // Taken before close, which may change errno.
      std::error_code ec = errnoError();
      ::close(listFd);
      return ec;
    }
    while (struct dirent* e = ::readdir(dir)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      names.push_back(std::move(n));
    }
    ::closedir(dir);
  }
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      return errnoError();
    }
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (errno == ENOENT) continue;
        return errnoError();
      }
      files::Descriptor subFd(sub);
      struct stat sst;
      // The entry may have been replaced since fstatat, so the callback judges the inode that was
      // opened.
      if (::fstat(sub, &sst) != 0) return errnoError();
      if (auto d = decide(internal::entryInfoOf(sst))) {
        // The folder is changed before its contents are walked, so a mode that takes read or
        // search permission from an unprivileged caller makes the next step fail.
        if (auto ec = applyToFd(sub, *d)) return ec;
      }
      if (auto ec = walk(sub, decide, depth + 1)) return ec;
    } else if (S_ISREG(st.st_mode)) {
      int f = ::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (f < 0) {
        if (errno == ENOENT) continue;
        return errnoError();
      }
      files::Descriptor fileFd(f);
      struct stat fst;
      if (::fstat(f, &fst) != 0) return errnoError();
      // Checked again on the opened inode: O_PATH with O_NOFOLLOW opens a link itself instead of
      // failing, and the entry may have changed since fstatat.
      if (!S_ISREG(fst.st_mode) || fst.st_nlink > 1) continue;
      if (auto d = decide(internal::entryInfoOf(fst))) {
        if (auto ec = applyToFd(f, *d)) return ec;
      }
    }
    // Links, devices, sockets and FIFOs are left alone.
  }
  return {};
}

// Applies the descriptor to the entry itself (never through a link) when it is of the given type;
// otherwise `wrongType`.
std::error_code applyToEntry(const std::filesystem::path& path, const Descriptor& descriptor, mode_t type,
                             int wrongType) {
  int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errnoError();
  files::Descriptor holder(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return errnoError();
  // With O_PATH, O_NOFOLLOW does not fail on a link but opens the link itself, so it has to be
  // refused here.
  if (S_ISLNK(st.st_mode)) return errnoError(ELOOP);
  if ((st.st_mode & S_IFMT) != type) return errnoError(wrongType);
  return applyToFd(fd, descriptor);
}

}  // namespace

std::optional<EntryInfo> inspect(const std::filesystem::path& path, std::error_code& ec) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    ec = errnoError();
    return std::nullopt;
  }
  ec.clear();
  return internal::entryInfoOf(st);
}

std::error_code applyToFolder(const std::filesystem::path& folder, const Descriptor& descriptor) {
  return applyToEntry(folder, descriptor, S_IFDIR, ENOTDIR);
}

std::error_code applyToFile(const std::filesystem::path& file, const Descriptor& descriptor) {
  return applyToEntry(file, descriptor, S_IFREG, EINVAL);
}

std::error_code applyBelow(const std::filesystem::path& folder, const TreeRule& decide) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errnoError();
  files::Descriptor holder(fd);
  return walk(fd, decide, 0);
}

std::error_code createFolder(const std::filesystem::path& folder, const Descriptor& descriptor) {
  // Mode 0700 keeps others out until owner and final mode are set. A failure after this point
  // leaves the folder in place.
  if (::mkdir(folder.c_str(), 0700) != 0) return errnoError();
  int fd = ::open(folder.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errnoError();
  files::Descriptor holder(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return errnoError();
  // What we opened must be the folder we just made.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return errnoError(EPERM);
  Descriptor d = descriptor;
  // Set by chmod, so the umask does not reduce this default.
  if (!d.mode) d.mode = 0755;
  return applyToFd(fd, d);
}

std::error_code createFolders(const std::filesystem::path& folder, const Descriptor& descriptor) {
  // Normalising is purely textual: "/a/b/../c/" becomes "/a/c/", whose last part is empty and is
  // skipped in the loop.
  std::filesystem::path target = folder.lexically_normal();
  if (target.empty()) return errnoError(EINVAL);
  std::filesystem::path prefix;
  for (const auto& part : target) {
    prefix /= part;
    if (part.empty() || part == "/") continue;
    struct stat st;
    // stat follows links, so a parent may be a link to a folder.
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return errnoError(ENOTDIR);
      continue;
    }
    if (errno != ENOENT) return errnoError();
    std::error_code ec = createFolder(prefix, descriptor);
    // Another process may have created the folder since stat; that is accepted here, and the check
    // after the loop still tests the target.
    if (ec && ec != std::errc::file_exists) return ec;
  }
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) return errnoError();
  if (!S_ISDIR(st.st_mode)) return errnoError(ENOTDIR);
  return {};
}

}  // namespace tessaband::platform::security

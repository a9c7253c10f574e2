/*
 * Decides whether a path names a file under root's control: it splits the text into components,
 * then opens them one by one from "/" and checks each opened entry before going deeper.
 * checkTrustedPath does the text checks first, so a path of the wrong form or outside the allowed
 * tops is refused before anything is opened. The first failed check ends the walk with its reason.
 */
#include "platform/trusted_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace tessaband::platform {

namespace {

TrustedPathResult refuse(std::string reason) { return TrustedPathResult{false, std::move(reason)}; }

// Starts after the leading "/", which the callers have checked. The loop also runs at pos == size,
// so "/a/" yields "a" and "" and clears ok; "/" alone clears it too.
std::vector<std::string> components(const std::string& path, bool& ok) {
  std::vector<std::string> parts;
  ok = true;
  std::size_t pos = 1;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string part = path.substr(pos, next - pos);
    if (part.empty() || part == "." || part == "..") ok = false;
    parts.push_back(std::move(part));
    pos = next + 1;
  }
  return parts;
}

bool below(const std::vector<std::string>& path, const std::filesystem::path& top) {
  std::string t = top.string();
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  if (t.empty() || t[0] != '/') return false;
  // components would reject "/" for its empty part, so it is answered here.
  if (t == "/") return true;
  bool ok;
  auto parts = components(t, ok);
  // The path must have more parts than the top: /opt/app covers /opt/app/run, but neither itself
  // nor /opt/application/run.
  if (!ok || parts.size() >= path.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i)
    if (parts[i] != path[i]) return false;
  return true;
}

bool safeFolder(const struct stat& st) {
  if (st.st_uid != 0) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  // An entry that another account adds to a sticky folder is still refused by the owner check on
  // that entry.
  return (st.st_mode & S_ISVTX) != 0;
}

}  // namespace

TrustedPathResult checkTrustedPath(const std::filesystem::path& path,
                                   const std::vector<std::filesystem::path>& allowedTops) {
  std::string text = path.string();
  if (text.empty() || text[0] != '/') return refuse("not an absolute path: " + text);
  bool canonical;
  std::vector<std::string> parts = components(text, canonical);
  if (!canonical || parts.empty()) return refuse("not a canonical path: " + text);
  if (!allowedTops.empty()) {
    bool inside = false;
    for (const auto& top : allowedTops) inside = inside || below(parts, top);
    if (!inside) return refuse("outside the allowed folders: " + text);
  }

  int dirfd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return refuse("cannot open /");
  struct stat st;
  if (::fstat(dirfd, &st) != 0 || !safeFolder(st)) {
    ::close(dirfd);
    return refuse("folder not owned by root or writable by others: /");
  }
  std::string walked;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    walked += "/" + parts[i];
    // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, so the fstat below can
    // recognise it.
    int fd = ::openat(dirfd, parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    ::close(dirfd);
    if (fd < 0) return refuse("cannot open " + walked);
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return refuse("cannot inspect " + walked);
    }
    if (S_ISLNK(st.st_mode)) {
      ::close(fd);
      return refuse("symbolic link: " + walked);
    }
    bool last = i + 1 == parts.size();
    if (!last) {
      if (!S_ISDIR(st.st_mode)) {
        ::close(fd);
        return refuse("not a folder: " + walked);
      }
      if (!safeFolder(st)) {
        ::close(fd);
        return refuse("folder not owned by root or writable by others: " + walked);
      }
      dirfd = fd;
      continue;
    }
    ::close(fd);
    if (!S_ISREG(st.st_mode)) return refuse("not a regular file: " + walked);
    if (st.st_uid != 0) return refuse("file not owned by root: " + walked);
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return refuse("file writable by group or others: " + walked);
  }
  return TrustedPathResult{true, std::string()};
}

}  // namespace tessaband::platform

/*
 * Creates files below a top folder by walking down one descriptor at a time, so each step starts
 * from the folder just opened and not from a path looked up again. writeNewFileBelow does one file
 * in a single call and keeps no record of what it made. TreeWriter serves many files: open makes
 * the top, createFile reaches the file's folder through openParent and notes what it made, and
 * write, setModified and close work on the returned descriptor. removeMade goes through those
 * notes backwards and closes the top, so it belongs after the last createFile.
 */
#include "platform/tree_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/files.h"
#include "platform/internal.h"

namespace tessaband::platform {

using internal::errnoError;

namespace fs = std::filesystem;

namespace {

// Recurses to the missing parents first, then makes each folder on the way back. EEXIST passes
// even when the entry is not a folder; the caller's open with O_DIRECTORY reports that case.
std::error_code makeTop(const fs::path& top) {
  std::error_code ec;
  if (fs::is_directory(top, ec)) return {};
  fs::path parent = top.parent_path();
  if (!parent.empty() && parent != top) {
    if (std::error_code e = makeTop(parent)) return e;
  }
  if (::mkdir(top.c_str(), 0700) != 0 && errno != EEXIST) return errnoError();
  return {};
}

// Example: "a/./b//c.txt" gives a, b, c.txt, while "a/../c.txt", "/c.txt" and "a/" give false.
// After a false result, parts may still hold the pieces read before it.
bool splitParts(const std::string& relative, std::vector<std::string>& parts) {
  if (relative.empty() || relative[0] == '/') return false;
  std::string part;
  auto flush = [&]() {
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.push_back(part);
    part.clear();
    return true;
  };
  for (char c : relative) {
    if (c == '/') {
      if (!flush()) return false;
    } else {
      part.push_back(c);
    }
  }
  // The last part names the file itself.
  if (part.empty() || part == "." || part == "..") return false;
  parts.push_back(part);
  return true;
}

}  // namespace

std::error_code writeNewFileBelow(const fs::path& top, const std::string& relative, const void* data,
                                  std::size_t size, std::optional<std::int64_t> modified) {
  std::vector<std::string> parts;
  if (!splitParts(relative, parts)) return std::make_error_code(std::errc::invalid_argument);
  if (std::error_code e = makeTop(top)) return e;
  files::Descriptor dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errnoError();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    if (::mkdirat(dir.get(), name, 0700) != 0 && errno != EEXIST) return errnoError();
    files::Descriptor next(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return errnoError();
    dir = std::move(next);
  }
  const char* file = parts.back().c_str();
  // O_EXCL below fails on any existing name, so the old entry goes first; for a link, unlinkat
  // removes the link and not its target. With flags 0 a folder of that name is not removed and
  // ends the call with an error.
  if (::unlinkat(dir.get(), file, 0) != 0 && errno != ENOENT) return errnoError();
  files::Descriptor out(
      ::openat(dir.get(), file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return errnoError();
  // Cleared so that a failure that sets no errno is reported as io_error and not under a leftover
  // code.
  errno = 0;
  if (!files::writeAll(out.get(), data, size)) {
    return errno != 0 ? errnoError() : std::make_error_code(std::errc::io_error);
  }
  if (modified) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(*modified);
    times[1].tv_nsec = 0;
    (void)::futimens(out.get(), times);  // a time that cannot be set is not a failure
  }
  // release gives up ownership first, so the descriptor is closed once, here, where its error can
  // still be returned.
  if (::close(out.release()) != 0) return errnoError();
  return {};
}

std::unique_ptr<TreeWriter> TreeWriter::open(const fs::path& given, std::error_code& ec) {
  ec.clear();
  std::string text = given.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text.empty() || text[0] != '/') {
    ec = std::make_error_code(std::errc::invalid_argument);
    return nullptr;
  }
  std::unique_ptr<TreeWriter> writer(new TreeWriter());
  writer->m_top = text;
  // The missing folders from the outermost down, each made with mkdir (never through a link: a
  // link in the last place fails the open below).
  std::vector<fs::path> missing;
  // lstat finds even a dangling link, so the walk stops there and does not count it as missing. It
  // ends at "/" at the latest, whose parent is itself.
  for (fs::path p = writer->m_top; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) {
      ec = errnoError();
      return nullptr;
    }
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      // Something else made this folder after the lstat. It stays out of m_madeAbove, so
      // removeMade leaves it alone.
      if (errno == EEXIST) continue;
      ec = errnoError();
      writer->removeMade();
      return nullptr;
    }
    writer->m_madeAbove.push_back(*it);
  }
  writer->m_topFd = files::Descriptor(::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!writer->m_topFd.valid()) {
    ec = errnoError();
    writer->removeMade();
    return nullptr;
  }
  return writer;
}

// Destruction takes nothing back from the disk; after a failed extraction the caller has to call
// removeMade.
TreeWriter::~TreeWriter() = default;

// Keeps the last folder open, so a run of files in one folder walks the tree once. For parts a, b,
// f the key is a, b. The cache is emptied before a walk and filled only at its end, so a failure
// leaves no half-walked folder in it.
int TreeWriter::openParent(const std::vector<std::string>& parts, bool make, std::error_code& ec) {
  const std::vector<std::string> key(parts.begin(), parts.end() - 1);
  if (key.empty()) return m_topFd.get();
  if (m_parentFd.valid() && key == m_parentKey) return m_parentFd.get();
  m_parentFd.reset();
  m_parentKey.clear();
  // dir is replaced at every level, so the walk starts on a duplicate and m_topFd stays open for
  // later calls.
  files::Descriptor dir(::dup(m_topFd.get()));
  if (!dir.valid()) {
    ec = errnoError();
    return -1;
  }
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char* name = key[i].c_str();
    if (make) {
      if (::mkdirat(dir.get(), name, 0700) == 0) {
        // For key a, b at i = 1 this records a, b, "". It is noted at once, so that removeMade
        // also finds it when a deeper step fails.
        std::vector<std::string> made(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        made.emplace_back();
        m_made.push_back(std::move(made));
      } else if (errno != EEXIST) {
        ec = errnoError();
        return -1;
      }
    }
    files::Descriptor next(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      ec = errnoError();
      return -1;
    }
    dir = std::move(next);
  }
  m_parentKey = key;
  m_parentFd = std::move(dir);
  return m_parentFd.get();
}

files::Descriptor TreeWriter::createFile(const std::string& relative, std::error_code& ec) {
  ec.clear();
  std::vector<std::string> parts;
  if (!splitParts(relative, parts)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return files::Descriptor();
  }
  const int dir = openParent(parts, true, ec);
  if (dir < 0) return files::Descriptor();
  const char* file = parts.back().c_str();
  if (::unlinkat(dir, file, 0) != 0 && errno != ENOENT) {
    ec = errnoError();
    return files::Descriptor();
  }
  files::Descriptor out(::openat(dir, file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) {
    ec = errnoError();
    return out;
  }
  m_made.push_back(std::move(parts));
  return out;
}

std::error_code TreeWriter::write(const files::Descriptor& file, const void* data, std::size_t size) {
  errno = 0;
  if (files::writeAll(file.get(), data, size)) return {};
  return errno != 0 ? errnoError() : std::make_error_code(std::errc::io_error);
}

std::error_code TreeWriter::close(files::Descriptor& file) {
  if (!file.valid()) return std::make_error_code(std::errc::bad_file_descriptor);
  if (::close(file.release()) != 0) return errnoError();
  return {};
}

void TreeWriter::setModified(const files::Descriptor& file, std::int64_t modified) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(modified);
  times[1].tv_nsec = 0;
  (void)::futimens(file.get(), times);
}

void TreeWriter::removeMade() {
  m_parentFd.reset();
  m_parentKey.clear();
  if (m_topFd.valid()) {
    for (auto it = m_made.rbegin(); it != m_made.rend(); ++it) {
      std::vector<std::string> parts = *it;
      const bool folder = parts.back().empty();
      // With the "" dropped, the folder's own name is last, and openParent then opens the folder
      // above it.
      if (folder) parts.pop_back();
      std::error_code ec;
      // make is false because removal must not create a folder that has gone meanwhile. A parent
      // that cannot be opened skips this entry only.
      const int dir = openParent(parts, false, ec);
      if (dir < 0) continue;
      (void)::unlinkat(dir, parts.back().c_str(), folder ? AT_REMOVEDIR : 0);
    }
  }
  m_made.clear();
  m_parentFd.reset();
  m_parentKey.clear();
  m_topFd.reset();
  // The top and the parents made for it, innermost first; rmdir removes only an empty folder.
  for (auto it = m_madeAbove.rbegin(); it != m_madeAbove.rend(); ++it) {
    files::Descriptor parent(
        ::open(it->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parent.valid()) break;
    // Once one folder stays, those outside it are not empty either, so the loop ends.
    if (::unlinkat(parent.get(), it->filename().c_str(), AT_REMOVEDIR) != 0) break;
  }
  m_madeAbove.clear();
}

}  // namespace tessaband::platform

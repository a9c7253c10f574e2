#include "platform/tree_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/files.h"

namespace tessaband::platform {

namespace fs = std::filesystem;

namespace {

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

std::error_code makeTop(const fs::path& top) {
  std::error_code ec;
  if (fs::is_directory(top, ec)) return {};
  fs::path parent = top.parent_path();
  if (!parent.empty() && parent != top) {
    if (std::error_code e = makeTop(parent)) return e;
  }
  if (::mkdir(top.c_str(), 0700) != 0 && errno != EEXIST) return lastError();
  return {};
}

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
  if (dir.get() < 0) return lastError();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    if (::mkdirat(dir.get(), name, 0700) != 0 && errno != EEXIST) return lastError();
    files::Descriptor next(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return lastError();
    dir = std::move(next);
  }
  const char* file = parts.back().c_str();
  if (::unlinkat(dir.get(), file, 0) != 0 && errno != ENOENT) return lastError();
  files::Descriptor out(
      ::openat(dir.get(), file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return lastError();
  errno = 0;
  if (!files::writeAll(out.get(), data, size)) {
    return errno != 0 ? lastError() : std::make_error_code(std::errc::io_error);
  }
  if (modified) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(*modified);
    times[1].tv_nsec = 0;
    (void)::futimens(out.get(), times);  // a time that cannot be set is not a failure
  }
  if (::close(out.release()) != 0) return lastError();
  return {};
}

}  // namespace tessaband::platform

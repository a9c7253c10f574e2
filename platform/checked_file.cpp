/*
 * Checks a relative path name by name, then walks it folder by folder through descriptors and
 * hands the caller a stream on the file it ends at. Type and owner are read from the open
 * descriptor, not from the path. The stream is replaced as the last step, so every refusal leaves
 * it as it was.
 */
#include "platform/checked_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/accounts.h"

namespace tessaband::platform {

namespace {

// Owns one descriptor and closes it on every return path; copying is disabled because two owners
// would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  void reset(int fd) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd;
};

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

bool openCheckedFileBelow(const std::filesystem::path& top, const std::filesystem::path& relative,
                          const std::string& ownerName, std::fstream& stream, std::string& why) {
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    const std::string name = part.string();
    // An absolute `relative` yields "/" as its first part and a trailing slash an empty last one,
    // so both are refused here.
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

  // O_PATH suffices because the folder serves just as the base for openat.
  Fd dir(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    why = errnoText("open folder");
    return false;
  }
  // Stops before the last part: for "a/b/c" it opens a, then b inside a, and leaves c for the file
  // open. The parent is closed after its child is open.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = ::openat(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      why = errnoText("open folder '" + parts[i] + "'");
      return false;
    }
    dir.reset(next);
  }
  Fd file(::openat(dir.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    why = errno == ELOOP ? std::string("the file is a symbolic link") : errnoText("open file");
    return false;
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0) {
    why = errnoText("fstat");
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return false;
  }
  bool ownerAllowed = st.st_uid == accounts::kLocalSystemUid || st.st_uid == ::geteuid();
  if (!ownerAllowed && !ownerName.empty()) {
    // An account name that is not found leaves the owner refused.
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
  // The stream holds a descriptor of its own, so it stays usable after `file` closes on return.
  if (!opened.is_open()) {
    why = "reopen of the checked file failed";
    return false;
  }
  stream = std::move(opened);
  return true;
}

}  // namespace tessaband::platform

#include "platform/system.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <atomic>

#include "platform/files.h"
#include "platform/machine.h"

namespace tessaband::platform::system {

std::optional<std::uint64_t> freeDiskSpace(const std::filesystem::path& path) {
  std::filesystem::path probe = path.empty() ? std::filesystem::path("/") : path;
  for (;;) {
    struct statvfs vfs;
    if (::statvfs(probe.c_str(), &vfs) == 0)
      return static_cast<std::uint64_t>(vfs.f_bfree) * static_cast<std::uint64_t>(vfs.f_frsize);
    std::filesystem::path parent = probe.parent_path();
    if (parent == probe || parent.empty()) return std::nullopt;
    probe = parent;
  }
}

namespace {

// The figure a test put in place of the machine root's; read and written only through the two
// calls below.
std::atomic<bool> g_freeSpaceReplaced{false};
std::atomic<std::uint64_t> g_replacedFreeSpace{0};

}  // namespace

std::optional<std::uint64_t> freeDiskSpaceOfMachine() {
  if (g_freeSpaceReplaced.load()) return g_replacedFreeSpace.load();
  return freeDiskSpace(machineRoot());
}

void replaceFreeDiskSpaceOfMachine(std::optional<std::uint64_t> freeBytes) {
  g_replacedFreeSpace.store(freeBytes.value_or(0));
  g_freeSpaceReplaced.store(freeBytes.has_value());
}

std::string createUuid() {
  uuid_t id;
  ::uuid_generate_random(id);
  char text[37];
  ::uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

std::string machineArchitecture() {
  struct utsname name;
  if (::uname(&name) != 0) return std::string();
  return name.machine;
}

std::uint32_t currentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t currentThreadId() { return static_cast<std::uint32_t>(::gettid()); }

void localTimeNow(std::tm& local, unsigned& milliseconds) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  local = std::tm{};
  ::localtime_r(&now.tv_sec, &local);
  milliseconds = static_cast<unsigned>(now.tv_nsec / 1000000);
}

void nameCurrentThread(const char* name) { ::prctl(PR_SET_NAME, name, 0, 0, 0); }

bool writeStandardError(const std::string& bytes, std::uint64_t fileBound) {
  struct stat st;
  if (::fstat(STDERR_FILENO, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) >= fileBound)
    return false;
  return files::writeAll(STDERR_FILENO, bytes.data(), bytes.size());
}

void exitImmediately(int code) { ::_exit(code); }

}  // namespace tessaband::platform::system

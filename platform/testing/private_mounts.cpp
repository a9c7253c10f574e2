/*
 * Each function clears the caller's error code, makes its system calls and reports a failure as
 * false with errno's value in `ec`. enterPrivateMountNamespace has to come first, as the other two
 * mount into whatever namespace the calling thread is in at that moment.
 */
#include "platform/testing/private_mounts.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>

#include "platform/internal.h"

namespace tessaband::platform::testing {
namespace {

// Call it straight after the failed system call, before another call can overwrite errno.
bool failed(std::error_code& ec) {
  ec = internal::errnoError();
  return false;
}

}  // namespace

bool enterPrivateMountNamespace(std::error_code& ec) {
  ec.clear();
  if (::unshare(CLONE_NEWNS) != 0) return failed(ec);
  // Nothing mounted here reaches the machine's namespace, nor anything mounted there this one.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed(ec);
  // On a failure of the second step the thread has already left the old namespace; nothing here
  // takes it back.
  return true;
}

bool mountEmptyFolder(const std::filesystem::path& at, std::error_code& ec) {
  ec.clear();
  if (::mount("tessaband-test", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    return failed(ec);
  return true;
}

bool bindFolder(const std::filesystem::path& from, const std::filesystem::path& at, std::error_code& ec) {
  ec.clear();
  if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return failed(ec);
  return true;
}

}  // namespace tessaband::platform::testing

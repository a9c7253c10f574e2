// platformctl mutex ...: holds or queries a machine-wide named mutex, as the product's installer
// holds "Global\Tessaband_Installer_Mutex_Lock_Name" while it runs.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/ctl/commands.h"
#include "platform/named_object.h"
#include "platform/utf8.h"

namespace tessaband::platform::ctl {
namespace {

// The name as code points; false for bytes that are not UTF-8.
bool wideName(const std::string& name, std::wstring& out) {
  std::u32string points;
  if (!utf8::decodeUtf8(name, points)) return false;
  out.assign(points.begin(), points.end());
  return true;
}

// Blocks until standard input reaches its end (or fails) or SIGTERM, SIGINT or SIGHUP arrives. An
// input that is a device but no terminal (/dev/null for a program started in the background) is
// not waited on: only a signal ends the hold then.
void waitForRelease() {
  struct stat input {};
  const bool watchInput = !(::fstat(0, &input) == 0 && S_ISCHR(input.st_mode) && !::isatty(0));
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  const int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  for (;;) {
    pollfd fds[2] = {{watchInput ? 0 : -1, POLLIN, 0}, {sfd, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (sfd >= 0 && (fds[1].revents & POLLIN)) break;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      char buffer[256];
      const ssize_t got = ::read(0, buffer, sizeof buffer);
      if (got <= 0 && !(got < 0 && errno == EINTR)) break;
    }
  }
  if (sfd >= 0) ::close(sfd);
}

int hold(const std::string& name) {
  std::wstring wide;
  if (!wideName(name, wide)) return fail("the mutex name is not UTF-8");
  bool existed = false;
  std::error_code ec;
  auto handle = NamedMutexHandle::create(wide, true, existed, ec);
  if (!handle) return fail("cannot create mutex '" + name + "': " + ec.message());
  std::cout << "holding " << name << (existed ? " (it existed already)" : "") << std::endl;
  waitForRelease();
  handle->release();
  handle.reset();
  std::cout << "released " << name << std::endl;
  return kExitOk;
}

int query(const std::string& name) {
  std::wstring wide;
  if (!wideName(name, wide)) return fail("the mutex name is not UTF-8");
  std::cout << (namedObjectExists(wide) ? "exists" : "absent") << std::endl;
  return kExitOk;
}

int mutexCommand(const std::vector<std::string>& args) {
  if (args.empty()) return usageError("mutex: missing sub-command");
  const std::string& sub = args[0];
  if (sub != "hold" && sub != "query") return usageError("mutex: unknown sub-command '" + sub + "'");
  if (args.size() != 2 || args[1].empty()) return usageError("mutex " + sub + " takes one mutex name");
  return sub == "hold" ? hold(args[1]) : query(args[1]);
}

const CommandRegistration registration(
    "mutex",
    "  platformctl mutex hold NAME    (until stdin ends or SIGTERM; only SIGTERM when stdin is /dev/null)\n"
    "  platformctl mutex query NAME   (prints exists or absent)",
    mutexCommand);

}  // namespace
}  // namespace tessaband::platform::ctl

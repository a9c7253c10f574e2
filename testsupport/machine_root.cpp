#include "testsupport/machine_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace tessaband::test {

namespace {
std::atomic<int> g_counter{0};
}

MachineRoot::MachineRoot() {
  // Short paths: Unix-socket names under the root must stay below 108 bytes.
  std::filesystem::path base = std::filesystem::path(TB_BINARY_DIR) / "m";
  std::filesystem::create_directories(base);
  ::chmod(base.c_str(), 0755);
  for (;;) {
    std::filesystem::path candidate =
        base / (std::to_string(::getpid()) + "-" + std::to_string(g_counter.fetch_add(1)));
    if (::mkdir(candidate.c_str(), 0755) == 0) {
      ::chmod(candidate.c_str(), 0755);
      m_path = candidate;
      break;
    }
    if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "mkdir machine root");
  }
  if (const char* prev = std::getenv("TESSABAND_ROOT")) {
    m_previous = prev;
    m_hadPrevious = true;
  }
  ::setenv("TESSABAND_ROOT", m_path.c_str(), 1);
}

MachineRoot::~MachineRoot() {
  if (m_hadPrevious)
    ::setenv("TESSABAND_ROOT", m_previous.c_str(), 1);
  else
    ::unsetenv("TESSABAND_ROOT");
  if (std::getenv("TB_KEEP_MACHINES") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
}

ProcessResult runProcess(const std::vector<std::string>& argv) {
  ProcessResult result;
  if (argv.empty()) return result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return result;
  }
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status))
    result.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.exitCode = 128 + WTERMSIG(status);
  return result;
}

}  // namespace tessaband::test

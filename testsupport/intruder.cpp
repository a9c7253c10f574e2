#include "testsupport/intruder.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace tessaband::test {

namespace {

int waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

Intruder::Intruder(const std::string& name) : m_user(ensureTestUser(name)) {
  std::error_code ec;
  auto token = platform::tokenForUid(m_user.uid, ec);
  if (!token) throw std::runtime_error("no token for " + name + ": " + ec.message());
  m_token = *token;
}

pid_t Intruder::start(const std::vector<std::string>& args) {
  const std::string tool = std::string(TB_BINARY_DIR) + "/testsupport/tools/intruder";
  std::vector<std::string> argv{tool};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::StartOptions options;
  options.token = &m_token;
  options.nullStandardStreams = true;
  const char* root = std::getenv("TESSABAND_ROOT");
  options.environment = platform::Environment{{"TESSABAND_ROOT", root ? root : ""}, {"PATH", "/usr/bin:/bin"}};
  std::error_code ec;
  auto pid = platform::startProcess(tool, argv, options, ec);
  return pid ? *pid : -1;
}

int Intruder::run(const std::vector<std::string>& args) {
  pid_t pid = start(args);
  return pid > 0 ? waitExit(pid) : -1;
}

void Intruder::stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  waitExit(pid);
}

}  // namespace tessaband::test

/*
 * Runs the intruder tool under a test account: the constructor gets that account's token once,
 * start() launches the tool with it, and run() and stop() both reap the child they are concerned
 * with.
 */
#include "testsupport/intruder.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/testing/child_process.h"

namespace tessaband::test {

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
  // An unset TESSABAND_ROOT goes to the child as an empty value, because a std::string cannot be
  // made from a null pointer.
  const char* root = std::getenv("TESSABAND_ROOT");
  options.environment =
      platform::Environment{{"TESSABAND_ROOT", root ? root : ""}, {"PATH", "/usr/bin:/bin"}};
  std::error_code ec;
  auto pid = platform::startProcess(tool, argv, options, ec);
  return pid ? *pid : -1;
}

int Intruder::run(const std::vector<std::string>& args) {
  pid_t pid = start(args);
  return pid > 0 ? platform::testing::waitForChild(pid) : -1;
}

void Intruder::stop(pid_t pid) {
  // The -1 of a failed start() may be passed here and does nothing.
  if (pid <= 0) return;
  platform::terminateProcess(pid);
  platform::testing::waitForChild(pid);
}

}  // namespace tessaband::test

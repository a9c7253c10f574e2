#pragma once
// An ordinary local account attacking the machine's files: the intruder tool (testsupport/tests/tools)
// started as an unprivileged test account, one step per start. Needs root (to start processes as
// another account); the tests skip without it.
#include <string>
#include <vector>

#include "platform/process.h"
#include "testsupport/test_users.h"

namespace tessaband::test {

class Intruder {
 public:
  // The account `name` (made when missing); throws std::runtime_error when no token can be had.
  explicit Intruder(const std::string& name);

  const TestUser& user() const { return m_user; }
  // Starts one step (see the tool) as the account, with this machine's TESSABAND_ROOT.
  pid_t start(const std::vector<std::string>& args);
  // Runs one step to its end; its exit code (128 + the signal when killed), -1 when it did not start.
  int run(const std::vector<std::string>& args);
  // Ends a step started with start() and reaps it.
  static void stop(pid_t pid);

 private:
  TestUser m_user;
  platform::Token m_token;
};

}  // namespace tessaband::test

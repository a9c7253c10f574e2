#pragma once
// Local test accounts for tests that start programs as another user. Creating an account needs
// root; tests that need one skip when the test does not run as root:
//
//   if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
//   auto user = tessaband::test::ensureTestUser("tbtest_proc");
#include <sys/types.h>

#include <string>
#include <vector>

namespace tessaband::test {

struct TestUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

// True when this process may create accounts (it runs as root).
bool canCreateUsers();

// Returns the account, creating it when it does not exist yet (useradd with a home folder, no
// password, shell /bin/sh). Safe when several test processes ask for the same or other accounts at
// once: the account database's lock is retried. Throws std::runtime_error when it cannot be made.
TestUser ensureTestUser(const std::string& name);

// Makes sure the account is a member of the group (creating the group when it is missing).
// Throws std::runtime_error on failure.
void ensureGroupMember(const std::string& userName, const std::string& groupName);

}  // namespace tessaband::test

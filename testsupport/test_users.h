#pragma once
// Local test accounts for tests that start programs as another user. The accounts are made before
// the tests that need them run, once, by the ctest fixture TestAccounts from the list
// testsupport/test_accounts.txt (a new account or membership goes there; a test that uses one is
// named in ACCOUNTS of its folder's tessaband_add_tests); tests only look them up. Tests that need
// one skip when they do not run as root:
//
//   if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
//   auto user = tessaband::test::ensureTestUser("tbplat_user");
//
// scripts/remove-test-accounts.sh removes the accounts of the list.
#include <functional>
#include <string>
#include <vector>

#include "platform/accounts.h"

namespace tessaband::test {

struct TestUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

// True when this process runs as root, and so the test accounts exist (the fixture makes them
// only for root).
bool canCreateUsers();

// The test account, with its home folder. Throws std::runtime_error naming the list when the
// account (or its home folder) does not exist: the fixture did not make it; and when the running
// test was not given the fixture (testsupport/test_fixtures.h).
TestUser ensureTestUser(const std::string& name);

// Checks that the account is a member of the group, as the list has it. Throws
// std::runtime_error when it is not, and for a group that grants rights on the machine (those of
// isRightsGroup), whatever the account database says.
void ensureGroupMember(const std::string& userName, const std::string& groupName);

// Makes the account an administrator of this machine the test's way: checks that it is a member
// of the test group (ensureGroupMember) and points the machine root's Administrators group at that
// group. False when the registry value could not be written.
bool makeAdministrator(const std::string& userName, const std::string& groupName);

// Runs `body` as the account in a child process of its own (no supplementary group) and answers
// body's result: 100 when the child could not drop to the account, 128 + the signal when one ended
// it, -1 when no child could be made.
int runAs(const TestUser& user, const std::function<int()>& body);
// Runs the program argv[0] (a path) with argv as the account, the same way; its exit code (127 when
// it could not be run).
int runAs(const TestUser& user, const std::vector<std::string>& argv);

// sudo, adm, wheel and root: groups no test account may be a member of.
bool isRightsGroup(const std::string& groupName);

// One line of the list: an account and the groups it is a member of.
struct TestAccountSpec {
  std::string name;
  std::vector<std::string> groups;
};

// Reads the list: one account a line, names separated by blanks, "#" starts a comment. On an
// unreadable list, a bad name or a rights group, `error` says what (and the result is empty).
std::vector<TestAccountSpec> readTestAccountList(const std::string& path, std::string& error);

}  // namespace tessaband::test

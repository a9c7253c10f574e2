/*
 * Looks up accounts and groups through platform::accounts and throws when the machine lacks what a
 * test relies on; no account is made here. ensureTestUser supplies the uid and gid that both runAs
 * overloads hand to the child-process helpers. makeAdministrator passes through ensureGroupMember
 * before it writes the registry, so a refused group leaves the registry value as it was.
 * readTestAccountList applies the same isRightsGroup rule to the list itself.
 */
#include "testsupport/test_users.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/accounts.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/testing/child_process.h"
#include "testsupport/test_fixtures.h"

namespace tessaband::test {

namespace {

const char kListHint[] =
    ": the TestAccounts fixture makes the accounts of testsupport/test_accounts.txt (run the test through "
    "ctest, "
    "or run <build>/testsupport/make_test_accounts on that list as root)";

bool isMember(const std::string& userName, const std::string& groupName) {
  auto user = platform::accounts::findUser(userName);
  auto group = platform::accounts::findGroup(groupName);
  // An unknown user or group counts as no membership, so ensureGroupMember reports it with the
  // same message.
  if (!user || !group) return false;
  // The group database usually does not list an account under its primary group, so the member
  // list alone would miss it.
  if (group->gid == user->gid) return true;
  for (const std::string& m : group->members)
    if (m == userName) return true;
  return false;
}

// Account and group names as useradd takes them: lower-case letters, digits, "_" and "-", starting
// with a letter or "_", at most 32 characters.
bool isPlainName(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  if (!((name[0] >= 'a' && name[0] <= 'z') || name[0] == '_')) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

}  // namespace

bool canCreateUsers() { return platform::files::effectiveUid() == 0; }

int runAs(const TestUser& user, const std::function<int()>& body) {
  return platform::testing::runInChildAs(user.uid, user.gid, body);
}

int runAs(const TestUser& user, const std::vector<std::string>& argv) {
  return platform::testing::runProgramInChildAs(user.uid, user.gid, argv);
}

bool isRightsGroup(const std::string& groupName) {
  return groupName == "sudo" || groupName == "adm" || groupName == "wheel" || groupName == "root";
}

TestUser ensureTestUser(const std::string& name) {
  requireFixture("TestAccounts", "ACCOUNTS");
  auto account = platform::accounts::findUser(name);
  if (!account) throw std::runtime_error("test account " + name + " does not exist" + kListHint);
  std::error_code ec;
  // With the error_code overload a home that cannot be examined counts as missing and gets the
  // hint, instead of raising filesystem_error.
  if (!std::filesystem::is_directory(account->home, ec))
    throw std::runtime_error("test account " + name + " has no home folder " + account->home + kListHint);
  TestUser user;
  user.name = account->name;
  user.uid = account->uid;
  user.gid = account->gid;
  user.home = account->home;
  return user;
}

bool makeAdministrator(const std::string& userName, const std::string& groupName) {
  ensureGroupMember(userName, groupName);
  namespace reg = platform::registry;
  return reg::setString(reg::Hive::LocalMachine, platform::accounts::kAdministratorsGroupKey,
                        platform::accounts::kAdministratorsGroupValue, groupName) == reg::Status::Ok;
}

void ensureGroupMember(const std::string& userName, const std::string& groupName) {
  if (isRightsGroup(groupName))
    throw std::runtime_error("no test account is a member of " + groupName +
                             ": point the machine root's Administrators group at a test group instead");
  if (!isMember(userName, groupName))
    throw std::runtime_error("test account " + userName + " is not a member of " + groupName + kListHint);
}

std::vector<TestAccountSpec> readTestAccountList(const std::string& path, std::string& error) {
  // An empty result alone does not mean failure, since a list of comments gives one too: callers
  // tell them apart by `error`.
  error.clear();
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return {};
  }
  std::vector<TestAccountSpec> specs;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Counted before blank lines are skipped, so the number in an error matches the line in the
    // file.
    ++number;
    // Without a "#", find gives npos and the whole line stays; "alice grp # note" becomes "alice
    // grp ".
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    TestAccountSpec spec;
    if (!(words >> spec.name)) continue;
    for (std::string g; words >> g;) spec.groups.push_back(g);
    bool ok = isPlainName(spec.name);
    // An account without groups passes on its name alone.
    for (const auto& g : spec.groups) ok = ok && isPlainName(g) && !isRightsGroup(g);
    if (!ok) {
      error = path + ":" + std::to_string(number) + ": not an account with test groups: " + line;
      // One bad line also discards the accounts already read, so no caller works with half a list.
      return {};
    }
    specs.push_back(std::move(spec));
  }
  return specs;
}

}  // namespace tessaband::test

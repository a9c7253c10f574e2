#include "testsupport/test_users.h"

#include <unistd.h>

#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/accounts.h"
#include "testsupport/machine_root.h"

namespace tessaband::test {

namespace {

bool lookup(const std::string& name, TestUser& user) {
  auto account = platform::accounts::findUser(name);
  if (!account) return false;
  user.name = account->name;
  user.uid = account->uid;
  user.gid = account->gid;
  user.home = account->home;
  return true;
}

bool groupExists(const std::string& name) { return platform::accounts::findGroup(name).has_value(); }

bool isMember(const std::string& userName, const std::string& groupName) {
  auto user = platform::accounts::findUser(userName);
  auto group = platform::accounts::findGroup(groupName);
  if (!user || !group) return false;
  if (group->gid == user->gid) return true;
  for (const std::string& m : group->members)
    if (m == userName) return true;
  return false;
}

// Retries the tool while the account database is locked by another process (or another test),
// until `done` holds.
template <typename Done>
void runUntil(const std::vector<std::string>& argv, Done done, const std::string& what) {
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int code = -1;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error(what + " failed (exit code " + std::to_string(code) + ")");
    code = runProcess(argv).exitCode;
    if (done()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 200));
  }
}

}  // namespace

bool canCreateUsers() { return ::geteuid() == 0; }

TestUser ensureTestUser(const std::string& name) {
  TestUser user;
  if (lookup(name, user)) return user;
  if (!canCreateUsers()) throw std::runtime_error("creating account " + name + " needs root");
  runUntil({"/usr/sbin/useradd", "--create-home", "--user-group", "--shell", "/bin/sh", name},
           [&] { return lookup(name, user); }, "useradd " + name);
  return user;
}

void ensureGroupMember(const std::string& userName, const std::string& groupName) {
  if (isMember(userName, groupName)) return;
  if (!canCreateUsers()) throw std::runtime_error("changing groups needs root");
  runUntil({"/usr/sbin/groupadd", "-f", groupName}, [&] { return groupExists(groupName); },
           "groupadd " + groupName);
  runUntil({"/usr/sbin/usermod", "-a", "-G", groupName, userName},
           [&] { return isMember(userName, groupName); }, "usermod " + userName);
}

}  // namespace tessaband::test

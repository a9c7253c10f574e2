// Makes the local test accounts (the TestAccounts ctest fixture): make_test_accounts LIST
//
// LIST is testsupport/test_accounts.txt: one account a line, its name and the groups it is to be a
// member of. The accounts are made one after another (useradd with a home folder and a group of
// its own, shell /bin/sh), missing groups with groupadd, missing memberships with usermod; what
// exists already is kept. A group that grants rights on the machine is refused. Every tool run is
// retried while the account database is locked, within a minute. When TB_TEST_ACCOUNT_PREFIX is set
// every account and group name gets that prefix (to try the fixture on names of one's own).
//
// Exit code 0 when every account and membership exists (also when not run as root: then nothing
// is made and the tests that need accounts skip), 1 otherwise, 2 for a bad list.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "platform/accounts.h"
#include "testsupport/machine_root.h"
#include "testsupport/test_users.h"

namespace acc = tessaband::platform::accounts;
namespace test = tessaband::test;

namespace {

bool isMember(const std::string& user, const std::string& group) {
  auto account = acc::findUser(user);
  auto g = acc::findGroup(group);
  if (!account || !g) return false;
  if (g->gid == account->gid) return true;
  for (const auto& m : g->members)
    if (m == user) return true;
  return false;
}

// Runs the tool until `done` holds; false when it still does not after a minute.
template <typename Done>
bool runUntil(const std::vector<std::string>& argv, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int wait = 50;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::cerr << "make_test_accounts: " << argv[0] << " " << argv.back() << " failed\n";
      return false;
    }
    auto r = test::runProcess(argv);
    if (done()) break;
    if (!r.output.empty()) std::cerr << r.output;
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    wait = std::min(wait * 2, 1000);
  }
  return true;
}

bool homeReady(const std::string& name) {
  auto account = acc::findUser(name);
  std::error_code ec;
  return account && std::filesystem::is_directory(account->home, ec);
}

bool makeAccount(const test::TestAccountSpec& spec) {
  if (!runUntil({"/usr/sbin/useradd", "--create-home", "--user-group", "--shell", "/bin/sh", spec.name},
                [&] { return acc::findUser(spec.name).has_value(); }))
    return false;
  if (!homeReady(spec.name)) {
    std::cerr << "make_test_accounts: " << spec.name << " has no home folder\n";
    return false;
  }
  for (const auto& group : spec.groups) {
    if (!runUntil({"/usr/sbin/groupadd", "-f", group}, [&] { return acc::findGroup(group).has_value(); }) ||
        !runUntil({"/usr/sbin/usermod", "-a", "-G", group, spec.name},
                  [&] { return isMember(spec.name, group); }))
      return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_test_accounts LIST\n";
    return 2;
  }
  std::string error;
  auto specs = test::readTestAccountList(argv[1], error);
  if (!error.empty()) {
    std::cerr << "make_test_accounts: " << error << "\n";
    return 2;
  }
  if (::geteuid() != 0) {
    std::cout << "make_test_accounts: not root, no test account is made (the tests that need one skip)\n";
    return 0;
  }
  const char* prefix = std::getenv("TB_TEST_ACCOUNT_PREFIX");
  bool ok = true;
  for (auto spec : specs) {
    if (prefix != nullptr) {
      spec.name = prefix + spec.name;
      for (auto& g : spec.groups) g = prefix + g;
    }
    const bool existed = acc::findUser(spec.name).has_value();
    if (!makeAccount(spec)) {
      ok = false;
      continue;
    }
    std::cout << spec.name << (existed ? " (kept)" : " (made)");
    for (const auto& g : spec.groups) std::cout << " " << g;
    std::cout << "\n";
  }
  return ok ? 0 : 1;
}

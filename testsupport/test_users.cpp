#include "testsupport/test_users.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

namespace tessaband::test {

namespace {

bool lookup(const std::string& name, TestUser& user) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr) return false;
  user.name = pw.pw_name;
  user.uid = pw.pw_uid;
  user.gid = pw.pw_gid;
  user.home = pw.pw_dir ? pw.pw_dir : "";
  return true;
}

bool groupExists(const std::string& name) {
  std::vector<char> buf(65536);
  struct group gr {};
  struct group* result = nullptr;
  return ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &result) == 0 && result != nullptr;
}

bool isMember(const std::string& userName, const std::string& groupName) {
  TestUser user;
  if (!lookup(userName, user)) return false;
  std::vector<char> buf(65536);
  struct group gr {};
  struct group* result = nullptr;
  if (::getgrnam_r(groupName.c_str(), &gr, buf.data(), buf.size(), &result) != 0 || result == nullptr)
    return false;
  if (gr.gr_gid == user.gid) return true;
  for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m)
    if (userName == *m) return true;
  return false;
}

// Runs an account tool without a shell; its exit code (or -1).
int run(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
    code = run(argv);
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

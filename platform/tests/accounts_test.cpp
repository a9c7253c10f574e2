// Well-known accounts, the Administrators group, process credentials, and lookups that see the
// account files change.
#include "platform/accounts.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "testsupport/machine_root.h"
#include "testsupport/test_users.h"

namespace acc = tessaband::platform::accounts;
namespace reg = tessaband::platform::registry;

TEST(Accounts, LookupAndLocalSystem) {
  EXPECT_EQ(acc::localSystemName(), "root");
  auto root = acc::findUser("root");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->uid, 0u);
  EXPECT_EQ(acc::findUser(0u)->name, "root");
  EXPECT_FALSE(acc::findUser("no_such_account_tb"));
  EXPECT_FALSE(acc::findUser(""));
  // An unknown uid gives an empty name here, where findUser gives an empty result.
  EXPECT_EQ(acc::userName(4000000000u), "");
  // The two group lookups are held against each other, so that the test does not depend on what
  // the host calls group 0.
  EXPECT_EQ(acc::findGroup(0u)->name, acc::groupName(0));
}

// The default group is checked first, then the registry value is changed three times: to a group
// with one added member, to the outsider's primary group and to a name without a group. Every
// change must show in the calls right after it, with no reload in between.
TEST(Accounts, AdministratorsGroupIsConfigurable) {
  tessaband::test::MachineRoot machine;
  EXPECT_EQ(acc::administratorsGroupName(), "sudo");
  // Root counts as an administrator by uid and by name, before any group is configured.
  EXPECT_TRUE(acc::isAdministrator(0u));
  EXPECT_TRUE(acc::isAdministrator(std::string("root")));
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";

  auto member = tessaband::test::ensureTestUser("tbtest_adm1");
  auto outsider = tessaband::test::ensureTestUser("tbtest_adm2");
  tessaband::test::ensureGroupMember(member.name, "tbtest_admins");
  ASSERT_EQ(reg::setString(reg::Hive::LocalMachine, acc::kAdministratorsGroupKey,
                           acc::kAdministratorsGroupValue, "tbtest_admins"),
            reg::Status::Ok);
  EXPECT_EQ(acc::administratorsGroupName(), "tbtest_admins");
  ASSERT_TRUE(acc::administratorsGroupId());

  // "TBTEST_ADM1" differs from the member's name in case alone and must be refused: account names
  // are compared case-sensitively.
  struct {
    std::string name;
    bool admin;
  } cases[] = {{"root", true},         {member.name, true}, {outsider.name, false},
               {"TBTEST_ADM1", false}, {"", false},         {"no_such_account_tb", false}};
  for (const auto& c : cases) EXPECT_EQ(acc::isAdministrator(c.name), c.admin) << c.name;
  EXPECT_TRUE(acc::isAdministrator(member.uid));
  EXPECT_FALSE(acc::isAdministrator(outsider.uid));

  auto members = acc::administratorsGroupMembers();
  ASSERT_FALSE(members.empty());
  // Root leads the list although this test never adds it to the group.
  EXPECT_EQ(members.front(), "root");
  EXPECT_NE(std::find(members.begin(), members.end(), member.name), members.end());
  EXPECT_EQ(std::find(members.begin(), members.end(), outsider.name), members.end());

  auto groups = acc::groupsOfUser(member.name);
  ASSERT_FALSE(groups.empty());
  // The primary group comes first, the supplementary ones after it.
  EXPECT_EQ(groups.front(), member.gid);
  EXPECT_NE(std::find(groups.begin(), groups.end(), *acc::administratorsGroupId()), groups.end());

  // A user whose primary group is the Administrators group.
  ASSERT_EQ(reg::setString(reg::Hive::LocalMachine, acc::kAdministratorsGroupKey,
                           acc::kAdministratorsGroupValue, acc::groupName(outsider.gid)),
            reg::Status::Ok);
  // The outsider was refused above and its account has not changed. Only its gid ties it to the
  // group, so a check of the group's member list alone would miss it.
  EXPECT_TRUE(acc::isAdministrator(outsider.name));
  // A group that does not exist makes nobody but root an administrator.
  ASSERT_EQ(reg::setString(reg::Hive::LocalMachine, acc::kAdministratorsGroupKey,
                           acc::kAdministratorsGroupValue, "tbtest_nogroup"),
            reg::Status::Ok);
  // The member is still in tbtest_admins, but that group is no longer the configured one.
  EXPECT_FALSE(acc::isAdministrator(member.name));
  EXPECT_EQ(acc::administratorsGroupMembers(), std::vector<std::string>{"root"});
}

// The process's own credentials must agree with those looked up by its pid; then a child under
// another account shows that the lookup reports the target's identity and not the caller's.
TEST(Accounts, ProcessCredentials) {
  auto self = acc::currentProcessCredentials();
  auto fromProc = acc::processCredentials(::getpid());
  ASSERT_TRUE(fromProc);
  EXPECT_EQ(fromProc->effectiveUid, self.effectiveUid);
  EXPECT_EQ(fromProc->realGid, self.realGid);
  EXPECT_EQ(fromProc->groups, self.groups);
  EXPECT_EQ(acc::currentProcessOwnerName(), acc::userName(::geteuid()));
  EXPECT_FALSE(acc::processCredentials(0));
  EXPECT_FALSE(acc::processCredentials(4194304 + 1));
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";

  auto user = tessaband::test::ensureTestUser("tbtest_adm2");
  // The child writes one byte here once it has changed its identity. Without that wait the parent
  // could read the credentials the child still had from root.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    gid_t extra[] = {0};
    // The uid goes last, because a process that has given up root may no longer set its groups or
    // gid. Group 0 stays as the one supplementary group, which gives the check of `groups` below a
    // value unlike the user's gid.
    if (::setgroups(1, extra) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
        ::setresuid(user.uid, user.uid, user.uid) != 0)
      ::_exit(1);
    char c = 'x';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  // The parent has closed its own write end, so a child that exits early gives end of file (0) and
  // a failed assertion instead of a read that blocks forever.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  // Taken while the child is paused; the results are checked only after it is killed and reaped,
  // so that a failed check leaves no process behind.
  auto other = acc::processCredentials(pid);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->realUid, user.uid);
  EXPECT_EQ(other->effectiveUid, user.uid);
  EXPECT_EQ(other->effectiveGid, user.gid);
  EXPECT_EQ(other->groups, std::vector<gid_t>{0});
}

// Lookups are kept while the account files stay as they were: an account (and its group) added
// after lookups found nothing is found, and found no longer once it is removed. In a child of a
// mount namespace of its own, over copies of the files bound in the real ones' place, so that the
// machine's accounts are not touched. The child's exit code is the first step that failed.
TEST(Accounts, AnAccountAddedOrRemovedAfterACachedLookupIsSeen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  tessaband::test::MachineRoot machine;
  const std::filesystem::path etc = machine.path() / "etc-copy";
  std::filesystem::create_directories(etc);
  std::filesystem::copy_file("/etc/passwd", etc / "passwd");
  std::filesystem::copy_file("/etc/group", etc / "group");
  // Local files alone: lookups are kept.
  std::ofstream(etc / "nsswitch.conf") << "passwd: files\ngroup: files\n";
  const std::string name = "tbcache_added";
  // Used as both uid and gid. It must be free in the copied files, or the first step finds an
  // account before one is added.
  const uid_t id = 3999917;
  const std::string userLine =
      name + ":x:" + std::to_string(id) + ":" + std::to_string(id) + "::/nonexistent:/usr/sbin/nologin\n";
  // The group lists no members, so the user belongs to it only through the gid in its passwd line.
  const std::string groupLine = name + ":x:" + std::to_string(id) + ":\n";
  // Read before the fork, so the child can put back the exact text: rewrite with an empty `extra`
  // removes the added line.
  std::map<std::string, std::string> original;
  for (const char* file : {"passwd", "group"}) {
    std::ifstream in(etc / file);
    original[file].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Rewrites a copy in place: the bound file stays the same file, its size and change time move.
  const auto rewrite = [&](const char* file, const std::string& extra) {
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the next lookup. A new file renamed over the copy would not show through the bind
    // mount, which stays on the old one.
    std::ofstream(etc / file, std::ios::trunc) << original[file] << extra;
  };
  // The child leaves through _exit, which runs none of the test program's exit handlers and
  // flushes none of its inherited buffers. The exit code is all that the parent learns.
  const pid_t child = ::fork();
  if (child == 0) {
    // Making every mount private keeps the binds below from spreading to the machine's own /etc.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(100);
    for (const char* file : {"passwd", "group", "nsswitch.conf"})
      if (::mount((etc / file).c_str(), (std::string("/etc/") + file).c_str(), nullptr, MS_BIND, nullptr) !=
          0)
        ::_exit(100);
    // Before: nothing, looked up twice (the second from what was kept).
    for (int i = 0; i < 2; ++i)
      if (acc::findUser(name) || acc::findUser(id) || acc::findGroup(name) ||
          acc::findGroup(static_cast<gid_t>(id)) || !acc::groupsOfUser(name).empty())
        ::_exit(1);
    // Both files are rewritten before the first lookup, so no step sees the user without its
    // group.
    rewrite("passwd", userLine);
    rewrite("group", groupLine);
    // The lookup goes from name to uid and back, since an empty result kept for either direction
    // would be stale now.
    const auto added = acc::findUser(name);
    if (!added || added->uid != id || acc::userName(id) != name) ::_exit(2);
    if (!acc::findGroup(name) || acc::groupName(static_cast<gid_t>(id)) != name) ::_exit(3);
    // Exactly one group is expected: 3999917, the primary one.
    if (acc::groupsOfUser(name) != std::vector<gid_t>{static_cast<gid_t>(id)}) ::_exit(4);
    rewrite("passwd", "");
    rewrite("group", "");
    // Now the risk is the reverse: an account that was found and kept must not outlive its line in
    // the file.
    if (acc::findUser(name) || acc::findUser(id) || !acc::groupsOfUser(name).empty()) ::_exit(5);
    if (acc::findGroup(name) || acc::findGroup(static_cast<gid_t>(id))) ::_exit(6);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 100 stands apart from the steps 1 to 6: the namespace or a bind could not be set up, so
  // nothing was tested and the test is skipped.
  if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "no mount namespace of its own here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed (1: before, 2-4: added, 5-6: removed)";
}

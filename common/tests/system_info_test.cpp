// System facts, well-known SIDs and the administrator test.
#include "common/SystemInfo.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/accounts.h"
#include "platform/registry.h"
#include "testsupport/machine_root.h"
#include "testsupport/test_users.h"

namespace acc = tessaband::platform::accounts;
namespace reg = tessaband::platform::registry;

TEST(SystemInfo, NamesAndFolders) {
  tessaband::test::MachineRoot machine;
  SystemInfo info;
  EXPECT_EQ(info.getLocalSystemUserName(), L"root");
  EXPECT_EQ(info.getAdministratorsGroupName(), L"sudo");
  // The path must lie under the test's machine root, and the folder must exist once the call has
  // returned.
  std::wstring appData = info.getCommonAppDataPath();
  EXPECT_EQ(appData, std::wstring(machine.path().wstring()) + L"/ProgramData");
  EXPECT_TRUE(std::filesystem::is_directory(machine.path() / "ProgramData"));

  // A name in the registry takes precedence over "sudo". A new object is asked afterwards, so the
  // check does not depend on whether the first one keeps what it read.
  ASSERT_EQ(reg::setString(reg::Hive::LocalMachine, acc::kAdministratorsGroupKey,
                           acc::kAdministratorsGroupValue, "wheel"),
            reg::Status::Ok);
  EXPECT_EQ(SystemInfo().getAdministratorsGroupName(), L"wheel");
}

TEST(SystemInfo, AppDataFolderThatCannotBeMadeGivesEmpty) {
  tessaband::test::MachineRoot machine;
  // A plain file takes the folder's name, so no directory can be made there; the temporary stream
  // is closed at the end of this statement, before the lookup.
  std::ofstream(machine.path() / "ProgramData") << "not a folder";
  EXPECT_EQ(SystemInfo().getCommonAppDataPath(), L"");
}

// Callers keep the returned pointers, so an object must hand out the same address for a SID each
// time and must not move it when others are added. Two objects hold separate copies with equal
// bytes.
TEST(SystemInfo, WellKnownSidsAreCachedPerObject) {
  SystemInfo a, b;
  const SystemInfo::Sid* system = a.getWellKnownSid(SystemInfo::kWinLocalSystemSid);
  ASSERT_NE(system, nullptr);
  // Revision 1, one sub-authority, a six-byte authority of 5, then 18 with its low byte first:
  // S-1-5-18.
  EXPECT_EQ(*system, (SystemInfo::Sid{1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}));
  EXPECT_EQ(a.getWellKnownSid(SystemInfo::kWinLocalSystemSid), system);
  const SystemInfo::Sid* admins = a.getWellKnownSid(SystemInfo::kWinBuiltinAdministratorsSid);
  ASSERT_NE(admins, nullptr);
  // Two sub-authorities, 32 and 0x20 + 2 * 256 = 544: S-1-5-32-544.
  EXPECT_EQ(*admins, (SystemInfo::Sid{1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0}));
  EXPECT_EQ(a.getWellKnownSid(SystemInfo::kWinLocalSystemSid), system);  // still valid after growth
  const SystemInfo::Sid* other = b.getWellKnownSid(SystemInfo::kWinLocalSystemSid);
  EXPECT_NE(other, system);
  EXPECT_EQ(*other, *system);
  EXPECT_EQ(a.getWellKnownSid(1), nullptr);

  SystemInfo::Sid rootUser = SystemInfo::unixUserSid(0);
  SystemInfo::Sid rootGroup = SystemInfo::unixGroupSid(0);
  // Announces three sub-authorities but ends after three bytes; the lookup must answer with an
  // empty name.
  SystemInfo::Sid broken{1, 3, 0};
  EXPECT_EQ(a.actGetLookupAccountForSID(&rootUser), L"root");
  EXPECT_EQ(a.actGetLookupAccountForSID(&rootGroup), L"root");
  EXPECT_EQ(a.actGetLookupAccountForSID(&broken), L"");
  EXPECT_EQ(a.actGetLookupAccountForSID(nullptr), L"");
  EXPECT_EQ(a.actGetBuiltInName(99), L"");
}

// Names are compared with their case, so "Root" is no administrator.
TEST(UserInfoUtl, IsAdmin) {
  tessaband::test::MachineRoot machine;
  EXPECT_TRUE(tessaband::UserInfoUtl::isAdmin(L"root"));
  EXPECT_FALSE(tessaband::UserInfoUtl::isAdmin(L""));
  EXPECT_FALSE(tessaband::UserInfoUtl::isAdmin(L"Root"));
  // Stands after the checks that need no new accounts, so those run for every user.
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  auto member = tessaband::test::ensureTestUser("tbtest_sia1");
  auto outsider = tessaband::test::ensureTestUser("tbtest_sia2");
  ASSERT_TRUE(tessaband::test::makeAdministrator(member.name, "tbtest_siadm"));
  EXPECT_TRUE(tessaband::UserInfoUtl::isAdmin(L"tbtest_sia1"));
  EXPECT_FALSE(tessaband::UserInfoUtl::isAdmin(L"TBTEST_SIA1"));
  // This account exists but was not made an administrator, so existing is not enough.
  EXPECT_FALSE(tessaband::UserInfoUtl::isAdmin(L"tbtest_sia2"));
}

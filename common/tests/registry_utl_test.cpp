// Registry access for the service's plug-in table.
#include "common/RegistryUtl.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/registry.h"
#include "testsupport/machine_root.h"
#include "testsupport/test_users.h"

using tessaband::RegistryUtl;
namespace reg = tessaband::platform::registry;
using Bytes = std::vector<std::uint8_t>;

// GoogleTest builds a new fixture for each test, so no keys carry over between them. The member
// order matters: machine is set up before params and torn down after it, so params is created
// within the test's own machine root.
class RegistryUtlTest : public ::testing::Test {
 protected:
  tessaband::test::MachineRoot machine;
  RegistryUtl params = RegistryUtl::createServiceParametersKey();
};

TEST_F(RegistryUtlTest, KeysAndPaths) {
  EXPECT_EQ(params.getRootKey(), RegistryUtl::HKEY_LOCAL_MACHINE);
  EXPECT_EQ(params.getSubKey(), L"SYSTEM\\CurrentControlSet\\services\\MarvuKivalo\\Parameters\\");
  // A stored path ends in a backslash, so createSubKey can append a name and a closing backslash
  // at each step of the chain.
  EXPECT_EQ(params.createSubKey(L"plugin").createSubKey(L"mtessntf").getSubKey(),
            L"SYSTEM\\CurrentControlSet\\services\\MarvuKivalo\\Parameters\\plugin\\mtessntf\\");
  EXPECT_EQ(RegistryUtl(RegistryUtl::HKEY_CURRENT_USER, L"Software\\X").getSubKey(), L"Software\\X\\");
}

TEST_F(RegistryUtlTest, ValuesAndStrings) {
  RegistryUtl key = params.createSubKey(L"plugin").createSubKey(L"mtessntf");
  std::uint32_t type = 99;
  Bytes bytes{9};
  // Reading from a missing key creates it (empty) and fails.
  EXPECT_FALSE(key.get(L"path", type, bytes));
  // Asks the registry layer directly, because another get through key would create the key itself
  // and prove nothing.
  EXPECT_EQ(
      reg::openKey(reg::Hive::LocalMachine,
                   "SYSTEM\\CurrentControlSet\\services\\MarvuKivalo\\Parameters\\plugin\\mtessntf", false),
      reg::Status::Ok);

  // Text is stored as UTF-16, low byte first, so these 6 bytes are the 3 characters of "abc"
  // without a terminator. The read below uses another case, since value names ignore it.
  ASSERT_TRUE(key.set(L"path", RegistryUtl::REG_SZ, {'a', 0, 'b', 0, 'c', 0}));
  ASSERT_TRUE(key.get(L"PATH", type, bytes));
  EXPECT_EQ(type, RegistryUtl::REG_SZ);
  EXPECT_EQ(bytes.size(), 6u);
  EXPECT_EQ(key.getString(L"path"), L"abc");

  // Strings are decoded in two-byte units. A trailing zero unit is kept, giving length 3, and an
  // odd last byte is dropped. The units D83D and DE00 join into U+1F600, while a lone D800 passes
  // through unchanged. Types other than REG_SZ read as an empty string, even REG_EXPAND_SZ.
  struct {
    const wchar_t* name;
    std::uint32_t type;
    Bytes data;
    std::wstring text;
  } cases[] = {
      {L"nul", RegistryUtl::REG_SZ, {'a', 0, 'b', 0, 0, 0}, std::wstring(L"ab\0", 3)},
      {L"odd", RegistryUtl::REG_SZ, {'a', 0, 'b'}, L"a"},
      {L"pair", RegistryUtl::REG_SZ, {0x3D, 0xD8, 0x00, 0xDE}, L"\U0001F600"},
      {L"lone", RegistryUtl::REG_SZ, {0x00, 0xD8}, std::wstring(1, static_cast<wchar_t>(0xD800))},
      {L"flag", RegistryUtl::REG_NONE, {1}, L""},
      {L"dword", RegistryUtl::REG_DWORD, {1, 0, 0, 0}, L""},
      {L"expand", RegistryUtl::REG_EXPAND_SZ, {'a', 0}, L""},
      {L"empty", RegistryUtl::REG_SZ, {}, L""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(key.set(c.name, c.type, c.data));
    EXPECT_EQ(key.getString(c.name), c.text) << c.name;
  }
  // A value of size 0 reads as success and leaves the caller's bytes alone.
  bytes = {7, 7};
  ASSERT_TRUE(key.get(L"empty", type, bytes));
  EXPECT_EQ(bytes, (Bytes{7, 7}));
  // get tells a missing value from an empty one by its result; getString returns an empty string
  // for both.
  EXPECT_FALSE(key.get(L"missing", type, bytes));
  EXPECT_EQ(key.getString(L"missing"), L"");
}

TEST_F(RegistryUtlTest, EnumerateAndRemove) {
  RegistryUtl plugins = params.createSubKey(L"plugin");
  EXPECT_TRUE(plugins.enumerateSubKeys().empty());  // missing key: empty, not created
  EXPECT_EQ(reg::openKey(reg::Hive::LocalMachine,
                         "SYSTEM\\CurrentControlSet\\services\\MarvuKivalo\\Parameters\\plugin", false),
            reg::Status::NotFound);
  // Listing leaves out names over 259 UTF-16 units. The emoji name has 259 wide characters here,
  // but the emoji takes two units, so it counts 2 + 258 = 260 and is left out like long260.
  std::wstring long259(259, L'x'), long260(260, L'y');
  for (const std::wstring& name : {std::wstring(L"mtessntf"), std::wstring(L"mtessdly"), long259, long260,
                                   std::wstring(L"\U0001F600") + std::wstring(258, L'z')})
    ASSERT_TRUE(plugins.createSubKey(name).set(L"v", RegistryUtl::REG_NONE, {1}));
  // The names come back sorted, not in the order in which the keys were created.
  EXPECT_EQ(plugins.enumerateSubKeys(), (std::vector<std::wstring>{L"mtessdly", L"mtessntf", long259}));
  EXPECT_TRUE(params.createSubKey(L"nothing").enumerateSubKeys().empty());

  // Key names ignore case, so this removes mtessntf.
  EXPECT_TRUE(plugins.remove(L"MTESSNTF"));
  EXPECT_TRUE(plugins.remove(L"mtessntf"));  // already gone: still success
  EXPECT_FALSE(plugins.remove(L""));
  EXPECT_FALSE(plugins.remove(L"a\\\\b"));
  // Leaves mtessdly and long259. The two overlong keys still exist, but the listing does not show
  // them.
  EXPECT_EQ(plugins.enumerateSubKeys().size(), 2u);
}

TEST_F(RegistryUtlTest, FailedRemovalIsReported) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  auto user = tessaband::test::ensureTestUser("tbtest_rutl");
  RegistryUtl plugins = params.createSubKey(L"plugin");
  ASSERT_TRUE(plugins.createSubKey(L"mtessntf").set(L"v", RegistryUtl::REG_NONE, {1}));
  // Each failed check sets its own bit, so the result names the culprit: 1 for a removal that
  // claims success, 2 for a write that got through, 4 for a wrong listing. A result of 2, for
  // example, means that only the write went wrong.
  EXPECT_EQ(tessaband::test::runAs(user,
                                   [&] {
                                     // An account that may not write HKLM cannot remove the key,
                                     // and says so.
                                     int rc = plugins.remove(L"mtessntf") ? 1 : 0;
                                     if (plugins.set(L"x", RegistryUtl::REG_NONE, {1})) rc |= 2;
                                     // The account may still read: it has to see the one key that
                                     // it failed to remove.
                                     if (plugins.enumerateSubKeys().size() != 1) rc |= 4;
                                     return rc;
                                   }),
            0);
  // Checked again from the test's own account, so the key's survival does not rest on what the
  // other account saw.
  EXPECT_EQ(plugins.enumerateSubKeys(), std::vector<std::wstring>{L"mtessntf"});
}

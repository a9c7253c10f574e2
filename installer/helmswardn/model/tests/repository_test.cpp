// The settings repository and the registry operations it adds: stored types and bytes, the edge
// cases of reading, testing and deleting, the two key removals, and what another account sees.
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/RegistryUtl.h"
#include "installer/helmswardn/model/Repository.h"
#include "platform/registry.h"
#include "testsupport/log_capture.h"
#include "testsupport/machine_root.h"
#include "testsupport/test_users.h"

namespace {

namespace reg = tessaband::platform::registry;
using tessaband::RegistryUtl;
using tessaband::helmswardn::Repository;
using tessaband::test::LogCapture;
using Bytes = std::vector<std::uint8_t>;

// Checks the repository against the registry beneath it: values written through one side are read
// back through the other, so that a matching mistake in the repository's own reads and writes
// cannot hide. The helpers put and stored go straight to the registry, and ctl asks the
// command-line tool in a process of its own. Tests that depend on existing data store it first and
// then call the repository. Beyond types and bytes, the tests cover commit durability, odd stored
// values, key removal in both hives, and an account that is not root.
const auto* const kLogs =
    ::testing::AddGlobalTestEnvironment(new tessaband::test::LogCaptureEnvironment(L"repositorytest"));

const std::string kKey = "Software\\MARVU\\MarvuKivaloModules\\mtessman";
const std::string kServiceKey = "SYSTEM\\CurrentControlSet\\services\\MarvuKivalo";

// Each character becomes two bytes, low byte first, which is right for ASCII only. No terminating
// NUL is added: "1.0" gives the six bytes 31 00 2E 00 30 00, so the comparisons also show that the
// repository stores none.
Bytes utf16(const std::string& ascii) {
  Bytes b;
  for (char c : ascii) {
    b.push_back(static_cast<std::uint8_t>(c));
    b.push_back(0);
  }
  return b;
}

// The bytes are taken by shifting, low byte first, so the result does not depend on the host: 2
// gives 02 00 00 00.
Bytes dword(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// Bypasses the repository, so a test can store types the repository would not write itself. A
// failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
void put(const std::string& path, const std::string& name, std::uint32_t type, const Bytes& data,
         reg::Hive hive = reg::Hive::LocalMachine) {
  ASSERT_EQ(reg::setValue(hive, path, name, type, data), reg::Status::Ok);
}

// When the read fails, the failure is recorded under the value's name and a default Value is
// returned, so the caller's comparisons still run.
reg::Value stored(const std::string& path, const std::string& name) {
  reg::Value v;
  EXPECT_EQ(reg::getValue(reg::Hive::LocalMachine, path, name, v), reg::Status::Ok) << name;
  return v;
}

// The program path is put in front of the arguments, so callers pass only the subcommand and what
// follows it. TB_BINARY_DIR has to come from the build.
tessaband::test::ProcessResult ctl(std::vector<std::string> args) {
  args.insert(args.begin(), std::string(TB_BINARY_DIR) + "/platform/platformctl");
  return tessaband::test::runProcess(args);
}

// Members are initialised in the order they are declared and destroyed in reverse, so the machine
// root is in place before the repository is created and outlives it. Swapping the two would break
// that. The pointer can be null, which is why some tests assert it first.
class RepositoryTest : public ::testing::Test {
 protected:
  tessaband::test::MachineRoot machine;
  std::unique_ptr<Repository> repo = Repository::create(L"mtessman");
};

TEST_F(RepositoryTest, WritesEveryValueWithItsTypeAndBytes) {
  ASSERT_NE(repo, nullptr);
  ASSERT_TRUE(repo->writeProgramList(L"[{\"a\":1}]"));
  ASSERT_TRUE(repo->writeTessabandVersion(L"1.2.3"));
  // One outcome is true and the other false, so the table below sees both 1 and 0 stored as a
  // DWORD.
  ASSERT_TRUE(repo->writeInstallResult(true));
  ASSERT_TRUE(repo->writeUpdateResult(false));
  ASSERT_TRUE(repo->writeAutoUpdateSetting(L"update_settings_manual_update"));
  // An empty text is accepted here and stored as a REG_SZ with no bytes, unlike the auto-update
  // setting, which refuses one.
  ASSERT_TRUE(repo->writeUpdatableDriversNotificationSetting(L""));
  ASSERT_TRUE(repo->writeLogTransmissionSetting(true));
  ASSERT_TRUE(repo->writeExistUpdate());
  ASSERT_TRUE(repo->writeNotLaunchedSinceLastUpdated());
  ASSERT_TRUE(repo->writeProgramEntry(L"prog", L"update_date", L"2024/01/02"));
  ASSERT_TRUE(repo->writeModuleEntry(L"mod", L"version_before_update", L"9.9"));

  struct Expected {
    std::string path, name;
    std::uint32_t type;
    Bytes data;
    std::string shown;  // as platformctl registry get prints it
  };
  // Program and module names become subkeys of their own under "programs" and "modules", with the
  // entry name as the value name inside them.
  const std::vector<Expected> table = {
      {kKey, "program_list", reg::REG_SZ, utf16("[{\"a\":1}]"), "REG_SZ"},
      {kKey, "version", reg::REG_SZ, utf16("1.2.3"), "REG_SZ\t1.2.3"},
      {kKey, "install_result", reg::REG_DWORD, dword(1), "REG_DWORD"},
      {kKey, "update_result", reg::REG_DWORD, dword(0), "REG_DWORD"},
      {kKey, "auto_update_setting", reg::REG_SZ, utf16("update_settings_manual_update"), "REG_SZ"},
      {kKey, "updatable_drivers_notification_setting", reg::REG_SZ, {}, "REG_SZ"},
      {kKey, "log_transmission_setting", reg::REG_DWORD, dword(1), "REG_DWORD"},
      {kKey, "exist_update", reg::REG_DWORD, dword(1), "REG_DWORD"},
      {kKey, "not_launched_since_last_updated", reg::REG_DWORD, dword(1), "REG_DWORD"},
      {kKey + "\\programs\\prog", "update_date", reg::REG_SZ, utf16("2024/01/02"), "REG_SZ\t2024/01/02"},
      {kKey + "\\modules\\mod", "version_before_update", reg::REG_SZ, utf16("9.9"), "REG_SZ\t9.9"},
  };
  for (const auto& e : table) {
    reg::Value v = stored(e.path, e.name);
    EXPECT_EQ(v.type, e.type) << e.name;
    EXPECT_EQ(v.data, e.data) << e.name;
    auto shown = ctl({"registry", "get", "HKLM\\" + e.path, e.name});
    EXPECT_EQ(shown.exitCode, 0) << shown.output;
    // Only the start is compared, because many rows give just the type; where a value is given
    // too, it follows the type after a tab.
    EXPECT_THAT(shown.output, ::testing::StartsWith(e.shown)) << e.name;
  }

  EXPECT_EQ(repo->readProgramList(), L"[{\"a\":1}]");
  EXPECT_EQ(repo->readTessabandVersion(), L"1.2.3");
  EXPECT_EQ(repo->readAutoUpdateSetting(), L"update_settings_manual_update");
  EXPECT_EQ(repo->readUpdatableDriversNotificationSetting(), L"");
  EXPECT_EQ(repo->readLogTransmissionSetting(), 1u);
  EXPECT_TRUE(repo->readExistUpdate());
  EXPECT_TRUE(repo->readNotLaunchedSinceLastUpdated());
  EXPECT_EQ(repo->readProgramEntry(L"prog", L"update_date"), L"2024/01/02");
  EXPECT_EQ(repo->readModuleEntry(L"mod", L"version_before_update"), L"9.9");

  // The expected lines belong to seven of the eleven writes above; the program list, the two
  // outcomes and the notification setting are not looked for.
  std::string log = LogCapture::text();
  for (const char* line :
       {"version=1.2.3", "auto_update_setting=update_settings_manual_update", "log_transmission_setting=1",
        "exist_update=1", "not_launched_since_last_updated=1", "program_name=prog update_date=2024/01/02",
        "module_name=mod version_before_update=9.9"})
    EXPECT_THAT(log, ::testing::HasSubstr(line));

  // After deletion a read does not fail: a text comes back empty and a flag comes back false.
  EXPECT_TRUE(repo->deleteProgramEntry(L"prog", L"update_date"));
  EXPECT_TRUE(repo->deleteModuleEntry(L"mod", L"version_before_update"));
  EXPECT_TRUE(repo->deleteExistUpdate());
  EXPECT_TRUE(repo->deleteNotLaunchedSinceLastUpdated());
  EXPECT_EQ(repo->readProgramEntry(L"prog", L"update_date"), L"");
  EXPECT_FALSE(repo->readExistUpdate());
  EXPECT_FALSE(repo->readNotLaunchedSinceLastUpdated());
}

// The two outcomes are committed to the disk before their writes answer; the other values are not
// (a durable commit costs a disk flush).
TEST_F(RepositoryTest, OnlyTheOutcomesAreWrittenDurably) {
  ASSERT_NE(repo, nullptr);
  // The observer's callback appends to this vector by reference, so it is declared first and
  // thereby outlives the observer.
  std::vector<reg::ValueCommit> commits;
  reg::ValueCommitObserver observer([&](const reg::ValueCommit& c) { commits.push_back(c); });
  struct Case {
    std::function<bool()> write;
    std::string name;
    int synchronous;  // 2: FULL, 1: NORMAL
  };
  const std::vector<Case> table = {
      {[&] { return repo->writeInstallResult(true); }, "install_result", 2},
      {[&] { return repo->writeUpdateResult(false); }, "update_result", 2},
      {[&] { return repo->writeTessabandVersion(L"1.2.3"); }, "version", 1},
      {[&] { return repo->writeLogTransmissionSetting(true); }, "log_transmission_setting", 1},
      {[&] { return repo->writeExistUpdate(); }, "exist_update", 1},
  };
  for (const auto& c : table) {
    // Emptied before each write, so that the size check proves one write makes exactly one commit
    // and index 0 belongs to this case.
    commits.clear();
    ASSERT_TRUE(c.write()) << c.name;
    ASSERT_EQ(commits.size(), 1u) << c.name;
    EXPECT_EQ(commits[0].hive, reg::Hive::LocalMachine) << c.name;
    // The reported path ends in a backslash, which kKey does not have.
    EXPECT_EQ(commits[0].path, kKey + "\\") << c.name;
    EXPECT_EQ(commits[0].name, c.name);
    EXPECT_EQ(commits[0].synchronous, c.synchronous) << c.name;
  }
}

// The setup of each case stores raw values before the repository is created, and the predicate
// then asks the repository about them. A flag counts as set only for a DWORD of 1 here: a 2, the
// text "1" and an empty DWORD all read as not set.
TEST_F(RepositoryTest, EdgeCases) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::function<bool(Repository&)> holds;
  };
  const std::vector<Case> cases = {
      {"an empty auto-update setting is refused and the stored one stays",
       [] { put(kKey, "auto_update_setting", reg::REG_SZ, utf16("update_settings_auto_update")); },
       [](Repository& r) {
         // The order matters: the refused write runs first, so the read after it shows that the
         // earlier text was not overwritten.
         return !r.writeAutoUpdateSetting(L"") && r.readAutoUpdateSetting() == L"update_settings_auto_update";
       }},
      {"exist_update of 2 is not set", [] { put(kKey, "exist_update", reg::REG_DWORD, dword(2)); },
       [](Repository& r) { return !r.readExistUpdate(); }},
      {"exist_update as the text 1 is not set", [] { put(kKey, "exist_update", reg::REG_SZ, utf16("1")); },
       [](Repository& r) { return !r.readExistUpdate(); }},
      {"an empty DWORD reads as 0", [] { put(kKey, "not_launched_since_last_updated", reg::REG_DWORD, {}); },
       [](Repository& r) { return !r.readNotLaunchedSinceLastUpdated(); }},
      {"an expandable string does not count as the log setting",
       [] { put(kKey, "log_transmission_setting", reg::REG_EXPAND_SZ, utf16("1")); },
       [](Repository& r) { return !r.existLogTransmissionSetting() && r.readLogTransmissionSetting() == 0; }},
      {"the log setting's name in other letters does not count",
       [] { put(kKey, "Log_Transmission_Setting", reg::REG_DWORD, dword(1)); },
       [](Repository& r) { return !r.existLogTransmissionSetting(); }},
      {"a stored log setting exists", [] { put(kKey, "log_transmission_setting", reg::REG_DWORD, dword(0)); },
       [](Repository& r) { return r.existLogTransmissionSetting() && r.readLogTransmissionSetting() == 0; }},
      {"a missing log setting reads 0", [] {},
       [](Repository& r) { return r.readLogTransmissionSetting() == 0; }},
      {"a stored 5 reads 5", [] { put(kKey, "log_transmission_setting", reg::REG_DWORD, dword(5)); },
       [](Repository& r) { return r.readLogTransmissionSetting() == 5; }},
      {"a stored notification setting of any kind exists",
       [] { put(kKey, "updatable_drivers_notification_setting", reg::REG_BINARY, {1}); },
       [](Repository& r) { return r.existUpdatableDriversNotificationSetting(); }},
      {"deleting a missing exist_update succeeds", [] {},
       [](Repository& r) { return r.deleteExistUpdate() && r.deleteProgramEntry(L"none", L"update_date"); }},
      {"a string of another type reads empty", [] { put(kKey, "version", reg::REG_EXPAND_SZ, utf16("1.0")); },
       [](Repository& r) { return r.readTessabandVersion().empty(); }},
      {"a stored terminating NUL is kept",
       [] {
         // Four bytes are two UTF-16 units, "1" and NUL, so the text read back has length 2. The
         // expected string is built with an explicit length, since a plain literal would end at
         // the NUL.
         put(kKey, "version", reg::REG_SZ, {'1', 0, 0, 0});
       },
       [](Repository& r) { return r.readTessabandVersion() == std::wstring(L"1\0", 2); }},
  };
  for (const auto& c : cases) {
    // A new root for each case keeps values stored by an earlier case from deciding a later one.
    // It is declared before the repository, so it is also destroyed after it.
    tessaband::test::MachineRoot fresh;
    c.setup();
    auto r = Repository::create(L"mtessman");
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(c.holds(*r)) << c.what;
  }
  // An empty module name gives no repository at all, not one that works on the parent key.
  EXPECT_EQ(Repository::create(L""), nullptr);
}

TEST_F(RepositoryTest, ValueListingKeepsSixKindsAndShortNames) {
  // The second number is the kind the listing must report for the type, which differs from the
  // registry's own type number. The -1 marks the one type here that the listing must leave out.
  const std::vector<std::pair<std::uint32_t, int>> types = {
      {reg::REG_SZ, 0},       {reg::REG_DWORD, 1},  {reg::REG_QWORD, 2},     {reg::REG_NONE, 3},
      {reg::REG_MULTI_SZ, 4}, {reg::REG_BINARY, 5}, {reg::REG_EXPAND_SZ, -1}};
  for (const auto& [type, kind] : types) put(kKey, "t" + std::to_string(type), type, {});
  // These two names sit on either side of the length limit: 259 characters are still listed, 260
  // are dropped.
  put(kKey, std::string(259, 'n'), reg::REG_SZ, {});
  put(kKey, std::string(260, 'm'), reg::REG_SZ, {});
  auto values = RegistryUtl(L"mtessman").enumerateValues();
  for (const auto& [type, kind] : types) {
    std::wstring name = L"t" + std::to_wstring(type);
    if (kind < 0) {
      EXPECT_EQ(values.count(name), 0u) << type;
    } else {
      // This has to be an ASSERT: indexing the map with a missing name would insert it, and the
      // size check below would then count an entry that was never listed.
      ASSERT_EQ(values.count(name), 1u) << type;
      EXPECT_EQ(values[name].kind, static_cast<std::uint32_t>(kind));
      EXPECT_EQ(values[name].name, name);
    }
  }
  EXPECT_EQ(values.count(std::wstring(259, L'n')), 1u);
  EXPECT_EQ(values.count(std::wstring(260, L'm')), 0u);
  // Seven are the six accepted kinds plus the value with the 259-character name.
  EXPECT_EQ(values.size(), 7u);
  EXPECT_TRUE(RegistryUtl(L"missing").enumerateValues().empty());
  // Asked after the listing above, so it also shows that listing a missing key does not create it.
  EXPECT_EQ(reg::openKey(reg::Hive::LocalMachine, "Software\\MARVU\\MarvuKivaloModules\\missing", false),
            reg::Status::NotFound);
}

TEST_F(RepositoryTest, RemoveAllTakesBothHivesAndTheServiceKey) {
  const std::string modules = "Software\\MARVU\\MarvuKivaloModules";
  put(kKey, "version", reg::REG_SZ, utf16("1"));
  // A second module under the same parent, so the removal has to take the whole modules key and
  // not just the repository's own branch.
  put(modules + "\\other\\programs\\p", "update_date", reg::REG_SZ, utf16("x"));
  put(modules + "\\mtessman", "version", reg::REG_SZ, utf16("1"), reg::Hive::CurrentUser);
  put(kServiceKey + "\\Parameters\\plugin\\mtessntf", "v", reg::REG_NONE, {});
  // This sibling keeps the vendor key from becoming empty, and it must survive the removal.
  put("Software\\MARVU\\Other", "keep", reg::REG_SZ, {});
  // The second round finds nothing left to delete and must still report success, so a repeated
  // removal is not an error.
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(repo->removeAllRegistry()) << round;
    EXPECT_FALSE(reg::Store(reg::Hive::LocalMachine).keyExists(modules));
    EXPECT_FALSE(reg::Store(reg::Hive::CurrentUser).keyExists(modules));
    EXPECT_FALSE(reg::Store(reg::Hive::LocalMachine).keyExists(kServiceKey));
    EXPECT_TRUE(reg::Store(reg::Hive::LocalMachine).keyExists("Software\\MARVU\\Other"));
  }
  // The same repository object is used again after its keys were removed. The narrower removal is
  // likewise called twice, the second time with nothing there.
  put(kKey, "version", reg::REG_SZ, utf16("1"));
  EXPECT_TRUE(repo->removeModulesRegistry());
  EXPECT_FALSE(reg::Store(reg::Hive::LocalMachine).keyExists(modules));
  EXPECT_TRUE(repo->removeModulesRegistry());

  // The vendor's key goes with its last entry, in both hives; a value of its own keeps it.
  const std::string vendor = "Software\\MARVU";
  // As long as this sibling exists the vendor key is not empty, so it has to go before the
  // disappearance of that key can be tested.
  ASSERT_EQ(reg::deleteTree(reg::Hive::LocalMachine, vendor + "\\Other"), reg::Status::Ok);
  put(kKey, "version", reg::REG_SZ, utf16("1"));
  put(modules + "\\mtessman", "version", reg::REG_SZ, utf16("1"), reg::Hive::CurrentUser);
  EXPECT_TRUE(repo->removeModulesRegistry());
  EXPECT_FALSE(reg::Store(reg::Hive::LocalMachine).keyExists(vendor));
  EXPECT_FALSE(reg::Store(reg::Hive::CurrentUser).keyExists(vendor));
  put(kKey, "version", reg::REG_SZ, utf16("1"));
  // The value lies on the vendor key itself, so the key has no subkeys left after the removal but
  // still must not be deleted.
  put(vendor, "own", reg::REG_SZ, {});
  EXPECT_TRUE(repo->removeModulesRegistry());
  EXPECT_TRUE(reg::Store(reg::Hive::LocalMachine).keyExists(vendor));
  EXPECT_FALSE(reg::Store(reg::Hive::LocalMachine).keyExists(modules));
}

TEST_F(RepositoryTest, AnotherAccountReadsEmptyAndWritesNothing) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  auto user = tessaband::test::ensureTestUser("tbtest_repo");
  // Stored before switching to the other account, so the lambda meets existing values it could
  // read, change or delete if it were allowed to.
  put(kKey, "version", reg::REG_SZ, utf16("1.0"));
  put(kKey, "exist_update", reg::REG_DWORD, dword(1));
  put(kServiceKey, "Start", reg::REG_DWORD, dword(2));
  // The lambda's result comes back as rc. A 1 means that no repository was created; otherwise bit
  // 2 stands for a read, 4 for a write and 8 for a removal that wrongly succeeded. A result of 6
  // would mean that both a read and a write got through.
  int rc = runAs(user, [] {
    auto r = Repository::create(L"mtessman");
    if (!r) return 1;
    int bad = 0;
    // HKLM is readable: the values are there, but the repository reads with key creation, which
    // only root may do.
    if (!r->readTessabandVersion().empty() || r->readExistUpdate()) bad |= 2;
    // Evaluation stops at the first write that succeeds, so the bit says that at least one got
    // through, not which.
    if (r->writeTessabandVersion(L"2.0") || r->writeInstallResult(true) || r->writeExistUpdate() ||
        r->writeProgramEntry(L"p", L"v", L"t"))
      bad |= 4;
    if (r->removeAllRegistry()) bad |= 8;  // the deletion fails, and says so
    return bad;
  });
  EXPECT_EQ(rc, 0);
  // Refusals reported by the repository are not enough, so the registry itself is read back: the
  // version still has its old bytes and the service key is still there.
  EXPECT_EQ(stored(kKey, "version").data, utf16("1.0"));
  EXPECT_TRUE(reg::Store(reg::Hive::LocalMachine).keyExists(kServiceKey));
}

}  // namespace

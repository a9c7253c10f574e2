// The registry store inside one process (and forked children that take another account).
#include "platform/registry.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/registry_publication.h"
#include "testsupport/machine_root.h"
#include "testsupport/test_users.h"

namespace reg = tessaband::platform::registry;
using reg::Hive;
using reg::Status;
using Bytes = std::vector<std::uint8_t>;

namespace {

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
uid_t ownerOf(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// The generation of HKLM's published copies that the readers go by (0: none).
std::uint64_t publishedGeneration(const std::filesystem::path& machine) {
  std::ifstream in(machine / "registry" / "hklm.public.generation", std::ios::binary);
  unsigned char record[16] = {};
  in.read(reinterpret_cast<char*>(record), sizeof record);
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(record[i]) << (8 * i);
  return value;
}

}  // namespace

TEST(RegistryNames, HiveAndTypeNames) {
  struct {
    const char* text;
    std::optional<Hive> hive;
  } hives[] = {{"HKLM", Hive::LocalMachine},    {"hkey_local_machine", Hive::LocalMachine},
               {"HKCU", Hive::CurrentUser},     {"HKEY_CURRENT_USER", Hive::CurrentUser},
               {"HKCR", std::nullopt},          {"", std::nullopt},
               {"HKLM\\SOFTWARE", std::nullopt}};
  for (const auto& c : hives) EXPECT_EQ(reg::parseHive(c.text), c.hive) << c.text;

  for (std::uint32_t t : {0u, 1u, 2u, 3u, 4u, 7u, 11u}) EXPECT_EQ(reg::parseTypeName(reg::typeName(t)), t);
  EXPECT_EQ(reg::parseTypeName("reg_dword"), 4u);
  EXPECT_FALSE(reg::parseTypeName("REG_LINK"));
  EXPECT_FALSE(reg::isKnownType(5));
}

TEST(RegistryNames, CaseFoldIsFixedAndBeyondAscii) {
  struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Software", "SOFTWARE", true},
      {"bär", "BÄR", true},
      {"ÿ", "Ÿ", true},
      {"ω", "Ω", true},
      {"ς", "Σ", true},
      {"жёлтый", "ЖЁЛТЫЙ", true},
      {"ą", "Ą", true},
      {"ａ", "Ａ", true},
      {"ß", "SS", false},
      {"a", "b", false},
      {"ı", "I", false},
      {"A\xCC\x8A", "\xC3\x85", false},
  };
  for (const auto& c : cases) {
    auto fa = reg::caseFold(c.a), fb = reg::caseFold(c.b);
    ASSERT_TRUE(fa && fb) << c.a;
    EXPECT_EQ(*fa == *fb, c.same) << c.a << " vs " << c.b;
  }
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\xE2\x82"})
    EXPECT_FALSE(reg::caseFold(bad)) << "invalid UTF-8 accepted";
}

TEST(RegistryNames, StringEncodings) {
  EXPECT_EQ(*reg::encodeString("abc"), (Bytes{'a', 0, 'b', 0, 'c', 0}));
  EXPECT_EQ(*reg::encodeString("\xF0\x9F\x98\x80"), (Bytes{0x3D, 0xD8, 0x00, 0xDE}));  // U+1F600
  EXPECT_EQ(reg::decodeString({0x3D, 0xD8, 0x00, 0xDE}), "\xF0\x9F\x98\x80");
  EXPECT_EQ(reg::decodeString({'a', 0, 0x00, 0xD8, 'b'}), "a\xEF\xBF\xBD");  // lone surrogate, odd byte
  EXPECT_FALSE(reg::encodeString("\xFF"));
  auto multi = reg::encodeMultiString({"a", "bc"});
  EXPECT_EQ(*multi, (Bytes{'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0}));
  EXPECT_EQ(reg::decodeMultiString(*multi), (std::vector<std::string>{"a", "bc"}));
  EXPECT_TRUE(reg::decodeMultiString(*reg::encodeMultiString({})).empty());
}

class Registry : public ::testing::Test {
 protected:
  tessaband::test::MachineRoot machine;
};

TEST_F(Registry, TypesRoundTripWithExactBytes) {
  struct {
    std::uint32_t type;
    Bytes data;
  } cases[] = {
      {reg::REG_NONE, {}},
      {reg::REG_NONE, {1}},
      {reg::REG_SZ, {'a', 0, 'b', 0, 'c', 0}},
      {reg::REG_SZ, {'a', 0, 0, 0}},  // with a terminating NUL, kept as given
      {reg::REG_EXPAND_SZ, {'%', 0, 'X', 0, '%', 0}},
      {reg::REG_BINARY, {0, 0xFF, 0, 0x80}},
      {reg::REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
      {reg::REG_MULTI_SZ, {'a', 0, 0, 0, 0, 0}},
      {reg::REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string name = "v" + std::to_string(i++);
    ASSERT_EQ(reg::setValue(Hive::LocalMachine, "SOFTWARE\\Types", name, c.type, c.data), Status::Ok);
    reg::Value v;
    ASSERT_EQ(reg::getValue(Hive::LocalMachine, "SOFTWARE\\Types", name, v), Status::Ok);
    EXPECT_EQ(v.type, c.type) << name;
    EXPECT_EQ(v.data, c.data) << name;
  }
  EXPECT_EQ(reg::setValue(Hive::LocalMachine, "SOFTWARE\\Types", "x", 5, {}), Status::InvalidArgument);
  EXPECT_EQ(reg::setDword(Hive::LocalMachine, "A", "d", 0xDEADBEEF), Status::Ok);
  EXPECT_EQ(reg::getDword(Hive::LocalMachine, "a", "D"), 0xDEADBEEFu);
  EXPECT_EQ(reg::setString(Hive::LocalMachine, "A", "s", "héllo"), Status::Ok);
  EXPECT_EQ(reg::getString(Hive::LocalMachine, "A", "S"), std::string("héllo"));
  EXPECT_FALSE(reg::getString(Hive::LocalMachine, "A", "d"));
}

// A durable write commits under synchronous=FULL; the pooled connection goes back to NORMAL for
// the writes after it, and a refused write reports no commit.
TEST_F(Registry, DurableWritesCommitFullAndOnlyThey) {
  std::vector<reg::ValueCommit> commits;
  reg::ValueCommitObserver observer([&](const reg::ValueCommit& c) { commits.push_back(c); });
  EXPECT_THROW(reg::ValueCommitObserver([](const reg::ValueCommit&) {}), std::logic_error);
  reg::Store hklm(Hive::LocalMachine);
  const Bytes one{1, 0, 0, 0};
  // The first write of the fresh machine makes the published copies, unsynced: the store's own level
  // stays as it was for the writes after it.
  struct {
    std::string name;
    bool durable;
    int synchronous;
  } cases[] = {
      {"plain", false, 1}, {"next", false, 1}, {"durable", true, 2}, {"after", false, 1}, {"again", true, 2}};
  for (const auto& c : cases)
    ASSERT_EQ(hklm.setValue("SOFTWARE\\Sync", c.name, reg::REG_DWORD, one, c.durable), Status::Ok);
  EXPECT_EQ(hklm.setValue("SOFTWARE\\Sync", "bad", 5, one, true), Status::InvalidArgument);
  ASSERT_EQ(commits.size(), std::size(cases));
  for (std::size_t i = 0; i < commits.size(); ++i) {
    EXPECT_EQ(commits[i].hive, Hive::LocalMachine);
    EXPECT_EQ(commits[i].path, "SOFTWARE\\Sync");
    EXPECT_EQ(commits[i].name, cases[i].name);
    EXPECT_EQ(commits[i].synchronous, cases[i].synchronous) << cases[i].name;
  }
}

TEST_F(Registry, NamesCompareWithoutCaseAndKeepTheirCase) {
  ASSERT_EQ(reg::setValue(Hive::LocalMachine, "SOFTWARE\\Straße\\Bär", "Name", reg::REG_DWORD, {1, 0, 0, 0}),
            Status::Ok);
  // The same key and value, spelled differently: replaced, first spelling kept.
  ASSERT_EQ(reg::setValue(Hive::LocalMachine, "software\\STRASSE\\x", "a", reg::REG_NONE, {}), Status::Ok);
  ASSERT_EQ(
      reg::setValue(Hive::LocalMachine, "\\SOFTWARE\\straße\\BÄR\\", "NAME", reg::REG_DWORD, {2, 0, 0, 0}),
      Status::Ok);

  std::vector<std::string> keys;
  ASSERT_EQ(reg::listSubKeys(Hive::LocalMachine, "", keys), Status::Ok);
  EXPECT_EQ(keys, std::vector<std::string>{"SOFTWARE"});
  ASSERT_EQ(reg::listSubKeys(Hive::LocalMachine, "Software", keys), Status::Ok);
  EXPECT_EQ(keys, (std::vector<std::string>{"STRASSE", "Straße"}));  // ß has no single upper form
  std::vector<reg::Value> values;
  ASSERT_EQ(reg::listValues(Hive::LocalMachine, "SOFTWARE\\STRAßE\\bär", values), Status::Ok);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].name, "Name");
  EXPECT_EQ(values[0].data, (Bytes{2, 0, 0, 0}));
}

TEST_F(Registry, KeysAndValuesLifeCycle) {
  const Hive lm = Hive::LocalMachine;
  EXPECT_EQ(reg::openKey(lm, "A\\B", false), Status::NotFound);
  reg::Value v;
  EXPECT_EQ(reg::getValue(lm, "A\\B", "x", v), Status::NotFound);
  EXPECT_EQ(reg::openKey(lm, "A\\B", false), Status::NotFound);  // a plain read creates nothing
  EXPECT_EQ(reg::getValue(lm, "A\\B", "x", v, true), Status::NotFound);
  EXPECT_EQ(reg::openKey(lm, "a\\b", false), Status::Ok);  // a read asked to create did

  for (const char* name : {"zeta", "Alpha", "beta", "Gamma"})
    ASSERT_EQ(reg::openKey(lm, std::string("A\\") + name, true), Status::Ok);
  for (const char* name : {"z", "", "m"})
    ASSERT_EQ(reg::setValue(lm, "A", name, reg::REG_SZ, {}), Status::Ok);
  std::vector<std::string> keys;
  ASSERT_EQ(reg::listSubKeys(lm, "A", keys), Status::Ok);
  EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "B", "beta", "Gamma", "zeta"}));
  std::vector<reg::Value> values;
  ASSERT_EQ(reg::listValues(lm, "A", values), Status::Ok);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].name + "," + values[1].name + "," + values[2].name, "z,,m");  // order of creation

  EXPECT_EQ(reg::deleteValue(lm, "A", "M"), Status::Ok);
  EXPECT_EQ(reg::deleteValue(lm, "A", "m"), Status::NotFound);
  EXPECT_EQ(reg::deleteValue(lm, "Nope", "m"), Status::NotFound);

  ASSERT_EQ(reg::setValue(lm, "A\\B\\C\\D", "deep", reg::REG_NONE, {1}), Status::Ok);
  EXPECT_EQ(reg::deleteTree(lm, "a\\B"), Status::Ok);
  EXPECT_EQ(reg::openKey(lm, "A\\B\\C\\D", false), Status::NotFound);
  EXPECT_EQ(reg::openKey(lm, "A\\B", false), Status::NotFound);
  EXPECT_EQ(reg::openKey(lm, "A\\beta", false), Status::Ok);
  EXPECT_EQ(reg::deleteTree(lm, "A\\B"), Status::NotFound);
  EXPECT_EQ(reg::deleteTree(lm, ""), Status::InvalidArgument);
  // A re-created key does not see the values of the deleted one.
  ASSERT_EQ(reg::openKey(lm, "A\\B\\C\\D", true), Status::Ok);
  EXPECT_EQ(reg::getValue(lm, "A\\B\\C\\D", "deep", v), Status::NotFound);
  EXPECT_EQ(reg::listSubKeys(lm, "Missing", keys), Status::NotFound);
  EXPECT_EQ(reg::listValues(lm, "Missing", values), Status::NotFound);
}

TEST_F(Registry, MalformedNamesAreRefused) {
  for (const char* path : {"A\\\\B", "\xFF", "A\\\xC0\xAF"})
    EXPECT_EQ(reg::setValue(Hive::LocalMachine, path, "v", reg::REG_NONE, {}), Status::InvalidArgument)
        << path;
  EXPECT_EQ(reg::setValue(Hive::LocalMachine, "A", std::string("a\0b", 3), reg::REG_NONE, {}),
            Status::InvalidArgument);
  std::string deep;
  for (int i = 0; i < 513; ++i) deep += "k\\";
  EXPECT_EQ(reg::openKey(Hive::LocalMachine, deep, true), Status::InvalidArgument);
}

TEST_F(Registry, StoreFilesAndAccessRights) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  auto user = tessaband::test::ensureTestUser("tbtest_rega");
  auto other = tessaband::test::ensureTestUser("tbtest_regb");
  ASSERT_EQ(reg::setDword(Hive::LocalMachine, "SOFTWARE\\T", "d", 7), Status::Ok);
  ASSERT_EQ(reg::Store(Hive::CurrentUser, user.uid).setValue("Mine", "v", reg::REG_DWORD, {1, 0, 0, 0}),
            Status::Ok);

  auto store = machine.path() / "registry";
  EXPECT_EQ(modeOf(store), 0755u);
  EXPECT_EQ(modeOf(store / "machine"), 0700u);  // root's store: no other account opens or locks it
  EXPECT_EQ(ownerOf(store / "machine"), 0u);
  EXPECT_EQ(reg::Store(Hive::LocalMachine).file(), store / "machine" / "hklm.db");
  EXPECT_EQ(modeOf(store / "machine" / "hklm.db"), 0600u);
  // What the other accounts read: the two copies and the generation that directs them.
  for (const char* name : {"hklm.public.0.db", "hklm.public.1.db", "hklm.public.generation"}) {
    EXPECT_EQ(modeOf(store / name), 0644u) << name;
    EXPECT_EQ(ownerOf(store / name), 0u) << name;
  }
  EXPECT_EQ(modeOf(store / "machine" / "publish.lock"), 0600u);
  EXPECT_EQ(modeOf(store / "users"), 01733u);
  auto userFolder = store / "users" / std::to_string(user.uid);
  EXPECT_EQ(modeOf(userFolder), 0700u);
  EXPECT_EQ(ownerOf(userFolder), user.uid);
  EXPECT_EQ(ownerOf(userFolder / "hkcu.db"), user.uid);
  EXPECT_EQ(modeOf(userFolder / "hkcu.db"), 0600u);
  EXPECT_EQ(reg::Store(Hive::CurrentUser, user.uid).file(), userFolder / "hkcu.db");

  // The user reads HKLM, may not write it, and has its own HKCU (the one root wrote for it).
  int rc = runAs(user, [] {
    if (reg::getDword(Hive::LocalMachine, "SOFTWARE\\T", "d") != 7u) return 1;
    if (reg::setDword(Hive::LocalMachine, "SOFTWARE\\T", "d", 8) != Status::AccessDenied) return 2;
    if (reg::deleteTree(Hive::LocalMachine, "SOFTWARE\\T") != Status::AccessDenied) return 3;
    reg::Value v;
    if (reg::getValue(Hive::CurrentUser, "mine", "V", v) != Status::Ok || v.data[0] != 1) return 4;
    if (reg::setDword(Hive::CurrentUser, "Mine", "w", 5) != Status::Ok) return 5;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(reg::getDword(Hive::LocalMachine, "SOFTWARE\\T", "d"), 7u);
  // Each of root's writes reaches the readers at once; so does a deletion.
  ASSERT_EQ(reg::setDword(Hive::LocalMachine, "SOFTWARE\\T", "d", 9), Status::Ok);
  ASSERT_EQ(reg::setDword(Hive::LocalMachine, "SOFTWARE\\U", "e", 1), Status::Ok);
  ASSERT_EQ(reg::deleteTree(Hive::LocalMachine, "SOFTWARE\\U"), Status::Ok);
  rc = runAs(user, [] {
    if (reg::getDword(Hive::LocalMachine, "SOFTWARE\\T", "d") != 9u) return 1;
    if (reg::Store(Hive::LocalMachine).keyExists("SOFTWARE\\U")) return 2;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(reg::Store(Hive::CurrentUser, user.uid).keyExists("Mine"), true);

  // Another account can neither use that hive nor squat its place; a new user makes its own.
  uid_t victim = user.uid;
  rc = runAs(other, [victim] {
    if (reg::Store(Hive::CurrentUser, victim).setValue("x", "v", reg::REG_NONE, {}) != Status::AccessDenied)
      return 1;
    if (reg::Store(Hive::CurrentUser, victim).keyExists("Mine")) return 2;
    if (reg::setDword(Hive::CurrentUser, "Own", "v", 1) != Status::Ok) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ownerOf(store / "users" / std::to_string(other.uid)), other.uid);
}

// Root's reads where HKLM was never stored find nothing and make nothing: a program that only reads
// at its start writes no store and publishes no copies on a fresh machine. The first write makes
// both, and a store that an earlier layout kept is still taken in by a read.
TEST_F(Registry, RootsReadsWhereNothingWasStoredMakeNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const auto program = [](const std::function<bool()>& work) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(work() ? 0 : 1);
    int status = -1;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  const auto store = machine.path() / "registry";
  reg::Value v;
  std::vector<std::string> keys{"x"};
  std::vector<reg::Value> values(1);
  EXPECT_EQ(reg::getValue(Hive::LocalMachine, "SOFTWARE\\T", "d", v), Status::NotFound);
  EXPECT_EQ(reg::openKey(Hive::LocalMachine, "SOFTWARE", false), Status::NotFound);
  EXPECT_EQ(reg::listSubKeys(Hive::LocalMachine, "", keys), Status::Ok);
  EXPECT_TRUE(keys.empty());
  EXPECT_EQ(reg::listValues(Hive::LocalMachine, "", values), Status::Ok);
  EXPECT_TRUE(values.empty());
  EXPECT_FALSE(std::filesystem::exists(store));

  ASSERT_TRUE(program([] { return reg::setDword(Hive::LocalMachine, "SOFTWARE\\T", "d", 7) == Status::Ok; }));
  EXPECT_NE(publishedGeneration(machine.path()), 0u);
  // The store where the earlier layout kept it, nothing published.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    std::filesystem::rename(store / "machine" / ("hklm.db" + std::string(suffix)),
                            store / ("hklm.db" + std::string(suffix)), ec);
  }
  for (const char* name : {"hklm.public.generation", "hklm.public.0.db", "hklm.public.1.db"})
    std::filesystem::remove(store / name);
  EXPECT_TRUE(program([] { return reg::getDword(Hive::LocalMachine, "SOFTWARE\\T", "d") == 7u; }));
  EXPECT_TRUE(std::filesystem::exists(store / "machine" / "hklm.db"));
  EXPECT_FALSE(std::filesystem::exists(store / "hklm.db"));
}

TEST_F(Registry, HklmOfAFreshMachineReadsEmptyForOtherAccounts) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  auto user = tessaband::test::ensureTestUser("tbtest_rega");
  int rc = runAs(user, [] {
    std::vector<std::string> keys;
    if (reg::listSubKeys(Hive::LocalMachine, "", keys) != Status::Ok || !keys.empty()) return 1;
    reg::Value v;
    if (reg::getValue(Hive::LocalMachine, "A", "b", v) != Status::NotFound) return 2;
    if (reg::setDword(Hive::CurrentUser, "A", "b", 1) == Status::Ok) return 3;  // no store tree yet
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(std::filesystem::exists(machine.path() / "registry"));
}

// Root publishes HKLM after each operation that changed the store, and only then: a key opened or
// read with creation that was already there leaves the published copies as they are. Each
// publication moves the generation that the readers go by on by one, and costs what its change
// costs: the copies stay in place (changed, not made anew).
TEST_F(Registry, RootPublishesOnlyWhatChangedTheStore) {
  ASSERT_EQ(reg::setDword(Hive::LocalMachine, "SOFTWARE\\T", "d", 1), Status::Ok);
  const auto store = machine.path() / "registry";
  const auto generation = [&] { return publishedGeneration(machine.path()); };
  // The copies as they are now, held open: a copy made anew leaves the held one without a name.
  struct Held {
    explicit Held(const std::filesystem::path& file) : fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~Held() {
      if (fd >= 0) ::close(fd);
    }
    bool stillNamed(const std::filesystem::path& file) const {
      struct stat open, named;
      return ::fstat(fd, &open) == 0 && open.st_nlink == 1 && ::lstat(file.c_str(), &named) == 0 &&
             named.st_ino == open.st_ino;
    }
    int fd;
  };
  const Held copy0(store / "hklm.public.0.db"), copy1(store / "hklm.public.1.db");
  reg::Value v;
  const struct {
    const char* what;
    std::function<Status()> operation;
    bool published;
  } cases[] = {
      {"open an existing key with creation",
       [] { return reg::openKey(Hive::LocalMachine, "SOFTWARE\\T", true); }, false},
      {"read a value with creation of its existing key",
       [&] { return reg::Store(Hive::LocalMachine).getValue("SOFTWARE\\T", "d", v, true); }, false},
      {"read a missing value with creation of its existing key",
       [&] {
         return reg::Store(Hive::LocalMachine).getValue("SOFTWARE\\T", "none", v, true) == Status::NotFound
                    ? Status::Ok
                    : Status::Failed;
       },
       false},
      {"read without creation",
       [] {
         return reg::getDword(Hive::LocalMachine, "SOFTWARE\\T", "d") == 1u ? Status::Ok : Status::Failed;
       },
       false},
      {"open a new key with creation", [] { return reg::openKey(Hive::LocalMachine, "SOFTWARE\\N", true); },
       true},
      {"read with creation of a new key",
       [&] {
         return reg::Store(Hive::LocalMachine).getValue("SOFTWARE\\M", "d", v, true) == Status::NotFound
                    ? Status::Ok
                    : Status::Failed;
       },
       true},
      {"set a value to the value it has",
       [] { return reg::setDword(Hive::LocalMachine, "SOFTWARE\\T", "d", 1); }, true},
      {"set a new value", [] { return reg::setDword(Hive::LocalMachine, "SOFTWARE\\T", "e", 2); }, true},
      {"delete a value", [] { return reg::deleteValue(Hive::LocalMachine, "SOFTWARE\\T", "e"); }, true},
      {"delete a tree", [] { return reg::deleteTree(Hive::LocalMachine, "SOFTWARE\\N"); }, true},
  };
  for (const auto& c : cases) {
    const auto before = generation();
    ASSERT_NE(before, 0u) << c.what;
    ASSERT_EQ(c.operation(), Status::Ok) << c.what;
    EXPECT_EQ(generation(), before + (c.published ? 1 : 0)) << c.what;
  }
  EXPECT_TRUE(copy0.stillNamed(store / "hklm.public.0.db"));
  EXPECT_TRUE(copy1.stillNamed(store / "hklm.public.1.db"));
  // A missing generation file comes back at the next operation, whatever it is, with copies made
  // anew from the store.
  ASSERT_TRUE(std::filesystem::remove(store / "hklm.public.generation"));
  EXPECT_EQ(reg::openKey(Hive::LocalMachine, "SOFTWARE\\T", true), Status::Ok);
  EXPECT_NE(generation(), 0u);
  EXPECT_FALSE(copy0.stillNamed(store / "hklm.public.0.db"));
  EXPECT_FALSE(copy1.stillNamed(store / "hklm.public.1.db"));
}

// What root deletes or overwrites in HKLM leaves nothing of itself in the published copies (their
// freed pages are cleared), as a copy made anew would hold nothing of it.
TEST_F(Registry, DeletedValuesLeaveNothingInThePublishedCopies) {
  const std::string mark = "FORMER-VALUE-0123456789";
  const Bytes text(mark.begin(), mark.end());
  Bytes big;
  for (int i = 0; i < 600; ++i) big.insert(big.end(), text.begin(), text.end());  // on overflow pages
  ASSERT_EQ(reg::setValue(Hive::LocalMachine, "SOFTWARE\\Keep", "k", reg::REG_BINARY, {1}), Status::Ok);
  ASSERT_EQ(reg::setValue(Hive::LocalMachine, "SOFTWARE\\Gone", "small", reg::REG_BINARY, text), Status::Ok);
  ASSERT_EQ(reg::setValue(Hive::LocalMachine, "SOFTWARE\\Gone", "big", reg::REG_BINARY, big), Status::Ok);
  ASSERT_EQ(reg::setValue(Hive::LocalMachine, "SOFTWARE\\Over", "v", reg::REG_BINARY, big), Status::Ok);
  ASSERT_EQ(reg::deleteTree(Hive::LocalMachine, "SOFTWARE\\Gone"), Status::Ok);
  ASSERT_EQ(reg::setValue(Hive::LocalMachine, "SOFTWARE\\Over", "v", reg::REG_BINARY, {2}), Status::Ok);
  for (const char* name : {"hklm.public.0.db", "hklm.public.1.db"}) {
    std::ifstream in(machine.path() / "registry" / name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(mark), std::string::npos) << name;
  }
}

// The keys that a batch of reads makes (as the driver settings of many printers are read) are
// written together: the batch's reads see them at once, the other accounts once it has ended, and
// they take a few publications, not one each. A write in the batch's thread commits what the batch
// gathered first and then itself.
TEST_F(Registry, ABatchOfReadsMakesItsKeysTogether) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  auto user = tessaband::test::ensureTestUser("tbtest_rega");
  ASSERT_EQ(reg::setDword(Hive::LocalMachine, "SOFTWARE\\T", "d", 1), Status::Ok);
  const auto before = publishedGeneration(machine.path());
  {
    const reg::KeyBatch batch(Hive::LocalMachine);
    for (int i = 0; i < 200; ++i) {
      reg::Value v;
      EXPECT_EQ(reg::Store(Hive::LocalMachine)
                    .getValue("Printers\\P" + std::to_string(i) + "\\PrinterDriverData", "x", v, true),
                Status::NotFound);
    }
    EXPECT_TRUE(reg::Store(Hive::LocalMachine).keyExists("Printers\\P7\\PrinterDriverData"));
    EXPECT_EQ(reg::getDword(Hive::LocalMachine, "SOFTWARE\\T", "d"), 1u);
  }
  const auto after = publishedGeneration(machine.path());
  EXPECT_GE(after, before + 1);
  EXPECT_LT(after, before + 20);  // 200 keys, each made by a read
  std::vector<std::string> keys;
  ASSERT_EQ(reg::listSubKeys(Hive::LocalMachine, "Printers", keys), Status::Ok);
  EXPECT_EQ(keys.size(), 200u);
  EXPECT_EQ(runAs(user,
                  [] {
                    std::vector<std::string> seen;
                    if (reg::listSubKeys(Hive::LocalMachine, "Printers", seen) != Status::Ok) return 1;
                    if (seen.size() != 200) return 2;
                    return reg::Store(Hive::LocalMachine).keyExists("Printers\\P199\\PrinterDriverData") ? 0
                                                                                                         : 3;
                  }),
            0);
  {
    const reg::KeyBatch batch(Hive::LocalMachine);
    const reg::KeyBatch nested(Hive::LocalMachine);
    reg::Value v;
    EXPECT_EQ(reg::Store(Hive::LocalMachine).getValue("Printers\\Q", "x", v, true), Status::NotFound);
    const auto gathered = publishedGeneration(machine.path());
    ASSERT_EQ(reg::setDword(Hive::LocalMachine, "SOFTWARE\\T", "d", 2), Status::Ok);
    EXPECT_EQ(publishedGeneration(machine.path()), gathered + 2);  // the batch, then the write
    EXPECT_EQ(reg::Store(Hive::LocalMachine).getValue("Printers\\R", "x", v, true), Status::NotFound);
  }
  EXPECT_EQ(runAs(user,
                  [] {
                    if (!reg::Store(Hive::LocalMachine).keyExists("Printers\\Q")) return 1;
                    if (!reg::Store(Hive::LocalMachine).keyExists("Printers\\R")) return 2;
                    return reg::getDword(Hive::LocalMachine, "SOFTWARE\\T", "d") == 2u ? 0 : 3;
                  }),
            0);
}

// A reader that stays keeps its connection to the published copy, and sees each of root's writes
// (a new copy) at its next read.
TEST_F(Registry, AReaderThatStaysSeesEachOfRootsWrites) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  auto user = tessaband::test::ensureTestUser("tbtest_rega");
  ASSERT_EQ(reg::setDword(Hive::LocalMachine, "SOFTWARE\\T", "d", 1), Status::Ok);
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  auto await = [](int fd) {
    pollfd p = {fd, POLLIN, 0};
    char c;
    return ::poll(&p, 1, 20000) == 1 && ::read(fd, &c, 1) == 1;
  };
  std::thread writer([&] {
    for (std::uint32_t value : {2u, 3u}) {
      if (!await(ready[0])) return;
      reg::setDword(Hive::LocalMachine, "SOFTWARE\\T", "d", value);
      if (value == 3u) reg::deleteTree(Hive::LocalMachine, "SOFTWARE\\T");
      char c = 'g';
      if (::write(go[1], &c, 1) != 1) return;
    }
  });
  int rc = runAs(user, [&] {
    char c = 'r';
    for (int i = 0; i < 3; ++i)
      if (reg::getDword(Hive::LocalMachine, "SOFTWARE\\T", "d") != 1u) return 1;
    if (::write(ready[1], &c, 1) != 1 || !await(go[0])) return 2;
    if (reg::getDword(Hive::LocalMachine, "SOFTWARE\\T", "d") != 2u) return 3;
    if (::write(ready[1], &c, 1) != 1 || !await(go[0])) return 4;
    if (reg::Store(Hive::LocalMachine).keyExists("SOFTWARE\\T")) return 5;
    return 0;
  });
  writer.join();
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  EXPECT_EQ(rc, 0);
}

// Root's own reads through the published copies, in this process: they see each of its writes and
// deletions once the write has returned; a writer stopped between its commit and the change of the
// copies leaves them on the older value, which root's next write makes current.
TEST_F(Registry, RootReadingThroughTheCopiesSeesWhatItsWritesPublished) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (root writes HKLM)";
  namespace pub = tessaband::platform::registry::publication;
  ASSERT_EQ(reg::setDword(Hive::LocalMachine, "SOFTWARE\\T", "d", 1), Status::Ok);
  const pub::ReadThroughCopies asAnotherAccount;
  EXPECT_TRUE(pub::readsThroughCopies());
  EXPECT_EQ(reg::getDword(Hive::LocalMachine, "SOFTWARE\\T", "d"), 1u);
  ASSERT_EQ(reg::setDword(Hive::LocalMachine, "SOFTWARE\\T", "d", 2), Status::Ok);
  EXPECT_EQ(reg::getDword(Hive::LocalMachine, "SOFTWARE\\T", "d"), 2u);
  ASSERT_EQ(reg::setDword(Hive::LocalMachine, "SOFTWARE\\U", "e", 1), Status::Ok);
  ASSERT_EQ(reg::deleteTree(Hive::LocalMachine, "SOFTWARE\\U"), Status::Ok);
  EXPECT_FALSE(reg::Store(Hive::LocalMachine).keyExists("SOFTWARE\\U"));
  {
    const pub::StepObserver stopped([](pub::Step step) { return step != pub::Step::NextChanged; });
    EXPECT_EQ(reg::setDword(Hive::LocalMachine, "SOFTWARE\\T", "d", 3), Status::Failed);
  }
  EXPECT_EQ(reg::getDword(Hive::LocalMachine, "SOFTWARE\\T", "d"), 2u);
  ASSERT_EQ(reg::setDword(Hive::LocalMachine, "SOFTWARE\\T", "e", 4), Status::Ok);
  EXPECT_EQ(reg::getDword(Hive::LocalMachine, "SOFTWARE\\T", "d"), 3u);
  EXPECT_EQ(reg::getDword(Hive::LocalMachine, "SOFTWARE\\T", "e"), 4u);
}

// Programs end without closing the store: the log that one leaves (a 4 MiB value written once among
// it) is what the next one reads again when it opens the store, and copies back again at its first
// commit. Each program's write leaves the log short, whatever the store holds.
TEST_F(Registry, EachProgramLeavesTheLogOfTheStoreShort) {
  const uid_t self = ::geteuid();
  if (self != 0) std::filesystem::create_directories(machine.path() / "registry" / "users");
  // A program of its own: a child that writes and ends without closing anything.
  const auto program = [](const std::function<bool()>& write) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(write() ? 0 : 1);
    int status = -1;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  const reg::Store hive(Hive::CurrentUser, self);
  ASSERT_TRUE(
      program([&] { return hive.setValue("Big", "v", reg::REG_BINARY, Bytes(4 << 20, 7)) == Status::Ok; }));
  const std::filesystem::path log = hive.file().string() + "-wal";
  for (std::uint8_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(program([&] {
      return hive.setValue("Small", "d", reg::REG_DWORD, {i, 0, 0, 0}) == Status::Ok;
    }));
    std::error_code ec;
    EXPECT_LT(std::filesystem::file_size(log, ec), 128u * 4096u) << "after program " << int(i);
  }
  reg::Value v;
  ASSERT_EQ(hive.getValue("Big", "v", v), Status::Ok);
  EXPECT_EQ(v.data, Bytes(4 << 20, 7));
  ASSERT_EQ(hive.getValue("Small", "d", v), Status::Ok);
  EXPECT_EQ(v.data, (Bytes{3, 0, 0, 0}));
}

// Root's store removed or replaced under a running process that keeps it open: its next write goes
// to the store that stands under the name, where a program of its own reads it, and the published
// copies show it.
TEST_F(Registry, AStoreRemovedOrReplacedUnderARunningProcessTakesItsNextWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (root writes HKLM)";
  namespace pub = tessaband::platform::registry::publication;
  const std::filesystem::path storeFile = reg::Store(Hive::LocalMachine).file();
  const auto named = [&](const char* suffix) { return storeFile.string() + suffix; };
  // A whole store at `file`, as the store holds it now (its log copied back and emptied).
  const auto copyOfStore = [&](const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    bool ok =
        sqlite3_open_v2(storeFile.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, ("VACUUM INTO '" + file.string() + "'").c_str(), nullptr, nullptr, nullptr) ==
            SQLITE_OK &&
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
  };
  const std::filesystem::path aside = machine.path() / "aside.db";
  const struct {
    const char* what;
    std::function<bool()> change;
  } cases[] = {
      {"removed",
       [&] {
         for (const char* suffix : {"", "-wal", "-shm"}) ::unlink(named(suffix).c_str());
         return true;
       }},
      {"moved away",
       [&] {
         for (const char* suffix : {"", "-wal", "-shm"})
           if (::rename(named(suffix).c_str(), (aside.string() + suffix).c_str()) != 0) return false;
         return true;
       }},
      {"replaced by a file moved over it",
       [&] { return copyOfStore(aside) && ::rename(aside.c_str(), storeFile.c_str()) == 0; }},
      {"replaced while another name of it stays",
       [&] {
         const std::filesystem::path kept = machine.path() / "kept.db";
         return copyOfStore(aside) && ::link(storeFile.c_str(), kept.c_str()) == 0 &&
                ::rename(aside.c_str(), storeFile.c_str()) == 0;
       }},
  };
  std::uint32_t value = 0;
  for (const auto& c : cases) {
    ASSERT_EQ(reg::setDword(Hive::LocalMachine, "SOFTWARE\\T", "d", ++value), Status::Ok) << c.what;
    ASSERT_EQ(reg::getDword(Hive::LocalMachine, "SOFTWARE\\T", "d"), value) << c.what;
    ASSERT_TRUE(c.change()) << c.what;
    ASSERT_EQ(reg::setDword(Hive::LocalMachine, "SOFTWARE\\T", "d", ++value), Status::Ok) << c.what;
    EXPECT_EQ(reg::getDword(Hive::LocalMachine, "SOFTWARE\\T", "d"), value) << c.what;
    // A program of its own, which opens the store anew.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(reg::getDword(Hive::LocalMachine, "SOFTWARE\\T", "d") == value ? 0 : 1);
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << c.what << ": another program reads otherwise";
    {
      const pub::ReadThroughCopies asAnotherAccount;
      EXPECT_EQ(reg::getDword(Hive::LocalMachine, "SOFTWARE\\T", "d"), value) << c.what << ": in the copies";
    }
    for (const char* file : {"aside.db", "aside.db-wal", "aside.db-shm", "kept.db"})
      std::filesystem::remove(machine.path() / file);
  }
}

// Root's writes, as they make the published copies grow and shrink, leave each copy whole and
// holding the store's values, where the copies are written in place (no copy made anew).
TEST_F(Registry, TheCopiesHoldTheStoresValuesAsTheyGrowAndShrink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (root writes HKLM)";
  const auto folder = machine.path() / "registry";
  // A database's values, in order, as "key/name:type:size:sum"; "damaged" when it is not whole.
  const auto values = [](const std::filesystem::path& file, bool immutable) {
    sqlite3* db = nullptr;
    std::string out;
    const std::string uri = "file:" + file.string() + (immutable ? "?immutable=1" : "");
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
      sqlite3_stmt* check = nullptr;
      sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr);
      const bool whole = check && sqlite3_step(check) == SQLITE_ROW &&
                         std::string(reinterpret_cast<const char*>(sqlite3_column_text(check, 0))) == "ok";
      sqlite3_finalize(check);
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(db, "SELECT key, fold, type, data FROM vals ORDER BY key, fold", -1, &s, nullptr);
      while (whole && s && sqlite3_step(s) == SQLITE_ROW) {
        const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(s, 3));
        const int size = sqlite3_column_bytes(s, 3);
        std::uint64_t sum = 0;
        for (int i = 0; i < size; ++i) sum = sum * 131 + data[i];
        out += std::to_string(sqlite3_column_int64(s, 0)) + "/" +
               reinterpret_cast<const char*>(sqlite3_column_text(s, 1)) + ":" +
               std::to_string(sqlite3_column_int64(s, 2)) + ":" + std::to_string(size) + ":" +
               std::to_string(sum) + " ";
      }
      sqlite3_finalize(s);
      if (!whole) out = "damaged";
    }
    sqlite3_close(db);
    return out;
  };
  ASSERT_EQ(reg::setDword(Hive::LocalMachine, "SOFTWARE\\T", "d", 1), Status::Ok);
  struct stat first0 {
  }, first1{};
  ASSERT_EQ(::lstat((folder / "hklm.public.0.db").c_str(), &first0), 0);
  ASSERT_EQ(::lstat((folder / "hklm.public.1.db").c_str(), &first1), 0);
  Bytes data;
  int step = 0;
  for (std::size_t size : {16u, 5000u, 70000u, 1u << 20, 300u, 3u << 20, 0u, 20000u}) {
    ++step;
    data.resize(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + size + step);
    ASSERT_EQ(reg::setValue(Hive::LocalMachine, "SOFTWARE\\T", "v", reg::REG_BINARY, data), Status::Ok);
    // Values that come and go beside it.
    const std::string name = "n" + std::to_string(step);
    ASSERT_EQ(
        reg::setValue(Hive::LocalMachine, "SOFTWARE\\T\\" + name, "w", reg::REG_BINARY, Bytes(size / 2, 3)),
        Status::Ok);
    if (step % 3 == 0) {
      ASSERT_EQ(reg::deleteTree(Hive::LocalMachine, "SOFTWARE\\T\\n" + std::to_string(step - 1)), Status::Ok);
    }
    const std::string stored = values(folder / "machine" / "hklm.db", false);
    ASSERT_NE(stored, "damaged");
    EXPECT_EQ(values(folder / "hklm.public.0.db", true), stored) << "copy 0 after step " << step;
    EXPECT_EQ(values(folder / "hklm.public.1.db", true), stored) << "copy 1 after step " << step;
    namespace pub = tessaband::platform::registry::publication;
    const pub::ReadThroughCopies asAnotherAccount;
    reg::Value read;
    ASSERT_EQ(reg::getValue(Hive::LocalMachine, "SOFTWARE\\T", "v", read), Status::Ok);
    EXPECT_EQ(read.data, data) << "after step " << step;
  }
  struct stat last0 {
  }, last1{};
  ASSERT_EQ(::lstat((folder / "hklm.public.0.db").c_str(), &last0), 0);
  ASSERT_EQ(::lstat((folder / "hklm.public.1.db").c_str(), &last1), 0);
  EXPECT_EQ(last0.st_ino, first0.st_ino);  // changed in place
  EXPECT_EQ(last1.st_ino, first1.st_ino);
}

// A key deleted between two writes under it, and another key made in its place (it may get the
// deleted key's id), by this process, by another thread or by another program: the second write
// makes the key again and goes under it, never under the key that took the place.
TEST_F(Registry, AWriteUnderAKeyDeletedMeanwhileMakesTheKeyAgain) {
  const uid_t self = ::geteuid();
  if (self != 0) std::filesystem::create_directories(machine.path() / "registry" / "users");
  const Hive hive = self == 0 ? Hive::LocalMachine : Hive::CurrentUser;
  const auto replace = [hive] {
    return reg::deleteTree(hive, "SOFTWARE\\T") == Status::Ok &&
           reg::openKey(hive, "SOFTWARE\\U\\W", true) == Status::Ok;
  };
  const struct {
    const char* who;
    std::function<bool()> run;
  } cases[] = {
      {"this thread", replace},
      {"another thread",
       [&] {
         bool ok = false;
         std::thread other([&] { ok = replace(); });
         other.join();
         return ok;
       }},
      {"another program",
       [&] {
         const pid_t pid = ::fork();
         if (pid == 0) ::_exit(replace() ? 0 : 1);
         int status = -1;
         return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
       }},
  };
  for (const auto& c : cases) {
    for (const bool readBetween : {false, true}) {
      ASSERT_EQ(reg::setDword(hive, "SOFTWARE\\T\\V", "d", 1), Status::Ok) << c.who;
      ASSERT_TRUE(c.run()) << c.who;
      if (readBetween) {
        EXPECT_FALSE(reg::getDword(hive, "SOFTWARE\\X", "x")) << c.who;  // a transaction of its own
      }
      ASSERT_EQ(reg::setDword(hive, "SOFTWARE\\T\\V", "d", 2), Status::Ok) << c.who;
      EXPECT_EQ(reg::getDword(hive, "SOFTWARE\\T\\V", "d"), 2u) << c.who;
      std::vector<reg::Value> values;
      EXPECT_EQ(reg::listValues(hive, "SOFTWARE\\U\\W", values), Status::Ok) << c.who;
      EXPECT_TRUE(values.empty()) << c.who << ": the write went under the key in the deleted one's place";
      EXPECT_EQ(reg::listValues(hive, "SOFTWARE\\U", values), Status::Ok) << c.who;
      EXPECT_TRUE(values.empty()) << c.who << ": the write went under the key in the deleted one's place";
      if (hive == Hive::LocalMachine) {
        namespace pub = tessaband::platform::registry::publication;
        const pub::ReadThroughCopies asAnotherAccount;
        EXPECT_EQ(reg::getDword(hive, "SOFTWARE\\T\\V", "d"), 2u) << c.who << ": in the copies";
      }
      ASSERT_EQ(reg::deleteTree(hive, "SOFTWARE\\U"), Status::Ok) << c.who;
    }
  }
}

// The generation file removed or moved away under a running root process: the process's next
// operation makes it again, with copies made anew, whatever it is; other accounts then read what
// the store holds.
TEST_F(Registry, AGenerationFileGoneUnderARunningProcessComesBackAtItsNextOperation) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (root writes HKLM)";
  namespace pub = tessaband::platform::registry::publication;
  const auto folder = machine.path() / "registry";
  const std::string generationFile = (folder / "hklm.public.generation").string();
  const std::string aside = (machine.path() / "generation.aside").string();
  const struct {
    const char* what;
    std::function<bool()> change;
  } cases[] = {
      {"removed", [&] { return ::unlink(generationFile.c_str()) == 0; }},
      {"moved away", [&] { return ::rename(generationFile.c_str(), aside.c_str()) == 0; }},
      {"moved away while another name of it stays",
       [&] {
         return ::link(generationFile.c_str(), aside.c_str()) == 0 && ::unlink(generationFile.c_str()) == 0;
       }},
  };
  std::uint32_t value = 0;
  for (const auto& c : cases) {
    ASSERT_EQ(reg::setDword(Hive::LocalMachine, "SOFTWARE\\T", "d", ++value), Status::Ok) << c.what;
    ASSERT_TRUE(c.change()) << c.what;
    EXPECT_EQ(reg::getDword(Hive::LocalMachine, "SOFTWARE\\T", "d"), value) << c.what;
    struct stat st;
    EXPECT_EQ(::lstat(generationFile.c_str(), &st), 0) << c.what << ": not made again";
    EXPECT_NE(publishedGeneration(machine.path()), 0u) << c.what;
    {
      const pub::ReadThroughCopies asAnotherAccount;
      EXPECT_EQ(reg::getDword(Hive::LocalMachine, "SOFTWARE\\T", "d"), value) << c.what << ": in the copies";
    }
    ::unlink(aside.c_str());
  }
}

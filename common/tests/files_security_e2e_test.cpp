// Attacks of an ordinary local account on the files of root's programs: each plants what it can
// (as a real process of an unprivileged test account), then root's code runs against it.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/CommonDirectory.h"
#include "common/LockedFile.h"
#include "common/Logging.h"
#include "common/NamedMutex.h"
#include "common/StringUtl.h"
#include "platform/files.h"
#include "platform/named_object.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/testing/child_process.h"
#include "testsupport/intruder.h"
#include "testsupport/machine_root.h"
#include "testsupport/poll.h"
#include "testsupport/test_users.h"

namespace fs = std::filesystem;
using tessaband::CommonDirectory;
using tessaband::TempStorage;

namespace {

struct stat statOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

fs::path narrow(const std::wstring& w) { return fs::path(StringUtl::toUtf8(w)); }

// Renames `from` to `to` as the account `uid` with its groups, in a forked child (cheaper than
// starting a program, where it is done many times): 0 when renamed.
int renameAs(uid_t uid, const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const auto token = tessaband::platform::tokenForUid(uid, ec);
  if (!token) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setgroups(token->groups.size(), token->groups.data()) != 0 ||
        ::setresgid(token->gid, token->gid, token->gid) != 0 || ::setresuid(uid, uid, uid) != 0)
      ::_exit(100);
    ::_exit(::rename(from.c_str(), to.c_str()) == 0 ? 0 : 1);
  }
  return tessaband::platform::testing::waitForChild(pid);
}

}  // namespace

class FilesSecurity : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
    intruder = std::make_unique<tessaband::test::Intruder>("tbtest_intr");
    tessaband::logging::setProgramName(L"mtesskrn");
    // Root has prepared the tree once, as the service does at its start.
    ASSERT_NE(TempStorage(L"").getPath(), L"");
    root = narrow(CommonDirectory(L"").getPath());
  }
  void TearDown() override { tessaband::logging::setProgramName(L""); }

  pid_t start(const std::vector<std::string>& args) { return intruder->start(args); }
  int run(const std::vector<std::string>& args) { return intruder->run(args); }
  uid_t intruderUid() const { return intruder->user().uid; }

  tessaband::test::MachineRoot machine;
  std::unique_ptr<tessaband::test::Intruder> intruder;
  fs::path root;
};

// FIFOs and files planted under the next names of a root program's log: the program makes its
// log under the next free name, never opens (or blocks on) what was planted, and its file is 0600.
TEST_F(FilesSecurity, PlantedLogNamesAreNeverOpened) {
  const fs::path shared = narrow(tessaband::ApplicationData(L"mtessntf").getPath());  // users write here
  ASSERT_EQ(statOf(shared).st_mode & 07777, 01777u);
  ASSERT_EQ(run({"fifo", (shared / "mtesskrn_stamp.log").string()}), 0);
  ASSERT_EQ(run({"file", (shared / "mtesskrn_stamp_1.log").string()}), 0);
  ASSERT_EQ(run({"fifo", (shared / "mtesskrn_stamp_2.log").string()}), 0);
  auto log =
      tessaband::logging::LogFile::create(StringUtl::fromUtf8((shared / "mtesskrn_stamp.log").string()));
  ASSERT_NE(log, nullptr);
  log->write(L"root's line\n");
  EXPECT_EQ(readFile(shared / "mtesskrn_stamp_3.log"), "root's line\n");
  struct stat made = statOf(shared / "mtesskrn_stamp_3.log");
  EXPECT_EQ(made.st_uid, 0u);
  EXPECT_EQ(made.st_mode & 07777, 0600u);
  EXPECT_EQ(readFile(shared / "mtesskrn_stamp_1.log"), "");  // the planted file got nothing
}

// What the account piles into a shared folder (a 300-deep chain, 50,000 files) is neither walked
// nor taken over: every root preparation still succeeds and leaves those entries as they are.
TEST_F(FilesSecurity, EntriesOfOthersInSharedFoldersAreNeverWalked) {
  const fs::path shared = narrow(TempStorage(L"mtessntf").getPath());
  ASSERT_FALSE(shared.empty());
  ASSERT_EQ(run({"mkdir", (shared / "chain").string()}), 0);
  ASSERT_EQ(run({"chain", (shared / "chain").string(), "300"}), 0);
  ASSERT_EQ(run({"mkdir", (shared / "many").string()}), 0);
  ASSERT_EQ(run({"files", (shared / "many").string(), "50000"}), 0);
  const struct stat before = statOf(shared / "many" / "f49999");

  EXPECT_NE(CommonDirectory(L"").getPath(), L"");
  EXPECT_NE(TempStorage(L"mtessntf").getPath(), L"");
  EXPECT_NE(TempStorage::createTemporaryPath(L"mtesskrn"), L"");
  EXPECT_TRUE(TempStorage::prepareFolder(L"mtesskrn"));
  EXPECT_NE(tessaband::ApplicationData(L"mtesskrn").getPath(), L"");
  struct stat many = statOf(shared / "many");
  EXPECT_EQ(many.st_uid, intruderUid());
  EXPECT_EQ(many.st_mode & 07777, 0777u);
  struct stat file = statOf(shared / "many" / "f49999");
  EXPECT_EQ(file.st_uid, intruderUid());
  EXPECT_EQ(file.st_mode, before.st_mode);
  EXPECT_EQ(statOf(shared / "chain").st_uid, intruderUid());
}

// A link planted where root's own temporary folder belongs, before the service starts: the link
// is moved aside, the folder made anew for root alone, and the link's target is untouched.
TEST_F(FilesSecurity, ALinkWhereRootsFolderBelongsIsMovedAside) {
  const fs::path target = machine.path() / "opt_target";
  fs::create_directory(target);
  ::chmod(target.c_str(), 0755);
  std::ofstream(target / "keep") << "root's";
  ASSERT_EQ(run({"link", target.string(), (root / "_temp" / "mtesskrn").string()}), 0);

  EXPECT_TRUE(TempStorage::prepareFolder(L"mtesskrn"));
  const std::wstring path = TempStorage::createTemporaryPath(L"mtesskrn");
  ASSERT_NE(path, L"");
  struct stat folder = statOf(root / "_temp" / "mtesskrn");
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_uid, 0u);
  EXPECT_EQ(folder.st_mode & 07777, 0755u);
  EXPECT_EQ(readFile(target / "keep"), "root's");
  EXPECT_EQ(statOf(target).st_mode & 07777, 0755u);
  // The account cannot write into root's folder now.
  EXPECT_EQ(run({"try-create", (root / "_temp" / "mtesskrn").string()}), 0);
}

// A data-stream file is made 0600 for its writer; a file another account planted at the path is
// never written.
TEST_F(FilesSecurity, DataStreamFilesAreTheWritersAlone) {
  const std::wstring path = TempStorage::createTemporaryPath(L"mtessntf");
  tessaband::DataStream stream(path);
  stream.impl()->openFileStream() << L"secret";
  stream.impl()->close();
  struct stat st = statOf(narrow(path));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readFile(narrow(path)), "secret");

  const std::wstring planted = TempStorage::createTemporaryPath(L"mtessntf");
  ASSERT_EQ(run({"file", StringUtl::toUtf8(planted)}), 0);
  tessaband::DataStream onPlanted(planted);
  EXPECT_TRUE(onPlanted.impl()->openFileStream().fail());
  EXPECT_EQ(readFile(narrow(planted)), "");
}

// Root's named objects are out of the account's reach: it can neither lock root's lock files nor
// make entries in their folder, and its own object of the same name never blocks root.
TEST_F(FilesSecurity, RootsNamedObjectsCannotBeHeldByOthers) {
  const std::wstring name = L"Global\\mtessdly_single_instance";
  const std::string ready = (root / "_temp" / "hold_ready").string();
  pid_t holder = start({"hold", StringUtl::toUtf8(name), ready});
  ASSERT_TRUE(tessaband::test::waitForFile(ready));
  {
    NamedMutex mutex(name);
    EXPECT_TRUE(mutex.create());  // not "already existed": the account's object is its own
    EXPECT_TRUE(mutex.wait());
    const fs::path file = tessaband::platform::namedObjectFile(name);
    EXPECT_EQ(statOf(file).st_uid, 0u);
    EXPECT_EQ(run({"try-lock", file.string()}), 0);
    EXPECT_EQ(run({"try-create", file.parent_path().string()}), 0);
  }
  tessaband::test::Intruder::stop(holder);
}

// An account that holds open and locks every file of the machine root it can reach (and looks again
// every millisecond) holds up nothing of root's: root's objects and its registry store are out of
// its reach, root's guarded reads and store writes go on, and the account still sees root's
// objects and reads HKLM.
TEST_F(FilesSecurity, RootGoesOnWhileAnAccountLocksEverythingItCan) {
  namespace reg = tessaband::platform::registry;
  ASSERT_EQ(reg::setDword(reg::Hive::LocalMachine, "SOFTWARE\\Probe", "v", 1), reg::Status::Ok);
  const fs::path settings = root / "settings.json";
  std::ofstream(settings) << "{}";
  const std::wstring name = L"Global\\mtessdly_single_instance";
  {
    NamedMutex held(name);  // made once, so that its files are there to be locked
    ASSERT_TRUE(held.create());
  }
  const std::string ready = (root / "_temp" / "lock_ready").string();
  pid_t locker = start({"lock-all", machine.path().string(), ready});
  ASSERT_TRUE(tessaband::test::waitForFile(ready));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    {
      NamedMutex mutex(name);
      ASSERT_TRUE(mutex.create());  // not "already existed"
      ASSERT_TRUE(mutex.hasHandle());
      ASSERT_TRUE(mutex.wait());
      EXPECT_EQ(run({"exists", StringUtl::toUtf8(name)}), 0);  // the account sees root hold it
      const fs::path file = tessaband::platform::namedObjectFile(name);
      EXPECT_EQ(run({"try-read", file.string()}), 0);
      EXPECT_EQ(run({"try-lock", file.string()}), 0);
    }
    EXPECT_FALSE(fs::exists(tessaband::platform::namedObjectFile(name)));  // nobody keeps it
    EXPECT_EQ(run({"exists", StringUtl::toUtf8(name)}), 1);
    std::vector<char> bytes;
    EXPECT_TRUE(LockedFile::readAll(StringUtl::fromUtf8(settings.string()), bytes));
    EXPECT_EQ(reg::setDword(reg::Hive::LocalMachine, "SOFTWARE\\Probe", "v", 2 + round), reg::Status::Ok);
    EXPECT_EQ(run({"reg-get", "SOFTWARE\\Probe", "v"}), 0);
  }
  const fs::path store = reg::Store(reg::Hive::LocalMachine).file();
  for (const std::string suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(run({"try-read", store.string() + suffix}), 0) << suffix;
    EXPECT_EQ(run({"try-lock", store.string() + suffix}), 0) << suffix;
  }
  tessaband::test::Intruder::stop(locker);
}

// An account that makes root's temporary folder again and again, as a folder of its own and as a
// link to "/", never makes root's preparation fail, and nothing it made stays moved aside.
TEST_F(FilesSecurity, PreparationsSucceedAgainstAnAccountThatRemakesTheFolder) {
  const fs::path temp = root / "_temp";
  tessaband::logging::setProgramName(L"mtesslog");
  ASSERT_TRUE(TempStorage::prepareFolder(L"mtesslog"));  // the folder is gone now: the race is open
  const std::string ready = (temp / "remake_ready").string();
  pid_t remaker = start({"remake", temp.string(), "mtesslog", "/", ready});
  ASSERT_TRUE(tessaband::test::waitForFile(ready));
  int failed = 0;
  for (int round = 0; round < 200; ++round) {
    const std::wstring folder = TempStorage(L"mtesslog").getPath();
    if (folder.empty()) {
      ++failed;
      continue;
    }
    struct stat st = statOf(narrow(folder));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(TempStorage::prepareFolder(L"mtesslog"));
  }
  tessaband::test::Intruder::stop(remaker);
  EXPECT_EQ(failed, 0);
  int aside = 0;
  for (const auto& e : fs::directory_iterator(temp))
    if (e.path().filename().string().rfind(".aside-", 0) == 0) ++aside;
  EXPECT_EQ(aside, 0);
  tessaband::logging::setProgramName(L"mtesskrn");
}

// Folders with content that the account made where root's temporary folder belongs (files, a deep
// chain of folders, a link out): each is swapped out. One that only the account can have put there
// (closed to others) is then removed by a process of the account itself; one that others could
// have moved there (open to them) is left for the account in ".aside/<uid>", where the account
// alone reaches it. None stays among root's entries, and what the links lead to is untouched.
TEST_F(FilesSecurity, NothingTheAccountPlantedStaysMovedAside) {
  const fs::path temp = root / "_temp";
  const fs::path target = machine.path() / "linked_target";
  fs::create_directory(target);
  std::ofstream(target / "keep") << "root's";
  tessaband::logging::setProgramName(L"mtesslog");
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(TempStorage::prepareFolder(L"mtesslog"));  // root's folder is gone now
    const std::string planted = (temp / "mtesslog").string();
    ASSERT_EQ(run({round % 2 == 0 ? "mkdir-closed" : "mkdir", planted}), 0);
    ASSERT_EQ(run({"files", planted, "500"}), 0);
    ASSERT_EQ(run({"chain", planted, "40"}), 0);
    ASSERT_EQ(run({"link", target.string(), planted + "/out"}), 0);
    const std::wstring folder = TempStorage(L"mtesslog").getPath();
    ASSERT_NE(folder, L"");
    struct stat st = statOf(narrow(folder));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
  auto asideEntries = [&] {
    int aside = 0;
    for (const auto& e : fs::directory_iterator(temp))
      if (e.path().filename().string().rfind(".aside-", 0) == 0) ++aside;
    return aside;
  };
  EXPECT_TRUE(tessaband::test::eventually([&] { return asideEntries() == 0; }, std::chrono::seconds(30)))
      << asideEntries() << " entries stay moved aside";
  // The three open ones, whole, for the account.
  const fs::path kept = temp / ".aside" / std::to_string(intruderUid());
  int open = 0;
  for (const auto& e : fs::directory_iterator(kept)) {
    ++open;
    EXPECT_EQ(statOf(e.path()).st_mode & 07777, 0777u);
    EXPECT_TRUE(fs::exists(e.path() / "f499"));
  }
  EXPECT_EQ(open, 3);
  EXPECT_EQ(readFile(target / "keep"), "root's");
  tessaband::logging::setProgramName(L"mtesskrn");
}

// Two accounts share a group folder, so the one may move the other's folder "proj" (02775), but not
// remove the file in its folder "private" (0700). Moved into a free name that root prepares (the
// log plug-in's temporary folder, the service's while it is stopped, a user's hive folder), the
// folder is left for its owner, whole, where only the owner reaches it, with a line naming it;
// root's preparation succeeds. The owner takes it back each time, and 200 moves leave no more
// entries than one.
TEST_F(FilesSecurity, AFolderAnotherAccountMovedInIsLeftForItsOwner) {
  namespace reg = tessaband::platform::registry;
  tessaband::test::Intruder owner("tbtest_intr2");
  const uid_t ownerUid = owner.user().uid;
  const fs::path home = machine.path() / "home";
  fs::create_directory(home);
  ASSERT_EQ(::chmod(home.c_str(), 01777), 0);
  const fs::path share = home / "share", proj = share / "proj";
  ASSERT_EQ(owner.run({"share", share.string(), "tbtest_share"}), 0);
  const fs::path notes = proj / "private" / "notes.txt";
  ASSERT_EQ(run({"try-remove", notes.string()}), 0);  // the mover cannot remove it
  ASSERT_EQ(reg::Store(reg::Hive::LocalMachine).openKey("SOFTWARE", true), reg::Status::Ok);  // the tree

  std::vector<std::string> lines;
  tessaband::platform::files::setNoticeWriter([&](const std::string& line) { lines.push_back(line); });
  const fs::path temp = root / "_temp", users = machine.path() / "registry" / "users";
  const struct {
    const char* what;
    fs::path at;
    uid_t madeFor;
    std::function<bool()> prepare;
  } places[] = {
      {"the log plug-in's temporary folder", temp / "mtesslog", 0,
       [] {
         tessaband::logging::setProgramName(L"mtesslog");
         const bool made = TempStorage::prepareFolder(L"mtesslog");
         tessaband::logging::setProgramName(L"mtesskrn");
         return made;
       }},
      {"the service's temporary folder", temp / "mtesskrn", 0,
       [] { return TempStorage::prepareFolder(L"mtesskrn"); }},
      {"the owner's hive folder", users / std::to_string(ownerUid), ownerUid,
       [&] {
         return reg::Store(reg::Hive::CurrentUser, ownerUid)
                    .setValue("Software\\x", "v", reg::REG_DWORD, {1, 0, 0, 0}) == reg::Status::Ok;
       }},
  };
  const auto entries = [](const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path());
    return out;
  };
  const std::size_t tempEntries = entries(temp).size();
  for (int round = 0; round < 200; ++round) {
    const auto& place = places[round % 3];
    SCOPED_TRACE(std::string(place.what) + ", round " + std::to_string(round));
    std::error_code ec;
    fs::remove_all(place.at, ec);  // the name is free (root's folder gone, as between two uses)
    ASSERT_EQ(renameAs(intruderUid(), proj, place.at), 0);
    ASSERT_TRUE(place.prepare());
    // The temporary folders are emptied away by their preparation; the hive folder is made anew.
    if (place.madeFor != 0 || fs::exists(fs::symlink_status(place.at))) {
      const struct stat made = statOf(place.at);
      EXPECT_TRUE(S_ISDIR(made.st_mode));
      EXPECT_EQ(made.st_uid, place.madeFor);
      EXPECT_EQ(made.st_mode & 022, 0u);
      EXPECT_FALSE(fs::exists(place.at / "private"));
    }
    // Kept for its owner, as it was.
    const fs::path holding = place.at.parent_path() / ".aside";
    EXPECT_EQ(statOf(holding).st_uid, 0u);
    EXPECT_EQ(statOf(holding).st_mode & 07777, 0711u);
    const fs::path ownFolder = holding / std::to_string(ownerUid);
    EXPECT_EQ(statOf(ownFolder).st_uid, ownerUid);
    EXPECT_EQ(statOf(ownFolder).st_mode & 07777, 0700u);
    const std::vector<fs::path> kept = entries(ownFolder);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].filename().string().rfind(place.at.filename().string() + ".", 0), 0u);
    EXPECT_EQ(readFile(kept[0] / "private" / "notes.txt"), "the owner's notes\n");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(kept[0].string()), std::string::npos) << lines.back();
    // The owner takes it back.
    ASSERT_EQ(renameAs(ownerUid, kept[0], proj), 0);
  }
  tessaband::platform::files::setNoticeWriter(nullptr);
  EXPECT_EQ(lines.size(), 200u);
  EXPECT_EQ(readFile(notes), "the owner's notes\n");
  EXPECT_LE(entries(temp).size(), tempEntries + 3);  // the two folders and the holding folder
  EXPECT_LE(entries(users).size(), 2u);
}

// A hive folder that the account made first for another user is not adopted: root makes that
// user's folder anew, and the user's HKCU works.
TEST_F(FilesSecurity, APreCreatedHiveFolderIsNotAdopted) {
  namespace reg = tessaband::platform::registry;
  auto victim = tessaband::test::ensureTestUser("tbtest_intr2");
  ASSERT_EQ(reg::Store(reg::Hive::LocalMachine).openKey("SOFTWARE", true),
            reg::Status::Ok);  // the tree exists
  const fs::path folder = machine.path() / "registry" / "users" / std::to_string(victim.uid);
  ASSERT_EQ(run({"mkdir", folder.string()}), 0);
  ASSERT_EQ(statOf(folder).st_uid, intruderUid());

  reg::Store hive(reg::Hive::CurrentUser, victim.uid);
  EXPECT_EQ(hive.setValue("Software\\x", "v", 4, {1, 0, 0, 0}), reg::Status::Ok);
  struct stat st = statOf(folder);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, victim.uid);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// The shared data folder: layout, access rights, guard, temporary paths, data-stream files.
#include "common/CommonDirectory.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "common/Logging.h"
#include "common/NamedMutex.h"
#include "common/StringUtl.h"
#include "platform/accounts.h"
#include "testsupport/machine_root.h"
#include "testsupport/test_users.h"

using tessaband::ApplicationData;
using tessaband::CommonDirectory;
using tessaband::TempStorage;
namespace fs = std::filesystem;

namespace {

// Uses lstat, so a link is reported as itself and not as its target. A failed call leaves the
// record zeroed, so a missing path shows as mode 0.
struct stat statOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

fs::path narrow(const std::wstring& w) { return fs::path(StringUtl::toUtf8(w)); }

// A file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

class CommonDirectoryTest : public ::testing::Test {
 protected:
  tessaband::test::MachineRoot machine;
  // Spells out the expected path without asking CommonDirectory, so calling it makes no folder. It
  // ends in a slash, so the tests append names to it directly.
  std::wstring root() const {
    return StringUtl::fromUtf8((machine.path() / "ProgramData").string()) + L"/MARVU_TSB/";
  }
};

// The program name is set first because the rights depend on it: as mtesskrn, its own two folders
// come out as 0755, while those of mtessntf and mtessman are shared.
TEST_F(CommonDirectoryTest, LayoutAndAccessRights) {
  tessaband::logging::setProgramName(L"mtesskrn");
  EXPECT_EQ(CommonDirectory::rootPath(), root());
  EXPECT_EQ(CommonDirectory(L"").getPath(), root());
  EXPECT_EQ(CommonDirectory(L"mtesskrn").getPath(), root() + L"mtesskrn/");
  EXPECT_EQ(ApplicationData(L"mtessntf").getPath(), root() + L"mtessntf/");
  EXPECT_EQ(TempStorage(L"mtesskrn").getPath(), root() + L"_temp/mtesskrn/");
  EXPECT_EQ(TempStorage(L"").getPath(), root() + L"_temp/");
  // A backslash in a name separates folders just as a slash does.
  EXPECT_EQ(CommonDirectory(L"_temp\\mtessman").getPath(), root() + L"_temp/mtessman/");

  // Where no administrators group is found, the folders are expected to belong to group 0.
  gid_t admins = tessaband::platform::accounts::administratorsGroupId().value_or(0);
  // Root's own folders are root's alone; "_temp" and the folders made for other programs are
  // shared, and never world-writable without the sticky bit.
  const std::pair<const wchar_t*, unsigned> forms[] = {
      {L"", 0755u},       {L"mtesskrn", 0755u},  {L"_temp/mtesskrn", 0755u},
      {L"_temp", 01777u}, {L"mtessntf", 01777u}, {L"_temp/mtessman", 01777u},
  };
  // The getPath checks above have already made all six folders, so this loop only looks at them. A
  // new row needs such a call first.
  for (const auto& [sub, mode] : forms) {
    // The mask keeps the permission bits and the sticky bit and drops the file type.
    struct stat s = statOf(narrow(root() + sub));
    EXPECT_EQ(s.st_mode & 07777, mode) << StringUtl::toUtf8(sub);
    EXPECT_EQ(s.st_uid, 0u);
    EXPECT_EQ(s.st_gid, admins);
  }
  // The name outlives this test, so it is put back for whichever test runs next in the process.
  tessaband::logging::setProgramName(L"");
}

// A root run of a program that its users run too (the notifier's install step, root's module) leaves
// its folders shared, and opens them again where they were closed; root's own programs keep theirs.
TEST_F(CommonDirectoryTest, ARootRunOfAUsersProgramLeavesItsFoldersShared) {
  // This setting, not the program's name, decides the rights below. It has to be in place before
  // the first getPath and is switched off again for the second half of the test.
  CommonDirectory::setProgramRunsAsItsUsers(true);
  for (const wchar_t* program : {L"mtessntf", L"mtessaxb"}) {
    SCOPED_TRACE(StringUtl::toUtf8(program));
    tessaband::logging::setProgramName(program);
    const fs::path data = narrow(ApplicationData(program).getPath());
    const fs::path temp = narrow(TempStorage(program).getPath());
    for (const fs::path& folder : {data, temp}) {
      ASSERT_FALSE(folder.empty());
      EXPECT_EQ(statOf(folder).st_mode & 07777, 01777u) << folder;
      // Closes the folder by hand; the fresh objects after this loop must find it at 0755 and set
      // it back to 01777.
      ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    }
    EXPECT_EQ(statOf(narrow(ApplicationData(program).getPath())).st_mode & 07777, 01777u);
    EXPECT_EQ(statOf(narrow(TempStorage(program).getPath())).st_mode & 07777, 01777u);
  }
  // A program that does not say so: whatever its name, its folders are root's alone.
  CommonDirectory::setProgramRunsAsItsUsers(false);
  for (const wchar_t* program : {L"mtesslog", L"mtessdly"}) {
    tessaband::logging::setProgramName(program);
    EXPECT_EQ(statOf(narrow(ApplicationData(program).getPath())).st_mode & 07777, 0755u);
    EXPECT_EQ(statOf(narrow(TempStorage(program).getPath())).st_mode & 07777, 0755u);
  }
  tessaband::logging::setProgramName(L"");
}

// A bad name gives an empty path, not a cleaned-up one. "a/./b" would stay inside the folder and
// is refused all the same. "../escape" would land in ProgramData, one level above the shared
// folder, which is why that place is checked.
TEST_F(CommonDirectoryTest, NamesNeverLeaveTheSharedFolder) {
  for (const wchar_t* name : {L"..", L"../escape", L"_temp\\..\\..\\escape", L"a/./b"})
    EXPECT_EQ(CommonDirectory(name).getPath(), L"") << StringUtl::toUtf8(name);
  EXPECT_FALSE(fs::exists(machine.path() / "ProgramData" / "escape"));
  EXPECT_FALSE(fs::exists(machine.path() / "escape"));
}

// A plain file named ProgramData keeps the folder tree from being made, even for root. Every path
// must then be empty: a relative "_temp" or "MARVU_TSB" built in its place would appear in the
// current directory, so the last two checks look there.
TEST_F(CommonDirectoryTest, UnusableDataFolderNeverFallsBackToTheCurrentDirectory) {
  std::ofstream(machine.path() / "ProgramData") << "a file where the folder belongs";
  fs::path cwd = fs::current_path();
  EXPECT_EQ(CommonDirectory(L"").getPath(), L"");
  EXPECT_EQ(ApplicationData(L"mtesskrn").getPath(), L"");
  EXPECT_EQ(TempStorage::createTemporaryPath(L"mtesskrn"), L"");
  EXPECT_FALSE(CommonDirectory(L"mtesskrn").remove());
  // Having nothing to clear counts as prepared, whereas remove on the line above reports false.
  EXPECT_TRUE(TempStorage::prepareFolder(L"mtesskrn"));
  EXPECT_FALSE(fs::exists(cwd / "MARVU_TSB"));
  EXPECT_FALSE(fs::exists(cwd / "_temp"));
}

// Covers the life of a temporary path: the name is handed out without making the file, and
// preparing or removing a folder deletes it with its contents but leaves other programs' folders
// alone.
TEST_F(CommonDirectoryTest, TemporaryPathsRemoveAndPrepare) {
  std::wstring folder = TempStorage(L"mtesskrn").getPath();
  std::wstring a = TempStorage::createTemporaryPath(L"mtesskrn");
  std::wstring b = TempStorage::createTemporaryPath(L"mtesskrn");
  EXPECT_NE(a, b);
  for (const std::wstring& p : {a, b}) {
    // The folder's path ends in a slash, and the 36 characters after it are the length of a UUID
    // text.
    ASSERT_EQ(p.size(), folder.size() + 36);
    EXPECT_EQ(p.compare(0, folder.size(), folder), 0);
    EXPECT_FALSE(fs::exists(narrow(p)));
  }
  // Without an argument the program's own name picks the folder, so the name must be set before
  // this call and the prepareFolder call below.
  tessaband::logging::setProgramName(L"mtesskrn");
  EXPECT_EQ(TempStorage::createTemporaryPath().compare(0, folder.size(), folder), 0);

  std::ofstream(narrow(a)) << "data";
  std::ofstream(narrow(TempStorage(L"mtessntf").getPath() + L"keep")) << "keep";
  EXPECT_TRUE(TempStorage::prepareFolder());  // the service's own folder
  EXPECT_FALSE(fs::exists(narrow(folder)));
  EXPECT_TRUE(fs::exists(narrow(TempStorage(L"mtessntf").getPath() + L"keep")));
  EXPECT_TRUE(TempStorage::prepareFolder(L""));  // never every program's folders at once
  EXPECT_TRUE(fs::exists(narrow(TempStorage(L"mtessntf").getPath() + L"keep")));

  // The first remove deletes the folder although it still holds "keep". The second returns false,
  // and asking the same object for its path afterwards must not bring the folder back.
  TempStorage storage(L"mtessntf");
  EXPECT_TRUE(storage.remove());
  EXPECT_FALSE(storage.remove());  // already gone
  EXPECT_FALSE(fs::exists(narrow(storage.getPath())));
}

// The test takes the mutex that guards the folder's preparation, named "Global\" plus the full
// path with its closing slash, and shows that another thread cannot make the folder until it is
// released.
TEST_F(CommonDirectoryTest, GuardMutexSerialisesPreparation) {
  std::wstring path = root() + L"mtesskrn/";
  // The shared root is made before the guard is taken, so only the subfolder is left for the
  // thread to make.
  ASSERT_NE(CommonDirectory(L"").getPath(), L"");
  // Atomic because the thread writes it while this test reads it.
  std::atomic<bool> done{false};
  std::thread other;
  {
    NamedMutex guard(L"Global\\" + path);
    ASSERT_TRUE(guard.create());
    other = std::thread([&] {
      CommonDirectory dir(L"mtesskrn");
      done = !dir.getPath().empty();
    });
    // Gives the thread time to reach the guard, so that the checks see it waiting and not merely
    // unstarted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load());
    EXPECT_FALSE(fs::exists(narrow(path)));
  }
  // The join stands outside the guard's scope: with the mutex still held, the thread would keep
  // waiting and the join would not return.
  other.join();
  EXPECT_TRUE(done.load());
}

// Plays the service as root and two users against each other. The order matters: users get no
// folder until root has prepared one, and what each may do afterwards depends on who made the
// folder.
TEST_F(CommonDirectoryTest, ServiceAndUsersExchangeFilesThroughTempFolders) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  auto alice = tessaband::test::ensureTestUser("tbtest_cda");
  auto bob = tessaband::test::ensureTestUser("tbtest_cdb");
  // Before the service prepared anything, a user gets no folder.
  EXPECT_EQ(runAs(alice, [] { return TempStorage(L"mtessntf").getPath().empty() ? 0 : 1; }), 0);

  std::wstring serviceFile = TempStorage::createTemporaryPath(L"mtesskrn");
  std::ofstream(narrow(serviceFile)) << "from the service";
  // Root makes the notifier's folder here; without this step alice would be refused as she was
  // above.
  ASSERT_NE(TempStorage(L"mtessntf").getPath(), L"");
  std::wstring userFile;
  // Each step returns its own number, so a failed assertion on rc tells which one went wrong.
  int rc = runAs(alice, [&] {
    if (readFile(narrow(serviceFile)) != "from the service") return 1;
    std::wstring p = TempStorage::createTemporaryPath(L"mtessntf");
    if (p.empty()) return 2;
    std::ofstream(narrow(p)) << "from alice";
    // The lambda returns only a number, so alice's random path is handed over in a file with a
    // fixed name.
    std::ofstream(narrow(TempStorage(L"mtessntf").getPath() + L"name")) << StringUtl::toUtf8(p);
    // A folder for a plug-in that root has not made yet: alice's own.
    if (TempStorage(L"alicepl").getPath().empty()) return 3;
    // Nobody but the owner may remove another account's entry.
    if (::unlink(narrow(serviceFile).c_str()) == 0) return 4;
    return 0;
  });
  ASSERT_EQ(rc, 0);
  // Root's preparations of other folders leave the users' folders as they are.
  ASSERT_NE(TempStorage(L"x").getPath(), L"");
  userFile = StringUtl::fromUtf8(readFile(narrow(root() + L"_temp/mtessntf/name")));
  EXPECT_EQ(readFile(narrow(userFile)), "from alice");
  EXPECT_EQ(statOf(narrow(root() + L"_temp/alicepl")).st_uid, alice.uid);
  // bob refuses a folder that alice owns (she could swap his files there) ...
  EXPECT_EQ(runAs(bob, [] { return TempStorage(L"alicepl").getPath().empty() ? 0 : 1; }), 0);
  // bob can reach the shared folder, but the file is alice's, so his unlink must fail; a success
  // would return 1.
  EXPECT_EQ(runAs(bob, [&] { return ::unlink(narrow(userFile).c_str()) == 0 ? 1 : 0; }), 0);
  // ... until root makes that folder itself: alice's is moved aside, never adopted.
  ASSERT_NE(TempStorage(L"alicepl").getPath(), L"");
  // The owner was alice's uid a few lines up, so 0 proves that a new folder stands under the name.
  EXPECT_EQ(statOf(narrow(root() + L"_temp/alicepl")).st_uid, 0u);
  // The same request as bob's refused one, with the return values swapped: 0 now means that he got
  // a path.
  EXPECT_EQ(runAs(bob, [] { return TempStorage(L"alicepl").getPath().empty() ? 1 : 0; }), 0);
  // The service removes what the users left.
  EXPECT_TRUE(TempStorage(L"mtessntf").remove());
}

// Writes and reads one file through two DataStream objects that share a single implementation,
// then tries places where opening must fail.
TEST_F(CommonDirectoryTest, DataStreamFiles) {
  std::wstring path = TempStorage::createTemporaryPath(L"mtesskrn");
  tessaband::DataStream stream(path, true);
  tessaband::DataStream copy = stream;
  EXPECT_EQ(copy.impl(), stream.impl());
  EXPECT_EQ(copy.getPath(), path);
  EXPECT_TRUE(copy.getFlag());
  EXPECT_FALSE(tessaband::DataStream().isValid());

  std::wfstream& out = stream.impl()->openFileStream();
  ASSERT_TRUE(out.good());
  out << L"first line é\n";
  // The same stream object is reopened and the file emptied, so "first line" must be missing from
  // the bytes compared below.
  std::wfstream& again = stream.impl()->openFileStream();  // starts the file anew
  EXPECT_EQ(&again, &out);
  again << L"äbc \U0001F600";
  // Closing writes out what the stream still buffers; the file is read back only after that.
  stream.impl()->close();
  // The wide text is stored as UTF-8: ä is C3 A4 and the emoji F0 9F 98 80. The literal is split
  // because "bc" would otherwise be read as further hex digits of \xA4.
  EXPECT_EQ(readFile(narrow(path)),
            "\xC3\xA4"
            "bc \xF0\x9F\x98\x80");

  // The narrow stream returns the bytes unconverted, so they must equal a plain read of the file.
  std::fstream& in = copy.impl()->openNarrowFileStream();
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, readFile(narrow(path)));

  tessaband::internal::DataStreamImpl missing(root() + L"nofolder/x", false);
  EXPECT_TRUE(missing.openFileStream().fail());
  EXPECT_TRUE(missing.openNarrowFileStream().fail());
  // Never a FIFO (opening it would block) nor a link in the file's place.
  const fs::path fifo = narrow(TempStorage::createTemporaryPath(L"mtesskrn"));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  const fs::path link = narrow(TempStorage::createTemporaryPath(L"mtesskrn"));
  // The link leads to a file that was just read without trouble, so only the link itself can make
  // the opening fail.
  fs::create_symlink(narrow(path), link);
  for (const fs::path& p : {fifo, link}) {
    tessaband::internal::DataStreamImpl planted(StringUtl::fromUtf8(p.string()), false);
    EXPECT_TRUE(planted.openNarrowFileStream().fail()) << p;
  }
  EXPECT_EQ(missing.getValue(), -1);
}

TEST(UuidUtl, LowerCaseUuidText) {
  std::wstring a = UuidUtl::createUuidString(), b = UuidUtl::createUuidString();
  EXPECT_NE(a, b);
  // An assertion that ends the test, as the loop below relies on this length.
  ASSERT_EQ(a.size(), 36u);
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The groups have 8, 4, 4, 4 and 12 digits, which puts the hyphens at 8, 13, 18 and 23: 32
    // digits and 4 hyphens make 36. Upper-case digits fail.
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ(a[i], L'-');
    else
      EXPECT_TRUE((a[i] >= L'0' && a[i] <= L'9') || (a[i] >= L'a' && a[i] <= L'f'));
  }
}

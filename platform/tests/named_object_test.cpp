#include "platform/named_object.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/machine_root.h"

using namespace tessaband::platform;
using namespace std::chrono_literals;

namespace {

std::unique_ptr<NamedMutexHandle> make(const std::wstring& name, bool owner, bool& existed) {
  std::error_code ec;
  auto h = NamedMutexHandle::create(name, owner, existed, ec);
  EXPECT_TRUE(h) << ec.message();
  return h;
}

TEST(NamedObject, FileNamesAreEscapedReversiblyAndStayInTheMachine) {
  tessaband::test::MachineRoot machine;
  struct Case {
    const wchar_t* name;
    const char* file;
  };
  const Case cases[] = {
      {L"Global\\Tessaband_Installer_Mutex_Lock_Name", "Global%5CTessaband_Installer_Mutex_Lock_Name"},
      {L"Global\\/var/lib/x/logsetting.json", "Global%5C%2Fvar%2Flib%2Fx%2Flogsetting.json"},
      {L"..", "%2E."},
      {L"a%2F", "a%252F"},
      {L"\u00e9", "%C3%A9"},
      {L"", "%"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeObjectName(c.name), c.file);
  EXPECT_NE(escapeObjectName(L"Global\\Name"), escapeObjectName(L"Global\\name"));  // exact names
  // Long names are cut and carry a hash of the whole name, so they stay distinct and short.
  std::wstring a(400, L'x'), b = a;
  b.back() = L'y';
  EXPECT_LE(escapeObjectName(a).size(), 200u);
  EXPECT_NE(escapeObjectName(a), escapeObjectName(b));
  EXPECT_EQ(namedObjectFile(L"n").parent_path(), machine.path() / "objects" / "root");

  // What an earlier layout showed other accounts goes with root's first object.
  std::filesystem::create_directories(machine.path() / "objects" / "shown" / "Global%5Cearlier");
  std::ofstream(machine.path() / "objects" / "shown" / "Global%5Cearlier" / "1.1").close();
  bool existed = true;
  auto h = make(L"Global\\/some/file", false, existed);
  struct stat folder {
  }, file{};
  ASSERT_EQ(::stat((machine.path() / "objects").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0755u);  // only root makes entries here
  EXPECT_EQ(folder.st_uid, 0u);
  ASSERT_EQ(::stat((machine.path() / "objects" / "root").c_str(), &folder), 0);
  // Other accounts may look a name up (which shows them the object) but not list the folder.
  EXPECT_EQ(folder.st_mode & 07777, 0711u);
  EXPECT_EQ(folder.st_uid, 0u);
  ASSERT_EQ(::stat(namedObjectFile(L"Global\\/some/file").c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  // Showing the object makes nothing else: the machine root's objects are root's folder and the
  // users' folder.
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(machine.path() / "objects"))
    entries.push_back(e.path().filename().string());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"root", "users"}));
  h.reset();
  EXPECT_FALSE(std::filesystem::exists(namedObjectFile(L"Global\\/some/file")));
}

TEST(NamedObject, CreateReportsExistenceWhileAnyHandleIsOpen) {
  tessaband::test::MachineRoot machine;
  const std::wstring name = L"Global\\exist";
  EXPECT_FALSE(namedObjectExists(name));
  std::error_code ec;
  EXPECT_FALSE(NamedMutexHandle::open(name, ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  bool existed = true;
  auto first = make(name, true, existed);
  EXPECT_FALSE(existed);
  EXPECT_TRUE(namedObjectExists(name));
  {
    auto second = make(name, true, existed);
    EXPECT_TRUE(existed);
    EXPECT_TRUE(NamedMutexHandle::open(name, ec));
  }
  first.reset();
  EXPECT_FALSE(namedObjectExists(name));  // the file stays, the object does not
  auto again = make(name, false, existed);
  EXPECT_FALSE(existed);
}

TEST(NamedObject, OwnershipIsPerThreadAndRecursive) {
  tessaband::test::MachineRoot machine;
  bool existed = false;
  auto h = make(L"Global\\rec", true, existed);
  ASSERT_FALSE(existed);
  // The creator owns it; it can take it again and must release as often.
  EXPECT_EQ(h->wait(), MutexWaitResult::Acquired);
  EXPECT_EQ(h->waitFor(0ms), MutexWaitResult::Acquired);

  auto other = [&](std::chrono::milliseconds timeout) {
    return std::async(std::launch::async,
                      [&, timeout] {
                        MutexWaitResult r = h->waitFor(timeout);
                        bool released = r == MutexWaitResult::Acquired && h->release();
                        return std::make_pair(r, released);
                      })
        .get();
  };
  EXPECT_EQ(other(30ms).first, MutexWaitResult::TimedOut);
  EXPECT_FALSE(std::async(std::launch::async, [&] { return h->release(); }).get());  // not the owner
  EXPECT_TRUE(h->release());
  EXPECT_TRUE(h->release());
  EXPECT_EQ(other(30ms).first, MutexWaitResult::TimedOut);  // still one level held
  EXPECT_TRUE(h->release());
  EXPECT_FALSE(h->release());
  auto r = other(1000ms);
  EXPECT_EQ(r.first, MutexWaitResult::Acquired);
  EXPECT_TRUE(r.second);
}

TEST(NamedObject, ThreadsExcludeEachOther) {
  tessaband::test::MachineRoot machine;
  bool existed = false;
  auto h = make(L"Global\\threads", false, existed);
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Each thread works through its own handle too, so both paths are exercised.
      bool e = false;
      std::error_code ec;
      auto own = NamedMutexHandle::create(L"Global\\threads", false, e, ec);
      for (int i = 0; i < 200; ++i) {
        NamedMutexHandle& use = (i % 2) ? *own : *h;
        ASSERT_EQ(use.wait(), MutexWaitResult::Acquired);
        if (inside.fetch_add(1) != 0) overlap = true;
        ++counter;
        inside.fetch_sub(1);
        ASSERT_TRUE(use.release());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, 800);
}

TEST(NamedObject, ClosingTheLastHandleWhileOwnedLeavesNoAbandonedObject) {
  tessaband::test::MachineRoot machine;
  bool existed = false;
  make(L"Global\\closed", true, existed).reset();
  auto h = make(L"Global\\closed", false, existed);
  EXPECT_FALSE(existed);
  EXPECT_EQ(h->waitFor(0ms), MutexWaitResult::Acquired);
}

// Root keeps its folders of objects open between objects: an object must still land where its path
// says when the folders were removed, loosened or belong to another machine root meanwhile.
TEST(NamedObject, RootsObjectsStandWhereTheirPathsSayWhenTheFoldersChangeBetweenObjects) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's folders of objects";
  const std::wstring name = L"Global\\kept";
  const auto expectAtItsPaths = [&](const std::filesystem::path& machine) {
    bool existed = true;
    auto h = make(name, true, existed);
    ASSERT_TRUE(h);
    EXPECT_FALSE(existed);
    const std::filesystem::path file = namedObjectFile(name);
    EXPECT_EQ(file.parent_path(), machine / "objects" / "root");
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(::lstat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    EXPECT_TRUE(namedObjectExists(name));
  };
  std::filesystem::path first;
  {
    tessaband::test::MachineRoot machine;
    first = machine.path();
    expectAtItsPaths(machine.path());
    SCOPED_TRACE("the folders removed");
    std::filesystem::remove_all(machine.path() / "objects");
    expectAtItsPaths(machine.path());
    SCOPED_TRACE("root's folder loosened");
    ASSERT_EQ(::chmod((machine.path() / "objects" / "root").c_str(), 0755), 0);
    expectAtItsPaths(machine.path());
  }
  SCOPED_TRACE("another machine root");
  tessaband::test::MachineRoot other;
  expectAtItsPaths(other.path());
  EXPECT_FALSE(std::filesystem::exists(first));
}

// Root never uses what stands where its objects folder belongs: a file or a link there is moved
// aside and the folder made anew (a link's target stays untouched).
TEST(NamedObject, AnEntryWhereTheFolderBelongsIsMovedAside) {
  struct Case {
    const char* what;
    bool link;
  };
  for (const Case& c : {Case{"file", false}, Case{"link", true}}) {
    SCOPED_TRACE(c.what);
    tessaband::test::MachineRoot machine;
    const auto target = machine.path() / "target";
    ASSERT_EQ(::mkdir(target.c_str(), 0777), 0);
    if (c.link) {
      ASSERT_EQ(::symlink(target.c_str(), (machine.path() / "objects").c_str()), 0);
    } else {
      std::FILE* f = std::fopen((machine.path() / "objects").c_str(), "w");
      ASSERT_TRUE(f);
      std::fclose(f);
    }
    bool existed = true;
    std::error_code ec;
    auto h = NamedMutexHandle::create(L"Global\\x", true, existed, ec);
    ASSERT_TRUE(h) << ec.message();
    EXPECT_FALSE(existed);
    struct stat st {};
    ASSERT_EQ(::lstat((machine.path() / "objects").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(std::filesystem::is_empty(target));
  }
}

}  // namespace

// Shared-file guards and named mutex records, in one process and between real processes.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "common/LockedFile.h"
#include "common/NamedMutex.h"
#include "common/StringUtl.h"
#include "platform/named_object.h"
#include "platform/process.h"
#include "testsupport/machine_root.h"
#include "testsupport/poll.h"
#include "testsupport/test_users.h"

using namespace std::chrono_literals;
using tessaband::test::waitForFile;
namespace platform = tessaband::platform;

namespace {

// Helper program for the cross-process test. It gets the shared file and the path of a ready file,
// whose appearance lets the test go on.
const std::string kHolder = std::string(TB_TOOLS_DIR) + "/file_guard_holder";

std::wstring wide(const std::filesystem::path& p) { return StringUtl::fromUtf8(p.string()); }
// Must give the name that LockedFile forms from the same path, /m/a.json becoming
// Global\/m/a.json; with another name the checks that no guard is left would pass without testing
// anything.
std::wstring guardName(const std::filesystem::path& p) { return L"Global\\" + wide(p); }

void writeFile(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

TEST(LockedFile, ReadAllCases) {
  tessaband::test::MachineRoot machine;
  const auto full = machine.path() / "full.json";
  const auto empty = machine.path() / "empty.json";
  // The length is given because the literal holds a zero byte: 7 characters of JSON, the line
  // feed, the zero and 0xFF make 10. Without it the string would end at the zero.
  const std::string bytes("{\"a\":1}\n\0\xff", 10);
  writeFile(full, bytes);
  writeFile(empty, "");
  std::vector<char> buffer;
  EXPECT_TRUE(LockedFile::readAll(wide(full), buffer));
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), bytes);

  buffer.assign({'k', 'e', 'e', 'p'});
  EXPECT_TRUE(LockedFile::readAll(wide(empty), buffer));  // empty file: the buffer stays
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "keep");

  // An absent file, a folder in place of a file, and an empty path.
  const std::wstring failing[] = {wide(machine.path() / "missing.json"), wide(machine.path()), L""};
  for (const auto& path : failing) {
    // Filled again each round, so that an empty buffer afterwards proves the failed read cleared
    // it, unlike the read of an empty file, which succeeds and leaves the buffer alone.
    buffer.assign({'x'});
    EXPECT_FALSE(LockedFile::readAll(path, buffer)) << StringUtl::toUtf8(path);
    EXPECT_TRUE(buffer.empty());
  }
  // No guard stays behind.
  EXPECT_FALSE(platform::namedObjectExists(guardName(machine.path() / "missing.json")));
  EXPECT_FALSE(platform::namedObjectExists(guardName(full)));
}

TEST(LockedFile, ExistsComparesTheStoredNameExactly) {
  tessaband::test::MachineRoot machine;
  writeFile(machine.path() / "LogSetting.json", "{}");
  EXPECT_TRUE(LockedFile::exists(wide(machine.path() / "LogSetting.json")));
  EXPECT_FALSE(LockedFile::exists(wide(machine.path() / "logsetting.json")));
  EXPECT_FALSE(LockedFile::exists(wide(machine.path() / "nothing")));
  // The folder is there, yet its path with a slash at the end must not count as existing.
  EXPECT_FALSE(LockedFile::exists(wide(machine.path()) + L"/"));
  EXPECT_FALSE(LockedFile::exists(L""));
}

// An account whose guards' folder another account took first has no guards: its reads fail rather
// than succeed unguarded, and a named mutex record goes on unguarded.
TEST(LockedFile, NoGuardMeansFailureNotSuccess) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  tessaband::test::MachineRoot machine;
  auto user = tessaband::test::ensureTestUser("tbtest_lfa");
  auto other = tessaband::test::ensureTestUser("tbtest_lfb");
  const auto file = machine.path() / "data.json";
  writeFile(file, "data");
  // Has to run before the mkdir below, which makes a single level and needs objects/users to be
  // there.
  ASSERT_TRUE(LockedFile::createGlobalMutex(L"prepare"));  // root's objects folders exist
  // The folder is named after the decimal user id, so uid 1001 gives objects/users/1001.
  const auto taken = machine.path() / "objects" / "users" / std::to_string(user.uid);
  ASSERT_EQ(::mkdir(taken.c_str(), 0700), 0);
  ASSERT_EQ(::chown(taken.c_str(), other.uid, other.gid), 0);  // planted by the other account
  // Each broken expectation sets a bit of its own, so 0 means that all held, and 5 (1 + 4) would
  // mean that both readAll and exists succeeded without a guard.
  EXPECT_EQ(tessaband::test::runAs(user,
                                   [&] {
                                     std::vector<char> buffer = {'x'};
                                     int failures = 0;
                                     if (LockedFile::readAll(wide(file), buffer)) failures |= 1;
                                     if (!buffer.empty()) failures |= 2;
                                     if (LockedFile::exists(wide(file))) failures |= 4;
                                     if (LockedFile::createGlobalMutex(wide(file))) failures |= 8;
                                     NamedMutex record(L"Global\\x");
                                     // The record behaves the other way round from the reads:
                                     // create() still reports success, but there is no handle and
                                     // wait() returns false.
                                     if (!record.create() || record.hasHandle() || record.wait())
                                       failures |= 16;
                                     return failures;
                                   }),
            0);
}

TEST(LockedFile, ReadWaitsForAnotherProcessHoldingTheGuardAndGoesOnWhenItIsKilled) {
  tessaband::test::MachineRoot machine;
  const auto file = machine.path() / "shared.json";
  writeFile(file, "payload");
  const std::string ready = (machine.path() / "ready").string();
  std::error_code ec;
  auto pid = platform::startProcess(kHolder, {kHolder, file.string(), ready}, {}, ec);
  ASSERT_TRUE(pid) << ec.message();
  // The holder must have the guard before the reads start; otherwise they could get in first and
  // the timeouts expected below would not come.
  ASSERT_TRUE(waitForFile(ready, 10s));
  // Runs on a thread of its own because it is expected to block; the future lets the test watch
  // that from outside.
  auto read = std::async(std::launch::async, [&] {
    std::vector<char> buffer;
    bool ok = LockedFile::readAll(wide(file), buffer);
    return std::make_pair(ok, std::string(buffer.begin(), buffer.end()));
  });
  auto exists = std::async(std::launch::async, [&] { return LockedFile::exists(wide(file)); });
  EXPECT_EQ(read.wait_for(200ms), std::future_status::timeout);
  // Both calls have had the 200 ms above by now, so a look without waiting is enough here.
  EXPECT_EQ(exists.wait_for(0ms), std::future_status::timeout);
  ::kill(*pid, SIGKILL);
  platform::waitChild(*pid, true);
  // Asked before get(), which would wait without limit if the holder's death had not freed the
  // guard.
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  // A guard whose owner was killed counts as acquired, so the read succeeds with the whole content
  // instead of reporting an error.
  EXPECT_EQ(read.get(), std::make_pair(true, std::string("payload")));
  ASSERT_EQ(exists.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(exists.get());
}

TEST(NamedMutexRecord, SecondCreateReportsExistingAndWaitsForTheHolder) {
  tessaband::test::MachineRoot machine;
  const std::wstring name = L"Global\\" + wide(machine.path()) + L"/folder/";
  // Held by pointer so that reset() can end the record at a chosen moment in the middle of the
  // test.
  auto first = std::make_unique<NamedMutex>(name);
  ASSERT_TRUE(first->create());
  ASSERT_TRUE(first->hasHandle());
  std::atomic<bool> entered{false};
  // Needs another thread: the mutex is recursive, so the thread that owns it would get it again at
  // once and never wait.
  auto second = std::async(std::launch::async, [&] {
    NamedMutex record(name);
    bool created = record.create();
    // A record that created the mutex already owns it and skips the wait; one that found it
    // existing has to wait for ownership.
    bool waited = created || record.wait();
    entered = true;
    return std::make_pair(created, waited);
  });
  EXPECT_EQ(second.wait_for(150ms), std::future_status::timeout);
  EXPECT_FALSE(entered);
  first.reset();  // releases and closes
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  // False: the mutex existed already. True: the wait ended in ownership once the first record was
  // gone.
  EXPECT_EQ(second.get(), std::make_pair(false, true));
  // Nothing is held afterwards: a new record creates it afresh.
  NamedMutex again(name);
  EXPECT_TRUE(again.create());
}

TEST(NamedMutexRecord, SameThreadTakesItAgain) {
  tessaband::test::MachineRoot machine;
  NamedMutex outer(L"Global\\nested");
  ASSERT_TRUE(outer.create());
  {
    NamedMutex inner(L"Global\\nested");
    EXPECT_FALSE(inner.create());  // exists already
    EXPECT_TRUE(inner.wait());     // recursive for the owning thread
  }
  // Still owned by the outer record: another thread cannot take it.
  auto other = std::async(std::launch::async, [&] { return outer.handle()->waitFor(20ms); });
  // Two acquisitions less the inner record's one release leave one, so the outer record still owns
  // the mutex.
  EXPECT_EQ(other.get(), platform::MutexWaitResult::TimedOut);
}

// open() only looks: without a holder it makes nothing; with one it keeps a handle, which keeps
// the object in existence after the holder has gone.
TEST(NamedMutexRecord, OpenFindsOnlyAnExistingMutexAndKeepsItsHandle) {
  tessaband::test::MachineRoot machine;
  const std::wstring name = L"Global\\probe_only";
  NamedMutex probe(name);
  EXPECT_FALSE(probe.open());
  EXPECT_FALSE(probe.hasHandle());
  EXPECT_FALSE(platform::namedObjectExists(name));
  {
    NamedMutex holder(name);
    ASSERT_TRUE(holder.create());
    EXPECT_TRUE(probe.open());
    EXPECT_TRUE(probe.open());  // a record that holds its handle keeps it
  }
  // The holder is gone at this point, and the probe's handle alone keeps the object alive.
  EXPECT_TRUE(probe.hasHandle());
  EXPECT_TRUE(platform::namedObjectExists(name));
  NamedMutex next(name);
  EXPECT_FALSE(next.create());  // the probe's handle still makes it exist
}

}  // namespace

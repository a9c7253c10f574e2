// Root's locks against an ordinary account that opens every file of the machine root it can and
// holds the strongest lock it can take on each (flock LOCK_EX, an fcntl write lock where the file
// opens for writing, a read lock otherwise), looking again every millisecond: no change of root's
// waits for it, and what root shows other accounts of its named objects stays true whatever it
// locks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/lock_files.h"
#include "platform/named_object.h"
#include "platform/process.h"
#include "platform/sessions.h"
#include "testsupport/intruder.h"
#include "testsupport/machine_root.h"
#include "testsupport/poll.h"
#include "testsupport/test_users.h"

namespace fs = std::filesystem;
namespace platform = tessaband::platform;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tessaband::test::Intruder;
using tessaband::test::runProcessWithin;

namespace {

const std::string kCtl = std::string(TB_BINARY_DIR) + "/platform/platformctl";
const std::string kHolder = std::string(TB_TOOLS_DIR) + "/mutex_holder";

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RootLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
    intruder = std::make_unique<Intruder>("tbtest_intr");
    spot = machine.path() / "spot";
    fs::create_directories(spot);
    ASSERT_EQ(::chown(spot.c_str(), intruder->user().uid, static_cast<gid_t>(-1)), 0);
  }
  void TearDown() override {
    for (pid_t pid : lockers) Intruder::stop(pid);
  }

  // The account's locks on every file of the machine root, from now on.
  void holdEveryLock() {
    const std::string ready = (spot / ("ready" + std::to_string(lockers.size()))).string();
    lockers.push_back(intruder->start({"lock-all", machine.path().string(), ready, "exclusive"}));
    ASSERT_TRUE(tessaband::test::waitForFile(ready, 20s));
  }

  tessaband::test::MachineRoot machine;
  std::unique_ptr<Intruder> intruder;
  fs::path spot;
  std::vector<pid_t> lockers;
};

TEST_F(RootLocks, NoAccountHoldsUpAChangeOfTheSessionTableAndNoWaitForItsLockIsUnbounded) {
  // The lock file that an earlier layout left in the machine root, readable by every account.
  const fs::path earlier = machine.path() / "sessions.lock";
  std::ofstream(earlier).close();
  fs::permissions(earlier, static_cast<fs::perms>(0644));
  ASSERT_NO_FATAL_FAILURE(holdEveryLock());
  {
    const int fd = ::open(earlier.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the account holds the earlier file's lock";
    ::close(fd);
  }
  const std::vector<std::vector<std::string>> changes = {
      {"logon", "root"}, {"logon", "daemon"}, {"logoff", "root"}};
  for (const auto& change : changes) {
    const auto r = runProcessWithin({kCtl, "session", change[0], change[1]}, 15s);
    EXPECT_EQ(r.exitCode, 0) << change[0] << " " << change[1] << ": " << r.output;
  }
  ASSERT_EQ(platform::listSessions().size(), 1u);
  EXPECT_EQ(platform::listSessions()[0].userName, "daemon");

  // The table's lock is root's alone; the earlier file went when its folder was made.
  const fs::path folder = platform::locks::machineLocksFolder();
  const fs::path lockFile = folder / "sessions.lock";
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(lockFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(earlier));
  EXPECT_EQ(intruder->run({"try-read", lockFile.string()}), 0);
  EXPECT_EQ(intruder->run({"try-lock", lockFile.string()}), 0);

  // A root process that keeps the lock: the next change fails within its bound instead of waiting.
  const int held = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const auto begin = Clock::now();
  const auto r = runProcessWithin({kCtl, "session", "logon", "bin"}, 30s);
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("timed out"), std::string::npos) << r.output;
  EXPECT_LT(Clock::now() - begin, 15s);
  ::close(held);
  EXPECT_FALSE(platform::findSessionOfUser("bin"));
  EXPECT_EQ(runProcessWithin({kCtl, "session", "logon", "bin"}, 15s).exitCode, 0);
}

// Another account sees root's objects from the kernel's table of locks: what root holds shows,
// what a killed holder left shows nothing, and nothing the account locks changes either (it can
// neither open nor lock root's files). What an earlier layout left in "objects/shown" shows nothing
// and goes when root clears its unused objects.
TEST_F(RootLocks, RootsObjectsShowWhatRootHoldsWhateverTheAccountLocksAndNothingOfAKilledHolder) {
  const std::string name = "Global\\left_by_a_killed_holder";
  const std::wstring wide(name.begin(), name.end());
  const fs::path lockFile = platform::namedObjectFile(wide);
  const std::string ready = (machine.path() / "held").string();
  std::error_code ec;
  const auto holder = platform::startProcess(kHolder, {kHolder, "hold", name, ready}, {}, ec);
  ASSERT_TRUE(holder) << ec.message();
  ASSERT_TRUE(tessaband::test::eventually([&] { return readText(ready) == "acquired new"; }));
  EXPECT_EQ(intruder->run({"exists", name}), 0) << "another account sees root's object";
  EXPECT_EQ(intruder->run({"exists", "Global\\never_made"}), 1);
  EXPECT_EQ(intruder->run({"try-read", lockFile.string()}), 0);
  EXPECT_EQ(intruder->run({"try-lock", lockFile.string()}), 0);
  ASSERT_NO_FATAL_FAILURE(holdEveryLock());
  EXPECT_EQ(intruder->run({"exists", name}), 0) << "the account's locks hide nothing";
  ::kill(*holder, SIGKILL);
  platform::waitChild(*holder, true);

  // The killed holder's file stays until root clears it away, and shows nothing.
  ASSERT_TRUE(fs::exists(fs::symlink_status(lockFile)));
  EXPECT_EQ(intruder->run({"exists", name}), 1) << "the killed holder's object shows nothing";
  EXPECT_FALSE(platform::namedObjectExists(wide));

  // Root's next holder is shown, and the name goes with it.
  bool existed = true;
  auto handle = platform::NamedMutexHandle::create(wide, true, existed, ec);
  ASSERT_TRUE(handle) << ec.message();
  EXPECT_FALSE(existed);
  EXPECT_EQ(intruder->run({"exists", name}), 0);
  handle.reset();
  EXPECT_EQ(intruder->run({"exists", name}), 1);
  EXPECT_FALSE(fs::exists(fs::symlink_status(lockFile)));

  // The earlier layout: a folder of holders naming this live root process.
  const std::string other = "Global\\shown_before";
  const fs::path earlier =
      machine.path() / "objects" / "shown" / platform::escapeObjectName({other.begin(), other.end()});
  fs::create_directories(earlier);
  std::ofstream(earlier / (std::to_string(::getpid()) + "." +
                           std::to_string(platform::processStartTime(::getpid()).value_or(0))))
      .close();
  EXPECT_EQ(intruder->run({"exists", other}), 1);
  EXPECT_EQ(platform::removeUnusedNamedObjects(), 3u);  // the folder of holders, its entry, "shown"
  EXPECT_FALSE(fs::exists(fs::symlink_status(machine.path() / "objects" / "shown")));
}

}  // namespace

// Named mutexes between real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/named_object.h"
#include "platform/process.h"
#include "platform/testing/child_process.h"
#include "testsupport/machine_root.h"
#include "testsupport/poll.h"
#include "testsupport/test_users.h"

using namespace tessaband::platform;
using namespace std::chrono_literals;

namespace {

const std::string kTool = std::string(TB_TOOLS_DIR) + "/mutex_holder";

pid_t start(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kTool};
  argv.insert(argv.end(), args.begin(), args.end());
  std::error_code ec;
  auto pid = startProcess(kTool, argv, StartOptions{}, ec);
  EXPECT_TRUE(pid) << ec.message();
  return pid.value_or(-1);
}

int runToEnd(const std::vector<std::string>& args) {
  pid_t pid = start(args);
  return waitChild(pid, true).value_or(-1);
}

std::string waitForFile(const std::string& path, std::chrono::milliseconds limit = 10s) {
  std::string text;
  const bool read = tessaband::test::eventually(
      [&] {
        std::ifstream in(path);
        return in && std::getline(in, text);
      },
      limit, 5ms);
  return read ? text : "";
}

void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  waitChild(pid, true);
}

// probe's exit code: 10 + 2 when the object existed + 1 when it owned the mutex at once.
constexpr int kProbeNewOwned = 11;
constexpr int kProbeExistedNotOwned = 12;
constexpr int kProbeExistedOwned = 13;

TEST(NamedObjectProcesses, SecondProcessSeesItExistAndWaitsUntilTheHolderIsKilled) {
  tessaband::test::MachineRoot machine;
  const std::string name = "Global\\single_instance";
  EXPECT_EQ(runToEnd({"probe", name}), kProbeNewOwned);  // nobody holds it: created and owned

  const std::string ready = (machine.path() / "ready").string();
  pid_t holder = start({"hold", name, ready});
  ASSERT_EQ(waitForFile(ready), "acquired new");
  EXPECT_EQ(runToEnd({"probe", name}), kProbeExistedNotOwned);
  EXPECT_TRUE(namedObjectExists(std::wstring(name.begin(), name.end())));

  // This process waits for it; SIGKILL of the holder hands it over, reported as abandoned.
  bool existed = false;
  std::error_code ec;
  auto mine = NamedMutexHandle::create(std::wstring(name.begin(), name.end()), true, existed, ec);
  ASSERT_TRUE(mine);
  EXPECT_TRUE(existed);
  EXPECT_EQ(mine->waitFor(50ms), MutexWaitResult::TimedOut);
  auto waiter = std::async(std::launch::async, [&] {
    MutexWaitResult r = mine->wait();
    return std::make_pair(r, mine->release());  // ownership belongs to this thread
  });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  killAndReap(holder);
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  auto [result, released] = waiter.get();
  EXPECT_EQ(result, MutexWaitResult::Abandoned);
  EXPECT_TRUE(released);
  // The next holder after a proper release sees a plain acquisition.
  EXPECT_EQ(runToEnd({"probe", name}), kProbeExistedOwned);
  mine.reset();
  EXPECT_EQ(runToEnd({"probe", name}), kProbeNewOwned);
}

TEST(NamedObjectProcesses, TheLockFileGoesWithTheLastHolderOnly) {
  tessaband::test::MachineRoot machine;
  const std::string name = "Global\\/some/log/file.json";
  const std::wstring wide(name.begin(), name.end());
  const auto file = namedObjectFile(wide);
  // A process that ends after a clean release leaves no file behind.
  EXPECT_EQ(runToEnd({"probe", name}), kProbeNewOwned);
  EXPECT_FALSE(std::filesystem::exists(file));

  // While another process holds it, this one's last handle leaves the file.
  const std::string ready = (machine.path() / "ready").string();
  pid_t holder = start({"hold", name, ready});
  ASSERT_EQ(waitForFile(ready), "acquired new");
  bool existed = false;
  std::error_code ec;
  auto mine = NamedMutexHandle::create(wide, false, existed, ec);
  ASSERT_TRUE(mine);
  EXPECT_TRUE(existed);
  mine.reset();
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(namedObjectExists(wide));
  // A killed holder removes nothing (its abandonment stays in the file for the next one)...
  mine = NamedMutexHandle::create(wide, false, existed, ec);
  ASSERT_TRUE(mine);
  killAndReap(holder);
  EXPECT_EQ(mine->wait(), MutexWaitResult::Abandoned);
  EXPECT_TRUE(mine->release());
  EXPECT_TRUE(std::filesystem::exists(file));
  // ... and the last holder's clean close removes it.
  mine.reset();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(namedObjectExists(wide));
  EXPECT_EQ(runToEnd({"probe", name}), kProbeNewOwned);
}

TEST(NamedObjectProcesses, WaitingProcessTakesOverAKilledHolder) {
  tessaband::test::MachineRoot machine;
  const std::string name = "Global\\handover";
  const std::string ready1 = (machine.path() / "ready1").string();
  const std::string ready2 = (machine.path() / "ready2").string();
  pid_t first = start({"hold", name, ready1});
  ASSERT_EQ(waitForFile(ready1), "acquired new");
  pid_t second = start({"hold", name, ready2});
  ASSERT_EQ(waitForFile(ready2 + ".opened"), "existed");  // open before the holder dies
  EXPECT_EQ(waitForFile(ready2, 200ms), "");              // blocked behind the first
  killAndReap(first);
  EXPECT_EQ(waitForFile(ready2), "abandoned existed");
  killAndReap(second);
  EXPECT_FALSE(namedObjectExists(L"Global\\handover"));
}

// The files of a killed holder stay until they are cleared away; objects in use stay then.
TEST(NamedObjectProcesses, FilesOfKilledHoldersAreRemovedAndThoseInUseStay) {
  tessaband::test::MachineRoot machine;
  const std::string name = "Global\\left_behind";
  const std::wstring wide(name.begin(), name.end());
  const std::string ready = (machine.path() / "ready").string();
  pid_t holder = start({"hold", name, ready});
  ASSERT_EQ(waitForFile(ready), "acquired new");
  killAndReap(holder);
  ASSERT_TRUE(std::filesystem::exists(namedObjectFile(wide)));
  bool existed = true;
  std::error_code ec;
  auto mine = NamedMutexHandle::create(L"Global\\in_use", true, existed, ec);
  ASSERT_TRUE(mine) << ec.message();
  EXPECT_EQ(removeUnusedNamedObjects(), 1u);  // the lock file
  EXPECT_FALSE(std::filesystem::exists(namedObjectFile(wide)));
  EXPECT_TRUE(std::filesystem::exists(namedObjectFile(L"Global\\in_use")));
  EXPECT_TRUE(namedObjectExists(L"Global\\in_use"));
  EXPECT_EQ(mine->waitFor(0ms), MutexWaitResult::Acquired);
}

// An account's process that made the account's folder of objects takes it away with its objects
// when it leaves them (a refused run's end), unless another process's objects are in it; and a
// process of the account that makes objects while another one takes the folder away is not
// refused.
TEST(NamedObjectProcesses, AnAccountsFolderOfObjectsGoesWithTheProcessThatMadeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  tessaband::test::MachineRoot machine;
  {
    bool existed = false;
    std::error_code ec;
    ASSERT_TRUE(NamedMutexHandle::create(L"Global\root_prepares", false, existed, ec)) << ec.message();
  }
  const auto user = tessaband::test::ensureTestUser("tbplat_user");
  std::error_code ec;
  const auto token = tokenForUser(user.name, ec);
  ASSERT_TRUE(token) << ec.message();
  const auto asUser = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    StartOptions options;
    options.token = &*token;
    options.environment = Environment{{"TESSABAND_ROOT", machine.path().string()}, {"PATH", "/usr/bin:/bin"}};
    options.outputFile = (machine.path() / "tool.out").string();
    std::error_code started;
    auto pid = startProcess(kTool, argv, options, started);
    EXPECT_TRUE(pid) << started.message();
    return pid.value_or(-1);
  };
  const auto endOf = [](pid_t pid) {
    return tessaband::platform::testing::waitForChildWithin(pid, std::chrono::seconds(60));
  };
  const std::filesystem::path own = machine.path() / "objects" / "users" / std::to_string(user.uid);
  EXPECT_EQ(endOf(asUser({"leave", "Global\\refused", "1"})), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(own)));

  // Another process's object keeps the folder.
  const std::filesystem::path out = machine.path() / "out";
  std::filesystem::create_directory(out);
  ASSERT_EQ(::chown(out.c_str(), user.uid, user.gid), 0);
  const std::string ready = (out / "ready").string();
  const pid_t holder = asUser({"hold", "Global\\held", ready});
  ASSERT_EQ(waitForFile(ready), "acquired new");
  EXPECT_EQ(endOf(asUser({"leave", "Global\\refused", "1"})), 0);
  EXPECT_TRUE(std::filesystem::is_directory(own));
  killAndReap(holder);

  // One process makes and takes away the folder again and again while another makes objects in it.
  std::filesystem::remove_all(own);
  const pid_t leaving = asUser({"leave", "Global\\one", "3000"});
  const pid_t making = asUser({"repeat", "Global\\two", "3000"});
  EXPECT_EQ(endOf(leaving), 0) << waitForFile((machine.path() / "tool.out").string());
  EXPECT_EQ(endOf(making), 0) << waitForFile((machine.path() / "tool.out").string());
}

TEST(NamedObjectProcesses, TwoProcessesIncrementACounterUnderTheMutex) {
  tessaband::test::MachineRoot machine;
  const std::string counter = (machine.path() / "counter").string();
  std::ofstream(counter) << 0;
  const int rounds = 300;
  pid_t a = start({"count", "Global\\counter", counter, std::to_string(rounds)});
  pid_t b = start({"count", "Global\\counter", counter, std::to_string(rounds)});
  EXPECT_EQ(waitChild(a, true), 0);
  EXPECT_EQ(waitChild(b, true), 0);
  long value = 0;
  std::ifstream(counter) >> value;
  EXPECT_EQ(value, 2 * rounds);  // no lost update: never two holders at once
}

}  // namespace

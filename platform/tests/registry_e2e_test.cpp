// The registry store used by several real processes at once, and by a writer killed mid-write.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "testsupport/machine_root.h"
#include "testsupport/poll.h"

namespace reg = tessaband::platform::registry;
using reg::Hive;
using reg::Status;

namespace {

const std::string kWriter = std::string(TB_TOOLS_DIR) + "/registry_writer";

pid_t spawn(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string integrity(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      result = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return result;
}

}  // namespace

TEST(RegistryProcesses, ConcurrentWritersLoseNothing) {
  tessaband::test::MachineRoot machine;
  const int kWriters = 4, kCount = 60;
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w)
    pids.push_back(spawn({kWriter, "many", "w" + std::to_string(w), std::to_string(kCount)}));
  for (pid_t pid : pids) EXPECT_EQ(waitFor(pid), 0);

  std::vector<std::string> names;
  ASSERT_EQ(reg::listSubKeys(Hive::LocalMachine, "Load", names), Status::Ok);
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kWriters));
  for (int w = 0; w < kWriters; ++w) {
    std::string base = "Load\\w" + std::to_string(w);
    ASSERT_EQ(reg::listSubKeys(Hive::LocalMachine, base, names), Status::Ok);
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i)
      EXPECT_EQ(reg::getDword(Hive::LocalMachine, base + "\\" + std::to_string(i), "v"),
                static_cast<std::uint32_t>(i));
  }
  std::vector<reg::Value> shared;
  ASSERT_EQ(reg::listValues(Hive::LocalMachine, "Shared", shared), Status::Ok);
  EXPECT_EQ(shared.size(), static_cast<std::size_t>(kWriters));
  EXPECT_EQ(integrity(reg::Store(Hive::LocalMachine).file()), "ok");
}

TEST(RegistryProcesses, WriterKilledMidWriteLeavesWholeOperations) {
  tessaband::test::MachineRoot machine;
  std::mt19937 random(12345);
  for (int round = 0; round < 6; ++round) {
    pid_t pid = spawn({kWriter, "churn"});
    // Let it run until it has written something, then kill it at a random moment.
    std::vector<std::string> keys;
    tessaband::test::eventually(
        [&] { return reg::listSubKeys(Hive::LocalMachine, "Churn", keys) == Status::Ok && !keys.empty(); },
        std::chrono::seconds(20), std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
    ::kill(pid, SIGKILL);
    EXPECT_EQ(waitFor(pid), 128 + SIGKILL);

    EXPECT_EQ(integrity(reg::Store(Hive::LocalMachine).file()), "ok");
    ASSERT_EQ(reg::listSubKeys(Hive::LocalMachine, "Churn", keys), Status::Ok);
    // Each write made the whole chain and its value at once; each delete took a whole tree.
    EXPECT_GE(keys.size(), 1u);
    EXPECT_LE(keys.size(), 2u);
    for (const std::string& k : keys) {
      reg::Value v;
      ASSERT_EQ(reg::getValue(Hive::LocalMachine, "Churn\\" + k + "\\a\\b\\c", "v", v), Status::Ok) << k;
      ASSERT_EQ(v.data.size(), 4096u);
      EXPECT_EQ(v.data.front(), static_cast<std::uint8_t>(std::stoul(k) & 0xFF));
      EXPECT_EQ(v.data.back(), v.data.front());
    }
    // The next writer starts from scratch.
    ASSERT_EQ(reg::deleteTree(Hive::LocalMachine, "Churn"), Status::Ok);
  }
}

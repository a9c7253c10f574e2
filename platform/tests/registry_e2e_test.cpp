// The registry store used by several real processes at once, and by a writer killed mid-write.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "platform/registry_publication.h"
#include "testsupport/machine_root.h"
#include "testsupport/poll.h"
#include "testsupport/test_users.h"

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

// What HKLM holds below `key` (its sub-keys, their values, in order), as one line of text.
std::string dump(const std::string& key) {
  std::string out;
  std::vector<std::string> names;
  if (reg::listSubKeys(Hive::LocalMachine, key, names) != Status::Ok) return "(no " + key + ")";
  for (const std::string& name : names) {
    out += name + ":";
    std::vector<reg::Value> values;
    if (reg::listValues(Hive::LocalMachine, key + "\\" + name, values) != Status::Ok) return "(failed)";
    for (const reg::Value& v : values) out += v.name + "=" + std::to_string(v.data.size()) + ",";
    out += dump(key + "\\" + name) + ";";
  }
  return out;
}

// Whether another account reads below `key` what root reads there.
bool othersReadAsRoot(const std::string& key) {
  const std::string expected = dump(key);
  auto reader = tessaband::test::ensureTestUser("tbtest_rega");
  return tessaband::test::runAs(reader, [&] { return dump(key) == expected ? 0 : 1; }) == 0;
}

// What a dead writer may leave in root's folder of the store: its copies in the making.
int leftovers(const std::filesystem::path& store) {
  int found = 0;
  for (const auto& e : std::filesystem::directory_iterator(store.parent_path()))
    if (e.path().filename().string().rfind("publish-", 0) == 0) ++found;
  return found;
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
  // Published in the order of the commits: the other accounts read what root reads.
  EXPECT_TRUE(othersReadAsRoot("Load"));
  EXPECT_TRUE(othersReadAsRoot("Shared"));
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
    // The next write puts the published copies right: the other accounts read what root reads.
    ASSERT_EQ(reg::setDword(Hive::LocalMachine, "Probe", "round", static_cast<std::uint32_t>(round)),
              Status::Ok);
    EXPECT_TRUE(othersReadAsRoot("Churn"));
    EXPECT_TRUE(othersReadAsRoot("Probe"));
    // The next writer starts from scratch.
    ASSERT_EQ(reg::deleteTree(Hive::LocalMachine, "Churn"), Status::Ok);
  }
}

// A writer killed while it makes the published copies anew (with a 1 MiB value in the store, so
// that a copy takes a while) leaves nothing in root's folder once the next write is done, and the
// copies that write leaves are whole and show what root reads.
TEST(RegistryProcesses, WriterKilledWhilePublishingLeavesNoCopiesBehind) {
  tessaband::test::MachineRoot machine;
  const auto store = reg::Store(Hive::LocalMachine).file();
  ASSERT_EQ(
      reg::setValue(Hive::LocalMachine, "Big", "v", reg::REG_BINARY, std::vector<std::uint8_t>(1 << 20, 7)),
      Status::Ok);
  std::mt19937 random(54321);
  int leftBehind = 0;
  for (int round = 0; round < 8; ++round) {
    pid_t pid = spawn({kWriter, "anew"});
    tessaband::test::eventually([&] { return reg::getDword(Hive::LocalMachine, "Anew", "v").has_value(); },
                                std::chrono::seconds(20), std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(pid, SIGKILL);
    EXPECT_EQ(waitFor(pid), 128 + SIGKILL);
    leftBehind += leftovers(store) > 0;
    ASSERT_EQ(reg::setDword(Hive::LocalMachine, "Probe", "round", static_cast<std::uint32_t>(round)),
              Status::Ok);
    EXPECT_EQ(leftovers(store), 0);
    for (const char* copy : {"hklm.public.0.db", "hklm.public.1.db"})
      EXPECT_EQ(integrity(store.parent_path().parent_path() / copy), "ok") << copy;
    EXPECT_TRUE(othersReadAsRoot("Anew"));
    EXPECT_TRUE(othersReadAsRoot("Probe"));
    ASSERT_EQ(reg::deleteTree(Hive::LocalMachine, "Anew"), Status::Ok);
  }
  EXPECT_GT(leftBehind, 0) << "no kill hit a writer making copies";
}

// Another account reads HKLM while root writes it without pause (a 32 KiB value, a new key made and
// the last one deleted in each step): every read shows whole writes (one or two keys, each value of
// one byte throughout), and never one older than a read before it.
TEST(RegistryProcesses, ReadersSeeWholeWritesInTheirOrder) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  tessaband::test::MachineRoot machine;
  auto reader = tessaband::test::ensureTestUser("tbtest_rega");
  constexpr std::size_t kSize = 32768;  // a value over many pages
  ASSERT_EQ(reg::setValue(Hive::LocalMachine, "Churn\\0", "v", reg::REG_BINARY,
                          std::vector<std::uint8_t>(kSize, 0)),
            Status::Ok);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (unsigned i = 1; !stop.load(); ++i) {
      std::vector<std::uint8_t> data(kSize, static_cast<std::uint8_t>(i & 0xFF));
      if (reg::setValue(Hive::LocalMachine, "Churn\\" + std::to_string(i), "v", reg::REG_BINARY, data) !=
              Status::Ok ||
          reg::deleteTree(Hive::LocalMachine, "Churn\\" + std::to_string(i - 1)) != Status::Ok)
        return;
    }
  });
  const int rc = tessaband::test::runAs(reader, [] {
    unsigned newest = 0, seen = 0;
    for (int read = 0; read < 10000; ++read) {
      std::vector<std::string> keys;
      if (reg::listSubKeys(Hive::LocalMachine, "Churn", keys) != Status::Ok) return 1;
      if (keys.empty() || keys.size() > 2) return 2;
      unsigned top = 0;
      for (const std::string& k : keys) {
        const unsigned i = static_cast<unsigned>(std::stoul(k));
        top = std::max(top, i);
        reg::Value v;
        const Status s = reg::getValue(Hive::LocalMachine, "Churn\\" + k, "v", v);
        if (s == Status::NotFound) continue;  // deleted since the list was read
        if (s != Status::Ok || v.data.size() != kSize) return 3;
        for (std::uint8_t b : v.data)
          if (b != static_cast<std::uint8_t>(i & 0xFF)) return 4;
      }
      if (top < newest) return 5;  // older than what an earlier read showed
      if (top > newest) ++seen;
      newest = top;
    }
    return seen >= 2 ? 0 : 6;
  });
  stop.store(true);
  writer.join();
  EXPECT_EQ(rc, 0);
}

// Root's writer killed after its commit, before its copies were done: while a keeper runs (as the
// service holds one), the other accounts read the committed value as soon as the writer's process
// has ended, without another root operation.
TEST(RegistryProcesses, AKeeperPublishesTheCommitOfARootWriterKilledMidway) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (root writes HKLM)";
  namespace pub = tessaband::platform::registry::publication;
  tessaband::test::MachineRoot machine;
  ASSERT_EQ(reg::setDword(Hive::LocalMachine, "Killed", "v", 1), Status::Ok);
  const reg::PublicationKeeper keeper;
  const pid_t writer = spawn({kWriter, "killed", "2"});
  EXPECT_EQ(waitFor(writer), 128 + SIGKILL);
  const pub::ReadThroughCopies asAnotherAccount;
  EXPECT_TRUE(
      tessaband::test::eventually([] { return reg::getDword(Hive::LocalMachine, "Killed", "v") == 2u; },
                                  std::chrono::seconds(10), std::chrono::milliseconds(2)));
}

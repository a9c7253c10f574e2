// The publication of HKLM on a folder of the test's own, published by the test's own account: a
// reader reads through the copies in this process, and a writer is stopped at each step it reaches
// as though it was killed there.
#include "platform/registry_publication.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/machine_root.h"
#include "testsupport/poll.h"

namespace pub = tessaband::platform::registry::publication;
using pub::Step;
using tessaband::platform::registry::Status;

namespace {

const char* nameOf(Step step) {
  switch (step) {
    case Step::Opened:
      return "Opened";
    case Step::NextChanged:
      return "NextChanged";
    case Step::Directed:
      return "Directed";
    case Step::ShownChanged:
      return "ShownChanged";
    case Step::Cleared:
      return "Cleared";
    case Step::MadeAside:
      return "MadeAside";
    case Step::Placed:
      return "Placed";
    case Step::Ended:
      return "Ended";
    case Step::Read:
      return "Read";
  }
  return "?";
}

void sql(sqlite3* db, const std::string& text) {
  ASSERT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << text << ": " << sqlite3_errmsg(db);
}

// The value a database of the store's form holds; nullopt where it cannot be read.
std::optional<int> valueIn(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  std::optional<int> value;
  if (sqlite3_prepare_v2(db, "SELECT data FROM vals WHERE name='v'", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW)
    value = sqlite3_column_int(s, 0);
  sqlite3_finalize(s);
  return value;
}

// One of the publisher's writes: `value` committed in the store and published (`anew`: the copies
// made anew from the store). False where the writer was stopped or failed.
bool publish(const pub::Site& site, pub::Conn& store, int value, bool anew = false) {
  pub::Seen seen;
  EXPECT_EQ(::lstat(site.storeFile.c_str(), &seen.store), 0);
  pub::lookAtGeneration(site, seen);
  pub::Publication publication(site, seen, pub::Clock::now() + std::chrono::seconds(10));
  EXPECT_TRUE(publication.locked());
  const std::string change = "UPDATE vals SET data=" + std::to_string(value) + " WHERE name='v'";
  sql(store.get(), "BEGIN IMMEDIATE");
  sql(store.get(), change);
  if (!publication.begin()) {
    sql(store.get(), "ROLLBACK");
    return false;
  }
  sql(store.get(), "COMMIT");
  pub::Change again;
  again.oneStatement = true;
  again.apply = [change](pub::Conn& copy) { sql(copy.get(), change); };
  return publication.publish(store, again, anew);
}

// This program run again as a writer of its own (TB_PUBLICATION_WRITER="<step> <registry folder>"):
// before any test, it writes 2 and is killed (SIGKILL) at that step.
class WriterToBeKilled : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* order = std::getenv("TB_PUBLICATION_WRITER");
    if (order == nullptr) return;
    char* folder = nullptr;
    const auto step = static_cast<Step>(std::strtol(order, &folder, 10));
    const pub::Site site(std::string(folder + 1), ::geteuid());
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(site.storeFile.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) ::_exit(5);
    pub::Conn store(db);
    const pub::StepObserver killed([step](Step reached) {
      if (reached == step) ::kill(::getpid(), SIGKILL);
      return true;
    });
    publish(site, store, 2);
    ::_exit(3);
  }
};
::testing::Environment* const g_writer = ::testing::AddGlobalTestEnvironment(new WriterToBeKilled);

// A store of one value "v" in a machine of its own, published by this process's account.
class Machine {
 public:
  Machine() : site(root.path() / "registry", ::geteuid()) {
    std::filesystem::create_directories(site.own);
    std::filesystem::permissions(site.own, std::filesystem::perms::owner_all);
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(storeFile().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
    store = std::make_unique<pub::Conn>(db);
    sql(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF");
    sql(db, "CREATE TABLE vals(name TEXT PRIMARY KEY, data INTEGER NOT NULL); PRAGMA user_version=1");
    sql(db, "INSERT INTO vals VALUES('v', 0)");
  }

  std::string storeFile() const { return site.storeFile; }

  bool write(int value, bool anew = false) { return publish(site, *store, value, anew); }

  // What a reader reads through the copies: the value, -1 where nothing was published yet.
  int read() {
    int value = -2;
    const Status status = pub::read(
        site,
        [&](pub::Conn* copy) {
          const std::optional<int> v = copy ? valueIn(copy->get()) : std::optional<int>(-1);
          value = v.value_or(-3);
          return Status::Ok;
        },
        pub::Clock::now() + std::chrono::seconds(5));
    EXPECT_EQ(status, Status::Ok);
    return value;
  }

  std::uint64_t generation() const { return pub::readGeneration(site).value; }
  // Whether the last publication ended and its copies show the store (with the lock, so that a
  // writer at work is waited for).
  bool ended() {
    pub::Seen seen;
    if (::lstat(storeFile().c_str(), &seen.store) != 0) return false;
    pub::lookAtGeneration(site, seen);
    const pub::Publication probe(site, seen, pub::Clock::now() + std::chrono::seconds(10));
    return probe.locked() && probe.sound();
  }
  // The copies' files as they stand (a copy made anew is another file).
  std::vector<ino_t> copyFiles() const {
    std::vector<ino_t> files;
    for (const std::string& file : site.copies) {
      struct stat st {};
      files.push_back(::lstat(file.c_str(), &st) == 0 ? st.st_ino : 0);
    }
    return files;
  }
  int storeValue() const { return valueIn(store->get()).value_or(-3); }

  // What each copy holds, read from its file.
  std::vector<int> copies() const {
    std::vector<int> values;
    for (const std::string& file : site.copies) {
      sqlite3* db = nullptr;
      sqlite3_open_v2(("file:" + file + "?immutable=1").c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                      nullptr);
      values.push_back(valueIn(db).value_or(-3));
      sqlite3_close(db);
    }
    return values;
  }

  // What a dead writer may leave in the publisher's folder: its copies in the making.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(site.own))
      if (e.path().filename().string().rfind("publish-", 0) == 0)
        found.push_back(e.path().filename().string());
    return found;
  }

  tessaband::test::MachineRoot root;
  pub::Site site;
  std::unique_ptr<pub::Conn> store;
};

}  // namespace

// A writer stopped at each step of a publication, as a killed one stops: at every step before, the
// reader reads the value that the generation directs it to, the old one until the generation moves
// and the new one from then on (never a copy that does not yet hold the change it is directed to);
// after the stop it reads the same; the next write leaves both copies holding the store, the reader
// reading it and nothing of the dead writer in the publisher's folder.
TEST(RegistryPublication, AWriterStoppedAtAnyStepLeavesReadersOnWholeCopies) {
  const struct {
    bool anew;
    Step stop;
  } cases[] = {
      {false, Step::Opened}, {false, Step::NextChanged}, {false, Step::Directed}, {false, Step::ShownChanged},
      {false, Step::Ended},  {true, Step::Opened},       {true, Step::Cleared},   {true, Step::MadeAside},
      {true, Step::Placed},  {true, Step::Directed},     {true, Step::Ended},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.anew ? "made anew, " : "changed, ") + "stopped at " + nameOf(c.stop));
    Machine machine;
    EXPECT_EQ(machine.read(), -1);  // nothing published yet
    ASSERT_TRUE(machine.write(1));
    ASSERT_EQ(machine.read(), 1);
    const std::uint64_t before = machine.generation();
    bool stopped = false;
    std::vector<Step> seen;
    {
      const pub::StepObserver observer([&](Step step) {
        if (step == Step::Read) return true;
        seen.push_back(step);
        const bool directed = machine.generation() != before;
        EXPECT_EQ(machine.read(), directed ? 2 : 1) << "at " << nameOf(step);
        if (step != c.stop || stopped) return true;
        stopped = true;
        return false;
      });
      EXPECT_FALSE(machine.write(2, c.anew));
    }
    ASSERT_TRUE(stopped) << "never reached";
    EXPECT_EQ(machine.storeValue(), c.stop == Step::Opened ? 1 : 2);
    EXPECT_EQ(machine.read(), machine.generation() != before ? 2 : 1);
    EXPECT_EQ(machine.leftovers().size(), c.stop == Step::MadeAside ? 1u : 0u);

    ASSERT_TRUE(machine.write(3));
    EXPECT_EQ(machine.read(), 3);
    EXPECT_EQ(machine.copies(), (std::vector<int>{3, 3}));
    EXPECT_EQ(machine.leftovers(), std::vector<std::string>()) << "a dead writer's copy in the making stays";
  }
}

// A read during which root changed the copy it read, or moved the generation on, is made again:
// what it returns is what the copy of the generation current at its end holds.
TEST(RegistryPublication, AReadDuringWhichTheGenerationMovedIsMadeAgain) {
  const struct {
    const char* what;
    std::optional<Step> stop;  // where the write made during the read stops
    int read;
  } cases[] = {
      {"a whole write", std::nullopt, 2},
      {"a writer stopped once the readers are directed to the next copy", Step::Directed, 2},
      {"a writer stopped before it directed the readers", Step::NextChanged, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Machine machine;
    ASSERT_TRUE(machine.write(1));
    int reads = 0;
    bool wrote = false;
    const pub::StepObserver observer([&](Step step) {
      if (step == Step::Read) {
        ++reads;
        if (!wrote) {
          wrote = true;
          machine.write(2);
        }
        return true;
      }
      return !(c.stop && step == *c.stop);
    });
    EXPECT_EQ(machine.read(), c.read);
    EXPECT_GE(reads, c.read == 2 ? 2 : 1);
  }
}

// A writer killed in a process of its own after its commit and before its copies were done (or
// before its commit): a keeper makes the copies show the store as soon as the writer's process has
// ended, without any further write, and leaves the publication ended for the next writer.
TEST(RegistryPublication, AKeeperMakesTheCopiesCurrentOnceAKilledWritersProcessEnded) {
  const struct {
    Step killedAt;
    int stored;  // what the store holds then
  } cases[] = {{Step::NextChanged, 2}, {Step::Directed, 2}, {Step::Opened, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("killed at ") + nameOf(c.killedAt));
    Machine machine;
    ASSERT_TRUE(machine.write(1));
    const std::vector<ino_t> before = machine.copyFiles();
    const pub::Keeper keeper(machine.site);
    EXPECT_TRUE(keeper.watching());
    // The writer: this program run again, a process of its own with nothing of this one's.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string order = "TB_PUBLICATION_WRITER=" + std::to_string(static_cast<int>(c.killedAt)) + " " +
                              machine.site.folder.string();
    char* argv[] = {const_cast<char*>(self.c_str()), nullptr};
    char* envp[] = {const_cast<char*>(order.c_str()), nullptr};
    pid_t writer = -1;
    ASSERT_EQ(::posix_spawn(&writer, self.c_str(), nullptr, nullptr, argv, envp), 0);
    int status = 0;
    if (!tessaband::test::eventually([&] { return ::waitpid(writer, &status, WNOHANG) == writer; },
                                     std::chrono::seconds(20), std::chrono::milliseconds(2))) {
      ::kill(writer, SIGKILL);
      ::waitpid(writer, &status, 0);
      FAIL() << "the writer did not end";
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(machine.storeValue(), c.stored);
    EXPECT_TRUE(tessaband::test::eventually([&] { return machine.ended() && machine.read() == c.stored; },
                                            std::chrono::seconds(10), std::chrono::milliseconds(2)));
    EXPECT_EQ(machine.copies(), (std::vector<int>{c.stored, c.stored}));
    const std::vector<ino_t> made = machine.copyFiles();
    EXPECT_NE(made[0], before[0]);
    EXPECT_NE(made[1], before[1]);
    // Ended: the next write changes the copies in place.
    const std::uint64_t generation = machine.generation();
    ASSERT_TRUE(machine.write(3));
    EXPECT_EQ(machine.generation(), generation + 1);
    EXPECT_EQ(machine.copyFiles(), made);
    EXPECT_EQ(machine.read(), 3);
  }
}

// One run of scripts/bench-registry-write.sh: root's HKLM writes through the registry store against
// bare SQLite writes of the same value into a database of the same size, interleaved, at two store
// sizes: a few keys, and beside a 4 MiB value.
//   TESSABAND_ROOT=ROOT registry_write_bench ROUNDS MILLISECONDS
// Each round runs each side for MILLISECONDS (in a changing order) within this process, and then
// PROCESSES processes of each side that make one write each (a program's first and only write:
// it opens the store, writes, ends); a side's figure is the median of its rounds, in microseconds
// per write, of wall time and of CPU time (the whole process's, for one write in a process of its
// own). The bare side writes a 16-byte value into a table of the store's form with statements it
// keeps prepared (its BEGIN IMMEDIATE and COMMIT as well, as the store keeps its own), one
// transaction per write, in WAL mode with synchronous=NORMAL, as the store runs; its process
// closes its database before it ends, as a SQLite program does. Prints one line per size and kind
// and then "ratio <worst registry/bare by CPU> flat <worst large/small registry by CPU>".
//   registry_write_bench once-registry N | once-bare FILE N   one write of either side (the processes)
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace reg = tessaband::platform::registry;
using Clock = std::chrono::steady_clock;

namespace {

void check(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::fprintf(stderr, "%s: %s\n", what, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  std::exit(1);
}

std::vector<std::uint8_t> value(std::uint64_t n) {
  std::vector<std::uint8_t> v(16);
  for (int i = 0; i < 16; ++i) v[i] = static_cast<std::uint8_t>(n >> (8 * (i % 8)));
  return v;
}

// A database of the store's form holding what the store holds: the key, and the big value.
class Bare {
 public:
  // Opens the database made before (`make` false) or makes it.
  Bare(const std::string& file, bool big, bool make = true) {
    check(sqlite3_open(file.c_str(), &m_db), m_db, "open");
    if (!make) {
      check(sqlite3_exec(m_db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr), m_db, "synchronous");
      prepare();
      return;
    }
    check(
        sqlite3_exec(m_db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA journal_size_limit=1048576;"
                     "CREATE TABLE keys(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name TEXT NOT NULL,"
                     " fold TEXT NOT NULL, UNIQUE(parent, fold));"
                     "CREATE TABLE vals(id INTEGER PRIMARY KEY, key INTEGER NOT NULL, name TEXT NOT NULL,"
                     " fold TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key, fold));"
                     "INSERT INTO keys VALUES(1, 0, 'SOFTWARE', 'SOFTWARE'), (2, 1, 'Bench', 'BENCH');",
                     nullptr, nullptr, nullptr),
        m_db, "schema");
    if (big) {
      std::vector<std::uint8_t> blob(4 << 20, 0x5A);
      sqlite3_stmt* s = nullptr;
      check(sqlite3_prepare_v2(m_db,
                               "INSERT INTO vals(key, name, fold, type, data) VALUES(2, 'Big', 'BIG', 3, ?1)",
                               -1, &s, nullptr),
            m_db, "prepare");
      sqlite3_bind_blob(s, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
      check(sqlite3_step(s), m_db, "big value");
      sqlite3_finalize(s);
    }
    prepare();
  }
  void prepare() {
    check(sqlite3_prepare_v2(m_db, "BEGIN IMMEDIATE", -1, &m_begin, nullptr), m_db, "prepare");
    check(sqlite3_prepare_v2(m_db, "COMMIT", -1, &m_commit, nullptr), m_db, "prepare");
    check(sqlite3_prepare_v2(m_db,
                             "INSERT INTO vals(key, name, fold, type, data) VALUES(2, 'v', 'V', 3, ?1)"
                             " ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data",
                             -1, &m_upsert, nullptr),
          m_db, "prepare");
  }
  ~Bare() {
    sqlite3_finalize(m_begin);
    sqlite3_finalize(m_commit);
    sqlite3_finalize(m_upsert);
    sqlite3_close(m_db);
  }
  void write(std::uint64_t n) {
    const auto v = value(n);
    check(sqlite3_step(m_begin), m_db, "begin");
    sqlite3_reset(m_begin);
    sqlite3_bind_blob(m_upsert, 1, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    check(sqlite3_step(m_upsert), m_db, "write");
    sqlite3_reset(m_upsert);
    check(sqlite3_step(m_commit), m_db, "commit");
    sqlite3_reset(m_commit);
  }

 private:
  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_begin = nullptr;  // kept prepared as the store keeps its statements
  sqlite3_stmt* m_commit = nullptr;
  sqlite3_stmt* m_upsert = nullptr;
};

double cpuMicros() {
  struct timespec t {};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

struct Figure {
  double wall = 0, cpu = 0;  // microseconds per write
};

// Per write over `millis` of writes.
template <class Write>
Figure timed(Write write, int millis, std::uint64_t& counter) {
  const auto start = Clock::now();
  const double cpuStart = cpuMicros();
  const auto end = start + std::chrono::milliseconds(millis);
  std::uint64_t writes = 0;
  while (Clock::now() < end) {
    write(++counter);
    ++writes;
  }
  const double n = static_cast<double>(writes);
  return Figure{std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n,
                (cpuMicros() - cpuStart) / n};
}

// Per process over `count` processes of this program that make one write each (`argv`, the
// counter's place left for the write's number), one after the other.
Figure spawned(std::vector<std::string> argv, int count, std::uint64_t& counter) {
  double wall = 0, cpu = 0;
  for (int i = 0; i < count; ++i) {
    argv.back() = std::to_string(++counter);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
      std::fprintf(stderr, "%s cannot be started\n", args[0]);
      std::exit(1);
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "a write in a process of its own failed\n");
      std::exit(1);
    }
    wall += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  }
  return Figure{wall / count, cpu / count};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

Figure median(const std::vector<Figure>& figures) {
  std::vector<double> wall, cpu;
  for (const Figure& f : figures) {
    wall.push_back(f.wall);
    cpu.push_back(f.cpu);
  }
  return Figure{median(wall), median(cpu)};
}

void registryWrite(std::uint64_t n) {
  if (reg::setValue(reg::Hive::LocalMachine, "SOFTWARE\\Bench", "v", reg::REG_BINARY, value(n)) !=
      reg::Status::Ok) {
    std::fprintf(stderr, "a registry write failed\n");
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "once-registry") {
    registryWrite(std::strtoull(argv[2], nullptr, 10));
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "once-bare") {
    Bare bare(argv[2], false, false);
    bare.write(std::strtoull(argv[3], nullptr, 10));
    return 0;
  }
  const char* root = std::getenv("TESSABAND_ROOT");
  const int rounds = argc == 3 ? std::atoi(argv[1]) : 0;
  const int millis = argc == 3 ? std::atoi(argv[2]) : 0;
  if (!root || rounds < 1 || millis < 1) {
    std::fprintf(stderr, "usage: TESSABAND_ROOT=ROOT %s ROUNDS MILLISECONDS\n", argv[0]);
    return 2;
  }
  const std::string self = argv[0][0] == '/' ? argv[0] : (std::filesystem::current_path() / argv[0]).string();
  constexpr int kProcesses = 20;  // per round and side
  double worst = 0, flat = 0;
  Figure registrySmall[2];
  for (const bool big : {false, true}) {
    for (const bool processes : {false, true}) {
      // Each size and kind on a machine of its own: the processes' store is held open by none.
      const std::filesystem::path machine =
          std::filesystem::path(root) /
          ((big ? "large" : "small") + std::string(processes ? "-processes" : ""));
      std::filesystem::create_directories(machine);
      ::setenv("TESSABAND_ROOT", machine.c_str(), 1);
      std::uint64_t counter = 0;
      const std::string bareFile = (machine / "bare.db").string();
      { Bare made(bareFile, big); }
      if (processes) {
        // The big value written by a program of its own, as the store's values are.
        if (big && ::fork() == 0) {
          ::_exit(reg::setValue(reg::Hive::LocalMachine, "SOFTWARE\\Bench", "Big", reg::REG_BINARY,
                                std::vector<std::uint8_t>(4 << 20, 0x5A)) == reg::Status::Ok
                      ? 0
                      : 1);
        }
        int status = 0;
        if (big && (::wait(&status) < 0 || status != 0)) {
          std::fprintf(stderr, "the big value cannot be written\n");
          return 1;
        }
      } else if (big && reg::setValue(reg::Hive::LocalMachine, "SOFTWARE\\Bench", "Big", reg::REG_BINARY,
                                      std::vector<std::uint8_t>(4 << 20, 0x5A)) != reg::Status::Ok) {
        std::fprintf(stderr, "the big value cannot be written\n");
        return 1;
      }
      std::vector<Figure> registry, plain;
      auto registrySide = [&] {
        if (processes) return spawned({self, "once-registry", ""}, kProcesses, counter);
        return timed(registryWrite, millis, counter);
      };
      std::unique_ptr<Bare> bare;
      if (!processes) bare = std::make_unique<Bare>(bareFile, big, false);
      auto bareSide = [&] {
        if (processes) return spawned({self, "once-bare", bareFile, ""}, kProcesses, counter);
        return timed([&](std::uint64_t n) { bare->write(n); }, millis, counter);
      };
      registrySide();  // both sides warm
      bareSide();
      for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
          registry.push_back(registrySide());
          plain.push_back(bareSide());
        } else {
          plain.push_back(bareSide());
          registry.push_back(registrySide());
        }
      }
      const Figure r = median(registry), b = median(plain);
      std::printf(
          "%-20s %-18s registry %8.1f us (CPU %8.1f)  bare SQLite %8.1f us (CPU %8.1f)  ratio %.2f (CPU "
          "%.2f)\n",
          big ? "beside a 4 MiB value" : "a few keys", processes ? "a process a write" : "in one process",
          r.wall, r.cpu, b.wall, b.cpu, r.wall / b.wall, r.cpu / b.cpu);
      worst = std::max(worst, r.cpu / b.cpu);
      if (!big)
        registrySmall[processes] = r;
      else
        flat = std::max(flat, r.cpu / registrySmall[processes].cpu);
    }
  }
  std::printf("ratio %.2f flat %.2f\n", worst, flat);
  return 0;
}

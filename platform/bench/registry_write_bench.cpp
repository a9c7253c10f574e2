// One run of scripts/bench-registry-write.sh: root's HKLM writes through the registry store against
// bare SQLite writes of the same value into a database of the same size, interleaved, at two store
// sizes: a few keys, and beside a 4 MiB value.
//   TESSABAND_ROOT=ROOT registry_write_bench ROUNDS MILLISECONDS
// Each round runs each side for MILLISECONDS (in a changing order); a side's figure is the median
// of its rounds, in microseconds per write. The bare side writes a 16-byte value into a table of
// the store's form with a statement it keeps prepared, one transaction per write, in WAL mode with
// synchronous=NORMAL, as the store runs. Prints one line per size and then
// "ratio <worst registry/bare> flat <large/small registry>".
#include <sqlite3.h>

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
  Bare(const std::string& file, bool big) {
    check(sqlite3_open(file.c_str(), &m_db), m_db, "open");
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
    check(sqlite3_prepare_v2(m_db,
                             "INSERT INTO vals(key, name, fold, type, data) VALUES(2, 'v', 'V', 3, ?1)"
                             " ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data",
                             -1, &m_upsert, nullptr),
          m_db, "prepare");
  }
  ~Bare() {
    sqlite3_finalize(m_upsert);
    sqlite3_close(m_db);
  }
  void write(std::uint64_t n) {
    const auto v = value(n);
    check(sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), m_db, "begin");
    sqlite3_bind_blob(m_upsert, 1, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    check(sqlite3_step(m_upsert), m_db, "write");
    sqlite3_reset(m_upsert);
    check(sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr), m_db, "commit");
  }

 private:
  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_upsert = nullptr;
};

// Microseconds per write over `millis` of writes.
template <class Write>
double timed(Write write, int millis, std::uint64_t& counter) {
  const auto start = Clock::now();
  const auto end = start + std::chrono::milliseconds(millis);
  std::uint64_t writes = 0;
  while (Clock::now() < end) {
    write(++counter);
    ++writes;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
         static_cast<double>(writes);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* root = std::getenv("TESSABAND_ROOT");
  const int rounds = argc == 3 ? std::atoi(argv[1]) : 0;
  const int millis = argc == 3 ? std::atoi(argv[2]) : 0;
  if (!root || rounds < 1 || millis < 1) {
    std::fprintf(stderr, "usage: TESSABAND_ROOT=ROOT %s ROUNDS MILLISECONDS\n", argv[0]);
    return 2;
  }
  double worst = 0, registrySmall = 0, registryLarge = 0;
  for (const bool big : {false, true}) {
    // Each size on a machine of its own.
    const std::filesystem::path machine = std::filesystem::path(root) / (big ? "large" : "small");
    std::filesystem::create_directories(machine);
    ::setenv("TESSABAND_ROOT", machine.c_str(), 1);
    if (big && reg::setValue(reg::Hive::LocalMachine, "SOFTWARE\\Bench", "Big", reg::REG_BINARY,
                             std::vector<std::uint8_t>(4 << 20, 0x5A)) != reg::Status::Ok) {
      std::fprintf(stderr, "the big value cannot be written\n");
      return 1;
    }
    Bare bare((machine / "bare.db").string(), big);
    std::uint64_t counter = 0;
    auto registryWrite = [](std::uint64_t n) {
      if (reg::setValue(reg::Hive::LocalMachine, "SOFTWARE\\Bench", "v", reg::REG_BINARY, value(n)) !=
          reg::Status::Ok) {
        std::fprintf(stderr, "a registry write failed\n");
        std::exit(1);
      }
    };
    auto bareWrite = [&bare](std::uint64_t n) { bare.write(n); };
    registryWrite(++counter);  // both sides warm
    bare.write(++counter);
    std::vector<double> registry, plain;
    for (int round = 0; round < rounds; ++round) {
      if (round % 2 == 0) {
        registry.push_back(timed(registryWrite, millis, counter));
        plain.push_back(timed(bareWrite, millis, counter));
      } else {
        plain.push_back(timed(bareWrite, millis, counter));
        registry.push_back(timed(registryWrite, millis, counter));
      }
    }
    const double r = median(registry), p = median(plain);
    std::printf("%-22s registry %8.1f us/write  bare SQLite %8.1f us/write  ratio %.2f\n",
                big ? "beside a 4 MiB value" : "a few keys", r, p, r / p);
    worst = std::max(worst, r / p);
    (big ? registryLarge : registrySmall) = r;
  }
  std::printf("ratio %.2f flat %.2f\n", worst, registryLarge / registrySmall);
  return 0;
}

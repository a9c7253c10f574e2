// Writes to the registry store of TESSABAND_ROOT for the multi-process registry tests.
//   registry_writer many NAME COUNT   writes Load\NAME\<i> "v" = i (REG_DWORD) for i < COUNT, and
//                                     Shared "NAME" after each, then exits 0 (1 on a failed write)
//   registry_writer churn             forever: writes Churn\<i>\a\b\c "v" (4 KiB of byte i) in one
//                                     operation and deletes Churn\<i-1> in the next
//   registry_writer anew              forever: removes the published copies' generation file and
//                                     writes "Anew" "v" (i, REG_DWORD), so that each write makes the
//                                     copies anew
//   registry_writer killed VALUE     writes "Killed" "v" = VALUE (REG_DWORD) and is killed (SIGKILL)
//                                     once the store has committed it and before the copies hold it
//   registry_writer hold READY SECONDS  keeps HKLM's store busy: a write transaction of its own stays
//                                     open (nobody else writes) while it makes the file READY and sleeps
//                                     SECONDS seconds (or until it is ended); 1 when the store cannot
//                                     be taken
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/registry_publication.h"

namespace reg = tessaband::platform::registry;

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "many") {
    std::string name = argv[2];
    int count = std::atoi(argv[3]);
    for (int i = 0; i < count; ++i) {
      if (reg::setDword(reg::Hive::LocalMachine, "Load\\" + name + "\\" + std::to_string(i), "v",
                        static_cast<std::uint32_t>(i)) != reg::Status::Ok)
        return 1;
      if (reg::setString(reg::Hive::LocalMachine, "Shared", name, name) != reg::Status::Ok) return 1;
    }
    return 0;
  }
  if (argc >= 2 && std::string(argv[1]) == "churn") {
    for (unsigned i = 1;; ++i) {
      std::vector<std::uint8_t> data(4096, static_cast<std::uint8_t>(i & 0xFF));
      if (reg::setValue(reg::Hive::LocalMachine, "Churn\\" + std::to_string(i) + "\\a\\b\\c", "v",
                        reg::REG_BINARY, data) != reg::Status::Ok)
        return 1;
      if (reg::deleteTree(reg::Hive::LocalMachine, "Churn\\" + std::to_string(i - 1)) == reg::Status::Failed)
        return 1;
    }
  }
  if (argc >= 2 && std::string(argv[1]) == "anew") {
    const std::string generation =
        (reg::Store(reg::Hive::LocalMachine).file().parent_path().parent_path() / "hklm.public.generation")
            .string();
    for (std::uint32_t i = 1;; ++i) {
      ::unlink(generation.c_str());
      if (reg::setDword(reg::Hive::LocalMachine, "Anew", "v", i) != reg::Status::Ok) return 1;
    }
  }
  if (argc >= 3 && std::string(argv[1]) == "killed") {
    namespace pub = tessaband::platform::registry::publication;
    const pub::StepObserver killed([](pub::Step step) {
      if (step == pub::Step::NextChanged) ::kill(::getpid(), SIGKILL);
      return true;
    });
    reg::setDword(reg::Hive::LocalMachine, "Killed", "v", static_cast<std::uint32_t>(std::atoi(argv[2])));
    return 3;
  }
  if (argc >= 4 && std::string(argv[1]) == "hold") {
    // The store exists once something was written.
    if (reg::setDword(reg::Hive::LocalMachine, "Hold", "v", 1) != reg::Status::Ok) return 1;
    const std::string file = reg::Store(reg::Hive::LocalMachine).file().string();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) !=
        SQLITE_OK)
      return 1;
    sqlite3_busy_timeout(db, 10000);
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return 1;
    std::ofstream(argv[2]) << "held\n";
    ::sleep(static_cast<unsigned>(std::atoi(argv[3])));
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return 0;
  }
  std::fprintf(stderr,
               "usage: registry_writer many NAME COUNT | churn | anew | killed VALUE | hold READY SECONDS\n");
  return 2;
}

#pragma once
// What the notifier's end-to-end tests read of a machine: a line of a process's status, and the
// logs that the product's programs wrote into the machine's data folder.
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testsupport/standin_staging.h"

namespace notifier_test {

// The value of the status line `name` of the process (as "\t0\t0\t0\t0" for Uid), or "".
inline std::string statusLine(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  return "";
}

// The logs of the program below the data folder, one after the other; every program's with "".
inline std::string logsOf(const std::filesystem::path& dataFolder, const std::string& program) {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dataFolder, ec)) {
    if (e.path().extension() != ".log") continue;
    if (!program.empty() && e.path().parent_path().filename() != program) continue;
    all += tessaband::test::readTextFile(e.path());
  }
  return all;
}

}  // namespace notifier_test

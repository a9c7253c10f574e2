#pragma once
// A fresh machine for one test: a new folder under the build tree (the one that holds the running
// program, buildTree(): <build tree>/m/<pid>-<n>) that TESSABAND_ROOT points at
// while the object lives. Named objects, registry store and data folders of the platform layer all
// live below it, so tests run in parallel without sharing anything.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tessaband::test {

class MachineRoot {
 public:
  MachineRoot();
  ~MachineRoot();
  MachineRoot(const MachineRoot&) = delete;
  MachineRoot& operator=(const MachineRoot&) = delete;

  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
  std::string m_previous;
  bool m_hadPrevious = false;
};

// Result of a finished child process.
struct ProcessResult {
  int exitCode = -1;   // exit status, or 128 + signal number when it was killed
  std::string output;  // standard output and standard error, interleaved
};

// Runs argv[0] (a path) with the given arguments and the current environment, waits for it and
// collects its output. Never goes through a shell.
ProcessResult runProcess(const std::vector<std::string>& argv);
// The same, waiting at most `limit`: a process still running then is stopped (SIGTERM, then
// SIGKILL) and the exit code is -1.
ProcessResult runProcessWithin(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace tessaband::test

/*
 * Gives a test a folder of its own with TESSABAND_ROOT pointing at it, and runs child processes
 * while collecting their output. The constructor claims the folder and then sets the variable; the
 * destructor puts the former value back, so nested objects must end in the reverse order of their
 * making. One counter for the whole process numbers both the machine folders and the output files,
 * which lie side by side in the build tree.
 */
#include "testsupport/machine_root.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "platform/process.h"
#include "platform/system.h"
#include "platform/testing/child_process.h"
#include "testsupport/build_tree.h"

namespace tessaband::test {

namespace {
std::atomic<int> g_counter{0};
}

MachineRoot::MachineRoot() {
  // Short paths: Unix-socket names under the root must stay below 108 bytes.
  std::filesystem::path base = buildTree() / "m";
  std::filesystem::create_directories(base);
  constexpr auto kOpen = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                         std::filesystem::perms::others_exec;
  std::error_code modeError;  // as the machine root has it wherever the build tree lies
  std::filesystem::permissions(base, kOpen, modeError);
  // create_directory returns false without an error when the folder exists already, as one left by
  // an earlier process with the same pid would: 812-0 then gives way to 812-1. A real error throws
  // instead of looping for ever.
  for (;;) {
    std::filesystem::path candidate = base / (std::to_string(platform::system::currentProcessId()) + "-" +
                                              std::to_string(g_counter.fetch_add(1)));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      std::filesystem::permissions(candidate, kOpen, modeError);
      m_path = candidate;
      break;
    }
    if (ec) throw std::system_error(ec, "mkdir machine root");
  }
  // The value is copied, since a later setenv may invalidate getenv's pointer; the flag tells a
  // variable set to nothing from one not set.
  if (const char* prev = std::getenv("TESSABAND_ROOT")) {
    m_previous = prev;
    m_hadPrevious = true;
  }
  ::setenv("TESSABAND_ROOT", m_path.c_str(), 1);
}

MachineRoot::~MachineRoot() {
  if (m_hadPrevious)
    ::setenv("TESSABAND_ROOT", m_previous.c_str(), 1);
  else
    ::unsetenv("TESSABAND_ROOT");
  if (std::getenv("TB_KEEP_MACHINES") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
}

ProcessResult runProcess(const std::vector<std::string>& argv) {
  ProcessResult result;
  if (argv.empty()) return result;
  result.exitCode = platform::testing::runCollectingOutput(argv, result.output);
  return result;
}

ProcessResult runProcessWithin(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  ProcessResult result;
  if (argv.empty()) return result;
  std::error_code made;
  std::filesystem::create_directories(buildTree() / "m", made);
  const std::filesystem::path name = buildTree() / "m" /
                                     ("run-" + std::to_string(platform::system::currentProcessId()) + "-" +
                                      std::to_string(g_counter.fetch_add(1)) + ".out");
  platform::StartOptions options;
  options.outputFile = name.string();
  std::error_code ec;
  const auto pid = platform::startProcess(argv[0], argv, options, ec);
  // After a failed start exitCode keeps its initial -1, the same value as after a timeout.
  if (pid) result.exitCode = platform::testing::waitForChildWithin(*pid, limit);
  // The output went to a file, so what a stopped process wrote before the limit can still be read.
  std::ifstream in(name, std::ios::binary);
  result.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  in.close();
  std::error_code removed;
  std::filesystem::remove(name, removed);
  return result;
}

}  // namespace tessaband::test

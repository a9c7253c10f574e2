#pragma once
// The log lines of the test process itself, read back from a real log file. The sink is chosen
// once per process, by its first line: call LogCapture::enable before anything logs (a fixture's
// SetUp). The log lives under a machine root of its own that stays for the life of the process, so
// tests may make their own machines afterwards. A test program whose tests all run in one process
// registers LogCaptureEnvironment so that logging is on before its first test:
//
//   const auto* const kLogs = ::testing::AddGlobalTestEnvironment(new LogCaptureEnvironment(L"name"));
//
// Header only; the test links tb_common and GoogleTest.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "common/CommonDirectory.h"
#include "common/Logging.h"
#include "common/StringUtl.h"
#include "testsupport/machine_root.h"

namespace tessaband::test {

class LogCapture {
 public:
  // Turns file logging on for this process (once; later calls do nothing).
  static void enable(const std::wstring& programName) {
    State& state = instance();
    if (state.root) return;
    state.root = std::make_unique<MachineRoot>();
    logging::setProgramName(programName);
    std::ofstream(StringUtl::toUtf8(CommonDirectory().getPath()) + "logsetting.json")
        << R"({"output_type":"file"})";
    TB_LOG_INFO(L"log capture on");  // makes the sink now, under this machine root
    state.folder = StringUtl::toUtf8(ApplicationData(programName).getPath());
  }

  // Everything this process has logged so far.
  static std::string text() {
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(instance().folder, ec)) {
      if (entry.path().extension() != ".log") continue;
      std::ifstream file(entry.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return all;
  }
  static bool contains(const std::string& needle) { return text().find(needle) != std::string::npos; }
  // The position to read from with since().
  static std::size_t mark() { return text().size(); }
  static std::string since(std::size_t mark) {
    const std::string all = text();
    return mark < all.size() ? all.substr(mark) : std::string();
  }

 private:
  struct State {
    std::unique_ptr<MachineRoot> root;
    std::string folder;
  };
  static State& instance() {
    static State state;
    return state;
  }
};

// Turns the capture on before the first test of the program.
class LogCaptureEnvironment : public ::testing::Environment {
 public:
  explicit LogCaptureEnvironment(std::wstring programName) : m_programName(std::move(programName)) {}
  void SetUp() override { LogCapture::enable(m_programName); }

 private:
  std::wstring m_programName;
};

// How often `needle` stands in `text`.
inline std::size_t countOf(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace tessaband::test

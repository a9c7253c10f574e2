#pragma once
// The timing file of a test's machine ($root/etc/timing.json, root's, mode 0644): the windows and
// pauses the machine's programs use in place of their own (the keys of common/InstanceTiming.h).
// Written before the programs start; each program reads it once, at its start.
//
//   tessaband::test::writeTimingFile(root, {{tessaband::timing_key::kDeliveryWindow, 3s}});
//
// Header only (the keys are constants of common/InstanceTiming.h); the test runs as root (a file of
// another owner is refused by the programs).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/InstanceTiming.h"
#include "platform/system.h"

namespace tessaband::test {

// Writes the file whole (a new name, then renamed over the old one).
inline void writeTimingFileText(const std::filesystem::path& root, const std::string& text) {
  const std::filesystem::path etc = root / "etc";
  std::filesystem::create_directories(etc);
  std::filesystem::permissions(etc, static_cast<std::filesystem::perms>(0755));
  const std::filesystem::path file = etc / "timing.json";
  const std::filesystem::path next =
      etc / ("timing.json." + std::to_string(platform::system::currentProcessId()) + ".new");
  {
    std::ofstream out(next, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::permissions(next, static_cast<std::filesystem::perms>(0644));
  std::filesystem::rename(next, file);
}

// Keys with their values, each in whole milliseconds.
using TimingValues = std::vector<std::pair<TimingKey, std::chrono::milliseconds>>;

inline void writeTimingFile(const std::filesystem::path& root, const TimingValues& values) {
  std::string text = "{";
  for (const auto& [key, value] : values)
    text +=
        (text.size() > 1 ? ", \"" : "\"") + std::string(key.name) + "\": " + std::to_string(value.count());
  writeTimingFileText(root, text + "}\n");
}

}  // namespace tessaband::test

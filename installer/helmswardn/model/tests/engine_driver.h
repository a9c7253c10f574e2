#pragma once
// The engine driver of the end-to-end tests: started as root carrying a test user's identity (as
// sudo would), it writes one JSON line per case into its output file.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "testsupport/test_users.h"

namespace engine_test {

// Starts `driver` in its `mode` ("engine" or "model") with the cases on the machine `root`; its
// pid, 0 (with a failure) when it could not start.
inline pid_t startEngineDriver(const std::filesystem::path& driver, const std::filesystem::path& root,
                               const tessaband::test::TestUser& as, const std::vector<std::string>& cases,
                               const std::filesystem::path& out, const std::string& mode = "engine") {
  std::vector<std::string> argv{driver.string(), mode, out.string()};
  argv.insert(argv.end(), cases.begin(), cases.end());
  tessaband::platform::StartOptions options;
  options.environment = tessaband::platform::Environment{{"TESSABAND_ROOT", root.string()},
                                                         {"PATH", "/usr/bin:/bin"},
                                                         {"SUDO_USER", as.name},
                                                         {"SUDO_UID", std::to_string(as.uid)},
                                                         {"SUDO_GID", std::to_string(as.gid)}};
  options.nullStandardStreams = true;
  std::error_code ec;
  auto pid = tessaband::platform::startProcess(driver.string(), argv, options, ec);
  EXPECT_TRUE(pid) << ec.message();
  return pid ? *pid : 0;
}

// The driver's lines so far; a line that does not parse is a discarded value.
inline std::vector<nlohmann::json> readDriverLines(const std::filesystem::path& out) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);)
    lines.push_back(nlohmann::json::parse(line, nullptr, false));
  return lines;
}

}  // namespace engine_test

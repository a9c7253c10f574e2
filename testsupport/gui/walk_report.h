#pragma once
// The report of a walk tool (testsupport/gui/walk_shell.h) as its GUI end-to-end test reads it,
// line by line as the walk writes it. Header only; test programs only.
#include <chrono>
#include <string>
#include <vector>

#include "platform/testing/child_process.h"

namespace tessaband::test::walk_shell {

struct WalkReport {
  std::vector<std::string> steps;   // the lines "step: ...", without "step: "
  std::vector<std::string> checks;  // every other line
  std::string all;                  // every line, each with its newline
};

// Reads the report from `reportFd` until a line "failed: ...", the line `last` (when not empty),
// the report's end, or `limit` in all.
inline WalkReport readWalkReport(int reportFd, std::chrono::milliseconds limit, const std::string& last) {
  WalkReport report;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string buffer;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return report;
    const std::string chunk = platform::testing::readReportSome(reportFd, left);
    if (chunk.empty()) return report;
    buffer += chunk;
    bool ended = false;  // the lines that came with the last one are kept as well
    for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
      const std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      report.all += line + "\n";
      if (line.rfind("step: ", 0) == 0)
        report.steps.push_back(line.substr(6));
      else
        report.checks.push_back(line);
      if ((!last.empty() && line == last) || line.rfind("failed:", 0) == 0) ended = true;
    }
    if (ended) return report;
  }
}

}  // namespace tessaband::test::walk_shell

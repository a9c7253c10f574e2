#pragma once
// A walk tool (testsupport/gui/walk_shell.h) as its GUI end-to-end test runs it: the tool in a
// language, and its report, read line by line as the walk writes it. Header only; test programs
// only.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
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

// A run of a walk tool: its report, its exit code (-1 when it did not start or end in time) and
// what it wrote on its standard error.
struct WalkRun : WalkReport {
  int exitCode = -1;
  std::string err;
};

// Runs the walk tool `program` --report <fd> --test <test> --stderr <errFile> with `extra` after, in
// the language LANG=`lang` (LANGUAGE, LC_ALL and LC_MESSAGES unset in this process as well), reads
// its report (readWalkReport: `limit`, `last`) and waits at most 20 s more for its end.
inline WalkRun runWalkTool(const std::string& program, const std::string& test, const char* lang,
                           const std::string& errFile, std::chrono::milliseconds limit,
                           const std::string& last, const std::vector<std::string>& extra = {}) {
  ::unsetenv("LANGUAGE");
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::setenv("LANG", lang, 1);
  WalkRun run;
  std::vector<std::string> argv{program, "--report", "{fd}", "--test", test, "--stderr", errFile};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto started = platform::testing::startReportingChild(argv, "{fd}");
  if (started.pid <= 0) return run;
  static_cast<WalkReport&>(run) = readWalkReport(started.reportFd, limit, last);
  platform::testing::closeReport(started.reportFd);
  run.exitCode = platform::testing::waitForChildWithin(started.pid, std::chrono::seconds(20));
  std::ifstream in(errFile);
  run.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

}  // namespace tessaband::test::walk_shell

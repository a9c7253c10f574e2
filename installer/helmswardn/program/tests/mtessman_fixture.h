#pragma once
// The program mtessman as a real process on a machine of its own: the service in opt/service/, the
// program in opt/mtessman/ with its plugin.json and wording, the install tree's tools in opt/bin/,
// mtessdly in opt/mtessdly/ and the stand-ins of the download module, the driver-check module, the
// log-transmission plug-in and the notifier in their folders. The run's log lines come from
// mtessman's log files.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/CommonDirectory.h"
#include "common/StringUtl.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "standins/mtessaxb/scenario.h"
#include "testsupport/e2e_harness.h"
#include "testsupport/poll.h"
#include "testsupport/product_machine.h"
#include "testsupport/standin_staging.h"
#include "testsupport/test_users.h"

namespace mtessman_test {

namespace fs = std::filesystem;
using nlohmann::json;

// A machine-wide mutex of the name held by "platformctl mutex hold", run as root on the test's
// machine, as the product's installer or another instance holds it; released when this goes.
class HeldMutex {
 public:
  HeldMutex(const fs::path& root, const std::string& name) {
    static int count = 0;
    const fs::path out = root / ("mutex-holder" + std::to_string(++count) + ".out");
    const std::string ctl = (fs::path(TB_BINARY_DIR) / "platform" / "platformctl").string();
    tessaband::platform::StartOptions options;
    options.outputFile = out.string();
    std::error_code ec;
    m_pid = tessaband::platform::startProcess(ctl, {ctl, "mutex", "hold", name}, options, ec).value_or(-1);
    EXPECT_GT(m_pid, 0) << ec.message();
    EXPECT_TRUE(tessaband::test::eventually([&] {
      return tessaband::test::readTextFile(out).rfind("holding", 0) == 0;
    })) << name
        << ": " << tessaband::test::readTextFile(out);
  }
  ~HeldMutex() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    tessaband::platform::waitChild(m_pid, true);
  }
  HeldMutex(const HeldMutex&) = delete;
  HeldMutex& operator=(const HeldMutex&) = delete;

 private:
  pid_t m_pid = -1;
};

// "platformctl mutex query NAME" on the test's machine: true when the mutex exists.
inline bool mutexExists(const std::string& name) {
  const auto r = tessaband::test::runProcess(
      {(fs::path(TB_BINARY_DIR) / "platform" / "platformctl").string(), "mutex", "query", name});
  return r.output.rfind("exists", 0) == 0;
}

inline const char kProductKey[] = "Software\\MARVU\\MarvuKivaloModules\\mtessman";

// The clients' test tool (staged with stageSorvoClient) run as `user` on the machine of `root` with
// the one case; the JSON line it wrote into `out` (null when it wrote none).
inline json askAs(const tessaband::test::TestUser& user, const fs::path& client, const fs::path& root,
                  const fs::path& out, const std::string& kase) {
  std::error_code ec;
  auto token = tessaband::platform::tokenForUser(user.name, ec);
  EXPECT_TRUE(token) << ec.message();
  if (!token) return {};
  tessaband::platform::StartOptions options;
  options.token = &*token;
  options.environment =
      tessaband::platform::Environment{{"TESSABAND_ROOT", root.string()}, {"PATH", "/usr/bin:/bin"}};
  options.nullStandardStreams = true;
  auto pid = tessaband::platform::startProcess(
      client.string(), {client.string(), "--out", out.string(), "--case", kase}, options, ec);
  EXPECT_TRUE(pid) << ec.message();
  if (!pid) return {};
  tessaband::platform::waitChild(*pid, true);
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);
  return json::parse(line, nullptr, false);
}

class MtessmanTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
    const fs::path opt = h.opt();
    // The main program and mtessdly as the install stages them, the main program's plugin.json with
    // the stand-ins' program list (built from tests/plugin-standins.json), and the install tree's
    // tools; mtessman --install installs them.
    tessaband::test::ProductMachine programs(h);
    for (const auto tool : {tessaband::test::Tool::platformctl, tessaband::test::Tool::sessionAgent,
                            tessaband::test::Tool::proxyConfig})
      programs.stage(tool);
    const fs::path standInsList = fs::path(TB_BINARY_DIR) / "installer" / "helmswardn" / "program" /
                                  "mtessman-standins" / "plugin.json";
    programs.stageWithPluginJson(tessaband::test::Product::mtessman, standInsList);
    programs.stage(tessaband::test::Product::mtessdly);
    // The stand-ins in the roles that the list names: mtessman --install installs them through the
    // service with the product's modules.
    for (const auto& [role, folder] :
         std::vector<std::pair<std::string, std::string>>{{"mtessaxb", "mtessaxb"},
                                                          {"mtessntf", "mtessntf"},
                                                          {"mtesslog", "mtesslog"},
                                                          {"mtessaxa", "modules/mtessaxa"}}) {
      h.stageFile(tessaband::test::stagedStandIn(), fs::path(folder) / role);
      svc_test::Harness::writeFile(
          opt / folder / "plugin.json",
          json{{"plugin_name", role}, {"version", "1.0.0.0"}, {"executable_name", role}}.dump());
    }
    moduleData = StringUtl::toUtf8(tessaband::ApplicationData(L"mtessaxb").getPath());
    notifierData = StringUtl::toUtf8(tessaband::ApplicationData(L"mtessntf").getPath());
  }

  fs::path program() const { return h.opt() / "mtessman" / "mtessman"; }
  // The running download-module stand-ins.
  std::vector<pid_t> modulePids() const {
    std::vector<pid_t> pids;
    std::error_code ec;
    const fs::path target = fs::canonical(h.opt() / "mtessaxb" / "mtessaxb", ec);
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code rc;
      if (fs::read_symlink(e.path() / "exe", rc) == target) pids.push_back(std::stoi(name));
    }
    return pids;
  }

  // Runs mtessman as root with the arguments to its end; its exit status and the log lines it wrote.
  struct Run {
    int exitCode = -1;
    std::string output;
    std::vector<std::string> log;
    std::string logText() const {
      std::string all;
      for (const auto& l : log) all += l + "\n";
      return all;
    }
    bool logged(const std::string& text) const { return logText().find(text) != std::string::npos; }
    // The message of the last line.
    std::string lastLine() const {
      if (log.empty()) return {};
      const auto& l = log.back();
      const auto at = l.find("]", l.find("line "));
      return at == std::string::npos ? l : l.substr(at + 1);
    }
  };
  Run run(const std::vector<std::string>& args) {
    const auto before = logFiles();
    std::vector<std::string> argv{program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = tessaband::test::runProcess(argv);
    return collect(before, result.exitCode, result.output);
  }
  // The run's exit status and output with the lines of the log files that came after `before`.
  Run collect(const std::set<fs::path>& before, int exitCode, const std::string& output = {}) const {
    Run r;
    r.exitCode = exitCode;
    r.output = output;
    for (const auto& f : logFiles()) {
      if (before.count(f)) continue;
      std::ifstream in(f);
      for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] == '[')
          r.log.push_back(line);
        else if (!r.log.empty())
          r.log.back() += "\n" + line;
    }
    return r;
  }

  // Starts mtessman as root with the arguments, its output into `out`; its pid (-1 when it did
  // not start).
  pid_t startProgram(const std::vector<std::string>& args, const fs::path& out) {
    std::vector<std::string> argv{program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    tessaband::platform::StartOptions options;
    options.outputFile = out.string();
    std::error_code ec;
    const pid_t pid = tessaband::platform::startProcess(argv[0], argv, options, ec).value_or(-1);
    EXPECT_GT(pid, 0) << ec.message();
    return pid;
  }

  std::set<fs::path> logFiles() const {
    std::set<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(h.dataFolder() / "mtessman", ec))
      if (e.path().extension() == ".log") files.insert(e.path());
    return files;
  }

  // A DWORD of the product's machine key; -1 when it is missing.
  long productValue(const std::string& name) {
    const auto value = tessaband::platform::registry::getDword(
        tessaband::platform::registry::Hive::LocalMachine, kProductKey, name);
    return value ? static_cast<long>(*value) : -1;
  }

  // Processes running the staged program now.
  std::vector<pid_t> programProcesses() const {
    std::vector<pid_t> pids;
    std::error_code ec;
    const fs::path target = fs::canonical(program(), ec);
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code rc;
      if (fs::read_symlink(e.path() / "exe", rc) == target) pids.push_back(std::stoi(name));
    }
    return pids;
  }
  bool noProgramRuns(std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    return tessaband::test::eventually([&] { return programProcesses().empty(); }, limit);
  }

  // The log lines of mtessman's log files that came after `before`.
  std::vector<std::string> newLogLines(const std::set<fs::path>& before) const {
    std::vector<std::string> lines;
    for (const auto& f : logFiles()) {
      if (before.count(f)) continue;
      std::ifstream in(f);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
  }

  std::vector<json> notifierJournal(const std::string& user) {
    return tessaband::standin::readJournal(notifierData, user);
  }

  svc_test::Harness h;
  fs::path moduleData, notifierData;
};

}  // namespace mtessman_test

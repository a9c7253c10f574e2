// leaveElevation in real processes: root carrying a user becomes that user for good, plain root and
// a user of its own are told apart.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "platform/accounts.h"
#include "platform/process.h"
#include "platform/sessions.h"
#include "testsupport/machine_root.h"
#include "testsupport/poll.h"
#include "testsupport/test_users.h"

using namespace tessaband::platform;
using namespace std::chrono_literals;

namespace {

// TB_TOOLS_DIR is a string literal supplied by the build; the tool runs as a process of its own
// because a change of user would affect the whole test program.
const std::string kTool = std::string(TB_TOOLS_DIR) + "/leave_elevation";

// What the tool wrote about itself: env holds its environment variables by name, facts every other
// line by its first word.
struct Report {
  std::map<std::string, std::string> facts;
  std::map<std::string, std::string> env;
};

// Gives nothing if the file has not appeared within 10 seconds. Lines are cut at the first blank
// only, so "uid 1001 1001 1001" becomes the key uid with the value "1001 1001 1001".
std::optional<Report> readReport(const std::string& path) {
  if (!tessaband::test::waitForFile(path, 10s)) return std::nullopt;
  Report report;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto blank = line.find(' ');
    const std::string key = line.substr(0, blank);
    const std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (key == "env") {
      // Cut at the first equals sign, since a variable's value may contain more of them.
      const auto eq = value.find('=');
      report.env[value.substr(0, eq)] = value.substr(eq + 1);
    } else {
      report.facts[key] = value;
    }
  }
  return report;
}

// The same id three times, so a single one of the three still at 0 makes the comparison fail.
std::string id3(unsigned v) { return std::to_string(v) + " " + std::to_string(v) + " " + std::to_string(v); }

// Sorted and without duplicates, so the order in which groups are listed does not matter: 27, 4,
// 27 gives "4 27".
std::string joinGroups(std::vector<gid_t> groups) {
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  std::string s;
  for (gid_t g : groups) s += (s.empty() ? "" : " ") + std::to_string(g);
  return s;
}

// The exit code stays -1 if the tool did not start or its wait gave no code, which matches neither
// the 0 nor the 1 the tests expect.
struct ToolRun {
  int exitCode = -1;
  std::optional<Report> report;
};

// A null token starts the tool as the account running the test. The token is only borrowed and
// must outlive the call.
ToolRun runTool(const tessaband::test::MachineRoot& machine, const std::string& name, const Token* token,
                const Environment& environment) {
  // The tool may write here as an ordinary user. The chmod is needed because the umask cuts the
  // mode given to mkdir, for example 0777 to 0755 with umask 022.
  const std::string out = (machine.path() / "out").string();
  ::mkdir(out.c_str(), 0777);
  ::chmod(out.c_str(), 0777);
  // Runs in one test share the folder, so each needs its own name, or an earlier report would be
  // read as the new one.
  const std::string file = out + "/" + name;
  StartOptions options;
  options.token = token;
  options.environment = environment;
  options.nullStandardStreams = true;
  std::error_code ec;
  const auto pid = startProcess(kTool, {kTool, file}, options, ec);
  ToolRun run;
  if (!pid) {
    ADD_FAILURE() << ec.message();
    return run;
  }
  // The tool is waited for before its report is read, so the file is no longer being written.
  run.exitCode = waitChild(*pid, true).value_or(-1);
  run.report = readReport(file);
  return run;
}

// The session is opened before the tool runs, as DISPLAY and LC_TIME can come only from there.
// LANG is set differently in both places, which shows whose value wins.
TEST(LeaveElevation, RootCarryingAUserBecomesThatUserForGood) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  const auto user = tessaband::test::ensureTestUser("tbplat_user");
  tessaband::test::MachineRoot machine;
  bool created = false;
  std::error_code ec;
  ASSERT_TRUE(
      logonUser(user.name, {{"DISPLAY", ":77"}, {"LANG", "en_US.UTF-8"}, {"LC_TIME", "C"}}, created, ec))
      << ec.message();

  // As the service's elevated start leaves it: root's home and names, the user in SUDO_*, one
  // session variable of its own.
  const Environment environment = {{"TESSABAND_ROOT", machine.path().string()},
                                   {"HOME", "/root"},
                                   {"USER", "root"},
                                   {"LOGNAME", "root"},
                                   {"SHELL", "/bin/bash"},
                                   {"LANG", "ja_JP.UTF-8"},
                                   {"SUDO_USER", user.name},
                                   {"SUDO_UID", std::to_string(user.uid)},
                                   {"SUDO_GID", std::to_string(user.gid)}};
  const ToolRun run = runTool(machine, "carried", nullptr, environment);
  ASSERT_TRUE(run.report);
  EXPECT_EQ(run.exitCode, 0);
  // Looking up with at throws on a missing key, so a fact that was not reported fails the test and
  // is not taken for an empty value.
  const Report& r = *run.report;
  EXPECT_EQ(r.facts.at("result"), "ok");
  EXPECT_EQ(r.facts.at("uid"), id3(user.uid));
  EXPECT_EQ(r.facts.at("gid"), id3(user.gid));
  // Changing the user id alone would keep root's supplementary groups; comparing the full list
  // catches groups left over as well as groups missing.
  EXPECT_EQ(r.facts.at("groups"), joinGroups(accounts::groupsOfUser(user.name)));
  EXPECT_EQ(r.facts.at("cwd"), user.home);
  EXPECT_EQ(r.env.at("HOME"), user.home);
  EXPECT_EQ(r.env.at("USER"), user.name);
  EXPECT_EQ(r.env.at("LOGNAME"), user.name);
  EXPECT_NE(r.env.at("SHELL"), "");
  for (const char* gone : {"SUDO_USER", "SUDO_UID", "SUDO_GID", "PKEXEC_UID"})
    EXPECT_EQ(r.env.count(gone), 0u) << gone;
  // Missing session variables come from the session; those the process carries stay.
  EXPECT_EQ(r.env.at("DISPLAY"), ":77");
  EXPECT_EQ(r.env.at("LC_TIME"), "C");
  EXPECT_EQ(r.env.at("LANG"), "ja_JP.UTF-8");
  EXPECT_EQ(r.env.at("TESSABAND_ROOT"), machine.path().string());
}

// Root without a usable user to become must be refused and stay root, while a process that already
// is an ordinary user succeeds unchanged.
TEST(LeaveElevation, PlainRootAndAUserOfItsOwnAreToldApart) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  const auto user = tessaband::test::ensureTestUser("tbplat_user");
  tessaband::test::MachineRoot machine;
  const Environment base = {{"TESSABAND_ROOT", machine.path().string()}, {"HOME", "/root"}};
  std::error_code ec;
  // Starts the last case directly as the user, with no SUDO variables to go by. The cases point
  // into this token, so it has to live until the loop ends.
  const auto token = tokenForUser(user.name, ec);
  ASSERT_TRUE(token) << ec.message();

  struct Case {
    const char* name;
    const Token* token;
    Environment extra;
    int exitCode;
    std::string uid;
  };
  const Case cases[] = {
      {"plain_root", nullptr, {}, 1, id3(0)},
      {"root_naming_root", nullptr, {{"SUDO_USER", "root"}, {"SUDO_UID", "0"}}, 1, id3(0)},
      {"root_naming_nobody_known", nullptr, {{"SUDO_USER", "tb_no_such_account_x"}}, 1, id3(0)},
      {"plain_user", &*token, {}, 0, id3(user.uid)},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy of the base, so the variables of one case do not reach
    // the next.
    Environment environment = base;
    environment.insert(environment.end(), c.extra.begin(), c.extra.end());
    const ToolRun run = runTool(machine, c.name, c.token, environment);
    ASSERT_TRUE(run.report) << c.name;
    EXPECT_EQ(run.exitCode, c.exitCode) << c.name;
    EXPECT_EQ(run.report->facts.at("uid"), c.uid) << c.name;
    // Searching backwards from position 0 tests for a prefix, so the result may carry more text
    // after "refused".
    EXPECT_EQ(run.report->facts.at("result").rfind(c.exitCode == 0 ? "ok" : "refused", 0), 0u) << c.name;
  }
}

}  // namespace

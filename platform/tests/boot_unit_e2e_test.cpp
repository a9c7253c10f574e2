// The machine's start on a systemd host: the unit that creating a service with automatic start
// writes, checked by systemd's own tools, and the command it runs, with real service processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/boot_unit.h"
#include "platform/scm.h"
#include "platform/scm_store.h"
#include "testsupport/machine_root.h"
#include "testsupport/poll.h"
#include "testsupport/staged_tree.h"

namespace fs = std::filesystem;
namespace scm = tessaband::platform::scm;
using tessaband::test::eventually;
using tessaband::test::MachineRoot;
using tessaband::test::ProcessResult;
using tessaband::test::runProcess;

namespace {

// The tool as the install puts it: the unit names the install tree's own.
const std::string kCtl = (tessaband::test::stagedProductTree() / "bin" / "platformctl").string();
const std::string kService = std::string(TB_TOOLS_DIR) + "/scm_test_service";

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The words of a unit's command line or assignment, as systemd reads them: "..." quoted with
// backslash escapes, "%%" for "%" and "$$" for "$".
std::vector<std::string> unitWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false, quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '\\' && i + 1 < line.size()) {
      word += line[++i];
    } else if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if ((c == '%' || c == '$') && i + 1 < line.size() && line[i + 1] == c) {
      word += line[++i];
      inWord = true;
    } else if (c == ' ' && !quoted) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

// The value of the unit's line "key=...", empty when it has none.
std::string unitValue(const std::string& text, const std::string& key) {
  const std::string start = "\n" + key + "=";
  const auto at = text.find(start);
  if (at == std::string::npos) return std::string();
  const auto from = at + start.size();
  return text.substr(from, text.find('\n', from) - from);
}

class BootUnitTest : public ::testing::Test {
 protected:
  void SetUp() override { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  void TearDown() override {
    for (const std::string& name : scm::listServices()) {
      scm::ServiceStatusProcess st;
      if (scm::queryServiceStatus(name, st) && st.processId > 0) ::kill(st.processId, SIGKILL);
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  ProcessResult ctl(std::vector<std::string> args) {
    args.insert(args.begin(), kCtl);
    return runProcess(args);
  }
  void systemdRuns() { fs::create_directories(root.path() / "run/systemd/system"); }
  fs::path unit() const { return root.path() / scm::kBootUnitFile; }
  fs::path link() const { return root.path() / scm::kBootUnitLink; }
  ProcessResult isEnabled() {
    return runProcess(
        {"/usr/bin/systemctl", "--root=" + root.path().string(), "is-enabled", scm::kBootUnitName});
  }
  void create(const std::string& name, const std::string& start, const std::string& options = "") {
    const std::string log = (root.path() / (name + ".log")).string();
    auto r = ctl({"service", "create", name, "--binpath", kService + " " + log + options, "--start", start});
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  // The unit's command (ExecStart or ExecStop) run as systemd runs it: its words, in the unit's
  // environment alone (its Environment lines and systemd's PATH).
  ProcessResult runUnitCommand(const std::string& key) {
    const std::string text = readFile(unit());
    std::string command = unitValue(text, key);
    EXPECT_FALSE(command.empty()) << key << " in\n" << text;
    if (!command.empty() && command[0] == '-') command.erase(0, 1);  // its failure fails no unit
    std::vector<std::string> argv{"/usr/bin/env", "-i",
                                  "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
    for (const std::string& assignment : unitWords(unitValue(text, "Environment")))
      argv.push_back(assignment);
    for (const std::string& word : unitWords(command)) argv.push_back(word);
    return runProcess(argv);
  }
  std::string state(const std::string& name) {
    scm::ServiceStatusProcess st;
    scm::queryServiceStatus(name, st);
    return scm::stateName(st.status.currentState);
  }

  MachineRoot root;
};

TEST_F(BootUnitTest, FollowsTheServicesWithAutomaticStartAndPassesSystemdsChecks) {
  systemdRuns();
  create("Manual", "demand");
  EXPECT_FALSE(fs::exists(unit())) << "no service with automatic start yet";
  EXPECT_NE(isEnabled().exitCode, 0);

  ASSERT_EQ(ctl({"service", "config", "Manual", "--start", "auto"}).exitCode, 0);
  ASSERT_TRUE(fs::is_regular_file(unit()));
  EXPECT_EQ(fs::status(unit()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  const std::string text = readFile(unit());
  EXPECT_NE(text.find("ExecStart=-\"" + kCtl + "\" boot\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ExecStop=\"" + kCtl + "\" shutdown\n"), std::string::npos) << text;
  // The timeouts cover the commands' own bounds, whatever the number of services.
  EXPECT_GT(std::stoul(unitValue(text, "TimeoutStartSec")) * 1000, scm::kBootWaitMs) << text;
  EXPECT_GT(std::stoul(unitValue(text, "TimeoutStopSec")) * 1000, scm::kShutdownWaitMs) << text;
  EXPECT_NE(text.find("Environment=\"TESSABAND_ROOT=" + root.path().string() + "\""), std::string::npos)
      << text;
  // systemd's own checks, which need no running systemd.
  ProcessResult verify = runProcess({"/usr/bin/systemd-analyze", "verify", "--man=no", unit().string()});
  EXPECT_EQ(verify.exitCode, 0) << verify.output;
  EXPECT_EQ(verify.output, "");
  ProcessResult enabled = isEnabled();
  EXPECT_EQ(enabled.exitCode, 0) << enabled.output;
  EXPECT_EQ(enabled.output, "enabled\n");

  // A second service with automatic start, then the first one's change of start type: the unit stays
  // while one is left.
  create("Second", "auto");
  ASSERT_EQ(ctl({"service", "config", "Manual", "--start", "disabled"}).exitCode, 0);
  EXPECT_EQ(isEnabled().output, "enabled\n");
  ASSERT_EQ(ctl({"service", "config", "Second", "--start", "demand"}).exitCode, 0);
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_EQ(fs::symlink_status(link()).type(), fs::file_type::not_found);
  EXPECT_NE(isEnabled().exitCode, 0);

  ASSERT_EQ(ctl({"service", "config", "Second", "--start", "auto"}).exitCode, 0);
  EXPECT_EQ(isEnabled().output, "enabled\n");
  ASSERT_EQ(ctl({"service", "delete", "Second"}).exitCode, 0);
  EXPECT_FALSE(fs::exists(unit())) << "the uninstall takes the unit along";
  EXPECT_NE(isEnabled().exitCode, 0);
}

TEST_F(BootUnitTest, AToolThatAnotherAccountCouldReplaceWritesNoUnitAndKeepsNoService) {
  systemdRuns();
  // An install tree that every account may write to.
  const fs::path open = root.path() / "open";
  fs::create_directories(open / "bin");
  fs::permissions(open, fs::perms::all);
  fs::copy_file(kCtl, open / "bin" / "platformctl");
  const std::string log = (root.path() / "x.log").string();
  auto r = runProcess({(open / "bin" / "platformctl").string(), "service", "create", "Auto", "--binpath",
                       kService + " " + log, "--start", "auto"});
  EXPECT_EQ(r.exitCode, 1) << r.output;
  // The line names the tool and what is wrong with its path.
  EXPECT_EQ(r.output,
            "platformctl: the boot unit cannot be written: platformctl is not used: folder not owned by "
            "root or writable by others: " +
                open.string() + " (error 31)\n");
  EXPECT_FALSE(scm::serviceExists("Auto"));
  EXPECT_FALSE(fs::exists(unit()));
}

TEST_F(BootUnitTest, WithoutSystemdNothingIsWritten) {
  create("Auto", "auto");
  EXPECT_FALSE(fs::exists(root.path() / "etc"));
  ASSERT_EQ(ctl({"service", "delete", "Auto"}).exitCode, 0);
  EXPECT_FALSE(fs::exists(root.path() / "etc"));
}

// The unit's start ends once the services it started run (systemd counts the machine started
// then): one that stays START_PENDING for a while is RUNNING when it has ended.
TEST_F(BootUnitTest, TheUnitsCommandsStartEveryAutomaticServiceWithoutArgumentAndStopThem) {
  systemdRuns();
  for (const auto& [name, start] : std::vector<std::pair<std::string, std::string>>{
           {"AutoOne", "auto"}, {"AutoTwo", "auto"}, {"OnDemand", "demand"}, {"Off", "disabled"}})
    create(name, start, name == "AutoTwo" ? " --pending-ms=1500" : "");
  // The command line the unit runs, word by word, in the unit's environment.
  ProcessResult boot = runUnitCommand("ExecStart");
  ASSERT_EQ(boot.exitCode, 0) << boot.output;
  for (const std::string name : {"AutoOne", "AutoTwo"}) {
    EXPECT_EQ(state(name), "RUNNING") << name;
    EXPECT_NE(boot.output.find("started " + name + " (RUNNING)\n"), std::string::npos) << boot.output;
    // The service main's arguments: the table name alone, no start argument.
    const std::string log = readFile(root.path() / (name + ".log"));
    EXPECT_NE(log.find("main scm_test_service\n"), std::string::npos) << name << ": " << log;
  }
  for (const std::string name : {"OnDemand", "Off"}) {
    EXPECT_EQ(state(name), "STOPPED") << name;
    EXPECT_FALSE(fs::exists(root.path() / (name + ".log"))) << name;
  }
  // A second boot leaves the running ones be.
  EXPECT_EQ(runUnitCommand("ExecStart").exitCode, 0);
  const ProcessResult shutdown = runUnitCommand("ExecStop");
  ASSERT_EQ(shutdown.exitCode, 0) << shutdown.output;
  for (const std::string name : {"AutoOne", "AutoTwo", "OnDemand", "Off"})
    EXPECT_EQ(state(name), "STOPPED") << name;
  EXPECT_EQ(ctl({"boot", "extra"}).exitCode, 2);
}

// On the live host the running manager learns of the unit: reloaded and started (armed, so that
// its start starts nothing) after it is written, reloaded and stopped after it is removed. A test's machine
// is no live host: its own calls go to a manager of the test's.
TEST_F(BootUnitTest, TheLiveHostsManagerReloadsAndStartsTheArmedUnitAndReloadsWhenItGoes) {
  systemdRuns();
  EXPECT_FALSE(scm::isLiveSystemdHost());
  EXPECT_FALSE(scm::machineBootHost().systemctl) << "a test's machine never calls the host's systemctl";
  create("Auto", "auto");
  ASSERT_TRUE(fs::is_regular_file(unit()));

  std::vector<std::vector<std::string>> calls;
  bool active = false, reloads = true;
  scm::BootUnitHost host;
  host.tool = kCtl;
  host.systemctl = [&](const std::vector<std::string>& args) {
    calls.push_back(args);
    if (args[0] == "is-active") return active;
    return args[0] != "daemon-reload" || reloads;
  };
  const std::vector<std::string> reload{"daemon-reload"};
  const std::vector<std::string> isActive{"is-active", "--quiet", scm::kBootUnitName};
  const std::vector<std::string> start{"start", "--no-block", scm::kBootUnitName};
  ASSERT_FALSE(scm::syncBootUnit(host));
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{reload, isActive, start}));
  EXPECT_TRUE(fs::exists(root.path() / scm::kBootArmingFile));
  // The start it asked for: the boot takes the arming and starts nothing.
  ProcessResult armed = runUnitCommand("ExecStart");
  EXPECT_EQ(armed.exitCode, 0) << armed.output;
  EXPECT_NE(armed.output.find("this start starts no service"), std::string::npos) << armed.output;
  EXPECT_FALSE(fs::exists(root.path() / scm::kBootArmingFile));
  EXPECT_EQ(state("Auto"), "STOPPED");
  // The next machine start starts it.
  ProcessResult boot = runUnitCommand("ExecStart");
  EXPECT_EQ(boot.exitCode, 0) << boot.output;
  EXPECT_TRUE(eventually([&] { return state("Auto") == "RUNNING"; })) << state("Auto");

  // An active unit is not started again; a manager that does not reload is asked nothing more.
  active = true;
  calls.clear();
  ASSERT_FALSE(scm::syncBootUnit(host));
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{reload, isActive}));
  reloads = false;
  calls.clear();
  ASSERT_FALSE(scm::syncBootUnit(host));
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{reload}));
  EXPECT_TRUE(fs::is_regular_file(unit()));
  EXPECT_FALSE(fs::exists(root.path() / scm::kBootArmingFile));
  ASSERT_EQ(runUnitCommand("ExecStop").exitCode, 0);
  EXPECT_EQ(state("Auto"), "STOPPED");

  // No service with automatic start is left: the unit goes, the manager reloads and then stops the
  // unit, which has no commands left (so that systemd forgets it), and an arming left goes with it.
  scm::ServiceConfig config;
  ASSERT_TRUE(scm::store::read("Auto", config));
  config.startType = scm::StartType::Demand;
  ASSERT_TRUE(scm::store::write("Auto", config));
  fs::create_directories((root.path() / scm::kBootArmingFile).parent_path());
  std::ofstream(root.path() / scm::kBootArmingFile).close();
  calls.clear();
  ASSERT_FALSE(scm::syncBootUnit(host));
  const std::vector<std::string> stop{"stop", scm::kBootUnitName};
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{reload, stop}));
  EXPECT_FALSE(fs::exists(root.path() / scm::kBootArmingFile));
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_EQ(fs::symlink_status(link()).type(), fs::file_type::not_found);
  calls.clear();
  ASSERT_FALSE(scm::syncBootUnit(host));
  EXPECT_TRUE(calls.empty()) << "nothing was removed";
}

// The shutdown stops every service at once: services that do not end hold up neither each other
// nor the one that does, and the whole of it stays within one service's bound.
TEST_F(BootUnitTest, TheShutdownStopsEveryServiceAtOnceWithinItsBound) {
  systemdRuns();
  create("Stops", "auto");
  create("StaysOne", "auto", " --ignore-stop");
  create("StaysTwo", "auto", " --ignore-stop");
  ASSERT_EQ(runUnitCommand("ExecStart").exitCode, 0);
  for (const std::string name : {"Stops", "StaysOne", "StaysTwo"})
    ASSERT_TRUE(eventually([&] { return state(name) == "RUNNING"; })) << name << ": " << state(name);
  const auto began = std::chrono::steady_clock::now();
  const ProcessResult shutdown = runUnitCommand("ExecStop");
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(shutdown.exitCode, 1) << shutdown.output;
  EXPECT_NE(shutdown.output.find("stopped Stops\n"), std::string::npos) << shutdown.output;
  for (const std::string name : {"StaysOne", "StaysTwo"})
    EXPECT_NE(shutdown.output.find("platformctl: " + name + " did not stop: it has not ended"),
              std::string::npos)
        << shutdown.output;
  EXPECT_EQ(state("Stops"), "STOPPED");
  // One end's wait, not one per service.
  EXPECT_LT(took, std::chrono::milliseconds(2 * scm::kShutdownEndWaitMs - 3000));
  EXPECT_GE(took, std::chrono::milliseconds(scm::kShutdownEndWaitMs - 1000));
}

}  // namespace

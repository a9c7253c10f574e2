// The platform side of a launch with real processes and accounts: the captured identity, liveness
// (zombies have ended), the allowed program folders and the start as the awaited process's user.
#include <gtest/gtest.h>

#include "plugins/delayexec/tests/probe_report.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/StringUtl.h"
#include "platform/accounts.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "plugins/delayexec/tumbe.h"
#include "plugins/delayexec/tumbe_paths.h"
#include "testsupport/machine_root.h"
#include "testsupport/poll.h"
#include "testsupport/test_users.h"

namespace fs = std::filesystem;
namespace tumbe = tessaband::tumbe;
namespace platform = tessaband::platform;
using namespace std::chrono_literals;

namespace {

// Only the administrator test uses this group, as the one that makeAdministrator puts its account
// in.
constexpr const char kAdminGroup[] = "tbdlyadm";

using tessaband::tumbe::test::linesWith;
using tessaband::tumbe::test::readFile;

// Each test gets an install tree with one program folder, probe, and a process control built for
// that tree. Tests that start a program follow one path: startSleepAs gives a process to await,
// openProcessToken captures its user, endSleep ends it, and the probe started from the token
// writes a report of what it was given.
class PlatformControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install = machine.path() / "install";
    fs::create_directories(install / "probe");
    probe = install / "probe" / "tumbe_probe";
    // The probe is copied because programs are judged by where they lie. Mode 0755 lets ordinary
    // accounts run it but not write to it; a copy that others can write to is refused below.
    fs::copy_file(fs::path(TB_TOOLS_DIR) / "tumbe_probe", probe);
    ::chmod(probe.c_str(), 0755);
    // This file makes probe a program folder: the noplugin folder below holds the same program
    // without it and is refused.
    std::ofstream(install / "probe" / "plugin.json") << R"({"plugin_name": "probe"})";
    control = tumbe::platformProcessControl(StringUtl::fromUtf8(install.string()));
  }

  // A folder the user may write the probe's report into.
  fs::path outputFolderFor(const tessaband::test::TestUser& user) {
    // The name keeps each user's folder apart. The folder is handed to the user because a probe
    // started as that user has to create its report there itself.
    fs::path folder = machine.path() / ("out-" + user.name);
    fs::create_directories(folder);
    EXPECT_EQ(::chown(folder.c_str(), user.uid, user.gid), 0);
    return folder;
  }

  // A sleep running as the user, started the way a session would start it.
  pid_t startSleepAs(const std::string& userName) {
    std::error_code ec;
    auto token = platform::tokenForUser(userName, ec);
    EXPECT_TRUE(token) << ec.message();
    platform::StartOptions options;
    // The options hold only a pointer into the local token, so the token has to stay alive until
    // startProcess has returned.
    options.token = &*token;
    // Thirty seconds outlast the capture of a token, yet limit how long a sleep stays behind if a
    // test stops before endSleep.
    auto pid = platform::startProcess("/bin/sleep", {"/bin/sleep", "30"}, options, ec);
    EXPECT_TRUE(pid) << ec.message();
    // A failed start gives 0, for which openProcessToken returns no token. The callers assert the
    // token before they call endSleep, so kill is not reached with 0, which would signal the
    // test's whole process group.
    return pid ? *pid : 0;
  }

  void endSleep(pid_t pid) {
    ::kill(pid, SIGKILL);
    platform::waitChild(pid, true);
  }

  // Members are destroyed in reverse order, so the control goes before the machine root that holds
  // its install tree.
  tessaband::test::MachineRoot machine;
  fs::path install;
  fs::path probe;
  std::shared_ptr<tumbe::ProcessControl> control;
};

std::wstring w(const std::string& s) { return StringUtl::fromUtf8(s); }

TEST_F(PlatformControlTest, TokenPinsProcessAndZombieCountsAsEnded) {
  EXPECT_FALSE(control->openProcessToken(0));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must not return into the test, or a second copy of the test program would go on
  // running; _exit also skips the exit handlers and buffered output inherited from the parent.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto token = control->openProcessToken(static_cast<std::uint32_t>(child));
  ASSERT_TRUE(token);
  // The child keeps the account of the test itself, so these two expectations hold when the test
  // runs as root.
  EXPECT_EQ(token->userName(), L"root");
  EXPECT_TRUE(token->isElevated());
  EXPECT_TRUE(control->isProcessRunning(*token));

  ::kill(child, SIGKILL);
  // Not reaped: the child stays a zombie, which has ended all the same.
  EXPECT_TRUE(tessaband::test::eventually([&] { return !control->isProcessRunning(*token); }, 5s));
  // The entry under /proc stays until the parent reaps the child, so the answer above came from
  // the process's state and not from a missing entry.
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(child)));                   // still a zombie
  EXPECT_FALSE(control->openProcessToken(static_cast<std::uint32_t>(child)));  // ended: no token
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(control->openProcessToken(static_cast<std::uint32_t>(child)));  // gone
}

TEST_F(PlatformControlTest, OnlyTrustedProgramsInsideAllowedFolders) {
  std::string why;
  EXPECT_TRUE(control->isAllowedProgram(w(probe.string()), why)) << why;

  // The shared data folder is allowed too.
  fs::path shared = fs::path(StringUtl::toUtf8(tumbe::sharedDataFolder()));
  // With an empty path, the folders below would be created relative to the working directory.
  ASSERT_FALSE(shared.empty());
  fs::create_directories(shared / "bin");
  ::chmod(shared.c_str(), 0755);
  ::chmod((shared / "bin").c_str(), 0755);
  fs::copy_file(probe, shared / "bin" / "tool");
  EXPECT_TRUE(control->isAllowedProgram(w((shared / "bin" / "tool").string()), why)) << why;

  // This copy has the same owner and mode as the accepted probe; only its place differs.
  fs::path outside = machine.path() / "elsewhere";
  fs::create_directories(outside);
  fs::copy_file(probe, outside / "tool");
  fs::path writable = install / "open";
  fs::create_directories(writable);
  ::chmod(writable.c_str(), 0777);
  fs::copy_file(probe, writable / "tool");
  // Here only the mode differs: 0757 is 0755 plus write permission for others, in a folder whose
  // other program is accepted.
  fs::path writableFile = install / "probe" / "writable";
  fs::copy_file(probe, writableFile);
  ::chmod(writableFile.c_str(), 0757);
  fs::create_symlink(probe, install / "probe" / "link");
  // Root-owned programs of the install tree that are not in a program folder: the platform's tool,
  // the service, a folder without plugin.json, the top itself and a folder below a program folder.
  for (const char* folder : {"bin", "service", "noplugin", "probe/sub", "modules", "modules/x/y"}) {
    fs::create_directories(install / folder);
    fs::copy_file(probe, install / folder / "tool");
    // All but noplugin get a plugin.json, so the others are refused for their place in the tree
    // even though they have the file.
    if (std::string(folder) != "noplugin") std::ofstream(install / folder / "plugin.json") << "{}";
  }
  fs::copy_file(probe, install / "tool");
  // A module's folder right below modules/ is a program folder.
  fs::create_directories(install / "modules" / "x");
  fs::copy_file(probe, install / "modules" / "x" / "tool");
  std::ofstream(install / "modules" / "x" / "plugin.json") << "{}";
  // Exactly one level below modules counts: modules/x/tool is accepted, while modules/tool and
  // modules/x/y/tool are refused below.
  EXPECT_TRUE(control->isAllowedProgram(w((install / "modules" / "x" / "tool").string()), why)) << why;

  for (const std::string& refused :
       {(outside / "tool").string(), (writable / "tool").string(), writableFile.string(),
        (install / "probe" / "link").string(), (install / "probe" / ".." / "probe" / "tumbe_probe").string(),
        std::string("probe/tumbe_probe"), (install / "probe" / "missing").string(), std::string("/bin/sh"),
        (install / "bin" / "tool").string(), (install / "service" / "tool").string(),
        (install / "noplugin" / "tool").string(), (install / "tool").string(),
        (install / "probe" / "sub" / "tool").string(), (install / "modules" / "tool").string(),
        (install / "modules" / "x" / "y" / "tool").string()}) {
    // Three of these lead to the accepted probe by another spelling: the link, the path through
    // "..", and the path relative to the install folder. The program being acceptable is not
    // enough; its path must be absolute and direct.
    EXPECT_FALSE(control->isAllowedProgram(w(refused), why)) << refused;
    EXPECT_FALSE(why.empty()) << refused;
  }
}

TEST_F(PlatformControlTest, StartsAsAwaitedUserWithExactArgumentsAndCleanState) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  auto user = tessaband::test::ensureTestUser("tbdly_plain");
  ASSERT_EQ(::setenv("TB_DLY_ROOT_ONLY", "secret", 1), 0);  // must not reach the program
  fs::path out = outputFolderFor(user) / "report";

  pid_t sleeper = startSleepAs(user.name);
  auto token = control->openProcessToken(static_cast<std::uint32_t>(sleeper));
  ASSERT_TRUE(token);
  EXPECT_EQ(token->userName(), w(user.name));
  EXPECT_FALSE(token->isElevated());
  // The awaited process is gone before the start, as in a real launch, so the user can come only
  // from the token captured while it ran.
  endSleep(sleeper);
  EXPECT_FALSE(control->isProcessRunning(*token));

  std::uint32_t started = 0;
  std::string why;
  // The probe takes the first word as its report path and reports the rest as seven arguments.
  // Quotes group words and "" gives an empty argument; \" inside quotes gives a plain quote, so
  // "quo\"te" arrives as quo"te. The two backslashes before slash both stay, and ;echo and $HOME
  // arrive as text because no shell reads them.
  const std::wstring arguments =
      w(out.string()) + L" plain \"two words\" \"\" back\\\\slash \"quo\\\"te\" ;echo $HOME";
  ASSERT_TRUE(control->createProcessAsUser(w(probe.string()), arguments, *token, started, why)) << why;
  ASSERT_TRUE(tessaband::test::waitForFile(out));
  const std::string report = readFile(out);
  ::unsetenv("TB_DLY_ROOT_ONLY");

  EXPECT_EQ(linesWith(report, "uid="), std::vector<std::string>{std::to_string(user.uid)});
  EXPECT_EQ(linesWith(report, "euid="), std::vector<std::string>{std::to_string(user.uid)});
  EXPECT_EQ(linesWith(report, "gid="), std::vector<std::string>{std::to_string(user.gid)});
  const std::vector<std::string> args{"plain", "two words", "", "back\\\\slash", "quo\"te", ";echo", "$HOME"};
  EXPECT_EQ(linesWith(report, "arg="), args);
  // Only the three standard streams may be open, so no descriptor of the caller is passed on. The
  // extra parentheses keep the macro from splitting the list at its commas.
  EXPECT_EQ(linesWith(report, "fd="), (std::vector<std::string>{"0", "1", "2"}));
  // The standard streams are not the caller's: nothing of mtessdly's output reaches the program.
  EXPECT_EQ(linesWith(report, "fdpath="), (std::vector<std::string>(3, "/dev/null")));
  auto env = linesWith(report, "env=");
  EXPECT_NE(std::find(env.begin(), env.end(), "HOME=" + user.home), env.end()) << report;
  EXPECT_NE(std::find(env.begin(), env.end(), "USER=" + user.name), env.end()) << report;
  for (const auto& entry : env) {
    EXPECT_EQ(entry.find("TB_DLY_ROOT_ONLY"), std::string::npos);
    EXPECT_NE(entry, "HOME=/root");
    // A result of 0 from rfind means that the entry begins with SUDO_. Such entries belong to an
    // elevated start, as the administrator test shows with SUDO_USER.
    EXPECT_NE(entry.rfind("SUDO_", 0), 0u) << entry;
  }
}

TEST_F(PlatformControlTest, AdministratorRunsElevatedOthersDoNot) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  auto admin = tessaband::test::ensureTestUser("tbdly_admin");
  ASSERT_TRUE(tessaband::test::makeAdministrator(admin.name, kAdminGroup));
  // Checked before anything is started, so that a failed account setup is not mistaken for a
  // failed elevation.
  ASSERT_TRUE(platform::accounts::isAdministrator(admin.name));
  fs::path out = outputFolderFor(admin) / "report";

  pid_t sleeper = startSleepAs(admin.name);
  auto token = control->openProcessToken(static_cast<std::uint32_t>(sleeper));
  ASSERT_TRUE(token);
  endSleep(sleeper);

  std::uint32_t started = 0;
  std::string why;
  ASSERT_TRUE(control->createProcessAsUser(w(probe.string()), w(out.string()), *token, started, why)) << why;
  ASSERT_TRUE(tessaband::test::waitForFile(out));
  const std::string report = readFile(out);
  // The same calls gave the plain user's own id in the test above; for an administrator the
  // program runs as root, and SUDO_USER still names the account it was started for.
  EXPECT_EQ(linesWith(report, "euid="), std::vector<std::string>{"0"});
  auto env = linesWith(report, "env=");
  EXPECT_NE(std::find(env.begin(), env.end(), "SUDO_USER=" + admin.name), env.end()) << report;

  // The same administrator's program outside the allowed folders is not started at all.
  fs::path outside = machine.path() / "elsewhere";
  fs::create_directories(outside);
  fs::copy_file(probe, outside / "tool");
  // The test does not ask isAllowedProgram first, so the refusal comes from createProcessAsUser
  // itself.
  EXPECT_FALSE(control->createProcessAsUser(w((outside / "tool").string()), w(out.string() + "2"), *token,
                                            started, why));
  EXPECT_FALSE(why.empty());
}

}  // namespace

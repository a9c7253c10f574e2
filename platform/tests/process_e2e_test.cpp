// Starting programs, identities, liveness and reaping, with real child processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/accounts.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sessions.h"
#include "testsupport/machine_root.h"
#include "testsupport/poll.h"
#include "testsupport/test_users.h"

using namespace tessaband::platform;
using namespace std::chrono_literals;
using tessaband::test::waitForFile;

namespace {

// Tests process start, identity lookup, liveness and reaping against real programs. A test starts
// one through startProcess, watches it by pid, by ProcessHandle or through the report file that
// the helper program writes about itself, and then ends or collects it. Children and their kept
// exit statuses belong to the whole test process, so a child left behind by one test would upset a
// later hasNoChildren check in the same run. Report and log files live under a MachineRoot. Tests
// that need other accounts skip themselves when users cannot be created.
const std::string kReport = std::string(TB_TOOLS_DIR) + "/report_identity";

// Values stay as text and are compared as text. The tests look facts up with [], so a fact that
// the program did not write reads as an empty string and fails the comparison instead of throwing.
struct Report {
  std::map<std::string, std::string> facts;  // uid, gid, groups, sid, pid, cwd, fds
  std::map<std::string, std::string> env;
};

// Waits for the file that report_identity writes (it renames it into place when complete).
std::optional<Report> readReport(const std::string& path, std::chrono::milliseconds limit = 10s) {
  // Gives nullopt when the file has not appeared within the limit; callers assert on that before
  // they use the report.
  if (!waitForFile(path, limit)) return std::nullopt;
  Report report;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto blank = line.find(' ');
    // Splits at the first blank only, so "uid 0 0 0" gives the key uid and the value "0 0 0". A
    // line without a blank is all key, with an empty value.
    std::string key = line.substr(0, blank), value = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (key == "env") {
      // The first equals sign ends the name, so a value may contain more of them.
      auto eq = value.find('=');
      report.env[value.substr(0, eq)] = value.substr(eq + 1);
    } else if (key != "arg") {
      // One value per key: a repeated key would keep its last line. The arg lines are left out of
      // the facts.
      report.facts[key] = value;
    }
  }
  return report;
}

// A folder in the machine that every account may write its report into.
std::string sharedOutFolder(const tessaband::test::MachineRoot& machine) {
  // The mode given to mkdir is cut down by the umask, so chmod sets the full 0777 afterwards. A
  // second call for the same machine finds the folder there, mkdir fails without effect and the
  // same path is returned; tests that loop depend on this.
  std::string out = (machine.path() / "out").string();
  ::mkdir(out.c_str(), 0777);
  ::chmod(out.c_str(), 0777);
  return out;
}

// Gives group lists one comparable form, whatever order they came in. Sorting has to come first
// because unique drops only neighbouring duplicates: {27, 4, 27} becomes "4 27".
std::string joinGroups(std::vector<gid_t> groups) {
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  std::string s;
  for (gid_t g : groups) s += (s.empty() ? "" : " ") + std::to_string(g);
  return s;
}

// The uid and gid facts hold three ids each. A process that has fully settled on one identity
// shows the same number three times, so id3(1000) is "1000 1000 1000".
std::string id3(unsigned v) { return std::to_string(v) + " " + std::to_string(v) + " " + std::to_string(v); }

// The start itself must fail, with an empty result and the reason in ec. A caller must not get a
// pid whose program never ran.
TEST(Process, ExecFailureReachesTheCallerAsErrno) {
  tessaband::test::MachineRoot machine;
  // Mode 0644 leaves no execute bit at all, which makes exec fail with permission denied even for
  // root, so the case holds under any account.
  const std::string notExecutable = (machine.path() / "plain").string();
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  ::chmod(notExecutable.c_str(), 0644);
  struct Case {
    std::string program;
    StartOptions options;
    std::errc expected;
  };
  // The program in this case is fine; the failure comes from changing to the working directory and
  // must reach the caller in the same way as a failed exec.
  StartOptions badFolder;
  badFolder.workingDirectory = "/nonexistent/folder";
  const Case cases[] = {
      {"/nonexistent/program", {}, std::errc::no_such_file_or_directory},
      {notExecutable, {}, std::errc::permission_denied},
      {machine.path().string(), {}, std::errc::permission_denied},  // a folder
      {"/bin/true", badFolder, std::errc::no_such_file_or_directory},
      {"", {}, std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    EXPECT_FALSE(startProcess(c.program, {}, c.options, ec)) << c.program;
    EXPECT_EQ(ec, c.expected) << c.program << ": " << ec.message();
  }
  std::error_code ec;
  // The counterpart: starts that succeed. With true as its second argument waitChild waits for the
  // end, and a normal exit gives the plain exit code, 0 here and 7 below.
  auto pid = startProcess("/bin/true", {"true"}, {}, ec);
  ASSERT_TRUE(pid) << ec.message();
  EXPECT_EQ(waitChild(*pid, true), 0);
  pid = startProcess("/bin/sh", {"sh", "-c", "exit 7"}, {}, ec);
  ASSERT_TRUE(pid);
  EXPECT_EQ(waitChild(*pid, true), 7);
}

// The order matters. Nothing may reap the child before the kill check, or there would be no zombie
// left to look at; only after that is it collected and its kept status read.
TEST(Process, ZombieCountsAsEndedAndIsReaped) {
  std::error_code ec;
  auto pid = startProcess("/bin/true", {}, {}, ec);
  ASSERT_TRUE(pid);
  ProcessHandle handle = ProcessHandle::open(*pid, ec);  // may already have ended: then invalid
  // Polls instead of waiting for the child, because a wait would reap it.
  tessaband::test::eventually([&] { return !isProcessRunning(*pid); }, 10s, 2ms);
  EXPECT_FALSE(isProcessRunning(*pid));
  EXPECT_EQ(::kill(*pid, 0), 0);  // still a zombie: kill(0) alone would call it alive
  if (handle.valid()) {
    EXPECT_FALSE(handle.isRunning());
    // A timeout of zero only asks about the present state, and an ended but unreaped child already
    // counts as exited.
    EXPECT_TRUE(handle.waitForExit(0ms));
  }
  // Reaping hands back the pids it collected and keeps their statuses. The kernel forgets a child
  // once it is reaped, so the two status checks below can be answered from the kept value alone.
  std::vector<pid_t> reaped = reapFinishedChildren();
  EXPECT_NE(std::find(reaped.begin(), reaped.end(), *pid), reaped.end());
  EXPECT_EQ(childExitStatus(*pid), 0);
  EXPECT_EQ(waitChild(*pid, false), 0);  // the kept status
  EXPECT_FALSE(isProcessRunning(*pid));
}

TEST(Process, LivenessTerminationAndPidReuseGuard) {
  std::error_code ec;
  auto pid = startProcess("/bin/sleep", {"sleep", "30"}, {}, ec);
  ASSERT_TRUE(pid);
  EXPECT_TRUE(isProcessRunning(*pid));
  // The start time tells apart two processes that had the same pid one after the other. A pid
  // together with its start time therefore stays a valid name after the number is given out again.
  auto start = processStartTime(*pid);
  ASSERT_TRUE(start);
  EXPECT_TRUE(isProcessRunning(*pid, *start));
  EXPECT_FALSE(isProcessRunning(*pid, *start + 1));  // another process with the same id
  ProcessHandle handle = ProcessHandle::open(*pid, ec);
  ASSERT_TRUE(handle.valid()) << ec.message();
  EXPECT_TRUE(handle.isRunning());
  // The program sleeps for 30 seconds, so this short wait has to run out and say false.
  EXPECT_FALSE(handle.waitForExit(20ms));
  std::vector<pid_t> ids;
  ASSERT_TRUE(listProcessIds(ids));
  EXPECT_NE(std::find(ids.begin(), ids.end(), *pid), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), ::getpid()), ids.end());

  // From here to waitChild the child is dead but unreaped. The handle must already report the exit
  // and refuse further signals, although the pid still exists in the process table.
  EXPECT_TRUE(terminateProcess(*pid));
  EXPECT_TRUE(handle.waitForExit(10s));
  EXPECT_FALSE(handle.isRunning());
  EXPECT_FALSE(handle.signal(SIGTERM));
  // Death by a signal is reported as 128 plus the signal number: SIGKILL is 9, so the status is
  // 137. This also shows that terminateProcess uses SIGKILL and not a signal the program could
  // handle.
  EXPECT_EQ(waitChild(*pid, true), 128 + SIGKILL);
  EXPECT_FALSE(isProcessRunning(*pid));
  // For kill, zero and negative numbers address process groups, so a liveness check that passed
  // them on could answer true. They must count as not running.
  EXPECT_FALSE(isProcessRunning(0));
  EXPECT_FALSE(isProcessRunning(-5));
  EXPECT_FALSE(ProcessHandle::open(*pid, ec).valid());
}

// Covers the three results of the wait: timeout, wake and exit. The 30 second limits are only
// upper bounds; a correct run returns as soon as the event happens.
TEST(Process, WaitForExitOrWakeEndsWithWhicheverComesFirst) {
  std::error_code ec;
  auto pid = startProcess("/bin/sleep", {"sleep", "30"}, {}, ec);
  ASSERT_TRUE(pid);
  ProcessHandle handle = ProcessHandle::open(*pid, ec);
  ASSERT_TRUE(handle.valid()) << ec.message();
  {
    WaitWake wake;
    EXPECT_EQ(handle.waitForExitOrWake(wake, 20ms), ExitWait::timedOut);
    // Raised by another thread while the wait is on, and raised it stays.
    std::thread raiser([&wake] { wake.raise(); });
    // It makes no difference whether the other thread raises before or after the wait begins,
    // because a raised wake stays raised and ends a later wait at once.
    EXPECT_EQ(handle.waitForExitOrWake(wake, 30s), ExitWait::woken);
    raiser.join();
    EXPECT_EQ(handle.waitForExitOrWake(wake, 30s), ExitWait::woken);
  }
  // A fresh wake is needed, since the one above could no longer be used to see an exit: it would
  // end the wait by itself.
  WaitWake idle;
  std::thread killer([&handle] { handle.signal(SIGKILL); });
  EXPECT_EQ(handle.waitForExitOrWake(idle, 30s), ExitWait::exited);
  killer.join();
  EXPECT_EQ(waitChild(*pid, true), 128 + SIGKILL);
  // No process: the wait is for the wake alone.
  EXPECT_EQ(ProcessHandle().waitForExitOrWake(idle, 10ms), ExitWait::timedOut);
  // Up to this point idle was never raised, which is what let the wait before it time out. A
  // default handle names no process, so only the wake can end the wait now.
  idle.raise();
  EXPECT_EQ(ProcessHandle().waitForExitOrWake(idle, 30s), ExitWait::woken);
}

// The handle is filled in by startProcess through options.pinned, so the object it points to has
// to outlive the call. Opening a handle by pid afterwards could come too late, when the child has
// already been reaped and its number reused.
TEST(Process, StartPinsTheChildBeforeItCanBeReaped) {
  std::error_code ec;
  ProcessHandle pinned;
  StartOptions options;
  options.pinned = &pinned;
  auto pid = startProcess("/bin/sleep", {"sleep", "30"}, options, ec);
  ASSERT_TRUE(pid) << ec.message();
  ASSERT_TRUE(pinned.valid());
  EXPECT_EQ(pinned.pid(), *pid);
  EXPECT_TRUE(pinned.isRunning());
  // Ended and reaped, its pid free for others: the pin still names the ended child alone.
  ASSERT_TRUE(pinned.signal(SIGKILL));
  EXPECT_TRUE(pinned.waitForExit(10s));
  // Ends when a reap collected something or when the status is already on record, so it does not
  // hang if the child was collected earlier.
  tessaband::test::eventually([&] { return !reapFinishedChildren().empty() || childExitStatus(*pid); }, 10s,
                              2ms);
  EXPECT_EQ(childExitStatus(*pid), 128 + SIGKILL);
  EXPECT_FALSE(pinned.isRunning());
  // The pid may belong to some other process by now. The handle must refuse instead of sending the
  // signal to that number.
  EXPECT_FALSE(pinned.signal(SIGKILL));
}

// With neither a token nor an environment in the options, the child gets the caller's environment,
// but not its open files. The mark is set before the start and removed right after it, so it can
// only come from the copy made for the child.
TEST(Process, CallerStartKeepsEnvironmentAndClosesDescriptors) {
  tessaband::test::MachineRoot machine;
  const std::string out = sharedOutFolder(machine) + "/self";
  int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec: must not reach the child
  // Descriptors 0 to 2 are expected in the child. If the leaked one had such a low number, the
  // check on fds below would prove nothing.
  ASSERT_GE(leaked, 3);
  ::setenv("TB_PROCESS_TEST_MARK", "kept", 1);
  std::error_code ec;
  StartOptions options;
  options.workingDirectory = "/";
  auto pid = startProcess(kReport, {kReport, out}, options, ec);
  ::close(leaked);
  ::unsetenv("TB_PROCESS_TEST_MARK");
  ASSERT_TRUE(pid) << ec.message();
  auto report = readReport(out);
  ASSERT_TRUE(report);
  EXPECT_EQ(waitChild(*pid, true), 0);
  EXPECT_EQ(report->facts["fds"], "0 1 2");
  EXPECT_EQ(report->env["TB_PROCESS_TEST_MARK"], "kept");
  EXPECT_EQ(report->facts["cwd"], "/");
  EXPECT_NE(report->facts["sid"], report->facts["pid"]);  // no new session unless asked
}

// A descriptor passed to the program is its descriptor 3, whether it is a child or detached; every
// other descriptor above 2 stays closed.
TEST(Process, APassedDescriptorIsTheProgramsThirdAndOnlyIt) {
  tessaband::test::MachineRoot machine;
  // Both ways of starting must treat the descriptor alike. The report name differs per round, so
  // the second round cannot read the first one's file.
  for (const bool detach : {false, true}) {
    SCOPED_TRACE(detach ? "detached" : "a child");
    const std::string out = sharedOutFolder(machine) + (detach ? "/detached" : "/child");
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    int channel[2];
    // Both ends are close-on-exec, so the write end reaches the program only if the start hands it
    // over explicitly as descriptor 3.
    ASSERT_EQ(::pipe2(channel, O_CLOEXEC), 0);
    StartOptions options;
    options.detach = detach;
    options.passedDescriptor = channel[1];
    std::error_code ec;
    auto pid = startProcess(kReport, {kReport, out}, options, ec);
    ::close(leaked);
    ::close(channel[1]);
    ASSERT_TRUE(pid) << ec.message();
    auto report = readReport(out);
    ASSERT_TRUE(report);
    if (!detach) {
      EXPECT_EQ(waitChild(*pid, true), 0);
    }
    // Exactly four descriptors: the three standard ones and the passed one. Neither the leaked
    // descriptor nor the read end of the channel may show up.
    EXPECT_EQ(report->facts["fds"], "0 1 2 3");
    // The program held the channel's write end: it closes when the program has ended.
    ASSERT_EQ(::fcntl(channel[0], F_SETFL, O_NONBLOCK), 0);
    EXPECT_TRUE(tessaband::test::eventually(
        [&] {
          // On the non-blocking read end, read gives -1 while somebody still holds the write end
          // open and 0 once nobody does. That is why the caller closed its own copy above;
          // otherwise end of file would never come.
          char byte = 0;
          return ::read(channel[0], &byte, 1) == 0;
        },
        60s));
    ::close(channel[0]);
  }
}

TEST(Process, TokenOfProcessReadsIdentityAndCarriedUser) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  tessaband::test::MachineRoot machine;
  auto user = tessaband::test::ensureTestUser("tbplat_user");
  Token self = currentProcessToken();
  std::error_code ec;
  // Looking up this process by pid must give the same identity as asking for the current token.
  // Groups are compared through joinGroups because the two sources may list them in different
  // orders.
  auto again = tokenOfProcess(::getpid(), ec);
  ASSERT_TRUE(again) << ec.message();
  EXPECT_EQ(again->uid, self.uid);
  EXPECT_EQ(again->userName, self.userName);
  EXPECT_EQ(joinGroups(again->groups), joinGroups(self.groups));

  // A root process whose environment names the user (as sudo sets it, or pkexec, as the menu entry
  // starts the main program) speaks for that user.
  struct Case {
    const char* name;
    Environment environment;
    Environment session;
  };
  // The sudo case gives both a name and a uid, the pkexec case only a uid, so the name has to be
  // looked up from it. SECRET and USER are in the environments to show that they do not get into
  // the token.
  const std::vector<Case> cases{
      {"sudo",
       {{"SUDO_USER", user.name}, {"SUDO_UID", std::to_string(user.uid)}, {"DISPLAY", ":7"}, {"SECRET", "x"}},
       {{"DISPLAY", ":7"}}},
      {"pkexec",
       {{"PKEXEC_UID", std::to_string(user.uid)},
        {"DISPLAY", ":7"},
        {"XAUTHORITY", "/home/u/.Xauthority"},
        {"USER", "root"},
        {"SECRET", "x"}},
       {{"DISPLAY", ":7"}, {"XAUTHORITY", "/home/u/.Xauthority"}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartOptions options;
    options.environment = c.environment;
    auto pid = startProcess("/bin/sleep", {"sleep", "30"}, options, ec);
    ASSERT_TRUE(pid);
    // Right at exec the new environment may not be readable yet: wait until it is.
    std::optional<Token> carried;
    tessaband::test::eventually(
        [&] {
          // An unreadable or still empty environment would give a token without the carried user,
          // so the loop goes on until variables are present.
          carried = tokenOfProcess(*pid, ec);
          return carried && !carried->environment.empty();
        },
        10s, 1ms);
    ASSERT_TRUE(carried) << ec.message();
    // The two identities stay apart: uid is what the process runs as, root here, while userName
    // and userUid name the person it acts for.
    EXPECT_EQ(carried->uid, 0u);
    EXPECT_TRUE(carried->carriesIdentity());
    EXPECT_EQ(carried->userName, user.name);
    EXPECT_EQ(carried->userUid, user.uid);
    EXPECT_EQ(carried->environment, c.session);  // only the session variables
    terminateProcess(*pid);
    waitChild(*pid, true);
    // Once the child is reaped its pid names nothing, and the lookup fails with no_such_process
    // instead of returning an old answer.
    EXPECT_FALSE(tokenOfProcess(*pid, ec));
    EXPECT_EQ(ec, std::errc::no_such_process);
  }
}

TEST(Process, StartAsAnotherUserRunsWithItsIdentityAndACleanEnvironment) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  tessaband::test::MachineRoot machine;
  auto user = tessaband::test::ensureTestUser("tbplat_user");
  // The extra membership gives the account a supplementary group, so the comparison of groups
  // below covers more than the primary one.
  tessaband::test::ensureGroupMember(user.name, "tbplat_extra");
  std::error_code ec;
  auto token = tokenForUser(user.name, ec);
  ASSERT_TRUE(token) << ec.message();
  // A mixture on purpose: display, locale and proxy variables that must arrive, LD_PRELOAD that
  // must be dropped, and a wrong HOME that must be replaced by the account's own.
  token->environment = {{"DISPLAY", ":3"},          {"LANG", "de_DE.UTF-8"},
                        {"LC_TIME", "C"},           {"https_proxy", "http://p:8080"},
                        {"LD_PRELOAD", "/evil.so"}, {"HOME", "/wrong"}};
  ::setenv("TB_ROOT_SECRET", "root only", 1);
  const std::string out = sharedOutFolder(machine) + "/user";
  int leaked = ::open("/dev/null", O_RDONLY);
  StartOptions options;
  // The options hold only a pointer, so the token has to stay alive until startProcess has
  // returned.
  options.token = &*token;
  auto pid = startProcess(kReport, {kReport, out}, options, ec);
  ::close(leaked);
  ::unsetenv("TB_ROOT_SECRET");
  ASSERT_TRUE(pid) << ec.message();
  auto report = readReport(out);
  ASSERT_TRUE(report);
  EXPECT_EQ(waitChild(*pid, true), 0);

  EXPECT_EQ(report->facts["uid"], id3(user.uid));
  EXPECT_EQ(report->facts["gid"], id3(user.gid));
  // The child's groups must be those of the account database. Groups left over from the calling
  // root process would make the texts differ.
  EXPECT_EQ(report->facts["groups"], joinGroups(tessaband::platform::accounts::groupsOfUser(user.name)));
  EXPECT_NE(report->facts["groups"].find(std::to_string(user.gid)), std::string::npos);
  EXPECT_EQ(report->facts["sid"], report->facts["pid"]);  // its own session
  EXPECT_EQ(report->facts["fds"], "0 1 2");
  // Nothing of the caller's standard streams (ctest's pipes here): the account may take them.
  EXPECT_EQ(report->facts["streams"], "/dev/null /dev/null /dev/null");
  EXPECT_EQ(report->facts["cwd"], user.home);
  const std::map<std::string, std::string> expected = {
      {"HOME", user.home},
      {"USER", user.name},
      {"LOGNAME", user.name},
      {"SHELL", "/bin/sh"},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"DISPLAY", ":3"},
      {"LANG", "de_DE.UTF-8"},
      {"LC_TIME", "C"},
      {"https_proxy", "http://p:8080"},
      {"TESSABAND_ROOT", machine.path().string()},
  };
  // Compares the whole map, so one variable too many fails as surely as a missing one.
  // TB_ROOT_SECRET, set in the caller just before the start, must not be among them.
  EXPECT_EQ(report->env, expected);
}

TEST(Process, ElevatedTwinOnlyForAdministratorsAndTrustedPrograms) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  tessaband::test::MachineRoot machine;
  auto plain = tessaband::test::ensureTestUser("tbplat_user");
  auto admin = tessaband::test::ensureTestUser("tbplat_admin");
  // This machine takes the administrator's own group for the Administrators group.
  const std::string adminGroup = tessaband::platform::accounts::groupName(admin.gid);
  ASSERT_TRUE(tessaband::test::makeAdministrator(admin.name, adminGroup));
  std::error_code ec;
  auto plainToken = tokenForUser(plain.name, ec);
  auto adminToken = tokenForUser(admin.name, ec);
  ASSERT_TRUE(plainToken && adminToken);
  // An ordinary user has no elevated counterpart. For an administrator the linked token has uid 0
  // but still carries the user's name, and asking again from that token gives nothing.
  EXPECT_FALSE(linkedToken(*plainToken));
  auto elevated = linkedToken(*adminToken);
  ASSERT_TRUE(elevated);
  EXPECT_EQ(elevated->uid, 0u);
  EXPECT_EQ(elevated->userName, admin.name);
  EXPECT_TRUE(elevated->carriesIdentity());
  EXPECT_FALSE(linkedToken(*elevated));  // already elevated

  std::string why;
  // Whether the helper program passes this check depends on where the build folder lies and who
  // may write there, so the test asks first and then expects the start to succeed or fail
  // accordingly.
  const bool toolTrusted = isTrustedProgramPath(kReport, why);
  const std::string out = sharedOutFolder(machine) + "/elevated";
  StartOptions options;
  options.token = &*elevated;
  auto pid = startProcess(kReport, {kReport, out}, options, ec);
  if (toolTrusted) {
    ASSERT_TRUE(pid) << ec.message();
    auto report = readReport(out);
    ASSERT_TRUE(report);
    waitChild(*pid, true);
    EXPECT_EQ(report->facts["uid"], id3(0));
    // The program runs as root under root's name, and the SUDO_ variables say on whose behalf, in
    // the form that tokenOfProcess reads back.
    EXPECT_EQ(report->env["USER"], "root");
    EXPECT_EQ(report->env["SUDO_USER"], admin.name);
    EXPECT_EQ(report->env["SUDO_UID"], std::to_string(admin.uid));
    EXPECT_EQ(report->env["SUDO_GID"], std::to_string(admin.gid));
  } else {
    EXPECT_FALSE(pid) << "untrusted: " << why;
  }

  // A program that another account could replace never runs as root on a user's behalf.
  const std::string open = (machine.path() / "open").string();
  ::mkdir(open.c_str(), 0777);
  ::chmod(open.c_str(), 0777);
  // Any account may write to the folder and could swap the file, so the file's own mode does not
  // help. The check has to look at the folders of the path as well.
  const std::string copy = open + "/prog";
  std::filesystem::copy_file("/bin/true", copy);
  EXPECT_FALSE(isTrustedProgramPath(copy, why));
  EXPECT_FALSE(startProcess(copy, {}, options, ec));
  // The start repeats the path check by itself and refuses with this error, even for a caller that
  // did not ask isTrustedProgramPath first.
  EXPECT_EQ(ec, std::errc::operation_not_permitted);
}

}  // namespace

namespace {

const std::string kMidway = std::string(TB_TOOLS_DIR) + "/setuid_midway";

// Starts the stand-in for a set-user-id program with these ids and waits until it holds them (it
// says so in a folder that it may write with any of them).
pid_t startMidway(const tessaband::test::MachineRoot& machine, const std::string& name,
                  const std::array<unsigned, 6>& ids, const Environment& env) {
  // The file carries the case's name, so the ready file of an earlier case cannot be taken for
  // this one's.
  const std::string ready = sharedOutFolder(machine) + "/" + name + ".ready";
  std::vector<std::string> argv{kMidway, ready};
  // The program takes the ids by position: real, effective and saved uid, then the same three for
  // the gid.
  for (unsigned id : ids) argv.push_back(std::to_string(id));
  StartOptions options;
  options.environment = env;
  std::error_code ec;
  auto pid = startProcess(kMidway, argv, options, ec);
  EXPECT_TRUE(pid) << ec.message();
  // ASSERT macros cannot be used in a function that returns a value, so a failed start is recorded
  // and reported as pid 0, on which the caller stops. If only the ready file is late, the pid is
  // still returned and the caller can end the process.
  if (!pid) return 0;
  EXPECT_TRUE(waitForFile(ready)) << name << " did not get ready";
  return *pid;
}

TEST(Process, TokenOfProcessRefusesASetUserIdProgramMidWay) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  tessaband::test::MachineRoot machine;
  auto user = tessaband::test::ensureTestUser("tbplat_user");
  const unsigned u = user.uid, g = user.gid;
  const std::string victim = std::to_string(u);
  struct Case {
    const char* name;
    std::array<unsigned, 6> ids;  // real, effective, saved uid; real, effective, saved gid
    Environment env;
    bool refused;
    uid_t userUid;
  };
  // A row is refused as soon as the three uids or the three gids are not all equal, whatever the
  // environment says. {u, 0, 0} is mixed and gives no token. {u, u, u} is settled, and its
  // SUDO_UID of 0 is ignored, so userUid stays u. Only with root in all three uids does SUDO_UID
  // count.
  const Case cases[] = {
      {"su-prompt", {u, 0, 0, g, g, g}, {}, true, 0},
      {"setuid-passwd-naming-root", {u, 0, 0, g, g, g}, {{"SUDO_UID", "0"}}, true, 0},
      {"dropped-effective", {0, u, 0, 0, 0, 0}, {{"SUDO_UID", victim}}, true, 0},
      {"saved-root", {u, u, 0, g, g, g}, {}, true, 0},
      {"setgid-midway", {u, u, u, g, 0, 0}, {}, true, 0},
      {"settled-user", {u, u, u, g, g, g}, {{"SUDO_UID", "0"}}, false, u},
      {"root-carrying-user", {0, 0, 0, 0, 0, 0}, {{"SUDO_UID", victim}}, false, u},
  };
  for (const auto& c : cases) {
    const pid_t pid = startMidway(machine, c.name, c.ids, c.env);
    ASSERT_GT(pid, 0) << c.name;
    std::error_code ec;
    std::optional<Token> token = tokenOfProcess(pid, ec);
    if (c.refused) {
      EXPECT_FALSE(token) << c.name;
      EXPECT_EQ(ec, ProcessError::mixedIdentity) << c.name << ": " << ec.message();
    } else {
      ASSERT_TRUE(token) << c.name << ": " << ec.message();
      EXPECT_EQ(token->uid, c.ids[0]) << c.name;  // the real uid
      EXPECT_EQ(token->userUid, c.userUid) << c.name;
    }
    // Ends and reaps the process within the round, so no row leaves a child behind for the next.
    terminateProcess(pid);
    waitChild(pid, true);
  }
}

// The parent pid (field 4 of /proc/PID/stat).
pid_t parentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The second field is the program's name in brackets and may itself contain blanks and brackets,
  // so parsing starts after the last closing one. For "12 (a) b) S 7 ..." the rest is "S 7 ...",
  // which gives state S and parent 7.
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  char state;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

// No child of this process is left, running or unreaped.
bool hasNoChildren() {
  int status = 0;
  // With WNOHANG, waitpid gives 0 while a child is running and a pid for one that has finished;
  // only -1 with ECHILD means there are none. A finished child is reaped by this very call, so
  // after a false result its status is gone for other code.
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST(Process, DetachedProgramRunsInASessionOfItsOwnAndIsNobodysChildToReap) {
  tessaband::test::MachineRoot machine;
  const std::string out = sharedOutFolder(machine) + "/detached";
  // A descriptor far above the usual limit of a descriptor sweep must not reach the program.
  int high = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 1500);
  // Makes sure the copy really got a number of 1500 or more, or the check on fds below would not
  // cover the high range.
  ASSERT_GE(high, 1500);
  StartOptions options;
  options.detach = true;
  std::error_code ec;
  auto pid = startProcess(kReport, {kReport, out, "30"}, options, ec);
  ::close(high);
  ASSERT_TRUE(pid) << ec.message();
  auto report = readReport(out);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->facts["pid"], std::to_string(*pid));  // the pid returned is the program's
  EXPECT_EQ(report->facts["fds"], "0 1 2");
  EXPECT_EQ(report->facts["sid"], std::to_string(*pid));  // a session of its own
  EXPECT_NE(parentOf(*pid), ::getpid());
  EXPECT_TRUE(isProcessRunning(*pid));
  EXPECT_TRUE(hasNoChildren());  // the intermediate has been reaped, the program is not ours
  // The kernel lets only a parent collect a status, so there is none to get here.
  EXPECT_FALSE(waitChild(*pid, false));
  const std::vector<pid_t> reaped = reapFinishedChildren();
  EXPECT_EQ(std::find(reaped.begin(), reaped.end(), *pid), reaped.end());
  ProcessHandle handle = ProcessHandle::open(*pid, ec);
  ASSERT_TRUE(handle.valid());
  EXPECT_TRUE(handle.signal(SIGKILL));
  // The handle can wait for a process that is not a child, which is the way to follow a detached
  // program to its end.
  EXPECT_TRUE(handle.waitForExit(10s));

  // A failed exec of a detached program reaches the caller all the same.
  EXPECT_FALSE(startProcess("/nonexistent/program", {}, options, ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_TRUE(hasNoChildren());
}

TEST(Process, OutputFileTakesStandardOutputAndErrorWithOrWithoutDetach) {
  tessaband::test::MachineRoot machine;
  const auto folder = machine.path() / "logs";
  std::filesystem::create_directories(folder);
  for (bool detach : {false, true}) {
    SCOPED_TRACE(detach ? "detached" : "child");
    const auto log = folder / (detach ? "detached.log" : "child.log");
    // Existing content shows that the file is appended to: the expected text below still begins
    // with this line.
    std::ofstream(log) << "before\n";
    StartOptions options;
    options.detach = detach;
    options.outputFile = log.string();
    std::error_code ec;
    // Input is /dev/null: cat ends at once. Then a mark that the output is complete.
    auto pid = startProcess("/bin/sh", {"sh", "-c", "echo out; echo err >&2; cat; echo end"}, options, ec);
    ASSERT_TRUE(pid) << ec.message();
    if (!detach) {
      EXPECT_EQ(waitChild(*pid, true), 0);
    }
    // A detached program cannot be waited for, so its output is polled. The comparison is with the
    // whole text, and err standing between out and end shows that both streams write to one file
    // in turn.
    EXPECT_TRUE(tessaband::test::eventually([&] {
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return text == "before\nout\nerr\nend\n";
    }));
  }
  // A missing file is made private to the caller.
  StartOptions options;
  options.outputFile = (folder / "new.log").string();
  std::error_code ec;
  auto pid = startProcess("/bin/true", {}, options, ec);
  ASSERT_TRUE(pid) << ec.message();
  waitChild(*pid, true);
  struct stat st {};
  ASSERT_EQ(::stat(options.outputFile.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits in the comparison as well, so 0600 means that
  // nothing else is set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A planted FIFO is never opened for the program: nothing starts.
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0666), 0);
  options.outputFile = (folder / "fifo").string();
  EXPECT_FALSE(startProcess("/bin/true", {}, options, ec));
  // The refusal must not leave a half-started child behind either.
  EXPECT_TRUE(hasNoChildren());
}

}  // namespace

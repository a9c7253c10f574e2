// Process and session utilities, with real child processes and test accounts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "common/ProcessUtl.h"
#include "platform/accounts.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sessions.h"
#include "testsupport/machine_root.h"
#include "testsupport/poll.h"
#include "testsupport/test_users.h"

using namespace std::chrono_literals;
using tessaband::test::waitForFile;
namespace platform = tessaband::platform;

namespace {

// The tool writes its report to the path in its first argument, so each start below passes an
// output file first.
const std::string kReport = std::string(TB_TOOLS_DIR) + "/argv_report";
const std::wstring kReportW(kReport.begin(), kReport.end());

// A field whose line is absent from the report stays empty, so an empty display or sudoUser can
// mean that the child had none.
struct Report {
  std::string uid, user, sudoUser, display;
  std::vector<std::string> args;
};

// Waits for the child's report to appear and gives nullopt if it does not, so callers assert on
// the result before they use it. Lines with an unknown key are ignored.
std::optional<Report> readReport(const std::string& path) {
  if (!waitForFile(path)) return std::nullopt;
  Report r;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto blank = line.find(' ');
    // Splits at the first blank only, so "arg two words" gives the value "two words". A line
    // without a blank is all key and has an empty value, which keeps an empty argument in the
    // list.
    std::string key = line.substr(0, blank), value = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (key == "uid")
      r.uid = value;
    else if (key == "user")
      r.user = value;
    else if (key == "sudo_user")
      r.sudoUser = value;
    else if (key == "display")
      r.display = value;
    else if (key == "arg")
      r.args.push_back(value);
  }
  return r;
}

// May be called repeatedly in one test: mkdir then fails on the existing folder and the path is
// still right. The chmod is needed because the umask trims the mode given to mkdir, and children
// running as other accounts must be able to create their reports here.
std::string outFolder(const tessaband::test::MachineRoot& machine) {
  std::string out = (machine.path() / "out").string();
  ::mkdir(out.c_str(), 0777);
  ::chmod(out.c_str(), 0777);
  return out;
}

// Widens byte by byte, which is right for ASCII only; the paths and account names used here must
// stay within it.
std::wstring w(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Collects a child started by this process. The tests call it after reading the report, so a child
// that never reports fails the test at the report and not in this wait.
void reap(std::uint32_t pid) { platform::waitChild(static_cast<pid_t>(pid), true); }

TEST(ProcessUtl, QuoteCommandAndCommandLine) {
  struct Case {
    const wchar_t* path;
    bool ok;
    const wchar_t* quoted;
  };
  // Quotes already in the path are dropped first, then a path with a blank is wrapped in one pair.
  // This is why a quoted path is not quoted twice and a stray quote in the middle disappears.
  const Case cases[] = {
      {L"C:\\Tools\\setup.exe", true, L"C:\\Tools\\setup.exe"},
      {L"C:\\Program Files\\a.exe", true, L"\"C:\\Program Files\\a.exe\""},
      {L"\"C:\\Program Files\\a.exe\"", true, L"\"C:\\Program Files\\a.exe\""},
      {L"C:\\Program \"Files\\a.exe", true, L"\"C:\\Program Files\\a.exe\""},
      {L"/opt/my tools/run", true, L"\"/opt/my tools/run\""},
      {L"", false, L"unchanged"},
  };
  for (const auto& c : cases) {
    // The preset text shows that a refused path leaves the caller's string untouched.
    std::wstring out = L"unchanged";
    EXPECT_EQ(ProcessUtl::quoteCommand(c.path, out), c.ok) << c.path;
    EXPECT_EQ(out, c.quoted) << c.path;
  }
  std::wstring line;
  ASSERT_TRUE(ProcessUtl::buildCommandLine(L"/bin/a b", L"", line));
  EXPECT_EQ(line, L"\"/bin/a b\"");  // no trailing blank
  ASSERT_TRUE(ProcessUtl::buildCommandLine(L"/bin/a", L"-x 1", line));
  EXPECT_EQ(line, L"/bin/a -x 1");
  EXPECT_FALSE(ProcessUtl::buildCommandLine(L"", L"-x", line));
}

TEST(ProcessUtl, FreeSpaceRule) {
  // The limit is 500 * 1024 * 1024 = 524288000 bytes. Exactly that much is still enough; one byte
  // less is low.
  EXPECT_FALSE(ProcessUtl::isFreeSpaceLow(524288000ull));
  EXPECT_TRUE(ProcessUtl::isFreeSpaceLow(524287999ull));
  EXPECT_TRUE(ProcessUtl::isFreeSpaceLow(0));
  tessaband::test::MachineRoot machine;
  // The build machine has room; the query must not call it low.
  EXPECT_FALSE(ProcessUtl::isSystemDriveFreeSpaceLow());
}

TEST(ProcessUtl, CreateProcessSplitsTheArgumentStringByTheWindowsRules) {
  tessaband::test::MachineRoot machine;
  const std::string out = outFolder(machine) + "/args";
  std::uint32_t pid = 0;
  // After the report path, the string holds four arguments: a quoted group that keeps its blank, a
  // backslash-quote that becomes a plain quote, an empty pair that still counts as an argument,
  // and a bare word.
  ASSERT_TRUE(ProcessUtl::createProcess(kReportW, w(out) + L" \"two words\" a\\\"b \"\" last", pid));
  auto r = readReport(out);
  ASSERT_TRUE(r);
  reap(pid);
  EXPECT_EQ(r->args, (std::vector<std::string>{"two words", "a\"b", "", "last"}));
  EXPECT_EQ(r->uid, std::to_string(::geteuid()));

  // A new file name, since the first report still exists and waiting on the same path could return
  // the old one.
  const std::string out2 = outFolder(machine) + "/vector";
  ASSERT_TRUE(ProcessUtl::createProcess(kReportW, std::vector<std::wstring>{w(out2), L"a \"b\" c"}, pid));
  r = readReport(out2);
  ASSERT_TRUE(r);
  reap(pid);
  EXPECT_EQ(r->args, std::vector<std::string>{"a \"b\" c"});  // taken as it is

  EXPECT_FALSE(ProcessUtl::createProcess(L"", L"x", pid));
  // A program that cannot be started must show up as a failed call, not as a child that exits
  // early.
  EXPECT_FALSE(ProcessUtl::createProcess(L"/nonexistent/prog", L"", pid));
}

TEST(ProcessUtl, ActiveSessionTable) {
  tessaband::test::MachineRoot machine;
  EXPECT_TRUE(ProcessUtl::getActiveSessionUsers().empty());
  bool created = false;
  std::error_code ec;
  // Sessions are numbered in logon order from 1: root gets 1, daemon 2 and bin 3. The calls below
  // use these numbers, so the order of the logons matters.
  ASSERT_TRUE(platform::logonUser("root", {}, created, ec));
  ASSERT_TRUE(platform::logonUser("daemon", {}, created, ec));
  ASSERT_TRUE(platform::logonUser("bin", {}, created, ec));
  ASSERT_TRUE(platform::setSessionState(2, platform::SessionState::Disconnected, ec));
  // The map sorts by name, so bin comes before root although root logged on first. Daemon is left
  // out because its session is disconnected.
  const std::map<std::wstring, std::uint32_t> expected = {{L"bin", 3}, {L"root", 1}};
  EXPECT_EQ(ProcessUtl::getActiveSessionUsers(), expected);
  EXPECT_EQ(ProcessUtl::getActiveUserNames(), (std::vector<std::wstring>{L"bin", L"root"}));
  EXPECT_EQ(ProcessUtl::getSessionUserName(3), L"bin");
  EXPECT_EQ(ProcessUtl::getSessionUserName(2), L"");  // disconnected
  EXPECT_EQ(ProcessUtl::getSessionUserName(9), L"");
  std::uint32_t pid = 0;
  // Three ways to have no active session: daemon's is disconnected, ROOT differs from root in
  // case, and nobody never logged on.
  EXPECT_FALSE(ProcessUtl::createProcessInUserSession(L"/bin/true", L"", L"daemon", pid));
  EXPECT_FALSE(ProcessUtl::createProcessInUserSession(L"/bin/true", L"", L"ROOT", pid));  // exact names
  EXPECT_FALSE(ProcessUtl::createProcessInUserSession(L"/bin/true", L"", L"nobody", pid));
}

TEST(ProcessUtl, StartsInAUsersSessionAsThatUserAndElevatesOnlyAdministrators) {
  // Creating accounts and starting programs under them takes root, so other runs skip the test.
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  tessaband::test::MachineRoot machine;
  auto plain = tessaband::test::ensureTestUser("tbplat_user");
  auto admin = tessaband::test::ensureTestUser("tbplat_admin");
  // This machine takes the administrator's own group for the Administrators group.
  const std::string adminGroup = platform::accounts::groupName(admin.gid);
  ASSERT_TRUE(tessaband::test::makeAdministrator(admin.name, adminGroup));
  bool created = false;
  std::error_code ec;
  ASSERT_TRUE(platform::logonUser(plain.name, {{"DISPLAY", ":5"}}, created, ec));
  ASSERT_TRUE(platform::logonUser(admin.name, {}, created, ec));
  const std::string folder = outFolder(machine);

  std::uint32_t pid = 0;
  ASSERT_TRUE(
      ProcessUtl::createProcessInUserSession(kReportW, w(folder + "/plain") + L" x", w(plain.name), pid));
  auto r = readReport(folder + "/plain");
  ASSERT_TRUE(r);
  reap(pid);
  EXPECT_EQ(r->uid, std::to_string(plain.uid));
  EXPECT_EQ(r->user, plain.name);
  EXPECT_EQ(r->args, std::vector<std::string>{"x"});

  // An administrator's program runs as root with the administrator's identity (the build tree's
  // tool passes the trusted-path check; a copy in a folder anyone can write to does not).
  std::string why;
  ASSERT_TRUE(platform::isTrustedProgramPath(kReport, why)) << why;
  ASSERT_TRUE(ProcessUtl::createProcessInUserSession(kReportW, w(folder + "/admin"), w(admin.name), pid));
  r = readReport(folder + "/admin");
  ASSERT_TRUE(r);
  reap(pid);
  // The uid alone would not tell whose program this is; sudo_user carries the administrator's name
  // along with root's rights.
  EXPECT_EQ(r->uid, "0");
  EXPECT_EQ(r->sudoUser, admin.name);

  const std::string open = (machine.path() / "open").string();
  ::mkdir(open.c_str(), 0777);
  ::chmod(open.c_str(), 0777);
  // The same program as before, so the folder's open permissions are the one difference that can
  // change the outcome.
  std::filesystem::copy_file(kReport, open + "/argv_report");
  // An untrusted path does not make the start fail: the program runs, but with the administrator's
  // ordinary uid.
  ASSERT_TRUE(ProcessUtl::createProcessInUserSession(w(open + "/argv_report"), w(folder + "/untrusted"),
                                                     w(admin.name), pid));
  r = readReport(folder + "/untrusted");
  ASSERT_TRUE(r);
  reap(pid);
  EXPECT_EQ(r->uid, std::to_string(admin.uid));  // not elevated
  EXPECT_EQ(r->sudoUser, "");

  // The same for an elevated token captured earlier: an untrusted program runs as the user.
  auto adminToken = platform::tokenForUser(admin.name, ec);
  ASSERT_TRUE(adminToken);
  // The linked token is the elevated one. Passing it directly shows that the path is checked at
  // the start itself, so holding such a token is not enough to run any program as root.
  auto elevated = platform::linkedToken(*adminToken);
  ASSERT_TRUE(elevated);
  ASSERT_TRUE(
      ProcessUtl::createProcessAsUser(w(open + "/argv_report"), w(folder + "/captured"), *elevated, pid));
  r = readReport(folder + "/captured");
  ASSERT_TRUE(r);
  reap(pid);
  EXPECT_EQ(r->uid, std::to_string(admin.uid));
}

TEST(ProcessUtl, StartWithTokenOfProcessLivenessAndForcedExit) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  tessaband::test::MachineRoot machine;
  auto plain = tessaband::test::ensureTestUser("tbplat_user");
  std::error_code ec;
  auto token = platform::tokenForUser(plain.name, ec);
  ASSERT_TRUE(token);
  const std::string folder = outFolder(machine);
  // The awaited process: the user's, alive for a while.
  std::uint32_t awaited = 0;
  ASSERT_TRUE(ProcessUtl::createProcessAsUser(kReportW, w(folder + "/awaited") + L" 30", *token, awaited));
  // The report proves that the program is up and running before its liveness is checked and its
  // token is borrowed.
  ASSERT_TRUE(readReport(folder + "/awaited"));
  EXPECT_TRUE(ProcessUtl::isProcessRunning(awaited));
  std::vector<std::uint32_t> ids;
  ASSERT_TRUE(ProcessUtl::enumerateProcessIds(ids));
  EXPECT_NE(std::find(ids.begin(), ids.end(), awaited), ids.end());

  std::uint32_t pid = 0;
  // The follower takes its identity from the running process, not from a session: the user is not
  // logged on yet, which is why its display is empty.
  ASSERT_TRUE(ProcessUtl::createProcessWithTokenOfProcess(kReportW, w(folder + "/follower"), awaited, pid));
  auto r = readReport(folder + "/follower");
  ASSERT_TRUE(r);
  reap(pid);
  EXPECT_EQ(r->uid, std::to_string(plain.uid));
  EXPECT_EQ(r->display, "");

  // Once the user is logged on, a program started with the token of the user's process (which
  // has no display of its own) runs on the session's display.
  bool created = false;
  ASSERT_TRUE(platform::logonUser(plain.name, {{"DISPLAY", ":7"}}, created, ec));
  // The awaited process is the same one as before the logon, so the display can only come from the
  // user's new session.
  ASSERT_TRUE(ProcessUtl::createProcessWithTokenOfProcess(kReportW, w(folder + "/in-session"), awaited, pid));
  r = readReport(folder + "/in-session");
  ASSERT_TRUE(r);
  reap(pid);
  EXPECT_EQ(r->uid, std::to_string(plain.uid));
  EXPECT_EQ(r->display, ":7");
  ASSERT_TRUE(platform::logoffUser(plain.name, ec));

  ProcessUtl::forceExitProcess(awaited);
  // The exit may take a moment to show, so liveness is polled for up to 10 seconds. The test does
  // not reap this child itself, and isProcessRunning must report it gone all the same.
  tessaband::test::eventually([&] { return !ProcessUtl::isProcessRunning(awaited); }, 10s, 5ms);
  EXPECT_FALSE(ProcessUtl::isProcessRunning(awaited));
  // With the process gone there is no token to borrow, so the call fails; process id 0 is refused
  // too.
  EXPECT_FALSE(ProcessUtl::createProcessWithTokenOfProcess(kReportW, L"", awaited, pid));
  EXPECT_FALSE(ProcessUtl::createProcessWithTokenOfProcess(kReportW, L"", 0, pid));
  EXPECT_EQ(ProcessUtl::getCurrentProcessUserName(), w(platform::currentProcessToken().userName));
  EXPECT_FALSE(ProcessUtl::getCurrentProcessUserName().empty());
}

}  // namespace

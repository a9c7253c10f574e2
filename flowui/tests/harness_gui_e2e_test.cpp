// The GUI test harness seen from outside: a GUI test program whose test fails leaves the screenshot
// of the failure and no Xvfb server, also when it is killed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/machine_root.h"
#include "testsupport/poll.h"

using namespace std::chrono_literals;

namespace {

const std::string kProgram = std::string(TB_BINARY_DIR) + "/flowui/flowui_custom_controls_gui_test";
const std::string kShots = std::string(TB_BINARY_DIR) + "/gui-screenshots";

// A GUI test program started with its stderr in a file.
struct Child {
  pid_t pid = -1;
  std::string errFile;
};

// Starts the test program with both its output streams going to errFile. The pointers in argv
// point into the strings of all, so all must be complete before the loop that fills argv and must
// live until execv. The arguments are built before the fork, which leaves the child only the open,
// the redirection and the exec. A failed exec ends the child with 127, and a failed fork leaves
// pid at -1, which the callers check.
Child start(const std::vector<std::string>& args, const std::string& errFile) {
  std::vector<std::string> all = {kProgram};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child{-1, errFile};
  child.pid = ::fork();
  if (child.pid == 0) {
    int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 2);
      ::dup2(fd, 1);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return child;
}

std::string read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The pid of the child's Xvfb server, from the line its main writes; -1 while there is none.
pid_t serverOf(const Child& child) {
  std::smatch m;
  const std::string text = read(child.errFile);
  static const std::regex line("Xvfb pid ([0-9]+) on :");
  return std::regex_search(text, m, line) ? static_cast<pid_t>(std::stol(m[1])) : -1;
}

// Whether a live (not zombie) Xvfb runs under that pid.
bool xvfbRuns(pid_t pid) {
  const std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // The process name stands in parentheses and may itself hold one, so the search runs from the
  // end. The state letter is two places further on: in "123 (Xvfb) S 1" the parenthesis closes at
  // 9 and the state is at 11.
  const auto close = stat.rfind(')');
  const bool zombie = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  return !zombie && stat.find("(Xvfb)") != std::string::npos;
}

using tessaband::test::eventually;

// Polls without blocking, so that a child that hangs costs at most 120 seconds. It is then killed
// and reaped, and the status tells of a signal, which fails the caller's WIFEXITED check.
int waitExit(pid_t pid) {
  int status = 0;
  if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 120s)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  return status;
}

}  // namespace

TEST(GuiHarness, AFailingTestLeavesItsScreenshotAndNoServer) {
  tessaband::test::MachineRoot root;
  const std::string shot = kShots + "/HarnessProbe.DISABLED_FailsOnPurpose.failure.png";
  // A picture left by an earlier run would satisfy the checks below without this run having
  // written one.
  std::filesystem::remove(shot);
  const std::string err = (root.path() / "child.err").string();
  const Child child =
      start({"--gtest_filter=HarnessProbe.DISABLED_FailsOnPurpose", "--gtest_also_run_disabled_tests"}, err);
  ASSERT_GT(child.pid, 0);
  const int status = waitExit(child.pid);
  ASSERT_TRUE(WIFEXITED(status)) << read(err);
  EXPECT_NE(WEXITSTATUS(status), 0) << read(err);
  EXPECT_NE(read(err).find("failing on purpose"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_regular_file(shot)) << read(err);
  EXPECT_GT(std::filesystem::file_size(shot), 0u);
  const pid_t server = serverOf(child);
  ASSERT_GT(server, 0) << read(err);
  EXPECT_FALSE(xvfbRuns(server));
}

TEST(GuiHarness, AKilledTestProgramLeavesNoServer) {
  tessaband::test::MachineRoot root;
  const std::string err = (root.path() / "child.err").string();
  const Child child = start({"--gtest_filter=EnterRule.*"}, err);
  ASSERT_GT(child.pid, 0);
  pid_t server = -1;
  // The lambda stores each reading in server, so the pid that ends the wait is the one checked
  // afterwards.
  ASSERT_TRUE(eventually([&] { return (server = serverOf(child)) > 0; }, 30s)) << read(err);
  EXPECT_TRUE(xvfbRuns(server));
  ::kill(child.pid, SIGKILL);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  // SIGKILL leaves the program no chance to clean up, so the server has to end by other means and
  // gets ten seconds for it.
  EXPECT_TRUE(eventually([&] { return !xvfbRuns(server); }, 10s));
}

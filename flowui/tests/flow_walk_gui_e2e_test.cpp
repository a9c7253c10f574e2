// The flow walk program under an Xvfb server of the test's own: the first screen appears, a popup
// opens over it (screenshot), Escape closes it with an empty result, the second popup answers
// "proxy_authentication_ok", closing the screen closes the root and the program ends with 0. The
// root's window is never mapped and the first screen has no transient-for link.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <wx/init.h>

#include <fcntl.h>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/gui/gui_harness.h"
#include "testsupport/gui/xvfb_server.h"
#include "testsupport/machine_root.h"
#include "testsupport/poll.h"

using namespace std::chrono_literals;

namespace {

namespace gui = tessaband::test::gui;

const std::string kProgram = std::string(TB_TOOLS_DIR) + "/flow_walk";

// A pid of -1 means that no process was started. The struct closes nothing itself: the test closes
// both descriptors and reaps the process.
struct Child {
  pid_t pid = -1;
  int in = -1;   // the child's stdin
  int out = -1;  // the child's stdout
};

// Joins the child's stdin and stdout to pipes and sends its stderr to `errFile`, which the test
// quotes when a check fails. A failed pipe or fork leaves the pid at -1.
Child start(const std::string& errFile) {
  int toChild[2];
  int fromChild[2];
  if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return {};
  Child child;
  child.pid = ::fork();
  // The child closes its copy of the write end of its own stdin; otherwise it would never see the
  // end of input. execv() returns only on failure, and _exit(127) then ends the copy without
  // running the test program's exit handlers.
  if (child.pid == 0) {
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) ::dup2(err, 2);
    ::close(toChild[1]);
    ::close(fromChild[0]);
    char* argv[] = {const_cast<char*>(kProgram.c_str()), nullptr};
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  // The parent has closed its copies of the child's ends, so a read from `out` reports the end
  // once the child's side is closed.
  child.in = toChild[1];
  child.out = fromChild[0];
  return child;
}

// Reads the child's lines; `onLine` sees each; false when the line `until` did not come in time.
class LineReader {
 public:
  explicit LineReader(int fd) : m_fd(fd) {}
  // Takes complete lines from the buffer before it looks at the clock or the pipe. Lines behind
  // `until` stay buffered for the next call. Once the pipe has ended, a call returns false without
  // waiting, and a last line without a newline is never delivered.
  bool readUntil(const std::string& until, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t end;
      while ((end = m_buffer.find('\n')) != std::string::npos) {
        lines.push_back(m_buffer.substr(0, end));
        m_buffer.erase(0, end + 1);
        if (lines.back() == until) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline || m_eof) return false;
      pollfd p{m_fd, POLLIN, 0};
      // Waits at most 100 ms at a time, so the deadline is overrun by no more than about that. A
      // closed pipe also wakes poll(), and the read of 0 bytes then marks the end.
      if (::poll(&p, 1, 100) > 0) {
        char chunk[512];
        const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
        if (n <= 0) {
          m_eof = true;
        } else {
          m_buffer.append(chunk, static_cast<size_t>(n));
        }
      }
    }
  }
  // Collects the lines of all calls, including the awaited ones, so the test can compare the whole
  // output at the end.
  std::vector<std::string> lines;

 private:
  int m_fd;
  std::string m_buffer;
  bool m_eof = false;
};

std::string read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The result points into `windows`, so the caller must keep that vector alive and unchanged while
// it uses the pointer.
const gui::TopLevelWindow* titled(const std::vector<gui::TopLevelWindow>& windows, const std::string& title) {
  for (const auto& w : windows) {
    if (w.title == title) return &w;
  }
  return nullptr;
}

bool rootMapped() {
  for (const auto& w : gui::topLevelWindows()) {
    if (w.title == "Flow root" && w.mapped) return true;
  }
  return false;
}

// Counts exact matches only; blended pixels at edges do not count.
int pixelsOf(const wxImage& image, unsigned char r, unsigned char g, unsigned char b) {
  int n = 0;
  for (int y = 0; y < image.GetHeight(); ++y)
    for (int x = 0; x < image.GetWidth(); ++x)
      n += (image.GetRed(x, y) == r && image.GetGreen(x, y) == g && image.GetBlue(x, y) == b) ? 1 : 0;
  return n;
}

}  // namespace

TEST(FlowWalk, ANewUserWalksTheFlowAndTheProgramEnds) {
  wxInitializer wx;  // the images of the screenshots
  tessaband::test::MachineRoot machine;
  tessaband::test::XvfbServer server;
  ASSERT_TRUE(server.running());
  // Must come before start(), because the forked program inherits its environment from this
  // process.
  server.applyEnvironment();
  const std::string err = (machine.path() / "walk.err").string();
  Child child = start(err);
  ASSERT_GT(child.pid, 0);
  LineReader reader(child.out);

  ASSERT_TRUE(reader.readUntil("popup open 1", 30s)) << read(err);
  // The popup over the visible screen; the hidden root never mapped.
  wxImage screen;
  // The line "popup open 1" does not prove that the windows are painted, so the screen is grabbed
  // again until both colours cover enough pixels: more than 37500 (250 * 150) green and 10000 blue
  // ones. `screen` keeps the last grab for the screenshot, even when the wait fails.
  const bool drawn = tessaband::test::eventually(
      [&] {
        screen = gui::grabScreen();
        return pixelsOf(screen, 0x30, 0xa0, 0x30) > 250 * 150 && pixelsOf(screen, 0x30, 0x60, 0xc0) > 10000;
      },
      5s, 100ms);
  gui::saveScreenshot(screen, "popup_over_screen");
  EXPECT_TRUE(drawn) << "the popup's green and the screen's blue are not both on the screen";
  const auto windows = gui::topLevelWindows();
  const auto* popup = titled(windows, "Flow popup");
  const auto* first = titled(windows, "Flow screen");
  ASSERT_NE(popup, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(popup->mapped);
  EXPECT_TRUE(first->mapped);
  EXPECT_EQ(first->transientFor, 0u);
  EXPECT_FALSE(rootMapped());

  // The program has waited on the first popup so far; this line and the closed stdin let the rest
  // of the flow run.
  ASSERT_EQ(::write(child.in, "go\n", 3), 3);
  ::close(child.in);
  bool rootEverMapped = false;
  // Up to 300 rounds of 100 ms, about 30 seconds. Reading in short rounds leaves room to look for
  // a mapped root window after each one.
  for (int i = 0; i < 300 && !reader.readUntil("the main loop ended", 100ms); ++i)
    rootEverMapped |= rootMapped();
  EXPECT_FALSE(rootEverMapped);

  int status = 0;
  pid_t reaped = 0;
  // With WNOHANG, waitpid() answers 0 while the child still runs, so any other answer ends the
  // wait.
  tessaband::test::eventually([&] { return (reaped = ::waitpid(child.pid, &status, WNOHANG)) != 0; }, 10s,
                              100ms);
  // A child that hangs is killed and reaped, so the test fails at WIFEXITED instead of blocking or
  // leaving a process behind.
  if (reaped == 0) {
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, &status, 0);
  }
  ::close(child.out);
  ASSERT_TRUE(WIFEXITED(status)) << read(err);
  EXPECT_EQ(WEXITSTATUS(status), 0) << read(err);
  // The first two lines came before "go" was sent, the others after it. The comparison covers the
  // full output, so an extra, missing or reordered line fails.
  const std::vector<std::string> expected = {"screen: shown",
                                             "popup open 1",
                                             "popup: closing",
                                             "screen: empty result",
                                             "popup open 2",
                                             "screen: result proxy_authentication_ok",
                                             "root: the screen is closed",
                                             "the main loop ended"};
  EXPECT_EQ(reader.lines, expected) << read(err);
}

// The shipped wording on a panel, in each language of the wording, under an Xvfb server of the
// test's own: the language follows LANG, every character has a glyph (no boxes), no label is
// clipped, and the panel runs right to left in Arabic only (the blue marker that starts the button
// row stands at the right). Screenshots: WordingPanel.EveryLanguage.<language>.png.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <wx/init.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include "testsupport/gui/gui_harness.h"
#include "testsupport/gui/xvfb_server.h"
#include "testsupport/machine_root.h"
#include "testsupport/poll.h"

using namespace std::chrono_literals;

namespace {

namespace gui = tessaband::test::gui;

const std::string kProgram = std::string(TB_TOOLS_DIR) + "/wording_panel/wording_panel";

// The panel program with LANG set (and no other locale variable), its stdin and stdout piped.
struct Panel {
  pid_t pid = -1;
  int in = -1;
  int out = -1;

  bool start(const std::string& lang, const std::string& errFile) {
    int toChild[2];
    int fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return false;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) ::dup2(err, 2);
      ::close(toChild[1]);
      ::close(fromChild[0]);
      for (const char* name : {"LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LANGUAGE"}) ::unsetenv(name);
      ::setenv("LANG", lang.c_str(), 1);
      char* argv[] = {const_cast<char*>(kProgram.c_str()), nullptr};
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in = toChild[1];
    out = fromChild[0];
    return pid > 0;
  }

  // The "key value" lines up to "shown"; empty when it does not come in time.
  std::map<std::string, std::string> readReport(std::chrono::milliseconds limit) {
    std::map<std::string, std::string> report;
    std::string buffer;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      size_t end;
      while ((end = buffer.find('\n')) != std::string::npos) {
        const std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        if (line == "shown") return report;
        const size_t space = line.rfind(' ');
        if (space != std::string::npos) report[line.substr(0, space)] = line.substr(space + 1);
      }
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char chunk[512];
        const ssize_t n = ::read(out, chunk, sizeof chunk);
        if (n <= 0) return {};
        buffer.append(chunk, static_cast<size_t>(n));
      }
    }
    return {};
  }

  // Closes its stdin and waits for its end (killed after 10 s); the exit status.
  int stop() {
    ::close(in);
    int status = 0;
    pid_t reaped = 0;
    tessaband::test::eventually([&] { return (reaped = ::waitpid(pid, &status, WNOHANG)) != 0; }, 10s, 100ms);
    if (reaped == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    ::close(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

std::string read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The columns of the marker's blue: first and last; -1 when it is not on the image.
std::pair<int, int> markerColumns(const wxImage& image) {
  int first = -1;
  int last = -1;
  for (int y = 0; y < image.GetHeight(); ++y)
    for (int x = 0; x < image.GetWidth(); ++x)
      if (image.GetRed(x, y) == 0x20 && image.GetGreen(x, y) == 0x40 && image.GetBlue(x, y) == 0xe0) {
        if (first < 0 || x < first) first = x;
        if (x > last) last = x;
      }
  return {first, last};
}

}  // namespace

TEST(WordingPanel, EveryLanguage) {
  wxInitializer wx;  // the images of the screenshots
  struct Case {
    const char* lang;
    const char* language;
    const char* direction;
  };
  const Case cases[] = {
      {"en_US.UTF-8", "english", "ltr"},
      {"ja_JP.UTF-8", "japanese", "ltr"},
      {"ar_EG.UTF-8", "arabic", "rtl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    tessaband::test::MachineRoot machine;
    tessaband::test::XvfbServer server;
    ASSERT_TRUE(server.running());
    server.applyEnvironment();
    const std::string err = (machine.path() / "panel.err").string();
    Panel panel;
    ASSERT_TRUE(panel.start(c.lang, err));
    const auto report = panel.readReport(30s);
    ASSERT_FALSE(report.empty()) << read(err);
    // The frame has been mapped; a moment more for the first paint.
    wxImage screen;
    std::pair<int, int> marker{-1, -1};
    tessaband::test::eventually(
        [&] {
          screen = gui::grabScreen(wxRect(0, 0, 600, 420));
          marker = markerColumns(screen);
          return marker.first >= 0;
        },
        3s, 100ms);
    gui::saveScreenshot(screen, c.language);
    EXPECT_EQ(report.at("language"), c.language);
    EXPECT_EQ(report.at("direction"), c.direction);
    EXPECT_EQ(report.at("unknown glyphs"), "0") << "characters drawn as boxes";
    EXPECT_EQ(report.at("clipped"), "0");
    ASSERT_GE(marker.first, 0) << "the marker is not on the screen";
    EXPECT_EQ(marker.second - marker.first + 1, 40);
    if (std::string(c.direction) == "rtl") {
      EXPECT_GT(marker.first, 300) << "the button row does not start at the right";
    } else {
      EXPECT_LT(marker.second, 300) << "the button row does not start at the left";
    }
    EXPECT_EQ(panel.stop(), 0) << read(err);
  }
}

// mtessman's screens started where no display opens: without DISPLAY (as over SSH), and with the
// DISPLAY of an X server that lets in only the clients with its cookie but without the
// XAUTHORITY that holds it (as pkexec starts the program when the session gives none), as root and
// as root carrying an ordinary account. The run ends after its checks with 255 and one line on
// stderr and in its log that names the display, having started and changed nothing.
#include <gtest/gtest.h>

#include <sstream>

#include "installer/helmswardn/program/tests/mtessman_fixture.h"
#include "platform/testing/child_process.h"
#include "testsupport/gui/xvfb_server.h"

using namespace mtessman_test;

namespace {

// The lines of a text.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST_F(MtessmanTest, ScreensWithoutADisplayThatOpensEndWithOneLineHavingChangedNothing) {
  tessaband::test::XvfbServer guarded((h.root() / "x-authority").string());
  ASSERT_TRUE(guarded.running());
  const auto ordinary = tessaband::test::ensureTestUser("tbman_user");
  ASSERT_EQ(run({"--install"}).exitCode, 0);
  ASSERT_TRUE(noProgramRuns());
  // A stopped service: a start of the screens would start it.
  ASSERT_EQ(run({"--stop"}).exitCode, 0);
  ASSERT_NE(h.query().find("STOPPED"), std::string::npos) << h.query();

  const std::string noDisplay = "no display to open: DISPLAY is not set";
  const std::string refused = "the display \"" + guarded.display() +
                              "\" cannot be opened: Authorization required, but no authorization protocol "
                              "specified";
  const struct {
    const char* what;
    tessaband::platform::Environment env;
    std::string line;
  } cases[] = {
      {"root without DISPLAY", {}, noDisplay},
      {"root on a display without its authority", {{"DISPLAY", guarded.display()}}, refused},
      {"root carrying an ordinary account, without DISPLAY",
       {{"PKEXEC_UID", std::to_string(ordinary.uid)}},
       noDisplay},
      {"root carrying an ordinary account, on a display without its authority",
       {{"DISPLAY", guarded.display()}, {"PKEXEC_UID", std::to_string(ordinary.uid)}},
       refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tessaband::platform::Environment env = c.env;
    env.emplace_back("TESSABAND_ROOT", h.root().string());
    env.emplace_back("PATH", "/usr/bin:/bin");
    env.emplace_back("HOME", "/root");
    env.emplace_back("LANG", "en_US.UTF-8");
    const fs::path out = h.root() / ("display-" + std::to_string(&c - cases) + ".out");
    const auto before = logFiles();
    tessaband::platform::StartOptions options;
    options.environment = env;
    options.outputFile = out.string();
    std::error_code ec;
    const auto pid = tessaband::platform::startProcess(program().string(), {program().string()}, options, ec);
    ASSERT_TRUE(pid) << ec.message();
    const int code = tessaband::platform::testing::waitForChildWithin(*pid, std::chrono::seconds(60));
    const Run r = collect(before, code);
    EXPECT_EQ(code, 255) << r.logText();
    EXPECT_EQ(linesOf(tessaband::test::readTextFile(out)), std::vector<std::string>{"mtessman: " + c.line});
    EXPECT_TRUE(r.logged("[Error]") && r.logged(c.line)) << r.logText();
    EXPECT_FALSE(r.logged("gui_mode")) << "no screen started\n" << r.logText();
    EXPECT_NE(h.query().find("STOPPED"), std::string::npos) << "the service was not started: " << h.query();
    EXPECT_TRUE(programProcesses().empty());
  }
}

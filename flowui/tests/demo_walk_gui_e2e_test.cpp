// The demonstration walk under an Xvfb server of the test's own, in English, Japanese and Arabic:
// its steps and exit code, no layout fault on any screen, the grid's stripes, the masked picture,
// the progress bar at 40 % and, in Arabic, the screens laid out right to left. The program saves
// its own screenshots: DemoWalk.<test>.<lang>_<screen>.png.
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <wx/image.h>
#include <wx/init.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/gui/gui_harness.h"
#include "testsupport/gui/walk_report.h"
#include "testsupport/gui/xvfb_server.h"
#include "testsupport/machine_root.h"

using namespace std::chrono_literals;
namespace gui = tessaband::test::gui;

namespace {

// TB_TOOLS_DIR has to be defined by the build as a string, or this file does not compile.
const std::string kProgram = std::string(TB_TOOLS_DIR) + "/demo_walk";

// Holds bare pointers, so the texts must outlive the walk. Literals do, and the missing-locale
// test keeps its std::string alive until the end of its body for the same reason.
struct Language {
  const char* test;  // the test's name
  const char* lang;  // LANG
  const char* tag;   // the screenshots' language part
  bool rightToLeft;
};

using Run = tessaband::test::walk_shell::WalkRun;

// The last argument is the final expected step of walkIn with "step: " in front. If the program's
// closing step is reworded, both places have to change together.
Run walk(const Language& language, const std::string& errFile) {
  return tessaband::test::walk_shell::runWalkTool(kProgram, language.test, language.lang, errFile, 90s,
                                                  "step: the main loop ended");
}

// The match is exact on all three channels, so blended edge pixels do not count. Callers therefore
// use a generous lower bound for colours that must be there, and zero for one that must not.
int count(const wxImage& image, const wxColour& colour) {
  int n = 0;
  for (int y = 0; y < image.GetHeight(); ++y)
    for (int x = 0; x < image.GetWidth(); ++x)
      n += image.GetRed(x, y) == colour.Red() && image.GetGreen(x, y) == colour.Green() &&
                   image.GetBlue(x, y) == colour.Blue()
               ? 1
               : 0;
  return n;
}

// The mean x of the pixels of that colour; -1 when there are none.
int meanX(const wxImage& image, const wxColour& colour) {
  // The sum can outgrow an int: a one-colour image of 2000 by 2000 pixels adds up to
  // 3,998,000,000.
  long long sum = 0;
  int n = 0;
  for (int y = 0; y < image.GetHeight(); ++y)
    for (int x = 0; x < image.GetWidth(); ++x)
      if (image.GetRed(x, y) == colour.Red() && image.GetGreen(x, y) == colour.Green() &&
          image.GetBlue(x, y) == colour.Blue()) {
        sum += x;
        ++n;
      }
  // The division drops the fraction, so pixels at x 10 and 13 give 11. No real mean is negative,
  // which keeps -1 free to mean "none".
  return n ? static_cast<int>(sum / n) : -1;
}

// Compares whole lines, so "faults popup 0" is not found in "faults popup 01".
bool has(const std::vector<std::string>& lines, const std::string& line) {
  for (const auto& l : lines)
    if (l == line) return true;
  return false;
}

// Returns void because the ASSERT macros leave the function with a plain return. They end only
// this helper, not the calling test, so each test calls it as its last step.
void walkIn(const Language& language) {
  // Brings wxWidgets up in the test process itself, which needs the PNG handler to read the
  // screenshot back. The handler belongs to wxImage once added and goes away with the library, so
  // each call adds a new one.
  wxInitializer wx;
  wxImage::AddHandler(new wxPNGHandler);
  tessaband::test::MachineRoot machine;
  tessaband::test::XvfbServer server;
  ASSERT_TRUE(server.running());
  // Comes before the walk because a program takes over its environment when it starts.
  server.applyEnvironment();
  const std::string err = (machine.path() / "walk.err").string();
  const Run run = walk(language, err);
  std::string all;
  for (const auto& l : run.checks) all += l + "\n";
  // Compared as a whole, so a missing, additional or reordered step fails. The popup opens twice:
  // OK brings "blue sky" back to page two, and the second time it ends without a result.
  const std::vector<std::string> expected = {"page one: shown",
                                             "page one: typed Tessa, check, fast",
                                             "page two: shown",
                                             "popup: shown 1",
                                             "popup: OK",
                                             "page two: result blue sky",
                                             "popup: shown 2",
                                             "page two: no result",
                                             "page two: closing the screen",
                                             "root: the screen is closed",
                                             "the main loop ended"};
  EXPECT_EQ(run.steps, expected) << all << run.err;
  EXPECT_EQ(run.exitCode, 0) << run.err;

  const std::string direction = language.rightToLeft ? "rtl" : "ltr";
  // Both lines must be present for each screen, so a screen that reported nothing fails just like
  // one with faults.
  for (const char* screen : {"page_one", "page_two", "popup"}) {
    EXPECT_TRUE(has(run.checks, std::string("faults ") + screen + " 0")) << screen << "\n" << all;
    EXPECT_TRUE(has(run.checks, std::string("direction ") + screen + " " + direction)) << screen << "\n"
                                                                                       << all;
  }
  // Stays -1 when no "bar " line is found, which then fails the lower bound. "bar 40" is read from
  // offset 4 and gives 40; with several such lines the last one counts.
  int bar = -1;
  for (const auto& l : run.checks)
    if (l.rfind("bar ", 0) == 0) bar = std::atoi(l.c_str() + 4);
  EXPECT_GE(bar, 35) << all;
  EXPECT_LE(bar, 45) << all;

  // For Arabic this ends in "/DemoWalk.Arabic.ar_page_one.png", so the test and tag fields must
  // agree with the name the program saves under.
  const std::string shot =
      gui::screenshotFolder() + "/DemoWalk." + language.test + "." + language.tag + "_page_one.png";
  wxImage page;
  ASSERT_TRUE(page.LoadFile(shot, wxBITMAP_TYPE_PNG)) << shot;
  EXPECT_GT(count(page, wxColour(236, 244, 226)), 2000) << "the even rows' colour";
  EXPECT_GT(count(page, wxColour(226, 236, 250)), 2000) << "the odd rows' colour";
  EXPECT_EQ(count(page, wxColour(255, 0, 255)), 0) << "magenta around the picture";
  // The picture's blue square: right of the middle left to right, left of it right to left.
  const int pictureX = meanX(page, wxColour(20, 60, 200));
  // Must be fatal: the -1 of an absent picture would otherwise pass the right-to-left check below,
  // being less than half the width.
  ASSERT_GE(pictureX, 0) << "the picture is not on page one";
  if (language.rightToLeft) {
    EXPECT_LT(pictureX, page.GetWidth() / 2);
  } else {
    EXPECT_GT(pictureX, page.GetWidth() / 2);
  }
}

// A language of the toolkit whose locale this machine lacks (none of the script's), or empty.
std::string missingLocale() {
  // Copied into a string because later setlocale calls may overwrite the text behind the returned
  // pointer.
  const std::string kept = std::setlocale(LC_ALL, nullptr);
  std::string missing;
  for (const char* candidate : {"cy_GB.UTF-8", "eu_ES.UTF-8", "is_IS.UTF-8", "mt_MT.UTF-8"}) {
    // A null result leaves the locale as it was, but a success switches the whole process to the
    // candidate. That is why the kept locale is put back after the loop, whichever way it ended.
    if (!std::setlocale(LC_ALL, candidate)) {
      missing = candidate;
      break;
    }
  }
  std::setlocale(LC_ALL, kept.c_str());
  return missing;
}

}  // namespace

TEST(DemoWalk, AMissingLocaleEndsTheWalkNamingTheSetUpScript) {
  const std::string lang = missingLocale();
  if (lang.empty()) GTEST_SKIP() << "every candidate locale is installed here";
  wxInitializer wx;
  tessaband::test::MachineRoot machine;
  tessaband::test::XvfbServer server;
  ASSERT_TRUE(server.running());
  server.applyEnvironment();
  // The tag "cy" has no effect here, since only walkIn builds a screenshot name from it.
  const auto run = walk({"MissingLocale", lang.c_str(), "cy", false}, (machine.path() / "walk.err").string());
  EXPECT_EQ(run.exitCode, 4) << run.err;
  EXPECT_TRUE(run.steps.empty());
  // Fatal, because the next line reads the first element.
  ASSERT_EQ(run.checks.size(), 1u);
  EXPECT_EQ(run.checks[0], "failed: the locale " + lang + " is not installed; run scripts/install-deps.sh");
}

TEST(DemoWalk, English) { walkIn({"English", "en_US.UTF-8", "en", false}); }
TEST(DemoWalk, Japanese) { walkIn({"Japanese", "ja_JP.UTF-8", "ja", false}); }
TEST(DemoWalk, Arabic) { walkIn({"Arabic", "ar_EG.UTF-8", "ar", true}); }

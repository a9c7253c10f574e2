// GUIApp run through SetupHelper::runGui in the probe program, one process per case, under an Xvfb
// server of the test's own: the test flow's first screen appears and real input closes it (exit
// code 0, OnExit once, the model released after OnExit), and the runs that must not start the
// toolkit or must not show a window.
#include <gtest/gtest.h>
#include <wx/init.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/CommonDirectory.h"
#include "common/StringUtl.h"
#include "installer/helmswardn/program/tests/probe_run.h"
#include "testsupport/gui/gui_harness.h"
#include "testsupport/gui/xvfb_server.h"
#include "testsupport/machine_root.h"
#include "testsupport/poll.h"

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
namespace gui = tessaband::test::gui;
using tessaband::test::ProbeRun;

// The lines after the probe's first two ("xrc ...", "wording ...").
std::vector<std::string> events(const std::vector<std::string>& lines) {
  return lines.size() > 2 ? std::vector<std::string>(lines.begin() + 2, lines.end())
                          : std::vector<std::string>();
}

int pixelsOf(const wxImage& image, unsigned char r, unsigned char g, unsigned char b) {
  int n = 0;
  for (int y = 0; y < image.GetHeight(); ++y)
    for (int x = 0; x < image.GetWidth(); ++x)
      n += (image.GetRed(x, y) == r && image.GetGreen(x, y) == g && image.GetBlue(x, y) == b) ? 1 : 0;
  return n;
}

bool mappedTitled(const std::string& title) {
  for (const auto& w : gui::topLevelWindows()) {
    if (w.title == title && w.mapped) return true;
  }
  return false;
}

class GUIAppE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.running());
    server.applyEnvironment();
  }

  // The probes of the current machine log into its shared data folder.
  static void logIntoMachine() {
    std::ofstream(StringUtl::toUtf8(tessaband::CommonDirectory().getPath()) + "logsetting.json")
        << R"({"output_type":"file"})";
  }

  // Everything the probes of the current machine logged.
  static std::string probeLog() {
    std::string all;
    const fs::path folder = StringUtl::toUtf8(tessaband::ApplicationData(L"gui_app_probe").getPath());
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      std::ifstream in(entry.path());
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }

  fs::path errFile(const std::string& name) const { return machine.path() / (name + ".err"); }

  wxInitializer wx;  // the images of the screenshots
  tessaband::test::MachineRoot machine;
  tessaband::test::XvfbServer server;
};

// The first screen is shown in each interface language; Escape through the X server closes it, the
// root closes after it and the main loop ends with 0.
TEST_F(GUIAppE2ETest, FlowRunsToItsFirstScreenAndEndsCleanlyWhenTheUserClosesIt) {
  for (const std::string language : {"en_US.UTF-8", "ja_JP.UTF-8", "ar_EG.UTF-8"}) {
    SCOPED_TRACE(language);
    ProbeRun probe("flow", {{"LANG", language}, {"LC_ALL", ""}, {"LANGUAGE", ""}, {"LC_MESSAGES", ""}},
                   errFile("flow"));
    ASSERT_TRUE(probe.started());
    ASSERT_TRUE(probe.readUntil("screen shown", 30s)) << probe.errors();
    wxImage screen;
    const bool drawn = tessaband::test::eventually(
        [&] {
          screen = gui::grabScreen();
          return pixelsOf(screen, 0x30, 0x60, 0xc0) > 10000 && pixelsOf(screen, 0xe0, 0xe0, 0xe0) > 10000;
        },
        5s, 100ms);
    gui::saveScreenshot(screen, "first_screen_" + language.substr(0, 2));
    EXPECT_TRUE(drawn) << "the screen's blue and its page are not on the screen";
    EXPECT_TRUE(mappedTitled("Flow screen"));
    EXPECT_FALSE(mappedTitled("Flow root"));

    probe.writeLine("go");
    EXPECT_EQ(probe.finish(), 0) << probe.errors();
    const std::vector<std::string> expected = {"OnInit", "OnInit 1",       "screen shown", "main loop 0",
                                               "OnExit", "model released", "runGui 1"};
    EXPECT_EQ(events(probe.lines), expected) << probe.errors();
    ASSERT_GE(probe.lines.size(), 2u);
    EXPECT_NE(probe.lines[1], "wording tess_service_description") << "the shipped wording was not loaded";
  }
}

// Whether the text holds only ASCII (Latin letters, digits, spaces and punctuation).
bool isAscii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The digits and Latin letters of the grids are drawn in one face, the same in every language:
// in Japanese the version and date cells (digits alone) in the face of the names' Latin words
// beside them, not in the Japanese face; the kana and kanji in a face of their own; the Arabic
// words of an Arabic row in the face of its digits. Each case is a GUI start through runGui with
// the program's language; the probe asks the text layout which face draws each run of each cell.
TEST_F(GUIAppE2ETest, TheGridsDrawDigitsAndLatinLettersInOneFaceInEveryLanguage) {
  struct Run {
    std::string family;
    std::string text;
  };
  std::map<std::string, std::string> latinFaceOf;  // language: the face of its ASCII runs
  for (const std::string language : {"ja_JP.UTF-8", "en_US.UTF-8", "ar_EG.UTF-8"}) {
    SCOPED_TRACE(language);
    std::string japaneseFace;  // named in the language's own words
    ProbeRun probe("faces", {{"LANG", language}, {"LC_ALL", ""}, {"LANGUAGE", ""}, {"LC_MESSAGES", ""}},
                   errFile("faces"));
    ASSERT_TRUE(probe.started());
    ASSERT_TRUE(probe.readUntil("screen shown", 30s)) << probe.errors();
    probe.writeLine("go");
    EXPECT_EQ(probe.finish(), 0) << probe.errors();
    std::string all;
    std::multimap<std::string, Run> runs;  // cell: its runs
    for (const std::string& line : probe.lines) {
      all += line + "\n";
      if (line.rfind("face ", 0) != 0) continue;
      const auto space = line.find(' ', 5);
      const auto bar = line.find('|', space);
      ASSERT_NE(bar, std::string::npos) << line;
      runs.emplace(line.substr(5, space - 5),
                   Run{line.substr(space + 1, bar - space - 1), line.substr(bar + 1)});
    }
    ASSERT_NE(all.find("language " + language.substr(0, 2)), std::string::npos) << all;
    for (const char* cell : {"name", "version", "date", "description"})
      ASSERT_EQ(runs.count(cell) > 0, true) << cell << "\n" << all;
    const std::string latin = runs.find("name")->second.family;
    EXPECT_EQ(runs.count("name"), 1u) << all;
    for (const auto& [cell, run] : runs) {
      if (isAscii(run.text)) {
        EXPECT_EQ(run.family, latin) << cell << " \"" << run.text << "\"\n" << all;
      } else if (static_cast<unsigned char>(run.text[0]) == 0xe3 ||
                 static_cast<unsigned char>(run.text[0]) == 0xe6) {
        // Kana and kanji: a face of their own, one for all of them.
        EXPECT_NE(run.family, latin) << cell << " \"" << run.text << "\"\n" << all;
        if (japaneseFace.empty()) japaneseFace = run.family;
        EXPECT_EQ(run.family, japaneseFace) << cell << " \"" << run.text << "\"\n" << all;
      } else {
        // The Arabic words: the face of the digits beside them.
        EXPECT_EQ(run.family, latin) << cell << " \"" << run.text << "\"\n" << all;
      }
    }
    latinFaceOf[language] = latin;
  }
  EXPECT_EQ(latinFaceOf["ja_JP.UTF-8"], latinFaceOf["en_US.UTF-8"]);
  EXPECT_EQ(latinFaceOf["ar_EG.UTF-8"], latinFaceOf["en_US.UTF-8"]);
}

TEST_F(GUIAppE2ETest, RunsWithoutFlowNeverShowAWindowAndFail) {
  struct Case {
    const char* kase;
    std::vector<std::string> events;
    bool toolkitRan;  // wxEntry ran and gave -1
  };
  const Case cases[] = {
      // Refused before the toolkit is touched: no OnInit, no exit code; without an application
      // object the model goes with runGui's own reference.
      {"no-model", {"runGui 0", "application object kept"}, false},
      {"no-app", {"model released", "runGui 0"}, false},
      // OnInit fails: the toolkit ends at once with -1, without OnExit; the model goes with the
      // application object at the toolkit's clean-up.
      {"no-factory", {"OnInit", "OnInit 0", "model released", "runGui 0"}, true},
      {"no-appinfo", {"OnInit", "OnInit 0", "model released", "runGui 0"}, true},
      {"no-container", {"OnInit", "OnInit 0", "model released", "runGui 0"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kase);
    tessaband::test::MachineRoot caseMachine;
    logIntoMachine();
    ProbeRun probe(c.kase, {}, errFile(c.kase));
    ASSERT_TRUE(probe.started());
    EXPECT_EQ(probe.finish(), 1) << probe.errors();
    EXPECT_EQ(events(probe.lines), c.events) << probe.errors();
    const std::string log = probeLog();
    EXPECT_EQ(log.find("exit code=-1") != std::string::npos, c.toolkitRan) << log;
    EXPECT_EQ(log.find("exit code=0"), std::string::npos) << log;
  }
}

// The service's stop, from another thread, closes the shown screen and ends the main loop well
// within its bound, and the run ends as one that closed (the watchdog of the bound joined). A stop
// after an application that never started reaches nothing.
TEST_F(GUIAppE2ETest, AStopEndsTheScreensWithinTheirBoundAndAFailedStartIsNotReached) {
  logIntoMachine();
  {
    ProbeRun probe("stop", {}, errFile("stop"));
    ASSERT_TRUE(probe.started());
    EXPECT_EQ(probe.finish(), 0) << probe.errors();
    const std::vector<std::string> expected = {"OnInit", "OnInit 1",       "screen shown", "main loop 0",
                                               "OnExit", "model released", "runGui 1"};
    EXPECT_EQ(events(probe.lines), expected) << probe.errors();
    const std::string log = probeLog();
    EXPECT_NE(log.find("the screens close: the program was stopped"), std::string::npos) << log;
    EXPECT_EQ(log.find("the screens did not close"), std::string::npos) << log;
  }
  tessaband::test::MachineRoot failedMachine;
  logIntoMachine();
  ProbeRun probe("stop-after-failure", {}, errFile("stop-after-failure"));
  ASSERT_TRUE(probe.started());
  EXPECT_EQ(probe.finish(), 1) << probe.errors();
  const std::vector<std::string> expected = {"OnInit", "OnInit 0", "model released", "runGui 0", "stopped"};
  EXPECT_EQ(events(probe.lines), expected) << probe.errors();
  const std::string log = probeLog();
  EXPECT_EQ(log.find("the screens close"), std::string::npos) << log;
}

}  // namespace

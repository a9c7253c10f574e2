// What another account may plant for the GUI of the main program: a working folder and a home
// with layouts and wording of its own, and the XDG variables pointing there. The probe runs as
// root from that folder and still loads the layout file and the wording beside its executable.
#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/init.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "installer/helmswardn/program/tests/probe_run.h"
#include "testsupport/gui/gui_harness.h"
#include "testsupport/gui/xvfb_server.h"
#include "testsupport/machine_root.h"
#include "testsupport/poll.h"
#include "testsupport/test_users.h"

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
namespace gui = tessaband::test::gui;
using tessaband::test::ProbeRun;

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

int pixelsOf(const wxImage& image, unsigned char r, unsigned char g, unsigned char b) {
  int n = 0;
  for (int y = 0; y < image.GetHeight(); ++y)
    for (int x = 0; x < image.GetWidth(); ++x)
      n += (image.GetRed(x, y) == r && image.GetGreen(x, y) == g && image.GetBlue(x, y) == b) ? 1 : 0;
  return n;
}

TEST(GUIAppSecurityTest, PlantedFolderAndEnvironmentSteerNeitherLayoutNorWording) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  const auto planter = tessaband::test::ensureTestUser("tbprog_plant");
  wxInitializer wx;
  tessaband::test::MachineRoot machine;
  tessaband::test::XvfbServer server;
  ASSERT_TRUE(server.running());
  server.applyEnvironment();

  // The account's folder: the test layouts with the screen red instead of blue under every name
  // the probe might look for, and the shipped wording with one text of its own, in every form a
  // lookup through the working folder, the home or the XDG folders could find.
  const fs::path planted = machine.path() / "planted";
  const std::string layout =
      replaced(readText(std::string(TB_SOURCE_DIR) + "/flowui/tests/layouts/flow.xrc"), "#3060c0", "#c00000");
  for (const fs::path& folder : {planted, planted / "share", planted / "config"}) {
    fs::create_directories(folder / "wording");
    for (const char* name : {"gui_app_probe.xrc", "flow.xrc", "common.xrc"}) writeText(folder / name, layout);
    for (const auto& entry : fs::directory_iterator(std::string(TB_SOURCE_DIR) + "/wording/files")) {
      std::string text = readText(entry.path());
      const auto key = text.find("\"tess_service_description\"");
      if (key != std::string::npos) {
        const auto start = text.find('"', text.find(':', key)) + 1;
        text.replace(start, text.find('"', start) - start, "PLANTED");
      }
      writeText(folder / "wording" / entry.path().filename(), text);
    }
  }
  for (const auto& entry : fs::recursive_directory_iterator(planted))
    ASSERT_EQ(::lchown(entry.path().c_str(), planter.uid, planter.gid), 0);
  ASSERT_EQ(::lchown(planted.c_str(), planter.uid, planter.gid), 0);

  ProbeRun probe("flow",
                 {{"LANG", "en_US.UTF-8"},
                  {"HOME", planted.string()},
                  {"XDG_DATA_HOME", (planted / "share").string()},
                  {"XDG_CONFIG_HOME", (planted / "config").string()},
                  {"XDG_DATA_DIRS", (planted / "share").string()},
                  {"XDG_CONFIG_DIRS", (planted / "config").string()}},
                 machine.path() / "probe.err", planted);
  ASSERT_TRUE(probe.started());
  ASSERT_TRUE(probe.readUntil("screen shown", 30s)) << probe.errors();
  wxImage screen;
  const bool drawn = tessaband::test::eventually(
      [&] {
        screen = gui::grabScreen();
        return pixelsOf(screen, 0x30, 0x60, 0xc0) > 10000 && pixelsOf(screen, 0xe0, 0xe0, 0xe0) > 10000;
      },
      5s, 100ms);
  gui::saveScreenshot(screen, "from_planted_folder");
  EXPECT_TRUE(drawn) << "the screen's own blue is not on the screen";
  EXPECT_LT(pixelsOf(screen, 0xc0, 0x00, 0x00), 100) << "the planted layout is on the screen";
  probe.writeLine("go");
  EXPECT_EQ(probe.finish(), 0) << probe.errors();

  ASSERT_GE(probe.lines.size(), 2u);
  EXPECT_EQ(probe.lines[0], "xrc " + std::string(TB_TOOLS_DIR) + "/gui_app_probe.xrc");
  EXPECT_EQ(probe.lines[1].find("PLANTED"), std::string::npos) << probe.lines[1];
  EXPECT_NE(probe.lines[1], "wording tess_service_description");
  EXPECT_NE(probe.lines[1], "wording ");
}

}  // namespace

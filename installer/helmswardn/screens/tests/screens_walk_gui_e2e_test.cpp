// The main program's screens walked on real windows (tests/tools/screens_walk.cpp) under an Xvfb
// server of the test's own: the tour of every screen in English, Japanese and Arabic, and the
// scenarios a new user meets in English. Every screen is free of layout faults and shows the
// texts of its wording; the program ends with 0. The walk saves its own screenshots:
// ScreensWalk.<test>.<lang>_<screen>.png.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

const std::string kProgram = std::string(TB_TOOLS_DIR) + "/screens_walk";

using WalkRun = tessaband::test::walk_shell::WalkRun;

std::string read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  for (const auto& l : lines)
    if (l == line) return true;
  return false;
}

std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

class ScreensWalk : public ::testing::Test {
 public:
  WalkRun walk(const std::string& scenario, const char* lang, const std::string& destination = "exp") {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    server.applyEnvironment();
    const std::string plugin = (machine.path() / "plugin.json").string();
    std::ofstream(plugin) << "{\"destination\": \"" << destination << "\"}";
    const std::string work = (machine.path() / "work").string();
    const std::string err = (machine.path() / "walk.err").string();
    return tessaband::test::walk_shell::runWalkTool(
        kProgram, test, lang, err, 170s, "",
        {"--scenario", scenario, "--plugin-json", plugin, "--work", work});
  }

  // Every screen of the list showed, without layout faults and with the texts of its wording, in
  // the expected direction; its screenshot is there.
  void expectScreens(const WalkRun& run, const std::vector<std::string>& screens, const std::string& tag,
                     bool rightToLeft) {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (const auto& screen : screens) {
      EXPECT_TRUE(has(run.steps, "shown " + screen)) << screen << "\n" << run.all << run.err;
      EXPECT_TRUE(has(run.checks, "faults " + screen + " 0")) << screen << "\n" << run.all;
      // Every static text stands at the start of its control: the right under Arabic.
      EXPECT_TRUE(has(run.checks, "sides " + screen + " 0")) << screen << "\n" << run.all;
      EXPECT_TRUE(has(run.checks, "mismatches " + screen + " 0")) << screen << "\n" << run.all;
      EXPECT_TRUE(has(run.checks, "direction " + screen + (rightToLeft ? " rtl" : " ltr"))) << screen;
      const std::string shot =
          gui::screenshotFolder() + "/ScreensWalk." + test + "." + tag + "_" + screen + ".png";
      EXPECT_TRUE(std::ifstream(shot).good()) << shot;
    }
  }

  tessaband::test::MachineRoot machine;
  tessaband::test::XvfbServer server;
};

const std::vector<std::string> kTourScreens = {"launch_program",
                                               "updated_program",
                                               "available_program",
                                               "update_settings",
                                               "updatable_drivers_notification",
                                               "log_transmission",
                                               "about",
                                               "check_update",
                                               "latest_tessaband",
                                               "forcibly_update_program",
                                               "updatable_program",
                                               "download_installer",
                                               "cancel_dialog",
                                               "try_again_error",
                                               "cant_try_again_error",
                                               "proxy_authentication_dialog"};

struct Language {
  const char* lang;
  const char* tag;
  bool rightToLeft;
};

void tour(ScreensWalk& fixture, const Language& language, WalkRun& run) {
  run = fixture.walk("tour", language.lang);
  EXPECT_EQ(run.exitCode, 0) << run.all << run.err;
  EXPECT_TRUE(has(run.checks, "exit 0")) << run.all;
  EXPECT_TRUE(has(run.steps, "the main loop ended")) << run.all;
  EXPECT_EQ(kTourScreens.size(), 16u);
  // The about text reads left to right in every language.
  EXPECT_TRUE(has(run.checks, "about ltr")) << run.all;
  // After the update no check ran at the start; every later check was the user's.
  EXPECT_FALSE(has(run.checks, "engine repository.readNotLaunchedSinceLastUpdated") &&
               !has(run.checks, "engine repository.deleteNotLaunchedSinceLastUpdated"));
  // 2: the splash after an update sends no check: it deletes the mark and the updated list follows,
  // then OK opens the main dialog. The five checks of the tour are all the user's.
  EXPECT_TRUE(has(run.checks, "engine repository.deleteNotLaunchedSinceLastUpdated")) << run.all;
  EXPECT_EQ(count(run.checks, "engine updater.downloadUpdateInfoAsync"), 5u) << run.all;
  const auto updated = std::find(run.steps.begin(), run.steps.end(), "shown updated_program");
  EXPECT_NE(updated, run.steps.end()) << run.all;
  EXPECT_NE(std::find(updated, run.steps.end(), "shown available_program"), run.steps.end()) << run.all;
}

TEST_F(ScreensWalk, TourEnglish) {
  WalkRun run;
  tour(*this, {"en_US.UTF-8", "en", false}, run);
  expectScreens(run, kTourScreens, "en", false);
}

TEST_F(ScreensWalk, TourJapanese) {
  WalkRun run;
  tour(*this, {"ja_JP.UTF-8", "ja", false}, run);
  expectScreens(run, kTourScreens, "ja", false);
}

TEST_F(ScreensWalk, TourArabic) {
  WalkRun run;
  tour(*this, {"ar_EG.UTF-8", "ar", true}, run);
  expectScreens(run, kTourScreens, "ar", true);
}

// 1: the splash, the five pages, OK without changes.
TEST_F(ScreensWalk, LaunchThenOk) {
  const WalkRun run = walk("launch", "en_US.UTF-8");
  EXPECT_EQ(run.exitCode, 0) << run.all << run.err;
  expectScreens(run,
                {"launch_program", "available_program", "update_settings", "updatable_drivers_notification",
                 "log_transmission", "about"},
                "en", false);
  // OK without a change of mode asks the download module nothing; the settings are written.
  EXPECT_FALSE(has(run.checks, "engine updater.registerAutoUpdateCheck")) << run.all;
  EXPECT_FALSE(has(run.checks, "engine updater.unregisterAutoUpdateCheck")) << run.all;
  EXPECT_TRUE(has(run.checks, "engine repository.writeAutoUpdateSetting update_settings_manual_update"))
      << run.all;
}

// 3: a check from the main dialog finds nothing newer.
TEST_F(ScreensWalk, CheckFindsTheLatestVersion) {
  const WalkRun run = walk("latest", "en_US.UTF-8");
  EXPECT_EQ(run.exitCode, 0) << run.all << run.err;
  expectScreens(run, {"available_program", "check_update", "latest_tessaband"}, "en", false);
  EXPECT_TRUE(has(run.steps, "back on the main dialog")) << run.all;
  // Cancel leaves without writing a setting.
  EXPECT_FALSE(has(run.checks, "engine repository.writeAutoUpdateSetting update_settings_manual_update"));
}

// 4: a check finds an update; its wording shows while the list does; the download runs to the
// hand-over of the setup program, and the program ends.
TEST_F(ScreensWalk, UpdateDownloadsAndHandsOverTheSetupProgram) {
  const WalkRun run = walk("update", "en_US.UTF-8");
  EXPECT_EQ(run.exitCode, 0) << run.all << run.err;
  expectScreens(
      run,
      {"available_program", "updatable_program", "download_20", "download_21", "download_99", "download_100"},
      "en", false);
  EXPECT_TRUE(has(run.checks, "label overlaid ok")) << run.all;
  EXPECT_TRUE(has(run.checks, "label restored ok")) << run.all;
  EXPECT_TRUE(
      has(run.checks,
          "engine installer.run /var/lib/tessaband/ProgramData/MARVU_TSB/_temp/mtessman/installer/setup.exe"))
      << run.all;
}

// 8: the server asks for the update first: only the forced-update dialog opens, and yes opens the
// download (cancelled here, back to the main dialog).
TEST_F(ScreensWalk, ForcedUpdateOpensOnlyItsDialog) {
  const WalkRun run = walk("forced", "en_US.UTF-8");
  EXPECT_EQ(run.exitCode, 0) << run.all << run.err;
  expectScreens(run, {"available_program", "forcibly_update_program", "download_installer"}, "en", false);
  EXPECT_TRUE(has(run.checks, "check closed yes")) << run.all;
  for (const auto& line : run.checks) EXPECT_EQ(line.rfind("also shown", 0), std::string::npos) << line;
  EXPECT_TRUE(has(run.steps, "back on the main dialog")) << run.all;
}

// 10: the setup program cannot be launched: the error without retry, with its code.
TEST_F(ScreensWalk, UnlaunchableSetupEndsOnTheErrorWithoutRetry) {
  const WalkRun run = walk("launchfail", "en_US.UTF-8");
  EXPECT_EQ(run.exitCode, 0) << run.all << run.err;
  expectScreens(run, {"updatable_program", "cant_try_again_error"}, "en", false);
  EXPECT_TRUE(has(run.checks, "message launch_installer_fail")) << run.all;
  EXPECT_TRUE(has(run.checks, "code (1007)")) << run.all;
  EXPECT_TRUE(has(run.checks, "engine installer.run /opt/setup.exe")) << run.all;
  EXPECT_TRUE(has(run.steps, "back on the main dialog")) << run.all;
}

// A package that cannot be unpacked on a full disk: the error without retry shows its code and
// what caused it, in English and in Arabic.
TEST_F(ScreensWalk, AFullDiskEndsOnTheErrorWithItsCause) {
  for (const char* lang : {"en_US.UTF-8", "ar_SA.UTF-8"}) {
    SCOPED_TRACE(lang);
    const WalkRun run = walk("diskfull", lang);
    EXPECT_EQ(run.exitCode, 0) << run.all << run.err;
    expectScreens(run, {"updatable_program", "cant_try_again_error_disk_full"},
                  std::string(lang).substr(0, 2), std::string(lang).rfind("ar", 0) == 0);
    EXPECT_TRUE(has(run.checks, "code with its cause")) << run.all;
    EXPECT_TRUE(has(run.steps, "back on the main dialog")) << run.all;
  }
}

// 5, 6, 7 and 9 in one run (one program start): the user's answers to the cancel, error and proxy
// dialogs and a change of settings whose registration fails once.
TEST_F(ScreensWalk, AnswersToTheCancelErrorAndProxyDialogs) {
  const WalkRun run = walk("answers", "en_US.UTF-8");
  EXPECT_EQ(run.exitCode, 0) << run.all << run.err;
  EXPECT_TRUE(has(run.checks, "exit 0")) << run.all;
  expectScreens(run,
                {"download_cancel_question", "download_resumed", "available_after_cancel",
                 "check_try_again_error", "latest_after_retry", "proxy_first", "proxy_second",
                 "proxy_cancel_question", "update_settings", "settings_try_again_error"},
                "en", false);

  // 5: closing the download pauses it; "No" resumes it, "Yes" interrupts it, and the main dialog
  // opens with the check message.
  EXPECT_TRUE(has(run.checks, "request asked 2")) << run.all;
  EXPECT_TRUE(has(run.checks, "request after no 1")) << run.all;
  EXPECT_TRUE(has(run.checks, "request after yes 4")) << run.all;
  EXPECT_TRUE(has(run.checks, "label check message ok")) << run.all;
  EXPECT_EQ(run.all.find("engine installer.run"), std::string::npos) << run.all;

  // 6: the retry after a network error is a new check, which succeeds (latest_after_retry shown).
  // 7: the dialog names the server; the retry carries the typed credentials; a second refusal
  // asks again with the second message and an empty password field; "Yes" to cancel closes it.
  EXPECT_TRUE(has(run.checks, "proxy names the server yes")) << run.all;
  EXPECT_TRUE(has(run.checks, "retry user walkuser")) << run.all;
  EXPECT_TRUE(has(run.checks, "retry password typed")) << run.all;
  EXPECT_TRUE(has(run.checks, "label second proxy message ok")) << run.all;
  EXPECT_TRUE(has(run.checks, "password field empty")) << run.all;
  EXPECT_TRUE(has(run.steps, "the proxy dialog closed")) << run.all;
  // The splash's check and two from the main dialog, each of these with one retry.
  EXPECT_EQ(count(run.checks, "engine updater.downloadUpdateInfoAsync"), 5u) << run.all;

  // The typed password shows in no output of the program: not on its report, its error output or
  // any file of its machine root (its log among them).
  const std::string password = "pw7319quietly";
  EXPECT_EQ(run.all.find(password), std::string::npos);
  EXPECT_EQ(run.err.find(password), std::string::npos);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(machine.path())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(read(entry.path().string()).find(password), std::string::npos) << entry.path();
  }

  // 9: the failed registration opens the retry dialog over the main dialog and writes nothing; the
  // retry registers, applies the settings and ends the program.
  EXPECT_TRUE(has(run.checks, "setting written before the retry no")) << run.all;
  EXPECT_EQ(count(run.checks, "engine updater.registerAutoUpdateCheck"), 2u) << run.all;
  EXPECT_TRUE(has(run.checks, "engine repository.writeAutoUpdateSetting update_settings_auto_update_notify"))
      << run.all;
}

}  // namespace

// The six common dialogs on the screen of an Xvfb server of the test's own, in English, Japanese
// and Arabic: each dialog without layout fault, with its wording on its title and controls, its
// picture shown without magenta (at the right in Arabic), the password masked and kept, Enter
// pressing OK in the proxy dialog and the focused "Yes" in the forced-update dialog, Escape closing through
// the button panel. The program saves CommonDialogs.<test>.<lang>_<dialog>.png.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/gui/walk_report.h"
#include "testsupport/gui/xvfb_server.h"
#include "testsupport/machine_root.h"

using namespace std::chrono_literals;

namespace {

// TB_TOOLS_DIR has to be defined by the build as a string literal, since it is joined with the
// program's name here.
const std::string kProgram = std::string(TB_TOOLS_DIR) + "/common_dialogs_walk";

// The test name is handed to the program along with the locale. The direction stays on this side
// and only decides what is expected.
struct Language {
  const char* test;
  const char* lang;
  bool rightToLeft;
};

using Run = tessaband::test::walk_shell::WalkRun;

// The walk gets 120 seconds. The last argument is the final step walkIn expects, here with its
// "step: " prefix, which the collected steps do not carry.
Run walk(const Language& language, const std::string& errFile) {
  return tessaband::test::walk_shell::runWalkTool(kProgram, language.test, language.lang, errFile, 120s,
                                                  "step: the main loop ended");
}

// Compares whole lines, so "faults cancel_dialog 0" is not met by a line that merely begins that
// way.
bool has(const std::vector<std::string>& lines, const std::string& line) {
  for (const auto& l : lines)
    if (l == line) return true;
  return false;
}

// Returns nothing because ASSERT_TRUE leaves the function by a plain return.
void walkIn(const Language& language) {
  tessaband::test::MachineRoot machine;
  tessaband::test::XvfbServer server;
  ASSERT_TRUE(server.running());
  // Has to come before the walk: the program inherits the environment and finds the test's display
  // through it.
  server.applyEnvironment();
  const Run run = walk(language, (machine.path() / "walk.err").string());
  // Joined only to be printed with a failed check, so that one failure shows everything the
  // program reported.
  std::string all;
  for (const auto& l : run.checks) all += l + "\n";
  // The order is part of the check. The two dialogs with a single OK button end in a closing event
  // and give no result line; the other four report the clicked button as the root's result.
  const std::vector<std::string> expected = {
      "root: opening cancel_dialog",
      "cancel_dialog: shown",
      "cancel_dialog: clicked cancel_yes",
      "root: result cancel_yes",
      "root: opening latest_tessaband",
      "latest_tessaband: shown",
      "latest_tessaband: closing event",
      "root: opening forcibly_update_program",
      "forcibly_update_program: shown",
      "forcibly_update_program: clicked forcibly_update_program_yes_btn",
      "root: result forcibly_update_program_yes_btn",
      "root: opening try_again_error",
      "try_again_error: shown",
      "try_again_error: clicked try_again_error_retry",
      "root: result try_again_error_retry",
      "root: opening cant_try_again_error",
      "cant_try_again_error: shown",
      "cant_try_again_error: closing event",
      "root: opening proxy_authentication_dialog",
      "proxy_authentication_dialog: shown",
      "proxy_authentication_dialog: typed the user id and the password",
      "proxy_authentication_dialog: clicked proxy_authentication_ok",
      "root: result proxy_authentication_ok",
      "root: every dialog is closed",
      "the main loop ended"};
  EXPECT_EQ(run.steps, expected) << all << run.err;
  EXPECT_EQ(run.exitCode, 0) << run.err;

  const std::string direction = language.rightToLeft ? "rtl" : "ltr";
  for (const char* dialog : {"cancel_dialog", "latest_tessaband", "forcibly_update_program",
                             "try_again_error", "cant_try_again_error", "proxy_authentication_dialog"}) {
    SCOPED_TRACE(dialog);
    const std::string name(dialog);
    EXPECT_TRUE(has(run.checks, "faults " + name + " 0")) << all;
    EXPECT_TRUE(has(run.checks, "mismatches " + name + " 0")) << all;
    EXPECT_TRUE(has(run.checks, "direction " + name + " " + direction)) << all;
    EXPECT_TRUE(has(run.checks, "magenta " + name + " 0")) << all;
    // The proxy dialog has no picture item, so the program must report "none", and there is no
    // side to check.
    if (name == "proxy_authentication_dialog") {
      EXPECT_TRUE(has(run.checks, "picture " + name + " none")) << all;
    } else {
      EXPECT_TRUE(has(run.checks, "picture " + name + " shown")) << all;
      EXPECT_TRUE(has(run.checks, "picture_side " + name + " " + (language.rightToLeft ? "right" : "left")))
          << all;
    }
  }
  // Reported once for the whole walk, as only the proxy dialog has a password field.
  EXPECT_TRUE(has(run.checks, "password masked holds")) << all;
}

}  // namespace

TEST(CommonDialogs, English) { walkIn({"English", "en_US.UTF-8", false}); }
TEST(CommonDialogs, Japanese) { walkIn({"Japanese", "ja_JP.UTF-8", false}); }
// The only right-to-left run: it expects "rtl" for each dialog and the pictures on the right.
TEST(CommonDialogs, Arabic) { walkIn({"Arabic", "ar_EG.UTF-8", true}); }

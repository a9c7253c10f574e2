// The main of in-process GUI tests. For --gtest_list_tests it lists the tests with no display;
// otherwise it starts an Xvfb server of its own, sets its environment and starts wx on the main
// thread. wx's log goes to stderr and a wx assert fails the running test: both would otherwise open
// modal boxes that hang the test. Every failed test leaves a screenshot.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/xrc/xmlres.h>

#include <cstdio>
#include <string>

#include "testsupport/gui/gui_harness.h"
#include "testsupport/gui/xvfb_server.h"

// Fontconfig's caches stay until exit; they are the library's, not the tests'.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace {

void failOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg) {
  ADD_FAILURE_AT(file.utf8_str().data(), line)
      << "wx assert in " << func.utf8_str().data() << ": " << cond.utf8_str().data() << " " << msg.utf8_str().data();
}

class ScreenshotOnFailure : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (!info.result()->Failed()) return;
    const std::string path = tessaband::test::gui::saveScreen("failure");
    std::fprintf(stderr, "screenshot of the failure: %s\n", path.c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

  tessaband::test::XvfbServer server;
  if (!server.running()) {
    std::fprintf(stderr, "no Xvfb server could be started\n");
    return 1;
  }
  server.applyEnvironment();
  std::fprintf(stderr, "Xvfb pid %d on %s\n", static_cast<int>(server.pid()), server.display().c_str());
  std::fflush(stderr);

  wxApp::SetInstance(new wxApp);
  if (!wxEntryStart(argc, argv)) {
    std::fprintf(stderr, "wx could not start on %s\n", server.display().c_str());
    return 1;
  }
  wxSetAssertHandler(failOnAssert);
  delete wxLog::SetActiveTarget(new wxLogStderr);
  wxInitAllImageHandlers();
  wxXmlResource::Get()->InitAllHandlers();

  ::testing::UnitTest::GetInstance()->listeners().Append(new ScreenshotOnFailure);
  const int result = RUN_ALL_TESTS();

  wxEntryCleanup();
  server.stop();
  return result;
}

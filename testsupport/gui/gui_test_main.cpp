// The main of in-process GUI tests. For --gtest_list_tests it lists the tests with no display;
// otherwise it starts an Xvfb server of its own, sets its environment and starts wx on the main
// thread. wx's log goes to stderr and a wx assert fails the running test: both would otherwise open
// modal boxes that hang the test. Every failed test leaves a screenshot.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>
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

void failOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                  const wxString& msg) {
  ADD_FAILURE_AT(file.utf8_str().data(), line) << "wx assert in " << func.utf8_str().data() << ": "
                                               << cond.utf8_str().data() << " " << msg.utf8_str().data();
}

// Saves the screen at a test's first failure, while its windows are still up.
class ScreenshotOnFailure : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& info) override {
    m_saved = false;
    m_test = std::string(info.test_suite_name()) + "." + info.name();
  }
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed() || m_saved) return;
    m_saved = true;
    // Called under gtest's own lock: the test's name comes from OnTestStart.
    const std::string path =
        tessaband::test::gui::saveScreenshotOf(tessaband::test::gui::grabScreen(), m_test, "failure");
    std::fprintf(stderr, "screenshot of the failure: %s\n", path.c_str());
  }

 private:
  bool m_saved = false;
  std::string m_test;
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
  int result = 0;
  {
    // The tests pump this loop (gui_harness.h); no main loop runs.
    wxEventLoopGuarantor loop;
    result = RUN_ALL_TESTS();
  }

  wxEntryCleanup();
  server.stop();
  return result;
}

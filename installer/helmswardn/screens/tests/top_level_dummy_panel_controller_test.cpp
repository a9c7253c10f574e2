// The hidden root panel: it opens the splash, and sends every closing result that reaches it to the
// main dialog's first page or ends the GUI run.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "installer/helmswardn/screens/TopLevelDummyPanelController.h"
#include "installer/helmswardn/screens/tests/screens_fixture.h"

namespace tessaband::helmswardn {
namespace {

using flowui::UIEvent;
using test::Journal;
using test::makeEvent;

// The expected requests spell this name out as their first argument, so a change here has to be
// made in those strings too.
const wchar_t* const kPanel = L"toplevel_dummy_panel";

class TopLevelDummyTest : public test::ScreenTest {
 protected:
  // A fatal failure inside the base SetUp only returns from that function, so the wrapper is what
  // stops this one before it uses the engine. The check on the controller likewise comes before
  // its first dereference.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ScreenTest::SetUp());
    controller = TopLevelDummyPanelController::create(kPanel, models, engine->model, {});
    ASSERT_TRUE(controller);
    ASSERT_TRUE(controller->setNotification(notification));
  }
  std::shared_ptr<TopLevelDummyPanelController> controller;
};

TEST_F(TopLevelDummyTest, PreShowOpensTheSplash) {
  controller->receiveUIEvent(makeEvent(kPanel, UIEvent::PRE_SHOW));
  EXPECT_EQ(notification->requests(), Journal{L"requestTransition(toplevel_dummy_panel,launch_program,)"});
}

TEST_F(TopLevelDummyTest, ClosingResults) {
  struct Case {
    const wchar_t* result;
    std::wstring request;  // empty: none
  };
  const Case cases[] = {
      {L"launch_program", L"requestTransition(toplevel_dummy_panel,available_program,)"},
      {L"updated_program", L"requestTransition(toplevel_dummy_panel,available_program,)"},
      {L"updatable_program",
       L"requestTransition(toplevel_dummy_panel,available_program,available_program_check_update_message)"},
      {L"forcibly_update_program",
       L"requestTransition(toplevel_dummy_panel,available_program,available_program_check_update_message)"},
      {L"download_installer",
       L"requestTransition(toplevel_dummy_panel,available_program,available_program_check_update_message)"},
      // The root dialog closes: the GUI run ends.
      {L"download_installer_completed", L"requestClosePopup(toplevel_dummy_panel,)"},
      {L"maindialog_button_panel", L"requestClosePopup(toplevel_dummy_panel,)"},
      {L"latest_tessaband", L""},
      {L"", L""},
  };
  for (const auto& c : cases) {
    // A mismatch below doesn't end the loop, so the trace tells which row failed.
    SCOPED_TRACE(testing::Message() << "result " << std::wstring(c.result));
    // One controller and one journal serve all rows. Without clearing, the updated_program row
    // would still find the request of the launch_program row before its own.
    notification->clear();
    // The result travels in the argument where the splash test passes the panel's own name.
    controller->receiveUIEvent(makeEvent(c.result, UIEvent::VALUE));
    // A row without a request, such as latest_tessaband, must compare with a journal of no
    // entries; Journal{c.request} would hold one empty entry instead.
    EXPECT_EQ(notification->requests(), c.request.empty() ? Journal{} : Journal{c.request});
  }
}

TEST_F(TopLevelDummyTest, NoControllerWithoutModelFacade) {
  // Each call leaves out one dependency and keeps the other, so neither null check can hide behind
  // the other.
  EXPECT_FALSE(TopLevelDummyPanelController::create(kPanel, models, nullptr, {}));
  EXPECT_FALSE(TopLevelDummyPanelController::create(kPanel, nullptr, engine->model, {}));
}

}  // namespace
}  // namespace tessaband::helmswardn

// The task-bar icon and its balloon on a test desktop: what the notification server is asked, what
// a click, a time-out and the user's dismissal do, and how the icon behaves without a server or
// without a tray host.
#include <gtest/gtest.h>
#include <wx/taskbar.h>

#include <atomic>
#include <memory>
#include <string>

#include "flowui/ResourceImages.h"
#include "plugins/notifier/TaskBarIcon.h"
#include "plugins/notifier/TaskBarIconFactory.h"
#include "plugins/notifier/tests/desktop_session.h"
#include "testsupport/gui/gui_harness.h"
#include "testsupport/log_capture.h"
#include "testsupport/machine_root.h"
#include "wording/LangDB.h"

using tessaband::taskbarui::TaskBarEventHandler;
using tessaband::taskbarui::TaskBarIcon;
using tessaband::taskbarui::TaskBarIconInfo;
using tessaband::test::DesktopSession;
namespace gui = tessaband::test::gui;

namespace {

class RecordingHandler : public TaskBarEventHandler {
 public:
  void onBalloonTimeout(TaskBarIcon*) override { ++timeouts; }
  void onBalloonClick(TaskBarIcon*) override { ++clicks; }
  void onLeftButtonDown(TaskBarIcon*) override { ++downs; }
  int timeouts = 0, clicks = 0, downs = 0;
};

std::shared_ptr<LangDB> wording() {
  return LangDB::create({{L"exist_update_icon_title", L"Updates available"},
                         {L"exist_update_icon_message", L"Click here to open $manager."},
                         {L"exist_update_icon_tooltip", L"never shown"}},
                        {{L"$manager", L"Tessaband Manager"}});
}

class TaskBarIconGuiTest : public ::testing::Test {
 protected:
  void SetUp() override { tessaband::test::LogCapture::enable(L"notifiericongui"); }

  std::unique_ptr<DesktopSession> desktop(const tessaband::test::DesktopOptions& options) {
    auto session = std::make_unique<DesktopSession>(m_machine.path() / "desktop", options);
    EXPECT_TRUE(session->ready());
    session->applyEnvironment();
    return session;
  }

  std::unique_ptr<TaskBarIcon> icon(const std::shared_ptr<RecordingHandler>& handler) {
    auto info = std::make_shared<TaskBarIconInfo>(tessaband::pandrelo::kTaskTrayIconName,
                                                  tessaband::pandrelo::kBalloonTimeout,
                                                  tessaband::pandrelo::kBalloonNoIcon);
    return std::unique_ptr<TaskBarIcon>(
        TaskBarIcon::create(L"exist_update_icon", handler, info, wording(), false));
  }

  tessaband::test::MachineRoot m_machine;
};

const auto pump = [] { gui::runFor(std::chrono::milliseconds(20)); };

// The embedded tray icon comes in the four sizes of a tray, each drawn with its transparency.
TEST(TaskTrayIcon, HoldsTheFourSizesOfATray) {
  const wxBitmapBundle bundle =
      tessaband::flowui::loadResourceIconBundle(tessaband::pandrelo::kTaskTrayIconName);
  ASSERT_TRUE(bundle.IsOk());
  for (int size : {16, 20, 24, 32}) {
    const wxBitmap bitmap = bundle.GetBitmap(wxSize(size, size));
    ASSERT_TRUE(bitmap.IsOk()) << size;
    EXPECT_EQ(bitmap.GetSize(), wxSize(size, size));
    const wxImage image = bitmap.ConvertToImage();
    ASSERT_TRUE(image.HasAlpha()) << size;
    EXPECT_LT(image.GetAlpha(0, 0), 32) << size;                 // a rounded, all but transparent corner
    EXPECT_GT(image.GetAlpha(size / 2, size / 2), 200) << size;  // an opaque middle
  }
  EXPECT_FALSE(tessaband::flowui::loadResourceIconBundle(L"IDR_NO_SUCH_ICON").IsOk());
}

TEST_F(TaskBarIconGuiTest, ShowSendsOneBalloonWithTheWordingAndDestroyingClosesIt) {
  auto session = desktop(tessaband::test::DesktopOptions());
  ASSERT_TRUE(gui::runUntil([] { return wxTaskBarIcon::IsAvailable(); },
                            tessaband::platform::testing::kHelperStartLimit))
      << "the tray host did not come up";
  auto handler = std::make_shared<RecordingHandler>();
  auto shown = icon(handler);
  ASSERT_TRUE(shown);
  ASSERT_TRUE(shown->show());
  EXPECT_TRUE(tessaband::taskbarui::isIconShown());
  EXPECT_TRUE(shown->IsIconInstalled());
  const auto notify = session->waitForRecord("Notify", 0, std::chrono::seconds(10), pump);
  ASSERT_TRUE(notify);
  EXPECT_EQ((*notify)["summary"], "Updates available");
  EXPECT_EQ((*notify)["body"], "Click here to open Tessaband Manager.");
  EXPECT_EQ((*notify)["timeout"], 9000);
  EXPECT_EQ((*notify)["icon"], "");
  ASSERT_GE((*notify)["actions"].size(), 2u);
  EXPECT_EQ((*notify)["actions"][0], "default");
  gui::saveScreenshot(gui::grabScreen(), "tray_icon");
  shown.reset();
  EXPECT_FALSE(tessaband::taskbarui::isIconShown());
  ASSERT_TRUE(session->waitForRecord("CloseNotification", 0, std::chrono::seconds(10), pump));
  gui::runFor(std::chrono::milliseconds(200));
  EXPECT_EQ(session->records("CloseNotification").size(), 1u);
  EXPECT_EQ(session->records("CloseNotification")[0]["id"], (*notify)["id"]);
  EXPECT_EQ(handler->timeouts + handler->clicks, 0) << "the own close reports nothing";
}

TEST_F(TaskBarIconGuiTest, ClickAndEndOfTheBalloonReachTheController) {
  auto session = desktop(tessaband::test::DesktopOptions());
  struct Case {
    const char* name;
    std::string command;  // with %ID%
    int clicks;
    int timeouts;
    bool shownAfter;
  };
  const Case cases[] = {
      {"click", "invoke %ID% default", 1, 0, true},
      {"expired", "close %ID% 1", 0, 1, false},
      {"dismissed", "close %ID% 2", 0, 1, false},
      {"closed by the server", "close %ID% 4", 0, 0, true},
      {"another action", "invoke %ID% other", 0, 0, true},
  };
  std::size_t notifies = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto handler = std::make_shared<RecordingHandler>();
    auto shown = icon(handler);
    ASSERT_TRUE(shown && shown->show());
    const auto notify = session->waitForRecord("Notify", notifies++, std::chrono::seconds(10), pump);
    ASSERT_TRUE(notify);
    std::string command = c.command;
    command.replace(command.find("%ID%"), 4, std::to_string(notify->at("id").get<unsigned>()));
    ASSERT_TRUE(session->command(command));
    gui::runUntil([&] { return handler->clicks + handler->timeouts > 0; },
                  std::chrono::seconds((c.clicks + c.timeouts) > 0 ? 10 : 1));
    gui::runFor(std::chrono::milliseconds(100));
    EXPECT_EQ(handler->clicks, c.clicks);
    EXPECT_EQ(handler->timeouts, c.timeouts);
    EXPECT_EQ(tessaband::taskbarui::isIconShown(), c.shownAfter);
    // After its balloon the icon stays and can still be clicked.
    EXPECT_TRUE(shown->IsIconInstalled());
    if (c.timeouts) {
      wxTaskBarIconEvent down(wxEVT_TASKBAR_LEFT_DOWN, shown.get());
      shown->ProcessEvent(down);
      EXPECT_EQ(handler->downs, 1);
    }
  }
}

TEST_F(TaskBarIconGuiTest, WithoutNotificationServerNothingIsShown) {
  tessaband::test::DesktopOptions options;
  options.server = tessaband::test::DesktopServer::none;
  auto session = desktop(options);
  const std::size_t mark = tessaband::test::LogCapture::mark();
  auto handler = std::make_shared<RecordingHandler>();
  auto shown = icon(handler);
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->show());
  EXPECT_FALSE(shown->IsIconInstalled());
  EXPECT_FALSE(tessaband::taskbarui::isIconShown());
  EXPECT_NE(tessaband::test::LogCapture::since(mark).find("result=0"), std::string::npos);
}

// Without a tray host the balloon stands alone, and its click is the icon's.
TEST_F(TaskBarIconGuiTest, WithoutTrayHostTheBalloonStandsAlone) {
  tessaband::test::DesktopOptions options;
  options.trayHost = false;
  auto session = desktop(options);
  EXPECT_FALSE(wxTaskBarIcon::IsAvailable());
  auto handler = std::make_shared<RecordingHandler>();
  auto shown = icon(handler);
  ASSERT_TRUE(shown && shown->show());
  const auto notify = session->waitForRecord("Notify", 0, std::chrono::seconds(10), pump);
  ASSERT_TRUE(notify);
  ASSERT_TRUE(session->command("invoke " + std::to_string(notify->at("id").get<unsigned>()) + " default"));
  EXPECT_TRUE(gui::runUntil([&] { return handler->clicks == 1; }, std::chrono::seconds(10)));
}

}  // namespace

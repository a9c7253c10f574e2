// A failure inside a panel's event handling is caught, logged with the panel name and the failure's
// text, and the view update is still requested. Read back from a real log file; the log sink is
// chosen once per process, so this program holds one test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "common/CommonDirectory.h"
#include "common/Logging.h"
#include "common/StringUtl.h"
#include "flowui/PanelController.h"
#include "flowui/tests/recorders.h"
#include "testsupport/machine_root.h"

namespace tessaband::flowui {
namespace {

namespace fs = std::filesystem;
using test::Journal;
using test::makeEvent;
using test::RecordingNotification;

std::string readLogs(const fs::path& folder) {
  std::string all;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

std::size_t countOf(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// A controller whose window-message hook fails with a non-standard exception.
class FailingController : public PanelController {
 public:
  using PanelController::PanelController;
  void onWindowProcEvent(const MSWindowProcEventPtr&) override { throw 42; }
};

TEST(PanelControllerLogTest, FailuresAreLoggedAndTheViewIsStillUpdated) {
  tessaband::test::MachineRoot machine;
  logging::setProgramName(L"flowuilogtest");
  const std::wstring root = CommonDirectory(L"").getPath();
  ASSERT_FALSE(root.empty());
  std::ofstream(fs::path(root) / "logsetting.json") << R"({"output_type": "file"})";

  auto journal = std::make_shared<Journal>();
  auto notification = std::make_shared<RecordingNotification>(journal);
  auto controller = std::make_shared<FailingController>(
      L"throwing_panel", std::make_shared<ViewModelContainer>(),
      HandlerFactoryList{std::make_shared<CallbackEventHandlerFactory>(L"button")});
  controller->registerEventCallback(L"button",
                                    [](const UIEventPtr&) { throw std::runtime_error("callback broke"); });
  controller->registerEventCallback(L"empty", nullptr);
  controller->registerEventCallback(L"button",
                                    [journal](const UIEventPtr&) { journal->push_back(L"unreached"); });
  ASSERT_TRUE(controller->setNotification(notification));

  // The callback's exception ends this event's chain: its second handler does not run.
  EXPECT_NO_THROW(controller->receiveUIEvent(makeEvent(L"button", UIEvent::CLICK)));
  EXPECT_NO_THROW(controller->receiveUIEvent(makeEvent(L"empty", UIEvent::CLICK)));
  EXPECT_NO_THROW(controller->receiveWindowProcEvent(std::make_shared<const MSWindowProcEvent>(0x219, 0, 0)));
  EXPECT_EQ(*journal, (Journal{L"requestViewUpdate(throwing_panel)", L"requestViewUpdate(throwing_panel)",
                               L"requestViewUpdate(throwing_panel)"}));

  const std::string log = readLogs(fs::path(ApplicationData(L"flowuilogtest").getPath()));
  EXPECT_EQ(countOf(log, "[Error][flowuilogtest]"), 3u) << log;
  EXPECT_NE(log.find("]panel=throwing_panel event handling failed: callback broke\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("]panel=throwing_panel event handling failed: bad_function_call\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("]panel=throwing_panel window message failed: unknown exception\n"), std::string::npos)
      << log;
}

}  // namespace
}  // namespace tessaband::flowui

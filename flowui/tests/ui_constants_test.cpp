// The shared UI values and the dialog-shown flag.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "flowui/UIConstants.h"
#include "programhelpers/ModuleUtl.h"

namespace tessaband::flowui {
namespace {

TEST(UIConstantsTest, Names) {
  const std::vector<std::pair<std::wstring, std::wstring>> cases = {
      {names::selected, L"selected"},
      {names::disabled, L"disabled"},
      {names::check, L"check"},
      {names::uncheck, L"uncheck"},
      {names::stop, L"stop"},
      {names::running, L"running"},
      {names::completed, L"completed"},
      {names::closing_button_enabled, L"closing_button_enabled"},
      {names::closing_button_disabled, L"closing_button_disabled"},
  };
  for (const auto& [constant, text] : cases) EXPECT_EQ(constant, text);
}

TEST(UIConstantsTest, Colours) {
  auto rgb = [](const ComponentColor& c) { return std::vector<int>{c.m_red, c.m_green, c.m_blue}; };
  ASSERT_EQ(g_componentColorTable.size(), 2u);
  EXPECT_EQ(rgb(g_componentColorTable.at(L"selected")), (std::vector<int>{51, 153, 255}));
  EXPECT_EQ(rgb(g_componentColorTable.at(L"disabled")), (std::vector<int>{192, 192, 192}));
  EXPECT_EQ(rgb(g_maskColor), (std::vector<int>{255, 0, 255}));

  // Applied only when the dynamic type is exactly ComponentColor.
  class OtherColor : public ComponentColor {
   public:
    OtherColor() : ComponentColor(1, 2, 3) {}
  };
  const std::shared_ptr<ComponentColor> plain = std::make_shared<ComponentColor>(1, 2, 3);
  const std::shared_ptr<ComponentColor> toolkit = std::make_shared<DefaultComponentColor>();
  const std::shared_ptr<ComponentColor> other = std::make_shared<OtherColor>();
  EXPECT_TRUE(isAppliedColor(plain));
  EXPECT_FALSE(isAppliedColor(toolkit));
  EXPECT_FALSE(isAppliedColor(other));
  EXPECT_FALSE(isAppliedColor(nullptr));
}

TEST(UIConstantsTest, ProcessWideValues) {
  ASSERT_EQ(g_messageDialogKindNames.size(), 3u);
  EXPECT_EQ(g_messageDialogKindNames.at(1), L"error");
  EXPECT_EQ(g_messageDialogKindNames.at(2), L"caution");
  EXPECT_EQ(g_messageDialogKindNames.at(3), L"information");
  EXPECT_EQ(g_messageDialogKindNames.count(0), 0u);

  const std::wstring directory = ModuleUtl::getExecutableDirectory();
  ASSERT_FALSE(directory.empty());
  EXPECT_EQ(g_commonXrcPath, directory + L"/common.xrc");
  EXPECT_EQ(g_isNotJapanese.load(), 1);
}

// Readers on other threads poll the flag while the GUI thread (here the test thread) takes and
// releases the lock; each reader sees the state in which the lock was left.
TEST(UIConstantsTest, DialogShownFlagAcrossThreads) {
  EXPECT_FALSE(isDialogShownLockHeld());
  releaseDialogShownLock();  // releasing a free lock does nothing
  EXPECT_FALSE(isDialogShownLockHeld());

  for (const bool finallyHeld : {true, false}) {
    SCOPED_TRACE(finallyHeld ? "left held" : "left free");
    std::atomic<bool> done{false};
    std::atomic<int> started{0};
    std::vector<int> finalState(4, -1);  // one int per reader: no two threads share a memory location
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
      readers.emplace_back([&, i] {
        started.fetch_add(1);
        while (!done.load()) (void)isDialogShownLockHeld();
        finalState[i] = isDialogShownLockHeld() ? 1 : 0;
      });
    }
    while (started.load() < 4) std::this_thread::yield();
    for (int round = 0; round < 20000; ++round) {
      takeDialogShownLock();
      takeDialogShownLock();  // taking a held lock does nothing
      releaseDialogShownLock();
    }
    if (finallyHeld) takeDialogShownLock();
    done.store(true);
    for (auto& reader : readers) reader.join();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(finalState[i], finallyHeld ? 1 : 0) << "reader " << i;
    EXPECT_EQ(isDialogShownLockHeld(), finallyHeld);
  }
}

}  // namespace
}  // namespace tessaband::flowui

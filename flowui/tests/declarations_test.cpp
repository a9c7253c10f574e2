// Screen declarations: identifiers, sharing between copies, closing models, panel names and the
// error-dialog template. The wording source comes from a small wording folder of the test's machine.
#include "flowui/Declarations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "flowui/UIConstants.h"
#include "programhelpers/Destination.h"
#include "testsupport/machine_root.h"
#include "wording/LangDBManager.h"

namespace tessaband::flowui {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::wstring>;

class DeclarationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path folder = machine.path() / "wording";
    fs::create_directories(folder);
    std::ofstream(folder / "wording.json") << R"({"default": "english", "locales": []})";
    std::ofstream(folder / "english.json") << R"({"panel_label": "A panel"})";
    std::ofstream(folder / "wording_replace_map.json") << R"({"exp": {}, "dom": {}})";
    auto manager =
        LangDBManager::createLangDBManager(std::make_shared<DESTINATION::Destination>(), folder.wstring());
    ASSERT_NE(manager, nullptr);
    langDB = manager->getLangDB();
    ASSERT_NE(langDB, nullptr);
  }

  // A pointer that stands for a component: declarations only hold and share it, never use it.
  std::shared_ptr<Component> componentToken() {
    auto owner = std::make_shared<int>(0);
    tokens.push_back(owner);
    return std::shared_ptr<Component>(owner, reinterpret_cast<Component*>(owner.get()));
  }

  PanelInfo panel(const std::wstring& name) { return PanelInfo(ID(name), models, nullptr, langDB); }

  tessaband::test::MachineRoot machine;
  std::shared_ptr<LangDB> langDB;
  std::shared_ptr<ViewModelContainer> models = std::make_shared<ViewModelContainer>();
  std::vector<std::shared_ptr<int>> tokens;
};

TEST_F(DeclarationsTest, Identifiers) {
  const ID one(L"splash");
  EXPECT_EQ(one.getName(), L"splash");
  EXPECT_EQ(one.getXrcName(), L"splash");
  const ID two(L"cancel_dialog", L"common_dialog");
  EXPECT_EQ(two.getName(), L"cancel_dialog");
  EXPECT_EQ(two.getXrcName(), L"common_dialog");

  PanelInfo p(ID(L"logical", L"xrc_panel"), models, new DummyPanelControllerFactory(L"logical", models),
              langDB);
  EXPECT_EQ(p.getName(), L"logical");
  EXPECT_EQ(p.getXrcName(), L"xrc_panel");
  EXPECT_EQ(p.getModels(), models);
  EXPECT_EQ(p.getLangDB(), langDB);
  ASSERT_NE(p.getControllerFactory(), nullptr);
  EXPECT_EQ(p.getControllerFactory()->getName(), L"logical");
  EXPECT_TRUE(p.getComponents().empty());
  EXPECT_TRUE(p.getHandlerFactories().empty());
  EXPECT_EQ(langDB->lookup(L"panel_label", {}), L"A panel");
}

TEST_F(DeclarationsTest, CopiesShareAndAppendedCopiesStayApart) {
  PanelInfo original(ID(L"p"), models, new PanelControllerFactory(L"p", models), langDB);
  const auto firstComponent = componentToken();
  const auto firstFactory = std::make_shared<ValueComponentHandlerFactory>(L"item1");
  original.appendItem(firstComponent, firstFactory);
  // An item is appended only with both its component and its factory.
  original.appendItem(nullptr, std::make_shared<ValueComponentHandlerFactory>(L"x"))
      .appendItem(componentToken(), nullptr);
  ASSERT_EQ(original.getComponents().size(), 1u);
  ASSERT_EQ(original.getHandlerFactories().size(), 1u);

  FrameInfo frame(L"frame", L"p", nullptr);
  frame.appendPanelInfo(original);
  original.appendItem(componentToken(), std::make_shared<ValueComponentHandlerFactory>(L"item2"));

  const PanelInfo& copy = frame.getPanels().at(0);
  EXPECT_EQ(original.getComponents().size(), 2u);
  ASSERT_EQ(copy.getComponents().size(), 1u);
  ASSERT_EQ(copy.getHandlerFactories().size(), 1u);
  EXPECT_EQ(copy.getComponents()[0], firstComponent);
  EXPECT_EQ(copy.getHandlerFactories()[0], firstFactory);
  EXPECT_EQ(copy.getControllerFactory(), original.getControllerFactory());
  EXPECT_EQ(copy.getModels(), original.getModels());
  EXPECT_EQ(copy.getLangDB(), original.getLangDB());

  // The same holds one level up: a frame changed after it was appended.
  DialogInfo dialog(ID(L"d"), models, L"d_closing");
  dialog.appendFrameInfo(frame);
  frame.appendPanelInfo(panel(L"later"));
  ASSERT_EQ(dialog.getFrames().size(), 1u);
  EXPECT_EQ(dialog.getFrames()[0].getPanelNames(), Names{L"p"});
  EXPECT_EQ(frame.getPanelNames(), (Names{L"p", L"later"}));
  // A copy of the dialog shares its closing model and container.
  const DialogInfo dialogCopy = dialog;
  EXPECT_EQ(dialogCopy.getClosingModel(), dialog.getClosingModel());
  EXPECT_EQ(dialogCopy.getModels(), dialog.getModels());
}

TEST_F(DeclarationsTest, ClosingModels) {
  DialogInfo first(ID(L"first"), models, L"shared_closing");
  DialogInfo second(ID(L"second"), models, L"shared_closing");
  const auto closing = first.getClosingModel();
  ASSERT_NE(closing, nullptr);
  EXPECT_EQ(second.getClosingModel(), closing);
  std::shared_ptr<ViewModel> inContainer;
  ASSERT_TRUE(models->getModel(L"shared_closing", inContainer));
  EXPECT_EQ(inContainer, closing);

  // A new closing model: a list of the two closing values, starting enabled.
  auto list = std::dynamic_pointer_cast<SingleSelectListModel>(closing);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->getChoices().size(), 2u);
  EXPECT_EQ(list->getChoices()[0].value, L"closing_button_enabled");
  EXPECT_EQ(list->getChoices()[1].value, L"closing_button_disabled");
  std::wstring value;
  ASSERT_TRUE(closing->getString(value));
  EXPECT_EQ(value, L"closing_button_enabled");

  // Switching it through the container reaches both dialogs.
  EXPECT_TRUE(models->setString(L"shared_closing", names::closing_button_disabled));
  ASSERT_TRUE(second.getClosingModel()->getString(value));
  EXPECT_EQ(value, L"closing_button_disabled");

  // A model made before the dialog is taken over unchanged, whatever its class.
  auto existing = std::make_shared<StringModel>(L"own_closing", L"anything", false, 0, nullptr);
  ASSERT_TRUE(models->addModel(existing));
  DialogInfo third(ID(L"third"), models, L"own_closing");
  EXPECT_EQ(third.getClosingModel(), existing);
  ASSERT_TRUE(existing->getString(value));
  EXPECT_EQ(value, L"anything");

  // Without a container the dialog still gets a closing model of its own.
  DialogInfo loose(ID(L"loose"), nullptr, L"loose_closing");
  ASSERT_NE(loose.getClosingModel(), nullptr);
  EXPECT_EQ(loose.getClosingModel()->getName(), L"loose_closing");
}

TEST_F(DeclarationsTest, PanelNames) {
  const std::wstring fullwidthA = L"\uFF21";    // after every supplementary character in UTF-16 order
  const std::wstring grinning = L"\U0001F600";  // a surrogate pair, D83D DE00
  FrameInfo top(L"top", L"zeta", nullptr);
  top.appendPanelInfo(panel(L"zeta")).appendPanelInfo(panel(fullwidthA)).appendPanelInfo(panel(L"alpha"));
  FrameInfo bottom(L"bottom", L"alpha", nullptr);
  bottom.appendPanelInfo(panel(L"alpha")).appendPanelInfo(panel(grinning));
  EXPECT_EQ(top.getPanelNames(), (Names{L"zeta", fullwidthA, L"alpha"}));

  DialogInfo sub(ID(L"sub"), models, L"sub_closing");
  sub.appendFrameInfo(FrameInfo(L"subframe", L"subpanel", nullptr).appendPanelInfo(panel(L"subpanel")));
  DialogInfo dialog(ID(L"main"), models, L"main_closing");
  dialog.appendFrameInfo(top).appendFrameInfo(bottom).appendSubDialogInfo(sub).useApplicationIcon();
  EXPECT_EQ(dialog.getPanelNames(), (Names{L"alpha", L"zeta", grinning, fullwidthA}));
  ASSERT_EQ(dialog.getSubDialogs().size(), 1u);
  EXPECT_EQ(dialog.getSubDialogs()[0].getPanelNames(), Names{L"subpanel"});
  EXPECT_EQ(dialog.getIconName(), L"app");

  // Two frames, three panels, two of them under one name: two names.
  DialogInfo small(ID(L"small"), models, L"small_closing");
  small
      .appendFrameInfo(
          FrameInfo(L"f1", L"b", nullptr).appendPanelInfo(panel(L"b")).appendPanelInfo(panel(L"a")))
      .appendFrameInfo(FrameInfo(L"f2", L"b", nullptr).appendPanelInfo(panel(L"b")));
  EXPECT_EQ(small.getPanelNames(), (Names{L"a", L"b"}));
  EXPECT_TRUE(DialogInfo(ID(L"empty"), models, L"empty_closing").getPanelNames().empty());
}

TEST_F(DeclarationsTest, ErrorDialogTemplate) {
  EXPECT_EQ(g_errorDialogInfo.getName(), L"error_dialog");
  EXPECT_EQ(g_errorDialogInfo.getXrcName(), L"common_dialog");
  EXPECT_TRUE(g_errorDialogInfo.getIconName().empty());
  EXPECT_TRUE(g_errorDialogInfo.getFrames().empty());
  EXPECT_TRUE(g_errorDialogInfo.getSubDialogs().empty());
  const auto& own = g_errorDialogInfo.getModels();
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own, models);
  std::shared_ptr<ViewModel> closing;
  ASSERT_TRUE(own->getModel(L"error_dialog_closing", closing));
  EXPECT_EQ(closing, g_errorDialogInfo.getClosingModel());

  // A copy is filled in without touching the template.
  DialogInfo copy = g_errorDialogInfo;
  copy.useApplicationIcon().appendFrameInfo(FrameInfo(L"common_sub_frame", L"x", nullptr));
  EXPECT_EQ(copy.getIconName(), L"app");
  EXPECT_TRUE(g_errorDialogInfo.getIconName().empty());
  EXPECT_TRUE(g_errorDialogInfo.getFrames().empty());
  EXPECT_EQ(copy.getModels(), own);
}

}  // namespace
}  // namespace tessaband::flowui

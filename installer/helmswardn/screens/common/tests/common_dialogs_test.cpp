// The common dialogs' declarations, walked without a display: names, frames, panels, factories,
// items in order with their classes, pictures, default buttons, the proxy screen, the fallback and
// the factory's ownership on every path, a failing step, and the error screens map.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/StringUtl.h"
#include "flowui/CheckBox.h"
#include "flowui/Declarations.h"
#include "flowui/PanelController.h"
#include "flowui/PushButton.h"
#include "flowui/StaticBitmap.h"
#include "flowui/StaticText.h"
#include "flowui/TextCtrl.h"
#include "installer/helmswardn/screens/common/CommonDialogs.h"
#include "wording/LangDB.h"

namespace {

using namespace tessaband::flowui;
namespace hw = tessaband::helmswardn;

// A controller factory that tells when it is freed.
class TrackedFactory : public PanelControllerFactory {
 public:
  // The flag turns true here and false in the destructor, so a false flag after a factory was made
  // means that a factory has been destroyed since.
  TrackedFactory(std::wstring name, std::shared_ptr<ViewModelContainer> models, std::shared_ptr<bool> alive)
      : PanelControllerFactory(std::move(name), std::move(models)), m_alive(std::move(alive)) {
    *m_alive = true;
  }
  ~TrackedFactory() override { *m_alive = false; }

 private:
  // Shared with the fixture, so that it can still be read once the factory is gone.
  std::shared_ptr<bool> m_alive;
};

// A container that fails when asked for one of the given models.
class ThrowingContainer : public ViewModelContainer {
 public:
  // The names are those of models, not of dialogs or panels: a declaring step fails at the moment
  // it asks for one of them.
  explicit ThrowingContainer(std::set<std::wstring> failing) : m_failing(std::move(failing)) {}
  bool getModel(const std::wstring& name, std::shared_ptr<ViewModel>& model) const override {
    if (m_failing.count(name)) throw std::runtime_error("no model");
    // Names outside the set behave as in the plain container, so a test can break one step and
    // leave the others working.
    return ViewModelContainer::getModel(name, model);
  }

 private:
  std::set<std::wstring> m_failing;
};

// Compares the exact dynamic class, so a ClosingButton is not reported as the PushButton it
// derives from, and the order of the tests does not matter. The component must not be null, since
// it is dereferenced at once. A class not listed gives the compiler's own type name, which then
// shows up in the failed comparison.
std::string classOf(const std::shared_ptr<Component>& component) {
  const Component& c = *component;
  if (typeid(c) == typeid(StaticBitmap)) return "StaticBitmap";
  if (typeid(c) == typeid(StaticText)) return "StaticText";
  if (typeid(c) == typeid(ErrorMessageText)) return "ErrorMessageText";
  if (typeid(c) == typeid(DynamicText)) return "DynamicText";
  if (typeid(c) == typeid(TextCtrl)) return "TextCtrl";
  if (typeid(c) == typeid(CheckBox)) return "CheckBox";
  if (typeid(c) == typeid(ClosingButton)) return "ClosingButton";
  if (typeid(c) == typeid(PushButton)) return "PushButton";
  return typeid(c).name();
}

std::string utf8(const std::wstring& text) { return StringUtl::toUtf8(text); }

// "name (xrc) Class", or with a trailing " default" for a default button.
std::vector<std::string> itemsOf(const PanelInfo& panel) {
  std::vector<std::string> out;
  for (const auto& component : panel.getComponents()) {
    std::string line =
        utf8(component->getName()) + " (" + utf8(component->getXrcName()) + ") " + classOf(component);
    // The cast also reaches ClosingButton, which is why "cancel_no (negative_button) ClosingButton
    // default" can appear. Components that are not buttons give null here and get no suffix.
    if (auto button = std::dynamic_pointer_cast<PushButton>(component); button && button->isDefaultButton())
      line += " default";
    out.push_back(line);
  }
  return out;
}

// One row of the table that both the declaration test and the missing-input test walk, so a dialog
// added there is covered by both.
struct Expected {
  const char* test;
  // The factory goes in as a raw pointer because the callee takes it over on each path, the
  // fallback included. Dialogs with further parameters are wrapped in a lambda to fit this
  // signature.
  std::function<DialogInfo(std::shared_ptr<ViewModelContainer>, std::shared_ptr<LangDB>,
                           PanelControllerFactory*)>
      make;
  std::wstring dialog;
  // Name of the model that holds "closing_button_enabled" after a successful declaration. The
  // missing-input test uses the same name to prove that nothing was declared.
  std::wstring closing;
  std::wstring messagePanelXrc;
  // Compared in order with the lines of itemsOf, so moving an item counts as a change just as
  // renaming it does.
  std::vector<std::string> messageItems;
  std::wstring buttonPanelXrc;
  std::vector<std::string> buttonItems;
};

// Built on the first call and kept for the whole run. The "latest" and "forced" rows fix the
// picture kind at 3, the information picture, and pass an empty last name: the first then derives
// its picture item's name, the second gets no default button.
const std::vector<Expected>& dialogs() {
  static const std::vector<Expected> table = {
      {"cancel",
       hw::createCancelDialogInfo,
       L"cancel_dialog",
       L"cancel_closing",
       L"common_panel",
       {"cancel_dialog_information (common_image) StaticBitmap",
        "cancel_message (common_message) StaticText"},
       L"common_two_button_taborder_reverse_panel",
       {"cancel_no (negative_button) ClosingButton default", "cancel_yes (positive_button) PushButton"}},
      {"latest",
       [](auto c, auto w, auto f) { return hw::createLatestVersionDialogInfo(c, w, f, 3, L""); },
       L"latest_tessaband",
       L"latest_tessaband_closing",
       L"common_panel",
       {"latest_tessaband_information (common_image) StaticBitmap",
        "latest_tessaband_message (common_message) StaticText",
        "latest_tessaband_details (common_details) StaticText"},
       L"common_one_button_panel",
       {"latest_tessaband_ok_btn (positive_button) ClosingButton default"}},
      {"forced",
       [](auto c, auto w, auto f) { return hw::createForcedUpdateDialogInfo(c, w, f, 3, L""); },
       L"forcibly_update_program",
       L"forcibly_update_program_closing",
       L"common_panel",
       {"forcibly_update_program_information (common_image) StaticBitmap",
        "forcibly_update_program_message (common_message) StaticText",
        "forcibly_update_program_details (common_details) StaticText"},
       L"common_two_button_panel",
       {"forcibly_update_program_yes_btn (positive_button) PushButton",
        "forcibly_update_program_no_btn (negative_button) ClosingButton"}},
      {"try_again",
       hw::createTryAgainErrorDialogInfo,
       L"try_again_error",
       L"try_again_error_closing",
       L"common_panel",
       {"try_again_error_error (common_image) StaticBitmap",
        "try_again_error_message (common_message) StaticText",
        "try_again_error_details (common_details) ErrorMessageText"},
       L"common_two_button_panel",
       {"try_again_error_retry (positive_button) PushButton default",
        "try_again_error_cancel (negative_button) ClosingButton"}},
      {"cant_try_again",
       hw::createCantTryAgainErrorDialogInfo,
       L"cant_try_again_error",
       L"cant_try_again_error_closing",
       L"common_panel",
       {"cant_try_again_error_error (common_image) StaticBitmap",
        "cant_try_again_error_message (common_message) StaticText",
        "cant_try_again_error_details (common_details) ErrorMessageText"},
       L"common_one_button_panel",
       {"cant_try_again_error_ok (positive_button) ClosingButton default"}},
      {"proxy",
       hw::createProxyAuthenticationDialogInfo,
       L"proxy_authentication_dialog",
       L"proxy_authentication_closing",
       L"proxy_authentication_panel",
       {"proxy_authentication_message (proxy_authentication_message) DynamicText",
        "proxy_authentication_userid (proxy_authentication_userid) TextCtrl",
        "proxy_authentication_password (proxy_authentication_password) TextCtrl",
        "proxy_authentication_save_information (proxy_authentication_save_information) CheckBox"},
       L"common_two_button_panel",
       {"proxy_authentication_ok (positive_button) PushButton default",
        "proxy_authentication_cancel (negative_button) ClosingButton"}},
  };
  return table;
}

class CommonDialogs : public ::testing::Test {
 protected:
  // Tests that declare the same dialog more than once replace this container in between, so that
  // no model of the earlier declaration is left to be found.
  std::shared_ptr<ViewModelContainer> m_models = std::make_shared<ViewModelContainer>();
  // Without entries, so the tests compare wording ids and not translated texts.
  std::shared_ptr<LangDB> m_wording = LangDB::create({}, {});
  // One flag serves each factory the fixture makes, so it reflects only the latest construction or
  // destruction.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(false);

  // The result is unowned until it is passed to a dialog function. It takes m_models as it is at
  // the time of the call, so a test that wants a new container must replace m_models first.
  PanelControllerFactory* factory(const std::wstring& name) {
    return new TrackedFactory(name, m_models, m_alive);
  }

  // A missing string is recorded as a failure under its name and does not stop the test, so the
  // other values are still checked.
  std::wstring value(const std::wstring& name) const {
    std::wstring text;
    EXPECT_TRUE(m_models->getString(name, text)) << utf8(name);
    return text;
  }
};

TEST_F(CommonDialogs, EachDialogDeclaresItsFramesPanelsAndItems) {
  for (const Expected& expected : dialogs()) {
    SCOPED_TRACE(expected.test);
    // Must come before the factory is made, or the factory would hold the previous row's
    // container.
    m_models = std::make_shared<ViewModelContainer>();
    PanelControllerFactory* given = factory(expected.dialog);
    const DialogInfo dialog = expected.make(m_models, m_wording, given);

    EXPECT_EQ(dialog.getName(), expected.dialog);
    EXPECT_EQ(dialog.getXrcName(), L"common_dialog");
    // Compares pointers: the dialog has to use the given container itself and not a copy of it.
    EXPECT_EQ(dialog.getModels(), m_models);
    EXPECT_EQ(dialog.getIconName(), L"");
    EXPECT_TRUE(dialog.getSubDialogs().empty());
    EXPECT_EQ(value(expected.closing), L"closing_button_enabled");
    // Stops the test here on a wrong count, since both frames are indexed below.
    ASSERT_EQ(dialog.getFrames().size(), 2u);

    // Order matters: frame 0 carries the message, frame 1 the buttons. Their panels share the
    // dialog's name and differ in the XRC name.
    const FrameInfo& message = dialog.getFrames()[0];
    EXPECT_EQ(message.getName(), L"common_main_frame");
    EXPECT_EQ(message.getFirstPanel(), expected.dialog);
    EXPECT_NE(message.getFrameViewFactory(), nullptr);
    ASSERT_EQ(message.getPanels().size(), 1u);
    const PanelInfo& messagePanel = message.getPanels()[0];
    EXPECT_EQ(messagePanel.getName(), expected.dialog);
    EXPECT_EQ(messagePanel.getXrcName(), expected.messagePanelXrc);
    EXPECT_EQ(messagePanel.getLangDB(), m_wording);
    ASSERT_NE(messagePanel.getControllerFactory(), nullptr);
    // The message panel has only a placeholder factory, named after the dialog. The caller's
    // factory must not turn up here, as it belongs to the button panel.
    EXPECT_NE(dynamic_cast<DummyPanelControllerFactory*>(messagePanel.getControllerFactory().get()), nullptr);
    EXPECT_EQ(messagePanel.getControllerFactory()->getName(), expected.dialog);
    EXPECT_EQ(itemsOf(messagePanel), expected.messageItems);

    const FrameInfo& buttons = dialog.getFrames()[1];
    EXPECT_EQ(buttons.getName(), L"common_sub_frame");
    EXPECT_EQ(buttons.getFirstPanel(), expected.dialog);
    ASSERT_EQ(buttons.getPanels().size(), 1u);
    const PanelInfo& buttonPanel = buttons.getPanels()[0];
    EXPECT_EQ(buttonPanel.getName(), expected.dialog);
    EXPECT_EQ(buttonPanel.getXrcName(), expected.buttonPanelXrc);
    // The given factory makes the dialog's controller, on the button panel.
    EXPECT_EQ(buttonPanel.getControllerFactory().get(), given);
    EXPECT_EQ(itemsOf(buttonPanel), expected.buttonItems);
    // One handler factory for each button: two for the cancel dialog, one for the latest-version
    // dialog.
    EXPECT_EQ(buttonPanel.getHandlerFactories().size(), expected.buttonItems.size());
  }
}

TEST_F(CommonDialogs, MessageScreensShowTheirWordingAndPicture) {
  // Three dialogs can share one container because their model names start with the dialog's name.
  // The returned declarations are dropped at once, yet the values stay readable, since the
  // container holds the models.
  hw::createTryAgainErrorDialogInfo(m_models, m_wording, factory(L"try_again_error"));
  hw::createCancelDialogInfo(m_models, m_wording, factory(L"cancel_dialog"));
  hw::createLatestVersionDialogInfo(m_models, m_wording, factory(L"latest_tessaband"), 3, L"");
  // The picture item is named after the dialog, an underscore and the picture: "try_again_error"
  // with "error" gives "try_again_error_error".
  EXPECT_EQ(value(L"try_again_error_error"), L"error");
  EXPECT_EQ(value(L"try_again_error_message"), L"try_again_error_message");
  EXPECT_EQ(value(L"try_again_error_details"), L"try_again_error_details");
  // The error text's detail model starts with its own name; the controller sets the code.
  EXPECT_EQ(value(L"try_again_error_error_code"), L"try_again_error_error_code");
  EXPECT_EQ(value(L"cancel_dialog_information"), L"information");
  EXPECT_EQ(value(L"latest_tessaband_details"), L"latest_tessaband_details");
}

TEST_F(CommonDialogs, PictureFollowsTheKindAndTheGivenItemName) {
  struct Case {
    std::int32_t kind;
    std::wstring itemName;
    std::wstring expectedItem;
    std::wstring expectedPicture;
  };
  // With an empty item name the name is put together from dialog and picture. Kind 2 gives
  // "latest_tessaband_caution", while 0 and 7, outside 1 to 3, give an empty picture and so a name
  // ending in the underscore. The last row shows that a given name replaces only the item's name:
  // the picture still follows the kind.
  const std::vector<Case> cases = {{1, L"", L"latest_tessaband_error", L"error"},
                                   {2, L"", L"latest_tessaband_caution", L"caution"},
                                   {3, L"", L"latest_tessaband_information", L"information"},
                                   {0, L"", L"latest_tessaband_", L""},
                                   {7, L"", L"latest_tessaband_", L""},
                                   {2, L"shown_picture", L"shown_picture", L"caution"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    m_models = std::make_shared<ViewModelContainer>();
    const DialogInfo dialog = hw::createLatestVersionDialogInfo(
        m_models, m_wording, factory(L"latest_tessaband"), c.kind, c.itemName);
    // Refers into the dialog's own lists, so the dialog has to stay alive while it is used. The
    // at() calls throw on a missing frame, panel or item instead of reading past the end.
    const auto& first = dialog.getFrames().at(0).getPanels().at(0).getComponents().at(0);
    EXPECT_EQ(first->getName(), c.expectedItem);
    EXPECT_EQ(value(c.expectedItem), c.expectedPicture);
  }
}

TEST_F(CommonDialogs, ForcedUpdateHasNoDefaultButtonUnlessOneIsGiven) {
  // The empty last argument names no button, so neither line carries the " default" suffix.
  DialogInfo dialog = hw::createForcedUpdateDialogInfo(m_models, m_wording, factory(L"f"), 3, L"");
  EXPECT_EQ(itemsOf(dialog.getFrames().at(1).getPanels().at(0)),
            (std::vector<std::string>{"forcibly_update_program_yes_btn (positive_button) PushButton",
                                      "forcibly_update_program_no_btn (negative_button) ClosingButton"}));
  // A new container, so that the second declaration does not meet the models of the first.
  m_models = std::make_shared<ViewModelContainer>();
  // The name selects the button by its item name, and a closing button can be chosen as well as a
  // plain one.
  dialog = hw::createForcedUpdateDialogInfo(m_models, m_wording, factory(L"f"), 3,
                                            L"forcibly_update_program_no_btn");
  EXPECT_EQ(
      itemsOf(dialog.getFrames().at(1).getPanels().at(0)),
      (std::vector<std::string>{"forcibly_update_program_yes_btn (positive_button) PushButton",
                                "forcibly_update_program_no_btn (negative_button) ClosingButton default"}));
}

TEST_F(CommonDialogs, CancelDialogsEmptyDetailsMakeNoComponent) {
  // The cancel dialog is the message screen without a details text: picture and message are its
  // only items.
  const DialogInfo dialog = hw::createCancelDialogInfo(m_models, m_wording, factory(L"cancel_dialog"));
  const auto& components = dialog.getFrames().at(0).getPanels().at(0).getComponents();
  ASSERT_EQ(components.size(), 2u);
  // The count alone would also hold if a details item had taken another's place, so the XRC names
  // are checked too.
  for (const auto& component : components) EXPECT_NE(component->getXrcName(), L"common_details");
}

TEST_F(CommonDialogs, ProxyScreenFillsTheServerAndLimitsTheFields) {
  const DialogInfo dialog = hw::createProxyAuthenticationDialogInfo(m_models, m_wording, factory(L"p"));
  const auto& components = dialog.getFrames().at(0).getPanels().at(0).getComponents();
  ASSERT_EQ(components.size(), 4u);
  // The message is the only DynamicText among the dialogs in the table; the cast is needed to
  // reach its placeholders.
  auto message = std::dynamic_pointer_cast<DynamicText>(components[0]);
  ASSERT_NE(message, nullptr);
  // The whole map is compared, so an additional placeholder fails the test as much as a changed
  // one.
  EXPECT_EQ(message->getPlaceholders(),
            (DynamicText::PlaceholderMap{{L"$proxysever", L"proxy_authentication_server_address"}}));
  // The starting value is a wording id other than the model's own name, unlike the message
  // screens, where the two are the same.
  EXPECT_EQ(value(L"proxy_authentication_message"), L"proxy_authentication_first_message");
  for (const wchar_t* field : {L"proxy_authentication_userid", L"proxy_authentication_password"}) {
    std::shared_ptr<ViewModel> model;
    ASSERT_TRUE(m_models->getModel(field, model));
    // getModel hands out the base class; the length limit is known only to the string model.
    auto text = std::dynamic_pointer_cast<StringModel>(model);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->getMaximumLength(), 256u);
    EXPECT_EQ(value(field), L"");
  }
  // The user id and the password follow the screen's direction: no left-to-right flag.
  for (std::size_t i : {1u, 2u})
    EXPECT_FALSE(std::dynamic_pointer_cast<TextCtrl>(components[i])->isLeftToRight());
  std::shared_ptr<ViewModel> save;
  ASSERT_TRUE(m_models->getModel(L"proxy_authentication_save_information", save));
  // The check box is backed by a list of two choices and not by a flag. The order counts:
  // "uncheck" is entry 0, "check" entry 1, and the model starts on the first.
  auto choices = std::dynamic_pointer_cast<SingleSelectListModel>(save);
  ASSERT_NE(choices, nullptr);
  ASSERT_EQ(choices->getChoices().size(), 2u);
  EXPECT_EQ(choices->getChoices()[0].value, L"uncheck");
  EXPECT_EQ(choices->getChoices()[1].value, L"check");
  EXPECT_EQ(value(L"proxy_authentication_save_information"), L"uncheck");
}

TEST_F(CommonDialogs, MissingInputGivesTheFallbackAndFreesTheFactory) {
  struct Case {
    const char* what;
    bool container, wording, factory;
  };
  // Each case leaves out exactly one of the three inputs, so each check in the dialog functions is
  // reached on its own. With six dialogs this makes 18 runs.
  const std::vector<Case> cases = {{"no container", false, true, true},
                                   {"no wording", true, false, true},
                                   {"no factory", true, true, false}};
  for (const Expected& dialog : dialogs()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(dialog.test) + ": " + c.what);
      // Created for each run and kept here even when the dialog gets null, so that it can be
      // searched for stray models at the end.
      auto models = std::make_shared<ViewModelContainer>();
      *m_alive = false;
      // The flag was reset just before, so without a factory it simply stays false. In the other
      // two cases the constructor turns it true, and only the destructor can bring it back.
      PanelControllerFactory* given = c.factory ? new TrackedFactory(L"x", models, m_alive) : nullptr;
      const DialogInfo result =
          dialog.make(c.container ? models : nullptr, c.wording ? m_wording : nullptr, given);
      EXPECT_EQ(result.getName(), L"error_dialog");
      EXPECT_EQ(result.getXrcName(), L"common_dialog");
      // The fallback shares the container of the global error dialog, so it is the same pointer
      // for each dialog and each missing input.
      EXPECT_EQ(result.getModels(), g_errorDialogInfo.getModels());
      EXPECT_TRUE(result.getFrames().empty());
      EXPECT_FALSE(*m_alive) << "the factory was not freed";
      std::shared_ptr<ViewModel> none;
      // The closing model is there after each successful declaration, so its absence shows that
      // the inputs were checked before anything was written.
      EXPECT_FALSE(models->getModel(dialog.closing, none)) << "declared into the given container";
    }
  }
}

TEST_F(CommonDialogs, FailingStepKeepsWhatCameBefore) {
  // The message screen fails: the button row is still declared.
  auto models = std::make_shared<ThrowingContainer>(std::set<std::wstring>{L"try_again_error_message"});
  // The lookup of the message model throws inside the function, which still returns a dialog: the
  // frame being built is left out and the next one is added.
  DialogInfo dialog = hw::createTryAgainErrorDialogInfo(models, m_wording, factory(L"t"));
  ASSERT_EQ(dialog.getFrames().size(), 1u);
  // With the message frame gone the button frame moves up to index 0, so code that reads frames by
  // position must not count on index 1.
  EXPECT_EQ(dialog.getFrames()[0].getName(), L"common_sub_frame");
  EXPECT_TRUE(*m_alive) << "the button panel holds the factory";

  // The button row fails: the message screen stays and the factory is freed.
  models = std::make_shared<ThrowingContainer>(std::set<std::wstring>{L"try_again_error_cancel"});
  dialog = hw::createTryAgainErrorDialogInfo(models, m_wording, factory(L"t"));
  // The cancel button comes after the retry button in its row, yet no frame with retry alone
  // remains: a frame is added whole or not at all.
  ASSERT_EQ(dialog.getFrames().size(), 1u);
  EXPECT_EQ(dialog.getFrames()[0].getName(), L"common_main_frame");
  // A failed step keeps the dialog's own name, whereas missing input gives the fallback named
  // "error_dialog".
  EXPECT_EQ(dialog.getName(), L"try_again_error");
  EXPECT_FALSE(*m_alive);
}

TEST_F(CommonDialogs, FactoryLivesAsLongAsTheDeclaration) {
  {
    // The inner scope ends both declarations before the last check. The copy shares the factory
    // with the original, so the flag may turn false only when the second of the two is gone.
    const DialogInfo dialog = hw::createCancelDialogInfo(m_models, m_wording, factory(L"cancel_dialog"));
    const DialogInfo copy = dialog;
    EXPECT_TRUE(*m_alive);
  }
  EXPECT_FALSE(*m_alive);
}

TEST(ErrorScreenMap, NamesTheDialogOfEachKnownMessage) {
  const hw::ErrorScreenMap expected = {{L"cant_connect_network", L"try_again_error"},
                                       {L"proxy_authentication_required", L"proxy_authentication_dialog"}};
  // Equality covers both directions: the two entries must be there and no others.
  EXPECT_EQ(hw::getErrorScreenMap(), expected);
  // A message without a dialog of its own is simply absent, so a caller has to handle a failed
  // lookup.
  EXPECT_EQ(hw::getErrorScreenMap().count(L"cant_download_file"), 0u);
  // Both calls return the same object, not a map built anew for each call.
  EXPECT_EQ(&hw::getErrorScreenMap(), &hw::getErrorScreenMap());
}

}  // namespace

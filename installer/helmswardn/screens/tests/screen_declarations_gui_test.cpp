// The main program's declared screens as tables over the built tree: dialogs with their closing
// models, icons, frames and sub-dialogs; frames with their kinds and pages; panels with their
// controllers; every item of every screen in order with its kind and arguments; the initial
// values read from the engine; and, against the shipped layouts and wording, that every control is
// there with the class its component needs and that every text the tree asks for has wording.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/grid.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/StringUtl.h"
#include "common/UILanguage.h"
#include "flowui/CheckBox.h"
#include "flowui/Declarations.h"
#include "flowui/FrameViews.h"
#include "flowui/GridComponent.h"
#include "flowui/GroupBox.h"
#include "flowui/ProgressBar.h"
#include "flowui/PushButton.h"
#include "flowui/RadioButton.h"
#include "flowui/StaticBitmap.h"
#include "flowui/StaticText.h"
#include "flowui/TextCtrl.h"
#include "flowui/UIConstants.h"
#include "flowui/UIFonts.h"
#include "installer/helmswardn/model/Repository.h"
#include "installer/helmswardn/model/tests/engine_doubles.h"
#include "installer/helmswardn/model/tests/fake_framework.h"
#include "installer/helmswardn/screens/AvailableProgramPanelController.h"
#include "installer/helmswardn/screens/CheckUpdateControllers.h"
#include "installer/helmswardn/screens/DownloadInstallerPanelController.h"
#include "installer/helmswardn/screens/ErrorDialogControllers.h"
#include "installer/helmswardn/screens/ForcibilyUpdateProgramPanelController.h"
#include "installer/helmswardn/screens/MainPanelController.h"
#include "installer/helmswardn/screens/ScreenControllerFactory.h"
#include "installer/helmswardn/screens/ScreenDeclarations.h"
#include "installer/helmswardn/screens/TopLevelDummyPanelController.h"
#include "installer/helmswardn/screens/UpdatableProgramPanelController.h"
#include "installer/helmswardn/screens/UpdatedProgramPanelController.h"
#include "programhelpers/Destination.h"
#include "programhelpers/ModuleUtl.h"
#include "programhelpers/VersionInfoUtl.h"
#include "testsupport/machine_root.h"
#include "wording/LangDB.h"
#include "wording/LangDBManager.h"

namespace tessaband::helmswardn {
namespace {

namespace fs = std::filesystem;
using flowui::DialogInfo;

// The main layout beside the test program, as beside the main program.
const std::wstring& g_xrcPath = ModuleUtl::initXrcPath();
using flowui::FrameInfo;
using flowui::PanelInfo;
using Lines = std::vector<std::string>;

// Names are wide strings, while the expected lines and the failure messages are narrow, so
// everything that is shown or compared passes through here.
std::string u8(const std::wstring& text) { return StringUtl::toUtf8(text); }

// The comma depends on whether anything has been written yet, not on the position: {a, b} gives
// "a,b", but an empty first part followed by b gives just "b".
std::string join(const std::vector<std::wstring>& parts) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : ",") + u8(part);
  return out;
}

// Every dialog of the tree, depth first in declaration order.
void collectDialogs(const DialogInfo& dialog, std::vector<const DialogInfo*>& out) {
  // The dialog is stored before its sub-dialogs are visited, which puts each parent ahead of its
  // children. The pointers lead into the caller's tree and are valid only as long as that tree
  // lives.
  out.push_back(&dialog);
  // The loop variable has to stay a reference: its address is stored by the recursive call, and a
  // copy would be gone after the loop turn.
  for (const auto& sub : dialog.getSubDialogs()) collectDialogs(sub, out);
}

// Gives the first match in depth-first order, or null when no dialog has the name, so callers
// check the result before using it.
const DialogInfo* dialogNamed(const DialogInfo& root, const std::wstring& name) {
  std::vector<const DialogInfo*> all;
  collectDialogs(root, all);
  for (const auto* d : all)
    if (d->getName() == name) return d;
  return nullptr;
}

// Searches every frame of every dialog and returns the first panel of that name, or null. The
// pointer leads into the tree and must not outlive it.
const PanelInfo* panelNamed(const DialogInfo& root, const std::wstring& name) {
  std::vector<const DialogInfo*> all;
  collectDialogs(root, all);
  for (const auto* d : all)
    for (const auto& frame : d->getFrames())
      for (const auto& panel : frame.getPanels())
        if (panel.getName() == name) return &panel;
  return nullptr;
}

// The controller class a panel's factory makes, by the factory's type.
std::string controllerOf(const PanelInfo& panel) {
  const auto* factory = panel.getControllerFactory().get();
  // A panel without a factory gets a name of its own, so it shows up in a comparison instead of
  // being dereferenced.
  if (!factory) return "none";
  // Maps a class name to a test for the factory made for that class. The macro builds both from
  // the same token, so the name reported and the type tested cannot drift apart. A new special
  // controller needs an entry here, or its panel is reported as other.
  const std::map<std::string, std::function<bool(const flowui::PanelControllerFactory*)>> kinds = {
#define TB_SPECIAL(T)                                                                             \
  {                                                                                               \
#T, [](const flowui::PanelControllerFactory*                                                  \
               f) { return dynamic_cast<const SpecialPanelControllerFactory<T>*>(f) != nullptr; } \
  }
      TB_SPECIAL(TopLevelDummyPanelController),
      TB_SPECIAL(LaunchSplashPanelController),
      TB_SPECIAL(UpdatedProgramPanelController),
      TB_SPECIAL(AvailableProgramPanelController),
      TB_SPECIAL(MainPanelController),
      TB_SPECIAL(CheckUpdatePanelController),
      TB_SPECIAL(UpdatableProgramPanelController),
      TB_SPECIAL(ForcibilyUpdateProgramPanelController),
      TB_SPECIAL(DownloadInstallerPanelController),
      TB_SPECIAL(CancelPanelController),
      TB_SPECIAL(TryAgainErrorPanelController),
      TB_SPECIAL(CantTryAgainErrorPanelController),
      TB_SPECIAL(ProxyAuthPanelController),
#undef TB_SPECIAL
  };
  // The map runs in alphabetical order, which does not affect the result: the factory template
  // gives a separate type for each controller.
  for (const auto& [name, is] : kinds)
    if (is(factory)) return name;
  if (dynamic_cast<const flowui::DummyPanelControllerFactory*>(factory)) return "DummyPanelController";
  const flowui::PanelControllerFactory& made = *factory;
  // Here the exact type is compared. A dynamic_cast to the base class would accept any factory, so
  // a derived one without an entry above would wrongly pass as the plain PanelController.
  if (typeid(made) == typeid(flowui::PanelControllerFactory)) return "PanelController";
  return "other";
}

std::string kindOf(const flowui::Component& c) {
  using namespace flowui;
  // The order of these casts matters, since the first that fits decides the name. The special text
  // kinds are asked before StaticText so that they keep their own names even where they also cast
  // to it.
  if (dynamic_cast<const DynamicText*>(&c)) return "DynamicText";
  if (dynamic_cast<const ErrorMessageText*>(&c)) return "ErrorMessageText";
  if (dynamic_cast<const StaticText*>(&c)) return "StaticText";
  // Has to stay ahead of PushButton: a ClosingButton also casts to PushButton, which is how items
  // finds its default mark, and would otherwise be reported as one.
  if (dynamic_cast<const ClosingButton*>(&c)) return "ClosingButton";
  if (dynamic_cast<const PushButton*>(&c)) return "PushButton";
  if (dynamic_cast<const RadioButton*>(&c)) return "RadioButton";
  if (dynamic_cast<const CheckBox*>(&c)) return "CheckBox";
  if (dynamic_cast<const GroupBox*>(&c)) return "GroupBox";
  if (dynamic_cast<const GridComponent*>(&c)) return "GridComponent";
  if (dynamic_cast<const TextCtrl*>(&c)) return "TextCtrl";
  if (dynamic_cast<const StaticBitmap*>(&c)) return "StaticBitmap";
  if (dynamic_cast<const ProgressBar*>(&c)) return "ProgressBar";
  // A component class missing from this list ends up here. controlClassOf has no control for that
  // name, so the layout test stops at such an item.
  return "other";
}

// Each test gets its own engine doubles and model, so settings stored by one test do not reach the
// next. The tree itself is not built in SetUp, because several tests store settings or choose a
// destination first.
class ScreenDeclarationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto framework = new test::FakeFramework();
    model = doubles.createModel(framework);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use model
    // without checking it again.
    ASSERT_TRUE(model);
    // The tree is compared by wording ids and not by texts, so an empty wording is enough. The
    // shipped texts are checked by the last test with tables of its own.
    wording = LangDB::create({}, {});
  }

  std::shared_ptr<DialogInfo> declare(
      const std::shared_ptr<DESTINATION::Destination>& destination = nullptr) {
    // A null destination is replaced by a default one, so a test that needs to see how null is
    // handled cannot go through declare. Each call builds a new tree from the settings stored at
    // that moment.
    return createDialogInfo(model, destination ? destination : DESTINATION::Destination::create(), wording);
  }

  std::wstring value(const DialogInfo& root, const std::wstring& name) {
    std::wstring text;
    // A missing model is recorded as a failure with its name and the test goes on with an empty
    // text. Comparing the result with an empty string therefore still tells an empty model from a
    // missing one.
    EXPECT_TRUE(root.getModels()->getString(name, text)) << u8(name);
    return text;
  }

  // One line per item: kind, name, XRC name, and what it was declared with.
  Lines items(const DialogInfo& root, const std::wstring& panelName) {
    Lines out;
    const PanelInfo* panel = panelNamed(root, panelName);
    // An unknown panel gives one telling line, so the comparison fails with the panel's name in
    // it.
    if (!panel) return {"no panel " + u8(panelName)};
    for (const auto& c : panel->getComponents()) {
      std::string line = kindOf(*c) + " " + u8(c->getName());
      // The layout name is added only where it differs, as in "ClosingButton
      // check_update_cancel_btn (cancel)". Items without brackets are found in the layout under
      // their own name.
      if (c->getXrcName() != c->getName()) line += " (" + u8(c->getXrcName()) + ")";
      std::wstring text;
      const std::string kind = kindOf(*c);
      // Grids are left out, so they show as kind and name only. For the others the equals sign is
      // written even when the value is empty: "PushButton available_program_check_update_btn = "
      // has a string model without text, while a line with no equals sign has none.
      if (kind != "GridComponent" && root.getModels()->getString(c->getName(), text))
        line += " = " + u8(text);
      if (const auto* s = dynamic_cast<const flowui::StaticText*>(c.get())) {
        // A title is recognised by its font alone: pixel height, weight and point size must all
        // match the title font. Another font that agrees in all three would be marked as a title
        // too.
        if (s->getFont().GetPixelSize().y == flowui::createTitleFont().GetPixelSize().y &&
            s->getFont().GetWeight() == flowui::createTitleFont().GetWeight() &&
            s->getFont().GetPointSize() == flowui::createTitleFont().GetPointSize()) {
          line += " title";
        }
      }
      // This also catches closing buttons, since they cast to PushButton. The mark comes after the
      // value, an order the clean-up in ItemsOfEveryScreenInOrder relies on.
      if (const auto* b = dynamic_cast<const flowui::PushButton*>(c.get()); b && b->isDefaultButton()) {
        line += " default";
      }
      if (const auto* t = dynamic_cast<const flowui::TextCtrl*>(c.get()); t && t->isLeftToRight())
        line += " ltr";
      out.push_back(line);
    }
    return out;
  }

  // Members are built in the order of declaration and destroyed in reverse, so the machine root is
  // there before the engine doubles and the model, and outlasts both.
  test::MachineRoot machine;
  test::EngineDoubles doubles;
  std::shared_ptr<ModelAPI> model;
  std::shared_ptr<LangDB> wording;
};

// The destination and the wording are valid in both calls, so the empty results can be put down to
// the missing model.
TEST_F(ScreenDeclarationsTest, NoTreeWithoutModelApi) {
  EXPECT_FALSE(createDialogInfo(nullptr, DESTINATION::Destination::create(), wording));
  EXPECT_FALSE(createGUIAppInfo(nullptr, DESTINATION::Destination::create(), wording));
}

TEST_F(ScreenDeclarationsTest, AppInfoCarriesTheTreeTheWordingAndTheDestination) {
  const auto destination = DESTINATION::Destination::create();
  const auto info = createGUIAppInfo(model, destination, wording);
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->getDialogInfo());
  EXPECT_EQ(info->getDialogInfo()->getName(), L"topleveldummydialog");
  // Shared pointers compare by address, so this asks for the very object that was passed in; a
  // copy with equal content would fail.
  EXPECT_EQ(info->getWording(), wording);
  EXPECT_EQ(info->getContext(), destination);
}

TEST_F(ScreenDeclarationsTest, DialogTree) {
  const auto root = declare();
  ASSERT_TRUE(root);
  std::vector<const DialogInfo*> dialogs;
  // The walk puts a parent before its children, so the expected lines follow the nesting: the
  // three dialogs under the root come first, and those of maindialog after it.
  collectDialogs(*root, dialogs);
  Lines shown;
  for (const auto* d : dialogs) {
    std::vector<std::wstring> frames;
    for (const auto& f : d->getFrames()) frames.push_back(f.getName());
    std::vector<std::wstring> subs;
    for (const auto& s : d->getSubDialogs()) subs.push_back(s.getName());
    // A dialog may have no closing model, so the pointer is checked below and "none" is written in
    // its place.
    const auto closing = d->getClosingModel();
    // The dialog's name and its layout name are shown side by side because layouts are shared. For
    // example, cancel_dialog and try_again_error both use common_dialog, and only the first name
    // tells them apart.
    shown.push_back(u8(d->getName()) + " (" + u8(d->getXrcName()) +
                    ") closing=" + (closing ? u8(closing->getName()) : "none") +
                    " icon=" + u8(d->getIconName()) + " frames=" + join(frames) + " subs=" + join(subs));
  }
  const Lines expected = {
      "topleveldummydialog (topleveldummydialog) closing=topleveldummydialog_closing icon= "
      "frames=topleveldummydialog_main_frame subs=launch_program,updated_program,maindialog",
      "launch_program (splashdialog) closing=launch_program_closing icon= frames=splashdialog_main_frame "
      "subs=",
      "updated_program (result_subdialog) closing=updated_program_closing icon= "
      "frames=result_subdialog_main_frame "
      "subs=",
      "maindialog (maindialog) closing=main_closing icon=app frames=maindialog_listbook,maindialog_sub_frame "
      "subs=check_update,updatable_program,forcibly_update_program,latest_tessaband,download_installer,"
      "cancel_dialog,try_again_error,cant_try_again_error,proxy_authentication_dialog",
      "check_update (progressdialog) closing=check_update_closing icon= frames=progressdialog_main_frame "
      "subs=",
      "updatable_program (result_subdialog) closing=updatable_program_closing icon= "
      "frames=result_subdialog_main_frame subs=",
      "forcibly_update_program (common_dialog) closing=forcibly_update_program_closing icon= "
      "frames=common_main_frame,common_sub_frame subs=",
      "latest_tessaband (common_dialog) closing=latest_tessaband_closing icon= "
      "frames=common_main_frame,common_sub_frame subs=",
      "download_installer (progressdialog) closing=download_installer_closing icon= "
      "frames=progressdialog_main_frame subs=",
      "cancel_dialog (common_dialog) closing=cancel_closing icon= frames=common_main_frame,common_sub_frame "
      "subs=",
      "try_again_error (common_dialog) closing=try_again_error_closing icon= "
      "frames=common_main_frame,common_sub_frame subs=",
      "cant_try_again_error (common_dialog) closing=cant_try_again_error_closing icon= "
      "frames=common_main_frame,common_sub_frame subs=",
      "proxy_authentication_dialog (common_dialog) closing=proxy_authentication_closing icon= "
      "frames=common_main_frame,common_sub_frame subs=",
  };
  // The closing names cannot be derived from the dialog names: check_update has
  // check_update_closing, but maindialog has main_closing and cancel_dialog has cancel_closing.
  EXPECT_EQ(shown, expected);
}

TEST_F(ScreenDeclarationsTest, FramesAndTheirPanels) {
  const auto root = declare();
  ASSERT_TRUE(root);
  Lines shown;
  for (const wchar_t* name : {L"topleveldummydialog", L"launch_program", L"updated_program", L"maindialog",
                              L"check_update", L"updatable_program", L"download_installer"}) {
    // Frames are reached through their dialog because frame names repeat:
    // progressdialog_main_frame belongs to both check_update and download_installer, and a search
    // by frame name alone could not separate them.
    const DialogInfo* d = dialogNamed(*root, name);
    ASSERT_TRUE(d) << u8(name);
    for (const auto& f : d->getFrames()) {
      const auto* factory = f.getFrameViewFactory().get();
      // A factory that is neither flow nor list book keeps this value and fails the comparison
      // below.
      std::string kind = "other";
      if (dynamic_cast<const flowui::FlowFrameViewFactory*>(factory)) kind = "flow";
      if (const auto* book = dynamic_cast<const flowui::ListBookFrameViewFactory*>(factory)) {
        const auto list = book->getListColor();
        const auto page = book->getBookColor();
        kind = "book";
        // The list colour is written before the page colour, which gives "book 228/228/228
        // 255/255/255" for the main dialog. Swapping the two would still give a well-formed line,
        // so the order has to match the expected text.
        for (const auto& colour : {list, page}) {
          ASSERT_TRUE(colour);
          const flowui::ComponentColor& shade = *colour;
          // Asks for exactly this class and not one derived from it, so the three numbers printed
          // next are those of a plain colour.
          EXPECT_TRUE(typeid(shade) == typeid(flowui::ComponentColor));
          kind += " " + std::to_string(colour->m_red) + "/" + std::to_string(colour->m_green) + "/" +
                  std::to_string(colour->m_blue);
        }
      }
      // The first panel is shown apart from the list, because the page a frame opens with is
      // declared separately from the order of its panels.
      shown.push_back(u8(f.getName()) + " " + kind + " first=" + u8(f.getFirstPanel()) +
                      " panels=" + join(f.getPanelNames()));
    }
  }
  const Lines expected = {
      "topleveldummydialog_main_frame flow first=toplevel_dummy_panel panels=toplevel_dummy_panel",
      "splashdialog_main_frame flow first=launch_program panels=launch_program",
      "result_subdialog_main_frame flow first=updated_program panels=updated_program",
      "maindialog_listbook book 228/228/228 255/255/255 first=available_program "
      "panels=available_program,update_settings,updatable_drivers_notification,log_transmission,about",
      "maindialog_sub_frame flow first=maindialog_button_panel panels=maindialog_button_panel",
      "progressdialog_main_frame flow first=check_update panels=check_update",
      "result_subdialog_main_frame flow first=updatable_program panels=updatable_program",
      "progressdialog_main_frame flow first=download_installer panels=download_installer",
  };
  EXPECT_EQ(shown, expected);
}

TEST_F(ScreenDeclarationsTest, PanelsAndTheirControllers) {
  const auto root = declare();
  ASSERT_TRUE(root);
  // Of the five pages of the list book only available_program has a controller of its own; the
  // other four use the plain PanelController.
  const std::vector<std::pair<std::wstring, std::string>> expected = {
      {L"toplevel_dummy_panel", "TopLevelDummyPanelController"},
      {L"launch_program", "LaunchSplashPanelController"},
      {L"updated_program", "UpdatedProgramPanelController"},
      {L"available_program", "AvailableProgramPanelController"},
      {L"update_settings", "PanelController"},
      {L"updatable_drivers_notification", "PanelController"},
      {L"log_transmission", "PanelController"},
      {L"about", "PanelController"},
      {L"maindialog_button_panel", "MainPanelController"},
      {L"check_update", "CheckUpdatePanelController"},
      {L"updatable_program", "UpdatableProgramPanelController"},
      {L"download_installer", "DownloadInstallerPanelController"},
  };
  for (const auto& [name, controller] : expected) {
    const PanelInfo* panel = panelNamed(*root, name);
    ASSERT_TRUE(panel) << u8(name);
    EXPECT_EQ(controllerOf(*panel), controller) << u8(name);
    ASSERT_TRUE(panel->getControllerFactory());
    // The factory carries the panel's name as well, and this keeps the two declarations in step.
    EXPECT_EQ(panel->getControllerFactory()->getName(), name);
  }
  // The common dialogs: the controller lives on the button panel, the message panel has a dummy.
  const std::vector<std::pair<std::wstring, std::string>> common = {
      {L"cancel_dialog", "CancelPanelController"},
      {L"latest_tessaband", "PanelController"},
      {L"forcibly_update_program", "ForcibilyUpdateProgramPanelController"},
      {L"try_again_error", "TryAgainErrorPanelController"},
      {L"cant_try_again_error", "CantTryAgainErrorPanelController"},
      {L"proxy_authentication_dialog", "ProxyAuthPanelController"},
  };
  for (const auto& [name, controller] : common) {
    const DialogInfo* d = dialogNamed(*root, name);
    // Checks the pointer and the number of frames together, because the next lines index frames 0
    // and 1 directly.
    ASSERT_TRUE(d && d->getFrames().size() == 2) << u8(name);
    // The position decides here: frame 0 holds the message and frame 1 the buttons. Exchanging the
    // frames in a declaration would put the dummy where the real controller is expected.
    EXPECT_EQ(controllerOf(d->getFrames()[0].getPanels().at(0)), "DummyPanelController") << u8(name);
    EXPECT_EQ(controllerOf(d->getFrames()[1].getPanels().at(0)), controller) << u8(name);
  }
}

TEST_F(ScreenDeclarationsTest, ItemsOfEveryScreenInOrder) {
  // Settings have to be stored before declare, since the initial values are read while the tree is
  // built. No log setting is stored, which is why the log selector is expected at
  // donot_participate.
  doubles.repository->setText(Repository::kAutoUpdateSetting, L"update_settings_auto_update");
  doubles.repository->setText(Repository::kUpdatableDriversNotificationSetting,
                              L"updatable_drivers_notification_setting_donot_notify");
  const auto root = declare();
  ASSERT_TRUE(root);
  // The order of the panels in this map has no meaning, but the order of the lines within a panel
  // has: they are compared in the order of declaration.
  const std::map<std::wstring, Lines> expected = {
      {L"toplevel_dummy_panel", {}},
      {L"launch_program",
       {"StaticBitmap launch_program_launch_program_splash_image (launch_program_splash_image) = "
        "splash_nonbrand",
        "StaticText launch_program_progress_message (progress_message) = "
        "launch_program_progress_message_launching",
        "ProgressBar launch_program_progress_bar (progress_bar) = 0",
        "DynamicText launch_program_progress_percent (progress_percent) = launch_program_progress_percent",
        "ClosingButton launch_program_cancel_btn (cancel) default"}},
      {L"updated_program",
       {"StaticText updated_program_message = updated_program_message",
        "StaticText updated_program_list_label = updated_program_list_label",
        "ClosingButton updated_program_ok_btn (ok) default", "GridComponent updated_program_list"}},
      {L"available_program",
       {"GridComponent available_program_list",
        "StaticText available_program_title = available_program_title title",
        "StaticText available_program_list_label = available_program_list_label",
        "PushButton available_program_check_update_btn = ",
        "StaticText available_program_check_update_message = "}},
      {L"update_settings",
       {"StaticText update_settings_title = update_settings_title title",
        "GroupBox update_settings_update_mode_selector_group = ",
        "RadioButton update_settings_update_mode_selector = update_settings_auto_update"}},
      {L"updatable_drivers_notification",
       {"StaticText updatable_drivers_notification_title = updatable_drivers_notification_title title",
        "StaticText updatable_drivers_notification_message = updatable_drivers_notification_message",
        "RadioButton updatable_drivers_notification_update_mode_selector = "
        "updatable_drivers_notification_setting_donot_notify"}},
      {L"log_transmission",
       {"StaticText log_transmission_title = log_transmission_title title",
        "StaticText log_transmission_message = log_transmission_message",
        "GroupBox log_transmission_participation_selector_group = ",
        "RadioButton log_transmission_participation_selector = "
        "log_transmission_participation_donot_participate"}},
      {L"maindialog_button_panel",
       {"PushButton main_ok_btn (ok) =  default", "ClosingButton main_cancel_btn (cancel) = "}},
      {L"check_update",
       {"StaticText check_update_progress_message (progress_message) = check_update_progress_message",
        "ProgressBar check_update_progress_bar (progress_bar) = 0",
        "DynamicText check_update_progress_percent (progress_percent) = check_update_progress_percent",
        "ClosingButton check_update_cancel_btn (cancel) default"}},
      {L"updatable_program",
       {"StaticText updatable_program_message = updatable_program_message",
        "StaticText updatable_program_list_label = updatable_program_list_label",
        "PushButton updatable_program_update_btn (update) =  default",
        "ClosingButton updatable_program_cancel_update_btn (cancel_update) = ",
        "GridComponent updatable_program_list"}},
      {L"download_installer",
       {"StaticText download_installer_progress_message (progress_message) = "
        "download_installer_progress_message_getinfo",
        "DynamicText download_installer_progress_submessage (progress_submessage) = "
        "download_installer_progress_submessage",
        "ProgressBar download_installer_progress_bar (progress_bar) = 0",
        "DynamicText download_installer_progress_percent (progress_percent) = "
        "download_installer_progress_percent",
        "ClosingButton download_installer_cancel_btn (cancel) default"}},
  };
  for (const auto& [panel, lines] : expected) {
    Lines shown = items(*root, panel);
    // A closing button's model is its dialog's closing model: its value is not the button's.
    for (auto& line : shown) {
      // Asks whether the line starts with this kind; all other lines keep their values and are
      // compared in full.
      if (line.rfind("ClosingButton", 0) != 0) continue;
      const auto at = line.find(" = ");
      // A closing button without a value in its line has nothing to cut.
      if (at == std::string::npos) continue;
      // The search begins at the value, so the default mark is found only behind it and the name
      // in front is left alone.
      const auto end = line.find(" default", at);
      // Cuts the value but keeps the mark: "X = v default" becomes "X default", and "X = v"
      // becomes "X".
      line = line.substr(0, at) + (end == std::string::npos ? "" : " default");
    }
    Lines want = lines;
    for (auto& line : want) {
      // The expected side is cut in the same way, so the entry for main_cancel_btn, written with
      // an empty value, ends as "ClosingButton main_cancel_btn (cancel)". Here everything after
      // the equals sign goes, so a default closing button has to be listed without one.
      if (line.rfind("ClosingButton", 0) == 0 && line.find(" = ") != std::string::npos) {
        line = line.substr(0, line.find(" = "));
      }
    }
    EXPECT_EQ(shown, want) << u8(panel);
  }
  // The about page: its title, and a read-only text left to right only under a right-to-left language.
  const Lines about = items(*root, L"about");
  // Both items are indexed below, so a wrong count ends the test here.
  ASSERT_EQ(about.size(), 2u);
  EXPECT_EQ(about[0], "StaticText about_title = about_title title");
  // Only the start of the line is compared, as the value is the whole licence text; its content is
  // checked by the two searches further down.
  EXPECT_EQ(about[1].rfind("TextCtrl about_lisence_text = ", 0), 0u) << about[1];
  // Compares two truth values, so the test fails both when the mark is missing under a
  // right-to-left language and when it is there under any other. The length check keeps substr
  // from starting before the beginning.
  EXPECT_EQ(about[1].size() > 4 && about[1].substr(about[1].size() - 4) == " ltr",
            UILanguage::isRTLLayoutLang());
  // The about text: the product, then the licences of the linked libraries.
  const std::wstring text = value(*root, L"about_lisence_text");
  EXPECT_NE(text.find(L"wxWindows Library Licence"), std::wstring::npos);
  EXPECT_NE(text.find(L"Boost Software License"), std::wstring::npos);
}

TEST_F(ScreenDeclarationsTest, SplashPictureByDestination) {
  const fs::path folder = machine.path() / "destinations";
  fs::create_directories(folder);
  const struct {
    const char* json;
    const wchar_t* picture;
  } cases[] = {
      {R"({"destination": "dom"})", L"splash_marvu"},
      {R"({"destination": "DOM"})", L"splash_marvu"},
      {R"({"destination": "exp"})", L"splash_nonbrand"},
      {R"({})", L"splash_nonbrand"},
  };
  // Gives every case a file of its own, plugin0.json to plugin3.json, so no case reads what an
  // earlier one wrote.
  int n = 0;
  for (const auto& c : cases) {
    const fs::path file = folder / ("plugin" + std::to_string(n++) + ".json");
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the destination reads it.
    std::ofstream(file) << c.json;
    const auto root = declare(DESTINATION::Destination::create(file.wstring()));
    ASSERT_TRUE(root);
    // Upper and lower case of "dom" give the same picture, while another value and a missing key
    // both fall back to splash_nonbrand.
    EXPECT_EQ(value(*root, L"launch_program_launch_program_splash_image"), c.picture) << c.json;
  }
  // Called directly because declare would put a default destination in place of the null one.
  EXPECT_EQ(splashBitmapName(nullptr), L"splash_nonbrand");
}

TEST_F(ScreenDeclarationsTest, InitialValuesFromTheStoredSettings) {
  struct Case {
    const char* what;
    std::function<void(test::RepositoryDouble&)> store;
    std::wstring model;
    std::wstring initial;
  };
  // Each case names what is stored, the model to look at and the value it should start with.
  // Missing and empty settings are separate cases, since both have to end at the same default.
  const std::vector<Case> cases = {
      {"no update mode", [](test::RepositoryDouble&) {}, L"update_settings_update_mode_selector",
       L"update_settings_manual_update"},
      {"empty update mode", [](test::RepositoryDouble& r) { r.setText(Repository::kAutoUpdateSetting, L""); },
       L"update_settings_update_mode_selector", L"update_settings_manual_update"},
      {"notify mode",
       [](test::RepositoryDouble& r) {
         // The stored text ends in an extra null character while the expected value has none. Wide
         // strings compare by length too, so the character has to be dropped on the way into the
         // model.
         r.setText(Repository::kAutoUpdateSetting,
                   std::wstring(L"update_settings_auto_update_notify") + L'\0');
       },
       L"update_settings_update_mode_selector", L"update_settings_auto_update_notify"},
      {"log 0", [](test::RepositoryDouble& r) { r.setNumber(Repository::kLogTransmissionSetting, 0); },
       L"log_transmission_participation_selector", L"log_transmission_participation_donot_participate"},
      {"log 1", [](test::RepositoryDouble& r) { r.setNumber(Repository::kLogTransmissionSetting, 1); },
       L"log_transmission_participation_selector", L"log_transmission_participation_participate"},
      {"log 2", [](test::RepositoryDouble& r) { r.setNumber(Repository::kLogTransmissionSetting, 2); },
       L"log_transmission_participation_selector", L"log_transmission_participation_donot_participate"},
      {"no log setting", [](test::RepositoryDouble&) {}, L"log_transmission_participation_selector",
       L"log_transmission_participation_donot_participate"},
      {"driver setting",
       [](test::RepositoryDouble& r) {
         r.setText(Repository::kUpdatableDriversNotificationSetting,
                   L"updatable_drivers_notification_setting_notify");
       },
       L"updatable_drivers_notification_update_mode_selector",
       L"updatable_drivers_notification_setting_notify"},
  };
  for (const auto& c : cases) {
    // Fresh doubles for every case: with the fixture's own, a log setting of 1 would still be
    // stored when the case without a log setting runs.
    test::EngineDoubles fresh;
    c.store(*fresh.repository);
    auto freshModel = fresh.createModel(new test::FakeFramework());
    ASSERT_TRUE(freshModel);
    // Uses createDialogInfo itself, because declare is tied to the fixture's model and would not
    // see this case's settings.
    const auto root = createDialogInfo(freshModel, DESTINATION::Destination::create(), wording);
    ASSERT_TRUE(root) << c.what;
    EXPECT_EQ(value(*root, c.model), c.initial) << c.what;
  }
}

TEST_F(ScreenDeclarationsTest, EveryModelHasARuleResultAndTheCheckMessageIsEmpty) {
  const auto root = declare();
  ASSERT_TRUE(root);
  // The value helper also fails when the model is missing, so this asks for a model that exists
  // and is empty.
  EXPECT_EQ(value(*root, L"available_program_check_update_message"), L"");
  // Every closing button starts enabled: the rule results exist and do not disable them.
  for (const wchar_t* closing : {L"main_closing", L"check_update_closing", L"download_installer_closing",
                                 L"launch_program_closing", L"updatable_program_closing"}) {
    std::shared_ptr<flowui::ViewModel> m;
    ASSERT_TRUE(root->getModels()->getModel(closing, m)) << u8(closing);
    EXPECT_EQ(value(*root, closing), L"closing_button_enabled");
    // The constraint is the stored result of the rules. Checking that it exists shows that they
    // have run for this model before any screen is opened.
    EXPECT_TRUE(m->getConstraint()) << u8(closing);
    EXPECT_FALSE(m->isDisabled()) << u8(closing);
  }
}

// ---- against the shipped layouts and wording ----

// Every panel declaration of the tree with the dialog that holds it.
std::vector<std::pair<const DialogInfo*, const PanelInfo*>> allPanels(const DialogInfo& root) {
  std::vector<const DialogInfo*> dialogs;
  collectDialogs(root, dialogs);
  std::vector<std::pair<const DialogInfo*, const PanelInfo*>> out;
  // Both loop variables are references because the panel's address is kept in the result. The
  // dialog goes along with it since its name is needed to tell apart panels that come from a
  // shared layout.
  for (const auto* d : dialogs)
    for (const auto& frame : d->getFrames())
      for (const auto& panel : frame.getPanels()) out.emplace_back(d, &panel);
  return out;
}

// The class of control a component binds, as the layout must give it.
const wxClassInfo* controlClassOf(const flowui::Component& c) {
  // Works from the name given by kindOf, so a new component kind needs an entry in both functions
  // before the layout test accepts it.
  const std::string kind = kindOf(c);
  if (kind == "StaticText" || kind == "DynamicText" || kind == "ErrorMessageText")
    return wxCLASSINFO(wxStaticText);
  if (kind == "PushButton" || kind == "ClosingButton") return wxCLASSINFO(wxButton);
  if (kind == "CheckBox") return wxCLASSINFO(wxCheckBox);
  if (kind == "GridComponent") return wxCLASSINFO(wxGrid);
  if (kind == "TextCtrl") return wxCLASSINFO(wxTextCtrl);
  if (kind == "StaticBitmap") return wxCLASSINFO(wxStaticBitmap);
  if (kind == "ProgressBar") return wxCLASSINFO(wxGauge);
  return nullptr;  // radio groups (one button per value) and group boxes (made by the component)
}

TEST_F(ScreenDeclarationsTest, EveryControlOfTheTreeIsInTheLayoutsWithItsClass) {
  const auto root = declare();
  ASSERT_TRUE(root);
  wxXmlResource resources(wxXRC_USE_LOCALE | wxXRC_NO_RELOADING);
  // Without the handlers the resource system cannot build any control from the layout, so this
  // comes before the first LoadPanel.
  resources.InitAllHandlers();
  ASSERT_FALSE(g_xrcPath.empty());
  ASSERT_TRUE(resources.Load(wxString(g_xrcPath)));
  // The shared layouts are in common.xrc in the same folder as the main layout. Both files go into
  // the same resource object, so a panel is found whichever of them holds it.
  ASSERT_TRUE(resources.Load(wxString(fs::path(u8(g_xrcPath)).parent_path().wstring() + L"/common.xrc")));
  // The frame is never shown; it only serves as the parent that the loaded panels need.
  auto* parent = new wxFrame(nullptr, wxID_ANY, "layouts");
  int checked = 0;
  for (const auto& [dialog, panel] : allPanels(*root)) {
    SCOPED_TRACE(u8(dialog->getName()) + "/" + u8(panel->getName()));
    wxPanel* window = resources.LoadPanel(parent, wxString(panel->getXrcName()));
    // The window is searched right below, so a missing panel ends the test, and the trace names
    // the dialog and panel concerned.
    ASSERT_NE(window, nullptr) << u8(panel->getXrcName());
    for (const auto& c : panel->getComponents()) {
      const std::string kind = kindOf(*c);
      if (kind == "GroupBox") {
        // A group box must not be in the layout, because its component makes the control; one
        // found here would be a second box. The search is limited to this panel's window.
        EXPECT_EQ(wxWindow::FindWindowByName(wxString(c->getName()), window), nullptr) << u8(c->getName());
        continue;
      }
      if (kind == "RadioButton") {
        std::shared_ptr<flowui::ViewModel> model;
        ASSERT_TRUE(root->getModels()->getModel(c->getName(), model));
        // A radio item is one component with several controls. The layout has to hold one radio
        // button for each choice, named after the choice's value and not after the item.
        auto choices = std::dynamic_pointer_cast<flowui::SingleSelectListModel>(model);
        ASSERT_TRUE(choices);
        for (const auto& choice : choices->getChoices()) {
          wxWindow* button = wxWindow::FindWindowByName(wxString(choice.value), window);
          EXPECT_TRUE(button && button->IsKindOf(wxCLASSINFO(wxRadioButton))) << u8(choice.value);
          ++checked;
        }
        continue;
      }
      const wxClassInfo* wanted = controlClassOf(*c);
      ASSERT_NE(wanted, nullptr) << kind;
      // Looks up the layout name and not the component's own: check_update_progress_bar and
      // download_installer_progress_bar are both found as progress_bar in a shared layout.
      wxWindow* control = wxWindow::FindWindowByName(wxString(c->getXrcName()), window);
      ASSERT_NE(control, nullptr) << u8(c->getXrcName());
      // Accepts the wanted class and anything derived from it, and names the actual class on
      // failure.
      EXPECT_TRUE(control->IsKindOf(wanted))
          << u8(c->getXrcName()) << " is a " << wxString(control->GetClassInfo()->GetClassName()).utf8_str();
      ++checked;
    }
    // The panel is removed before the next one is loaded, as the same layout can come up again for
    // another dialog.
    window->Destroy();
  }
  // Guards against a test that passes because its loops found nothing. Each radio button counts
  // separately, and group boxes are not counted.
  EXPECT_GT(checked, 50);
  parent->Destroy();
}

// The ids the tree's components and views look up: dialog and page titles, texts, button, check
// and group box labels, radio values (in their item's context) and grid column labels; and the ids
// the controllers put into the models later.
struct Lookup {
  std::wstring context;  // empty: a plain lookup
  std::wstring id;
};

std::vector<Lookup> lookupsOf(const DialogInfo& root) {
  std::vector<Lookup> out;
  std::vector<const DialogInfo*> dialogs;
  collectDialogs(root, dialogs);
  // Every dialog name is looked up as a title, with the exception of the top-level dummy.
  for (const auto* d : dialogs)
    if (d->getName() != L"topleveldummydialog") out.push_back({L"", d->getName()});
  // The page titles are listed by hand, so a page added to the list book has to be added here too,
  // or its title goes unchecked.
  for (const wchar_t* page : {L"available_program", L"update_settings", L"updatable_drivers_notification",
                              L"log_transmission", L"about"})
    out.push_back({L"", page});
  const auto& models = *root.getModels();
  for (const auto& [dialog, panel] : allPanels(root)) {
    for (const auto& c : panel->getComponents()) {
      const std::string kind = kindOf(*c);
      std::wstring value;
      // The result is not checked: if there is no string, value stays empty and a text item is
      // passed over below.
      models.getString(c->getName(), value);
      if (kind == "StaticText" || kind == "DynamicText" || kind == "ErrorMessageText") {
        // For a text item the model's value is the wording id. Empty ones are skipped, as with
        // available_program_check_update_message, whose id is covered by the list at the end.
        if (!value.empty()) out.push_back({L"", value});
      } else if (kind == "PushButton" || kind == "ClosingButton" || kind == "CheckBox" ||
                 kind == "GroupBox") {
        // Labels are looked up by the component's own name, since a button's model does not hold
        // its label: "PushButton main_ok_btn (ok) = " has an empty value.
        out.push_back({L"", c->getName()});
      } else if (kind == "RadioButton") {
        std::shared_ptr<flowui::ViewModel> model;
        models.getModel(c->getName(), model);
        // A choice carries its item's name as context, so the same choice value could have
        // different wording in two items.
        if (auto choices = std::dynamic_pointer_cast<flowui::SingleSelectListModel>(model))
          for (const auto& choice : choices->getChoices()) out.push_back({c->getName(), choice.value});
      } else if (kind == "GridComponent") {
        std::shared_ptr<flowui::ViewModel> model;
        models.getModel(c->getName(), model);
        if (auto table = std::dynamic_pointer_cast<flowui::ModelTableModel>(model))
          for (const auto& column : table->getColumns()) out.push_back({L"", column});
      }
    }
  }
  // These ids are not in the freshly built tree, so walking it cannot find them. The list is kept
  // by hand: an id that a controller starts to use has to be added here to be checked.
  for (const wchar_t* later :
       {L"launch_program_progress_message_check_update", L"check_update_progress_message_check_update",
        L"download_installer_progress_message_getfile", L"download_installer_progress_message_extractfile",
        L"check_update_cancel_message", L"download_installer_cancel_message",
        L"set_autoupdate_setting_cancel_message", L"available_program_check_update_message",
        L"proxy_authentication_second_message", L"check_update_fail", L"launch_installer_fail",
        L"download_installer_fail", L"set_autoupdate_setting_fail", L"cant_connect_network",
        L"proxy_authentication_required", L"unspecified_error", L"server_is_need_update_version",
        L"program_list_update_state_new", L"program_list_update_state_update"})
    out.push_back({L"", later});
  return out;
}

TEST_F(ScreenDeclarationsTest, EveryTextTheTreeAsksForHasWordingInEveryLanguage) {
  const auto root = declare();
  ASSERT_TRUE(root);
  const std::vector<Lookup> lookups = lookupsOf(*root);
  // An almost empty list would make the loops below pass without checking much, so a minimum is
  // required first.
  ASSERT_GT(lookups.size(), 80u);
  const fs::path files = fs::path(TB_SOURCE_DIR) / "wording" / "files";
  // Read once and used for every language; the lookups below expect its replacements to be applied
  // to the texts.
  const LangDB::OrderedMap replace = LangDBManager::readReplaceMap(files.wstring(), 1);
  for (const char* language : {"english", "japanese", "arabic"}) {
    std::ifstream in(files / (std::string(language) + ".json"));
    LangDB::Table table;
    // With exceptions turned off, a file that is missing or is not valid JSON gives a discarded
    // value instead of ending the test with a parser exception.
    LangDBManager::parseWordingTable(nlohmann::json::parse(in, nullptr, false), table);
    const auto db = LangDB::create(table, replace);
    ASSERT_TRUE(db);
    for (const auto& l : lookups) {
      // A plain id has to be in the table itself. A radio value may be there with its context in
      // front or alone: log_transmission_participation_participate is tried first as
      // log_transmission_participation_selector_log_transmission_participation_participate, then
      // by itself.
      const bool found = l.context.empty()
                             ? table.count(l.id) != 0
                             : table.count(l.context + L"_" + l.id) != 0 || table.count(l.id) != 0;
      EXPECT_TRUE(found) << language << ": " << u8(l.id);
      const std::wstring text =
          l.context.empty() ? db->lookup(l.id, {}) : db->lookupWithContext(l.context, l.id, {});
      // Getting the id back as the text counts as missing wording, so an entry that merely repeats
      // its own id fails as well.
      EXPECT_NE(text, l.id) << language << ": " << u8(l.id);
      // The placeholder must not reach the user, so the replace map has to cover every text that
      // contains it.
      EXPECT_EQ(text.find(L"$manager"), std::wstring::npos) << language << ": " << u8(l.id);
    }
  }
}

}  // namespace
}  // namespace tessaband::helmswardn

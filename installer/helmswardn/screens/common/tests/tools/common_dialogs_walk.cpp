// The six common dialogs on the screen, as the main program declares them, over the hidden root of
// the main program's layout: the root's panel opens each dialog in turn as its popup and records
// the result it closes with. Every dialog's button panel has a controller that closes the popup
// with the name of the clicked button, or with no result on a closing event. The shipped wording,
// the embedded pictures and the layouts beside the program are used, in the language LANG names.
//
//   common_dialogs_walk --report <fd> --test <suite test name> [--stderr <file>]
//
// For each dialog, once shown, the walk writes to the report descriptor: its layout faults
// ("fault <dialog> ..." and "faults <dialog> <n>"), its direction ("direction <dialog> ltr|rtl"),
// every text that differs from its wording ("mismatch <dialog> <control> ..." and "mismatches
// <dialog> <n>"), its picture ("picture <dialog> shown|missing|none", "magenta <dialog> <n>",
// "picture_side <dialog> left|right") and saves CommonDialogs.<test>.<lang>_<dialog>.png. Then it
// acts as a user would:
//   cancel_dialog: click "Yes"; latest_tessaband: Escape; forcibly_update_program: Enter (which
//   presses the focused "Yes"); try_again_error: click "Retry"; cant_try_again_error: Enter;
//   proxy_authentication_dialog: type a user id and a password, Enter in the password field.
// Every step writes "step: ..."; a locale that the toolkit cannot set ends the walk with code 4, a
// walk that does not end within 90 s with code 3.

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/StringUtl.h"
#include "flowui/Declarations.h"
#include "flowui/Flow.h"
#include "flowui/FrameViews.h"
#include "flowui/PanelController.h"
#include "flowui/UIConstants.h"
#include "installer/helmswardn/screens/common/CommonDialogs.h"
#include "programhelpers/Destination.h"
#include "programhelpers/ModuleUtl.h"
#include "testsupport/gui/gui_harness.h"
#include "testsupport/gui/layout_check.h"
#include "testsupport/gui/walk_shell.h"
#include "wording/LangDBManager.h"

namespace {

using namespace tessaband::flowui;
namespace gui = tessaband::test::gui;
namespace hw = tessaband::helmswardn;

const std::wstring& g_xrcPath = ModuleUtl::initXrcPath();

using namespace tessaband::test::walk_shell;

std::string utf8(const std::wstring& text) { return StringUtl::toUtf8(text); }
std::string utf8(const wxString& text) { return std::string(text.utf8_str()); }

class Walk;

// The root panel's controller and the dialogs' button panels' controllers: every event goes to the
// walk as well.
class WalkController : public PanelController {
 public:
  WalkController(std::wstring name, std::shared_ptr<ViewModelContainer> models, HandlerFactoryList factories,
                 Walk* walk)
      : PanelController(std::move(name), std::move(models), std::move(factories)), m_walk(walk) {}
  void receiveUIEvent(const UIEventPtr& event) override;
  void onClosing() override;

 private:
  Walk* m_walk;
};

class WalkControllerFactory : public PanelControllerFactory {
 public:
  WalkControllerFactory(std::wstring name, std::shared_ptr<ViewModelContainer> models, Walk* walk,
                        std::vector<std::wstring> closingClicks)
      : PanelControllerFactory(std::move(name), std::move(models)),
        m_walk(walk),
        m_closingClicks(std::move(closingClicks)) {}
  std::shared_ptr<PanelController> create(HandlerFactoryList factories) override;

 private:
  Walk* m_walk;
  std::vector<std::wstring> m_closingClicks;  // the buttons whose click closes with their name
};

// What one dialog shows: its controls' wording ids (a caption's control name, the id).
struct Shown {
  std::wstring dialog;
  std::vector<std::pair<std::string, std::wstring>> texts;
  bool picture;
};

const std::wstring kServer = L"proxy.example.test:8080";
const std::wstring kErrorCode = L"E-1002";

class Walk {
 public:
  bool start() {
    auto manager = LangDBManager::createLangDBManager(DESTINATION::Destination::create());
    if (!manager) return false;
    g_isNotJapanese = manager->getLanguage() == L"japanese" ? 0 : 1;
    m_wording = manager->getLangDB();
    m_models = std::make_shared<ViewModelContainer>();

    auto root =
        std::make_shared<DialogInfo>(ID(L"topleveldummydialog"), m_models, L"topleveldummydialog_closing");
    root->appendFrameInfo(
        FrameInfo(L"topleveldummydialog_main_frame", L"toplevel_dummy_panel",
                  new FlowFrameViewFactory(L"topleveldummydialog_main_frame"))
            .appendPanelInfo(PanelInfo(ID(L"toplevel_dummy_panel"), m_models,
                                       new WalkControllerFactory(L"toplevel_dummy_panel", m_models, this, {}),
                                       m_wording)));
    const auto factory = [this](const wchar_t* dialog, std::vector<std::wstring> clicks) {
      return new WalkControllerFactory(dialog, m_models, this, std::move(clicks));
    };
    root
        ->appendSubDialogInfo(hw::createCancelDialogInfo(
            m_models, m_wording, factory(hw::names::cancel_dialog, {hw::names::cancel_yes})))
        .appendSubDialogInfo(hw::createLatestVersionDialogInfo(
            m_models, m_wording, factory(hw::names::latest_tessaband, {}), 3, L""))
        .appendSubDialogInfo(hw::createForcedUpdateDialogInfo(
            m_models, m_wording,
            factory(hw::names::forcibly_update_program, {hw::names::forcibly_update_program_yes_btn}), 3,
            L""))
        .appendSubDialogInfo(hw::createTryAgainErrorDialogInfo(
            m_models, m_wording, factory(hw::names::try_again_error, {hw::names::try_again_error_retry})))
        .appendSubDialogInfo(hw::createCantTryAgainErrorDialogInfo(
            m_models, m_wording, factory(hw::names::cant_try_again_error, {})))
        .appendSubDialogInfo(hw::createProxyAuthenticationDialogInfo(
            m_models, m_wording,
            factory(hw::names::proxy_authentication_dialog, {hw::names::proxy_authentication_ok})));
    const auto appInfo = AppInfo::createAppInfo(root, m_wording, DESTINATION::Destination::create());
    std::unique_ptr<FlowBuilder> builder(FlowBuilder::createFlowBuilder(appInfo));
    if (!builder) return false;
    m_container = builder->buildDialogControllerContainer();
    m_views = builder->getDialogViewsByPanel();
    if (!m_container) return false;
    // What the controllers would set before the dialogs show; the proxy message finds the server's
    // model (its own is made only when its window is).
    m_models->setString(hw::names::try_again_error_error_code, kErrorCode);
    m_models->setString(hw::names::cant_try_again_error_error_code, kErrorCode);
    m_models->addModel(std::make_shared<StringModel>(hw::names::proxy_authentication_server_address, kServer,
                                                     false, 0, std::make_shared<NullConstraint>()));
    m_models->revalidateAll();
    m_container->getMainDialogController()->start();
    return true;
  }

  void registerCallbacks(PanelController& controller, const std::vector<std::wstring>& closingClicks) {
    if (controller.getName() == L"toplevel_dummy_panel") {
      for (const wchar_t* result : {hw::names::cancel_yes, hw::names::forcibly_update_program_yes_btn,
                                    hw::names::try_again_error_retry, hw::names::proxy_authentication_ok}) {
        controller.registerEventCallback(
            result, [result](const UIEventPtr&) { step("root: result " + utf8(std::wstring(result))); });
      }
      return;
    }
    for (const std::wstring& button : closingClicks) {
      controller.registerEventCallback(button, [&controller, button](const UIEventPtr&) {
        step(utf8(controller.getName()) + ": clicked " + utf8(button));
        controller.requestClosePopup(button);
      });
    }
  }

  void onClosing(PanelController& controller) {
    if (controller.getName() != L"toplevel_dummy_panel") step(utf8(controller.getName()) + ": closing event");
  }

  void onEvent(PanelController& controller, const UIEventPtr& event) {
    const std::wstring& name = controller.getName();
    if (name == L"toplevel_dummy_panel") {
      if (event->m_type == UIEvent::PRE_SHOW) {
        m_root = &controller;
        m_script.after(100, [this] { openNext(); });
      }
      // A transition completes when a dialog has opened and when it has closed: only the closed
      // one moves the walk on.
      if (event->m_type == UIEvent::TRANSITION_COMPLETE && m_opened > 0 && m_shown && !m_closed &&
          !isShown(dialogs()[m_opened - 1].dialog)) {
        m_closed = true;
        if (m_opened < dialogs().size()) {
          m_script.after(200, [this] { openNext(); });
        } else if (!m_rootClosing) {
          m_rootClosing = true;
          m_script.after(200, [&controller] {
            step("root: every dialog is closed");
            controller.requestClosePopup(L"");
          });
        }
      }
      return;
    }
    if (event->m_type == UIEvent::POST_SHOW && m_opened > 0 && name == dialogs()[m_opened - 1].dialog &&
        !m_shown) {
      m_shown = true;
      step(utf8(name) + ": shown");
      m_script.after(500, [this, name] { checkAndAct(name); });
    }
  }

  void end() {
    m_script.stop();
    m_container.reset();
  }

 private:
  static const std::vector<Shown>& dialogs() {
    static const std::vector<Shown> table = {
        {hw::names::cancel_dialog,
         {{"common_message", L"cancel_message"},
          {"negative_button", L"cancel_no"},
          {"positive_button", L"cancel_yes"}},
         true},
        {hw::names::latest_tessaband,
         {{"common_message", L"latest_tessaband_message"},
          {"common_details", L"latest_tessaband_details"},
          {"positive_button", L"latest_tessaband_ok_btn"}},
         true},
        {hw::names::forcibly_update_program,
         {{"common_message", L"forcibly_update_program_message"},
          {"common_details", L"forcibly_update_program_details"},
          {"positive_button", L"forcibly_update_program_yes_btn"},
          {"negative_button", L"forcibly_update_program_no_btn"}},
         true},
        {hw::names::try_again_error,
         {{"common_message", L"try_again_error_message"},
          {"common_details", L"try_again_error_details"},
          {"positive_button", L"try_again_error_retry"},
          {"negative_button", L"try_again_error_cancel"}},
         true},
        {hw::names::cant_try_again_error,
         {{"common_message", L"cant_try_again_error_message"},
          {"common_details", L"cant_try_again_error_details"},
          {"positive_button", L"cant_try_again_error_ok"}},
         true},
        {hw::names::proxy_authentication_dialog,
         {{"proxy_authentication_message", L"proxy_authentication_first_message"},
          {"proxy_authentication_userid_label", L"proxy_authentication_userid_label"},
          {"proxy_authentication_password_label", L"proxy_authentication_password_label"},
          {"proxy_authentication_save_information", L"proxy_authentication_save_information"},
          {"positive_button", L"proxy_authentication_ok"},
          {"negative_button", L"proxy_authentication_cancel"}},
         false},
    };
    return table;
  }

  void openNext() {
    const Shown& next = dialogs()[m_opened++];
    m_shown = false;
    m_closed = false;
    step("root: opening " + utf8(next.dialog));
    if (m_root) m_root->requestTransition(next.dialog, L"");
  }

  FlowDialog* windowOf(const std::wstring& panel) const {
    const auto it = m_views.find(panel);
    return it == m_views.end() ? nullptr : it->second->getWindow();
  }

  bool isShown(const std::wstring& dialog) const {
    FlowDialog* window = windowOf(dialog);
    return window && window->IsShown();
  }

  wxWindow* control(const std::wstring& dialog, const char* name) const {
    FlowDialog* window = windowOf(dialog);
    return window ? wxWindow::FindWindowByName(name, window) : nullptr;
  }

  std::wstring value(const std::wstring& name) const {
    std::wstring text;
    m_models->getString(name, text);
    return text;
  }

  // The text a control shows for a wording id: the error texts add their code.
  std::wstring expectedText(const std::wstring& dialog, const std::string& control,
                            const std::wstring& id) const {
    LangDB::OrderedMap placeholders;
    if (id == hw::names::proxy_authentication_first_message)
      placeholders[hw::names::proxysever_placeholder] = kServer;
    std::wstring text = m_wording->lookup(id, placeholders);
    if (control == "common_details" &&
        (dialog == hw::names::try_again_error || dialog == hw::names::cant_try_again_error))
      text += std::wstring(m_rightToLeft ? L"\n\u200F(" : L"\n(") + kErrorCode + L")";
    return text;
  }

  void checkTexts(const Shown& shown, FlowDialog* window) {
    int mismatches = 0;
    const std::wstring title = m_wording->lookup(shown.dialog, {});
    if (window->GetTitle().ToStdWstring() != title) {
      ++mismatches;
      report("mismatch " + utf8(shown.dialog) + " title " + utf8(window->GetTitle()));
    }
    for (const auto& [name, id] : shown.texts) {
      wxWindow* item = control(shown.dialog, name.c_str());
      const std::wstring want = expectedText(shown.dialog, name, id);
      const std::wstring got = item ? item->GetLabel().ToStdWstring() : L"(missing)";
      if (got != want || want.empty()) {
        ++mismatches;
        report("mismatch " + utf8(shown.dialog) + " " + name + " " + utf8(got) + " != " + utf8(want));
      }
    }
    report("mismatches " + utf8(shown.dialog) + " " + std::to_string(mismatches));
  }

  void checkPicture(const Shown& shown, FlowDialog* window, const wxImage& shot) {
    const std::string dialog = utf8(shown.dialog);
    int magenta = 0;
    for (int y = 0; y < shot.GetHeight(); ++y)
      for (int x = 0; x < shot.GetWidth(); ++x)
        magenta += shot.GetRed(x, y) == 255 && shot.GetGreen(x, y) == 0 && shot.GetBlue(x, y) == 255 ? 1 : 0;
    report("magenta " + dialog + " " + std::to_string(magenta));
    auto* picture = dynamic_cast<wxStaticBitmap*>(control(shown.dialog, "common_image"));
    if (!shown.picture) {
      report("picture " + dialog + " " + (picture && picture->IsShownOnScreen() ? "shown" : "none"));
      return;
    }
    const bool shownOnScreen = picture && picture->IsShownOnScreen() && picture->GetBitmap().IsOk();
    report("picture " + dialog + " " + (shownOnScreen ? "shown" : "missing"));
    if (!shownOnScreen) return;
    const wxRect box = picture->GetScreenRect();
    const wxRect dialogBox = window->GetScreenRect();
    const int middle = dialogBox.x + dialogBox.width / 2;
    report("picture_side " + dialog + " " + (box.x + box.width / 2 > middle ? "right" : "left"));
  }

  void checkAndAct(const std::wstring& dialog) {
    FlowDialog* window = windowOf(dialog);
    if (!window) fail("no window for " + utf8(dialog));
    const Shown& shown = dialogs()[m_opened - 1];
    const std::string name = utf8(dialog);
    const auto faults = gui::findLayoutFaults(window);
    for (const auto& fault : faults) report("fault " + name + " " + fault.describe());
    report("faults " + name + " " + std::to_string(faults.size()));
    report("direction " + name + " " +
           (window->GetLayoutDirection() == wxLayout_RightToLeft ? "rtl" : "ltr"));
    m_rightToLeft = window->GetLayoutDirection() == wxLayout_RightToLeft;
    checkTexts(shown, window);
    const wxImage shot = gui::grabWindow(window);
    gui::saveScreenshotOf(shot, "CommonDialogs." + g_test, languageTag() + "_" + name);
    checkPicture(shown, window, shot);
    act(dialog);
  }

  void act(const std::wstring& dialog) {
    if (dialog == hw::names::cancel_dialog) {
      m_script.click(control(dialog, "positive_button"));
    } else if (dialog == hw::names::latest_tessaband) {
      pressWhenFocused(window(dialog), WXK_ESCAPE);
    } else if (dialog == hw::names::forcibly_update_program) {
      // Enter presses the focused button, "Yes", which has the focus at first.
      pressWhenFocused(window(dialog), WXK_RETURN);
    } else if (dialog == hw::names::try_again_error) {
      m_script.click(control(dialog, "positive_button"));
    } else if (dialog == hw::names::cant_try_again_error) {
      pressWhenFocused(window(dialog), WXK_RETURN);
    } else if (dialog == hw::names::proxy_authentication_dialog) {
      proxyInput(dialog);
    }
  }

  wxWindow* window(const std::wstring& dialog) const { return windowOf(dialog); }

  void proxyInput(const std::wstring& dialog) {
    auto* user = dynamic_cast<wxTextCtrl*>(control(dialog, "proxy_authentication_userid"));
    auto* password = dynamic_cast<wxTextCtrl*>(control(dialog, "proxy_authentication_password"));
    if (!user || !password) fail("the proxy fields are missing");
    m_script.typeInto(user, "tessa", [this, dialog, password] {
      m_script.when(
          [this] { return value(hw::names::proxy_authentication_userid) == L"tessa"; },
          [this, dialog, password] {
            m_script.typeInto(password, "s3cret pass", [this, password] {
              m_script.when(
                  [this] { return value(hw::names::proxy_authentication_password) == L"s3cret pass"; },
                  [this, password] {
                    report(std::string("password ") +
                           (password->HasFlag(wxTE_PASSWORD) ? "masked" : "plain") + " " +
                           (password->GetValue() == "s3cret pass" ? "holds" : "lost"));
                    step("proxy_authentication_dialog: typed the user id and the password");
                    m_script.after(200, [] { wxUIActionSimulator().Char(WXK_RETURN); });
                  },
                  "the password did not reach the model");
            });
          },
          "the user id did not reach the model");
    });
  }

  // A key to the focused window once the dialog has the focus.
  void pressWhenFocused(wxWindow* dialog, int key) {
    if (!dialog) fail("no dialog for a key");
    m_script.when(
        [dialog] {
          wxWindow* focus = wxWindow::FindFocus();
          return focus && wxGetTopLevelParent(focus) == dialog;
        },
        [this, key] { m_script.after(200, [key] { wxUIActionSimulator().Char(key); }); },
        "the dialog did not take the focus");
  }

  std::shared_ptr<LangDB> m_wording;
  std::shared_ptr<ViewModelContainer> m_models;
  std::shared_ptr<DialogControllerContainer> m_container;
  WindowView::DialogViewMap m_views;
  Script m_script;
  PanelController* m_root = nullptr;
  std::size_t m_opened = 0;
  bool m_shown = false;   // the dialog opened last has been shown
  bool m_closed = false;  // and closed again
  bool m_rootClosing = false;
  bool m_rightToLeft = false;
};

void WalkController::receiveUIEvent(const UIEventPtr& event) {
  PanelController::receiveUIEvent(event);
  m_walk->onEvent(*this, event);
}

void WalkController::onClosing() {
  m_walk->onClosing(*this);
  PanelController::onClosing();
}

std::shared_ptr<PanelController> WalkControllerFactory::create(HandlerFactoryList factories) {
  auto controller = std::make_shared<WalkController>(m_name, m_models, std::move(factories), m_walk);
  m_walk->registerCallbacks(*controller, m_closingClicks);
  return controller;
}

}  // namespace

int main(int argc, char** argv) {
  return tessaband::test::walk_shell::runWalk<Walk>(argc, argv, !g_xrcPath.empty(), 90000);
}

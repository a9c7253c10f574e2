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
#include <unistd.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "wording/LangDBManager.h"

namespace {

using namespace tessaband::flowui;
namespace gui = tessaband::test::gui;
namespace hw = tessaband::helmswardn;

const std::wstring& g_xrcPath = ModuleUtl::initXrcPath();

int g_report = -1;
std::string g_test = "Walk";

void report(const std::string& line) {
  const std::string text = line + "\n";
  if (g_report >= 0) {
    ssize_t ignored = ::write(g_report, text.data(), text.size());
    (void)ignored;
  }
}

void step(const std::string& line) { report("step: " + line); }

void fail(const std::string& why) {
  report("failed: " + why);
  std::_Exit(3);
}

std::string utf8(const std::wstring& text) { return StringUtl::toUtf8(text); }
std::string utf8(const wxString& text) { return std::string(text.utf8_str()); }

// "en", "ja", "ar": the language part of LANG.
std::string languageTag() {
  const char* lang = std::getenv("LANG");
  std::string tag = lang ? lang : "";
  return tag.substr(0, tag.find_first_of("_.@"));
}

// Timed steps on the GUI thread: each waits, then runs; a condition is polled until it holds.
class Script {
 public:
  // The timer is owned by the list alone (its handler holds no reference to it), so the timers
  // still waiting at the program's end are freed with the list.
  void after(int ms, std::function<void()> action) {
    auto timer = std::make_shared<wxTimer>();
    wxTimer* own = timer.get();
    timer->Bind(wxEVT_TIMER, [this, own, action](wxTimerEvent&) {
      action();
      wxTheApp->CallAfter([this, own] { release(own); });
    });
    m_timers.push_back(timer);
    timer->StartOnce(ms);
  }
  // Polls every 50 ms, at most 10 s, then fails the walk with the reason.
  void when(std::function<bool()> condition, std::function<void()> action, std::string reason,
            int left = 200) {
    if (condition()) {
      action();
      return;
    }
    if (left == 0) fail(reason);
    after(50, [this, condition, action, reason, left] { when(condition, action, reason, left - 1); });
  }
  void stop() {
    for (auto& timer : m_timers) timer->Stop();
    m_timers.clear();
  }

 private:
  void release(const wxTimer* timer) {
    for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
      if (it->get() == timer) {
        m_timers.erase(it);
        return;
      }
    }
  }
  std::vector<std::shared_ptr<wxTimer>> m_timers;
};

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
      click(control(dialog, "positive_button"));
    } else if (dialog == hw::names::latest_tessaband) {
      pressWhenFocused(window(dialog), WXK_ESCAPE);
    } else if (dialog == hw::names::forcibly_update_program) {
      // Enter presses the focused button, "Yes", which has the focus at first.
      pressWhenFocused(window(dialog), WXK_RETURN);
    } else if (dialog == hw::names::try_again_error) {
      click(control(dialog, "positive_button"));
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
    typeInto(user, "tessa", [this, dialog, password] {
      m_script.when(
          [this] { return value(hw::names::proxy_authentication_userid) == L"tessa"; },
          [this, dialog, password] {
            typeInto(password, "s3cret pass", [this, password] {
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

  // A left click in the middle of the window through the X server, once it has its place on the
  // screen and the pointer has arrived there.
  void click(wxWindow* window, std::function<void()> then = nullptr) {
    if (!window) fail("a control to click is missing");
    const auto target = [window] {
      const wxSize size = window->GetSize();
      return window->ClientToScreen(wxPoint(size.x / 2, size.y / 2));
    };
    const wxRect screen(wxPoint(0, 0), wxGetDisplaySize());
    const std::string name = utf8(window->GetName());
    m_script.when([target, screen, window] { return window->IsShownOnScreen() && screen.Contains(target()); },
                  [this, target, then, name] {
                    const wxPoint point = target();
                    wxUIActionSimulator().MouseMove(point);
                    m_script.when([point] { return wxGetMousePosition() == point; },
                                  [this, then] {
                                    m_script.after(100, [then] {
                                      wxUIActionSimulator().MouseClick();
                                      if (then) then();
                                    });
                                  },
                                  "the pointer did not arrive over " + name);
                  },
                  "no place on the screen for " + name);
  }

  void typeInto(wxWindow* field, const wxString& text, std::function<void()> then) {
    click(field, [this, field, text, then] {
      m_script.when([field] { return wxWindow::FindFocus() == field; },
                    [this, text, then] {
                      m_script.after(100, [text, then] {
                        wxUIActionSimulator().Text(text.utf8_str());
                        if (then) then();
                      });
                    },
                    "the field did not take the focus");
    });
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

class WalkApp : public wxApp {
 public:
  bool OnInit() override {
    if (g_xrcPath.empty()) return false;
    {
      wxLogNull quiet;
      if (!m_locale.Init(wxLANGUAGE_DEFAULT, wxLOCALE_LOAD_DEFAULT)) {
        const char* lang = std::getenv("LANG");
        report(std::string("failed: the locale ") + (lang ? lang : "(none)") +
               " is not installed; run scripts/install-deps.sh");
        std::_Exit(4);
      }
    }
    m_walk = std::make_unique<Walk>();
    if (!m_walk->start()) {
      report("failed: the flow did not start");
      return false;
    }
    m_watchdog.Bind(wxEVT_TIMER, [](wxTimerEvent&) { fail("the walk did not end"); });
    m_watchdog.StartOnce(90000);
    return true;
  }
  int OnExit() override {
    m_watchdog.Stop();
    if (m_walk) m_walk->end();
    step("the main loop ended");
    return 0;
  }

 private:
  wxLocale m_locale;
  std::unique_ptr<Walk> m_walk;
  wxTimer m_watchdog;
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--report") == 0) g_report = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--test") == 0) g_test = argv[i + 1];
    if (std::strcmp(argv[i], "--stderr") == 0) {
      if (!std::freopen(argv[i + 1], "w", stderr)) return 2;
    }
  }
  int wxArgc = 1;
  char* wxArgv[] = {argv[0], nullptr};
  wxApp::SetInstance(new WalkApp);
  return wxEntry(wxArgc, wxArgv);
}

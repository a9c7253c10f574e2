// A small GUI program that runs GUIApp through SetupHelper::runGui as the main program's GUI mode
// does, over a model of engine doubles and a test factory of the flow tests' layout tree (its
// layouts beside it as gui_app_probe.xrc, the shipped wording beside it in wording/). It writes
// one line per event to stdout:
//   "xrc <path>", "wording <text>"   the layout file and the wording it was given;
//   "OnInit", "OnInit 1|0"           the toolkit's initialisation of the application and its answer;
//   "window shown"                   after a failed OnInit: a top-level window was shown all the same;
//   "screen shown"                   the flow's first screen is on the screen; the program then waits
//                                    for a line on stdin and closes the screen with Escape, sent
//                                    through the X server (in the case stop: another thread stops
//                                    the program as the service's stop does);
//   "main loop <code>"               the main loop's exit code;
//   "OnExit"                         the toolkit's end of the application;
//   "model released"                 the model's last reference went (its framework is destroyed);
//   "runGui 1|0"                     runGui's answer;
//   "stopped"                        the case stop-after-failure: the stop after runGui returned.
//   "face <cell> <family>|<text>"    the case faces, once the screen is shown: for each run of a
//                                    grid cell's text in the cells' font and the program's
//                                    language, the family of the face that draws it (cells:
//                                    name, version, date, description);
// stderr gets "runGui at <microseconds>" on the monotonic clock just before runGui is called.
// The exit code is 0 when runGui answered true, 1 otherwise; a run that does not end within 60 s
// exits with code 3.
//
// Usage: gui_app_probe CASE, CASE one of
//   flow          the test flow;
//   stop          the test flow, stopped once its first screen is shown;
//   faces         the test flow, with the faces of the grid cells' texts once its screen is shown;
//   stop-after-failure  as no-container, then the program is stopped;
//   no-model      runGui without a model;
//   no-app        runGui without an application object;
//   no-factory    no application information factory set;
//   no-appinfo    a factory that gives no application information;
//   no-container  a flow whose layout file cannot be loaded, so no dialog controllers.
#include <pango/pangocairo.h>
#include <wx/app.h>
#include <wx/fontutil.h>
#include <wx/log.h>
#include <wx/timer.h>
#include <wx/toplevel.h>
#include <wx/uiaction.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "common/Logging.h"
#include "common/StringUtl.h"
#include "flowui/Declarations.h"
#include "flowui/Flow.h"
#include "flowui/FrameViews.h"
#include "flowui/PanelController.h"
#include "flowui/UIFonts.h"
#include "flowui/tests/flow_layout_tree.h"
#include "installer/helmswardn/program/GUIApp.h"
#include "installer/helmswardn/program/SetupHelper.h"
#include "installer/helmswardn/program/screen_locale.h"
#include "installer/helmswardn/program/tests/probe_model.h"
#include "programhelpers/Destination.h"
#include "programhelpers/ModuleUtl.h"
#include "wording/LangDB.h"
#include "wording/LangDBManager.h"

namespace {

using namespace tessaband::flowui;
using tessaband::helmswardn::GUIApp;
using tessaband::helmswardn::ModelAPI;
using tessaband::helmswardn::SetupHelper;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

wxTopLevelWindow* shownWindowTitled(const wxString& title) {
  for (wxWindow* window : wxTopLevelWindows) {
    auto* top = dynamic_cast<wxTopLevelWindow*>(window);
    if (top && top->IsShown() && top->GetTitle() == title) return top;
  }
  return nullptr;
}

bool anyWindowShown() {
  for (wxWindow* window : wxTopLevelWindows) {
    if (window->IsShown()) return true;
  }
  return false;
}

// After the screen has been shown: waits for a line on stdin, then points at the screen and sends
// Escape through the X server.
class ScreenCloser {
 public:
  void armOnce() {
    if (m_armed) return;
    m_armed = true;
    std::thread([this] {
      std::string line;
      std::getline(std::cin, line);
      wxTheApp->CallAfter([this] { pointAtScreen(); });
    }).detach();
  }

 private:
  void pointAtScreen() {
    wxTopLevelWindow* screen = shownWindowTitled(L"Flow screen");
    if (!screen) return;
    const wxRect area(screen->ClientToScreen(wxPoint(0, 0)), screen->GetClientSize());
    wxUIActionSimulator().MouseMove(area.x + area.width / 2, area.y + area.height / 2);
    screen->SetFocus();
    // Keys go to the window under the pointer: the key follows once the move has arrived.
    m_keyTimer = std::make_unique<wxTimer>();
    m_keyTimer->Bind(wxEVT_TIMER, [](wxTimerEvent&) { wxUIActionSimulator().Char(WXK_ESCAPE); });
    m_keyTimer->StartOnce(300);
  }

  bool m_armed = false;
  std::unique_ptr<wxTimer> m_keyTimer;  // made once the toolkit runs
};

ScreenCloser g_closer;

// The case faces: the families that draw a program grid's cells, as the grid draws them (its
// cells' font, a layout of the default font map in the language of the program's locale).
bool g_faces = false;

void sayFaces() {
  struct Cell {
    const char* name;
    const char* text;
  };
  // A row of the updatable list as each language shows it: names and descriptions mix Latin words
  // and digits with the language's own script; versions and dates are digits alone.
  const Cell cells[] = {
      {"name", "Tessaband Manager 9"},
      {"version", "9.0.0.0"},
      {"date", "2026/12/18"},
      {"description", "Tessaband 9.0 \xe3\x81\xae\xe6\x9b\xb4\xe6\x96\xb0"},      // "...の更新"
      {"description", "Tessaband 9.0 \xd8\xaa\xd8\xad\xd8\xaf\xd9\x8a\xd8\xab"},  // "...تحديث"
  };
  const wxFont font = createDefaultFont();
  PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
  pango_context_set_language(context, pango_language_get_default());
  say(std::string("language ") + pango_language_to_string(pango_language_get_default()));
  for (const Cell& cell : cells) {
    PangoLayout* layout = pango_layout_new(context);
    pango_layout_set_font_description(layout, font.GetNativeFontInfo()->description);
    pango_layout_set_text(layout, cell.text, -1);
    PangoLayoutIter* runs = pango_layout_get_iter(layout);
    do {
      PangoLayoutRun* run = pango_layout_iter_get_run_readonly(runs);
      if (!run) continue;
      PangoFontDescription* face = pango_font_describe(run->item->analysis.font);
      const std::string text(cell.text + run->item->offset, static_cast<std::size_t>(run->item->length));
      say(std::string("face ") + cell.name + " " + pango_font_description_get_family(face) + "|" + text);
      pango_font_description_free(face);
    } while (pango_layout_iter_next_run(runs));
    pango_layout_iter_free(runs);
    g_object_unref(layout);
  }
  g_object_unref(context);
}
// The case stop: the first screen is shown (set once).
bool g_stopAtScreen = false;
std::promise<void> g_screenShown;

// The root asks for the first screen and closes itself once the screen is closed; the screen says
// when it is shown.
class ProbeController : public PanelController {
 public:
  using PanelController::PanelController;
  void receiveUIEvent(const UIEventPtr& event) override {
    PanelController::receiveUIEvent(event);
    if (getName() == L"root_panel") {
      if (event->m_type == UIEvent::PRE_SHOW) requestTransition(L"screen_one", L"");
      // Both frames of the screen report its closing: the root closes once.
      if (event->m_type == UIEvent::TRANSITION_COMPLETE && !m_closing) {
        m_closing = true;
        requestClosePopup(L"");
      }
    } else if (getName() == L"screen_one" && event->m_type == UIEvent::POST_SHOW) {
      if (g_faces && !m_shown) sayFaces();
      say("screen shown");
      if (!g_stopAtScreen) {
        g_closer.armOnce();
      } else if (!m_shown) {
        g_screenShown.set_value();
      }
      m_shown = true;
    }
  }

 private:
  bool m_closing = false;
  bool m_shown = false;
};

class ProbeControllerFactory : public PanelControllerFactory {
 public:
  using PanelControllerFactory::PanelControllerFactory;
  std::shared_ptr<PanelController> create(HandlerFactoryList factories) override {
    return std::make_shared<ProbeController>(m_name, m_models, std::move(factories));
  }
};

// The flow tests' tree: the hidden root with its panel, the screen with its list book and its
// frame, and the popup below the screen.
std::shared_ptr<DialogInfo> probeTree() {
  auto models = std::make_shared<ViewModelContainer>();
  auto wording = LangDB::create(test::layoutWording(), {});
  const test::PanelMaker panel = [models, wording](const std::wstring& name) {
    return PanelInfo(ID(name), models, new ProbeControllerFactory(name, models), wording);
  };
  DialogInfo screen(ID(L"screen_dialog"), models, L"screen_closing");
  screen.appendFrameInfo(test::layoutScreenBook(panel))
      .appendFrameInfo(FrameInfo(L"screen_frame", L"screen_one", new FlowFrameViewFactory(L"screen_frame"))
                           .appendPanelInfo(panel(L"screen_one")))
      .appendSubDialogInfo(test::layoutPopupDialog(models, panel));
  auto root = std::make_shared<DialogInfo>(ID(L"root_dialog"), models, L"root_closing");
  root->appendFrameInfo(FrameInfo(L"root_frame", L"root_panel", new FlowFrameViewFactory(L"root_frame"))
                            .appendPanelInfo(panel(L"root_panel")))
      .appendSubDialogInfo(screen);
  return root;
}

class ProbeApp : public GUIApp {
 public:
  bool OnInit() override {
    say("OnInit");
    m_watchdog = std::make_unique<wxTimer>();
    m_watchdog->Bind(wxEVT_TIMER, [](wxTimerEvent&) {
      say("the run did not end");
      std::_Exit(3);
    });
    m_watchdog->StartOnce(60000);
    const bool started = GUIApp::OnInit();
    say(std::string("OnInit ") + (started ? "1" : "0"));
    if (!started) {
      m_watchdog.reset();
      if (anyWindowShown()) say("window shown");
    }
    return started;
  }
  int OnRun() override {
    const int code = GUIApp::OnRun();
    say("main loop " + std::to_string(code));
    return code;
  }
  int OnExit() override {
    m_watchdog.reset();
    say("OnExit");
    return GUIApp::OnExit();
  }

 private:
  std::unique_ptr<wxTimer> m_watchdog;  // made once the toolkit runs
};

}  // namespace

int main(int argc, char** argv) {
  tessaband::logging::setProgramName(L"gui_app_probe");
  const std::string kase = argc > 1 ? argv[1] : "flow";
  say("xrc " + StringUtl::toUtf8(ModuleUtl::getXrcPath()));

  const auto destination = DESTINATION::Destination::create();
  const auto wordingManager = LangDBManager::createLangDBManager(destination);
  const auto shipped = wordingManager ? wordingManager->getLangDB() : nullptr;
  say("wording " +
      (shipped ? StringUtl::toUtf8(shipped->lookup(L"tess_service_description", LangDB::OrderedMap())) : ""));

  if (kase == "no-appinfo") {
    GUIApp::setAppInfoFactory([](auto&&...) { return std::shared_ptr<AppInfo>(); });
  } else if (kase == "no-container" || kase == "stop-after-failure") {
    GUIApp::setAppInfoFactory([](const auto&, const auto& context, const auto&) {
      return std::make_shared<AppInfo>(probeTree(), LangDB::create(test::layoutWording(), {}),
                                       L"/nonexistent/gui_app_probe.xrc", context);
    });
  } else if (kase != "no-factory") {
    GUIApp::setAppInfoFactory([](const auto&, const auto& context, const auto&) {
      return AppInfo::createAppInfo(probeTree(), LangDB::create(test::layoutWording(), {}), context);
    });
  }

  std::shared_ptr<ModelAPI> model;
  if (kase != "no-model") model = tessaband::test::makeProbeModel([] { say("model released"); });
  std::unique_ptr<GUIApp> app;
  if (kase != "no-app") {
    app = std::make_unique<ProbeApp>();
    app->m_destination = destination;
    app->m_langDB = shipped;
  }
  // The toolkit's own messages and failed assertions go to stderr, not into message boxes.
  // (The toolkit deletes the target at its clean-up.)
  wxLog::SetActiveTarget(new wxLogStderr());
  wxSetAssertHandler([](const wxString& file, int line, const wxString& function, const wxString& condition,
                        const wxString& message) {
    std::fprintf(stderr, "toolkit assertion %s:%d %s: %s %s\n", file.utf8_str().data(), line,
                 function.utf8_str().data(), condition.utf8_str().data(), message.utf8_str().data());
  });
  // For the start benchmark: when runGui begins, on the machine's monotonic clock.
  std::fprintf(stderr, "runGui at %lld\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count()));
  // The service's stop comes on a thread of the framework.
  g_stopAtScreen = kase == "stop";
  g_faces = kase == "faces";
  std::thread stopper;
  if (g_stopAtScreen)
    stopper = std::thread([shown = g_screenShown.get_future()]() mutable {
      if (shown.wait_for(std::chrono::seconds(60)) == std::future_status::ready) GUIApp::endOnStop();
    });
  // The screens' language, set as the main program sets it before its GUI starts.
  if (g_faces) tessaband::helmswardn::useScreenLocale();
  int toolkitArgc = 1;
  const bool result = SetupHelper::runGui(app, std::move(model), toolkitArgc, argv);
  say(std::string("runGui ") + (result ? "1" : "0"));
  if (app) say("application object kept");
  if (stopper.joinable()) stopper.join();
  if (kase == "stop-after-failure") {
    GUIApp::endOnStop();
    say("stopped");
  }
  return result ? 0 : 1;
}

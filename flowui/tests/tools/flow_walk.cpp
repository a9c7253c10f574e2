// A small GUI program that starts a flow as the main program's GUI start does (the XRC path beside
// the program, AppInfo, FlowBuilder, the container, start) and walks it as a new user would:
//   1. the root asks for the first screen, which appears;
//   2. the screen opens a popup; the program writes "popup open 1" and waits for a line on stdin;
//   3. Escape (real input through the X server) closes the popup with a closing event and an empty
//      result;
//   4. the popup opens again and its controller closes it with "proxy_authentication_ok", which the
//      screen's callback receives;
//   5. the screen's close box closes it, the root's controller closes the root, and the main loop
//      ends with exit code 0.
// Every step writes one line to stdout. A walk that does not end within 60 s exits with code 3.
#include <wx/app.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "common/StringUtl.h"
#include "flowui/Declarations.h"
#include "flowui/Flow.h"
#include "flowui/FrameViews.h"
#include "flowui/PanelController.h"
#include "flowui/tests/flow_layout_tree.h"
#include "programhelpers/Destination.h"
#include "programhelpers/ModuleUtl.h"
#include "wording/LangDB.h"

namespace {

using namespace tessaband::flowui;

// The process-wide XRC path: the program's own path with ".xrc", set during static initialisation.
const std::wstring& g_xrcPath = ModuleUtl::initXrcPath();

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class Walk;

// Hands every event of its panel to the walk after the base controller has handled it.
class WalkController : public PanelController {
 public:
  WalkController(std::wstring name, std::shared_ptr<ViewModelContainer> models, HandlerFactoryList factories,
                 Walk* walk)
      : PanelController(std::move(name), std::move(models), std::move(factories)), m_walk(walk) {}
  void receiveUIEvent(const UIEventPtr& event) override;

 private:
  Walk* m_walk;
};

class WalkControllerFactory : public PanelControllerFactory {
 public:
  WalkControllerFactory(std::wstring name, std::shared_ptr<ViewModelContainer> models, Walk* walk)
      : PanelControllerFactory(std::move(name), std::move(models)), m_walk(walk) {}
  std::shared_ptr<PanelController> create(HandlerFactoryList factories) override;

 private:
  Walk* m_walk;
};

class Walk {
 public:
  bool start() {
    auto models = std::make_shared<ViewModelContainer>();
    auto wording = LangDB::create(test::layoutWording(), {});
    const test::PanelMaker panel = [&](const std::wstring& name) {
      return PanelInfo(ID(name), models, new WalkControllerFactory(name, models, this), wording);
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

    // As the main program's GUI start does.
    const auto appInfo = AppInfo::createAppInfo(root, wording, DESTINATION::Destination::create());
    std::unique_ptr<FlowBuilder> builder(FlowBuilder::createFlowBuilder(appInfo));
    if (!builder) return false;
    m_container = builder->buildDialogControllerContainer();
    m_views = builder->getDialogViewsByPanel();
    if (!m_container) return false;
    m_container->getMainDialogController()->start();
    return true;
  }

  void onEvent(PanelController& controller, const UIEventPtr& event) {
    const std::wstring& name = controller.getName();
    if (name == L"root_panel") {
      if (event->m_type == UIEvent::PRE_SHOW) controller.requestTransition(L"screen_one", L"");
      // Both frames of the screen asked to close it: the root hears it twice and closes once.
      if (event->m_type == UIEvent::TRANSITION_COMPLETE && !m_rootClosing) {
        m_rootClosing = true;
        say("root: the screen is closed");
        controller.requestClosePopup(L"");
      }
    } else if (name == L"screen_one") {
      if (event->m_type == UIEvent::POST_SHOW) {
        say("screen: shown");
        controller.requestTransition(L"popup_panel", L"ask");
      }
      if (event->m_type == UIEvent::VALUE && event->m_itemId.empty()) {
        say("screen: empty result");
        controller.requestTransition(L"popup_panel", L"again");
      }
    } else if (name == L"popup_panel") {
      if (event->m_type == UIEvent::POST_SHOW && ++m_openings == 1) {
        say("popup open 1");
        waitForGoThenPressEscape();
      } else if (event->m_type == UIEvent::POST_SHOW) {
        say("popup open 2");
        controller.requestClosePopup(L"proxy_authentication_ok");
      }
      if (event->m_type == UIEvent::CLOSING) say("popup: closing");
    }
  }

  void onResult(const UIEventPtr& event) {
    say("screen: result " + StringUtl::toUtf8(event->m_itemId));
    // The user closes the screen with its close box once the popup has gone.
    wxTheApp->CallAfter([this] {
      if (FlowDialog* window = windowOf(L"screen_one")) window->Close();
    });
  }

  void end() { m_container.reset(); }

 private:
  FlowDialog* windowOf(const std::wstring& panel) const {
    const auto it = m_views.find(panel);
    return it == m_views.end() ? nullptr : it->second->getWindow();
  }

  // The test takes its screenshot of the open popup, then writes a line.
  void waitForGoThenPressEscape() {
    std::thread([this] {
      std::string line;
      std::getline(std::cin, line);
      wxTheApp->CallAfter([this] { pointAtPopup(); });
    }).detach();
  }

  void pointAtPopup() {
    FlowDialog* popup = windowOf(L"popup_panel");
    if (!popup) return;
    const wxRect area(popup->ClientToScreen(wxPoint(0, 0)), popup->GetClientSize());
    wxUIActionSimulator().MouseMove(area.x + area.width / 2, area.y + area.height / 2);
    popup->SetFocus();
    // Keys go to the window under the pointer: the key follows once the move has arrived.
    m_keyTimer.Bind(wxEVT_TIMER, [](wxTimerEvent&) { wxUIActionSimulator().Char(WXK_ESCAPE); });
    m_keyTimer.StartOnce(300);
  }

  std::shared_ptr<DialogControllerContainer> m_container;
  WindowView::DialogViewMap m_views;
  int m_openings = 0;
  bool m_rootClosing = false;
  wxTimer m_keyTimer;
};

void WalkController::receiveUIEvent(const UIEventPtr& event) {
  PanelController::receiveUIEvent(event);
  m_walk->onEvent(*this, event);
}

std::shared_ptr<PanelController> WalkControllerFactory::create(HandlerFactoryList factories) {
  auto controller = std::make_shared<WalkController>(m_name, m_models, std::move(factories), m_walk);
  if (m_name == L"screen_one") {
    controller->registerEventCallback(L"proxy_authentication_ok",
                                      [walk = m_walk](const UIEventPtr& event) { walk->onResult(event); });
  }
  return controller;
}

class WalkApp : public wxApp {
 public:
  bool OnInit() override {
    if (g_xrcPath.empty()) return false;
    m_walk = std::make_unique<Walk>();
    if (!m_walk->start()) {
      say("the flow did not start");
      return false;
    }
    m_watchdog.Bind(wxEVT_TIMER, [](wxTimerEvent&) {
      say("the walk did not end");
      std::_Exit(3);
    });
    m_watchdog.StartOnce(60000);
    return true;
  }
  int OnExit() override {
    m_watchdog.Stop();
    if (m_walk) m_walk->end();
    say("the main loop ended");
    return 0;
  }

 private:
  std::unique_ptr<Walk> m_walk;
  wxTimer m_watchdog;
};

}  // namespace

int main(int argc, char** argv) {
  wxApp::SetInstance(new WalkApp);
  return wxEntry(argc, argv);
}

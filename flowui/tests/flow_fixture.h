#pragma once
// The flows of the GUI tests: panel controllers that write every event they receive into one journal
// and then run the test's reaction for their panel; the test layouts' declarations (a hidden root of
// two panels, a first screen with a list book and a flow frame, a popup over it and a sub-dialog
// whose layout is missing); and a script of steps that runs from a timer, so that it goes on inside
// the modal loops of the sub-dialogs.
#include <gtest/gtest.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/timer.h>
#include <wx/toplevel.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "flowui/Declarations.h"
#include "flowui/Flow.h"
#include "flowui/FrameViews.h"
#include "flowui/PanelController.h"
#include "flowui/UIConstants.h"
#include "flowui/tests/flow_layout_tree.h"
#include "testsupport/gui/gui_harness.h"
#include "wording/LangDB.h"

namespace tessaband::flowui::test {

// "panel type(value)" for panel events, "panel value(item)" and "panel click(item)" for the others.
inline std::wstring describe(const std::wstring& panel, const UIEvent& event) {
  static const wchar_t* const kTypes[] = {L"value", L"click",      L"preShow", L"postShow", L"hide",
                                          L"model", L"controller", L"closing", L"complete"};
  const std::wstring type = event.m_type < 9 ? kTypes[event.m_type] : L"?";
  const bool itemEvent = event.m_type == UIEvent::VALUE || event.m_type == UIEvent::CLICK;
  return panel + L" " + type + L"(" + (itemEvent ? event.m_itemId : event.m_value) + L")";
}

class ScriptedController;
using Reaction = std::function<void(ScriptedController& controller, const UIEventPtr& event)>;

// What the controllers of one flow share: the journal, the reactions and the controllers by name.
struct FlowRecord {
  std::vector<std::wstring> journal;
  std::vector<std::chrono::steady_clock::time_point> times;
  std::map<std::wstring, Reaction> reactions;
  std::map<std::wstring, std::weak_ptr<ScriptedController>> controllers;

  // The entries that start with the panel's name.
  std::vector<std::wstring> of(const std::wstring& panel) const {
    std::vector<std::wstring> out;
    for (const auto& e : journal) {
      if (e.rfind(panel + L" ", 0) == 0) out.push_back(e);
    }
    return out;
  }
  bool has(const std::wstring& entry) const { return indexOf(entry) >= 0; }
  int indexOf(const std::wstring& entry, int from = 0) const {
    for (size_t i = static_cast<size_t>(from); i < journal.size(); ++i) {
      if (journal[i] == entry) return static_cast<int>(i);
    }
    return -1;
  }
  int count(const std::wstring& entry) const {
    int n = 0;
    for (const auto& e : journal) n += e == entry ? 1 : 0;
    return n;
  }
};

// Journals the event, lets the base controller handle it, then runs the panel's reaction.
class ScriptedController : public PanelController {
 public:
  ScriptedController(std::wstring name, std::shared_ptr<ViewModelContainer> models,
                     HandlerFactoryList factories, std::shared_ptr<FlowRecord> record)
      : PanelController(std::move(name), std::move(models), std::move(factories)),
        m_record(std::move(record)) {}

  void receiveUIEvent(const UIEventPtr& event) override {
    m_record->journal.push_back(describe(m_name, *event));
    m_record->times.push_back(std::chrono::steady_clock::now());
    PanelController::receiveUIEvent(event);
    const auto reaction = m_record->reactions.find(m_name);
    if (reaction != m_record->reactions.end() && reaction->second) reaction->second(*this, event);
  }

 private:
  std::shared_ptr<FlowRecord> m_record;
};

class ScriptedControllerFactory : public PanelControllerFactory {
 public:
  ScriptedControllerFactory(std::wstring name, std::shared_ptr<ViewModelContainer> models,
                            std::shared_ptr<FlowRecord> record)
      : PanelControllerFactory(std::move(name), std::move(models)), m_record(std::move(record)) {}
  std::shared_ptr<PanelController> create(HandlerFactoryList factories) override {
    auto controller = std::make_shared<ScriptedController>(m_name, m_models, std::move(factories), m_record);
    m_record->controllers[m_name] = controller;
    return controller;
  }

 private:
  std::shared_ptr<FlowRecord> m_record;
};

inline std::wstring flowLayoutPath() {
  return StringUtl::fromUtf8(TB_SOURCE_DIR "/flowui/tests/layouts/flow.xrc");
}

// One flow over the test layouts.
class TestFlow {
 public:
  TestFlow() : wording(LangDB::create(layoutWording(), {})) {}

  PanelInfo panel(const std::wstring& name, const std::wstring& xrcName = std::wstring()) {
    PanelInfo info(ID(name, xrcName.empty() ? name : xrcName), models,
                   new ScriptedControllerFactory(name, models, record), wording);
    const auto extra = extras.find(name);
    if (extra != extras.end()) extra->second(info);
    return info;
  }

  // The test layouts' tree.
  DialogInfo standardRoot() {
    const PanelMaker make = [this](const std::wstring& name) { return panel(name); };
    DialogInfo broken(ID(L"broken_dialog", L"no_such_dialog"), models, L"broken_closing");
    broken.appendFrameInfo(
        FrameInfo(L"broken_frame", L"broken_panel", new FlowFrameViewFactory(L"broken_frame"))
            .appendPanelInfo(panel(L"broken_panel")));
    DialogInfo screen(ID(L"screen_dialog"), models, L"screen_closing");
    screen.appendFrameInfo(layoutScreenBook(make))
        .appendFrameInfo(FrameInfo(L"screen_frame", L"screen_one", new FlowFrameViewFactory(L"screen_frame"))
                             .appendPanelInfo(panel(L"screen_one"))
                             .appendPanelInfo(panel(L"screen_two")))
        .appendSubDialogInfo(layoutPopupDialog(models, make))
        .appendSubDialogInfo(broken);
    DialogInfo root(ID(L"root_dialog"), models, L"root_closing");
    root.appendFrameInfo(FrameInfo(L"root_frame", L"root_panel", new FlowFrameViewFactory(L"root_frame"))
                             .appendPanelInfo(panel(L"root_panel"))
                             .appendPanelInfo(panel(L"root_other")))
        .appendSubDialogInfo(screen);
    return root;
  }

  // Builds the flow; false when the builder or the build fails.
  bool build(const DialogInfo& root, const std::wstring& xrcPath = flowLayoutPath()) {
    auto info = std::make_shared<AppInfo>(std::make_shared<DialogInfo>(root), wording, xrcPath, nullptr);
    std::unique_ptr<FlowBuilder> builder(FlowBuilder::createFlowBuilder(info));
    if (!builder) return false;
    container = builder->buildDialogControllerContainer();
    views = builder->getDialogViewsByPanel();
    mainHandle = builder->getMainWindowHandle();
    if (container) windowView = std::dynamic_pointer_cast<WindowView>(container->getWindowView());
    return container != nullptr;
  }
  void start() { container->getMainDialogController()->start(); }

  std::shared_ptr<DialogView> dialog(const std::wstring& panel) const {
    const auto it = views.find(panel);
    return it == views.end() ? nullptr : it->second;
  }
  FlowDialog* window(const std::wstring& panel) const {
    auto view = dialog(panel);
    return view ? view->getWindow() : nullptr;
  }
  std::shared_ptr<ScriptedController> controller(const std::wstring& panel) const {
    const auto it = record->controllers.find(panel);
    return it == record->controllers.end() ? nullptr : it->second.lock();
  }
  // The frame view of the dialog that holds the panel, that holds it.
  std::shared_ptr<FrameViewIF> frameOf(const std::wstring& panel) const {
    auto view = dialog(panel);
    if (!view) return nullptr;
    for (const auto& frame : view->getFrameViews()) {
      if (frame->getPanels().count(panel)) return frame;
    }
    return nullptr;
  }
  void react(const std::wstring& panel, Reaction reaction) { record->reactions[panel] = std::move(reaction); }

  std::shared_ptr<ViewModelContainer> models = std::make_shared<ViewModelContainer>();
  std::shared_ptr<LangDB> wording;
  // Run on the declaration of the panel of that name (items of its own).
  std::map<std::wstring, std::function<void(PanelInfo&)>> extras;
  std::shared_ptr<FlowRecord> record = std::make_shared<FlowRecord>();
  std::shared_ptr<DialogControllerContainer> container;
  std::shared_ptr<WindowView> windowView;
  WindowView::DialogViewMap views;
  void* mainHandle = nullptr;
};

// A reaction that requests a transition once, on the first event of that type.
inline Reaction onceOn(std::uint32_t type, std::function<void(ScriptedController&)> action) {
  auto done = std::make_shared<bool>(false);
  return [type, action, done](ScriptedController& c, const UIEventPtr& e) {
    if (*done || e->m_type != type) return;
    *done = true;
    action(c);
  };
}

// Ends every modal dialog of the process.
inline int endModalDialogs() {
  int ended = 0;
  for (wxWindow* window : wxTopLevelWindows) {
    auto* dialog = dynamic_cast<wxDialog*>(window);
    if (dialog && dialog->IsModal()) {
      dialog->EndModal(0);
      ++ended;
    }
  }
  return ended;
}

// Steps run one after another from a timer, each once its condition holds: the timer also fires in
// the nested loop of a modal dialog, where the test body is blocked.
class Script {
 public:
  struct Step {
    std::string what;
    std::function<bool()> ready;
    std::function<void()> action;
  };

  Script& then(std::string what, std::function<bool()> ready, std::function<void()> action = nullptr) {
    m_steps.push_back(Step{std::move(what), std::move(ready), std::move(action)});
    return *this;
  }

  // Runs all steps; a step whose condition does not come in time fails the test, and every modal
  // dialog is ended so that the test comes back. A modal dialog left open at the end is ended too.
  bool run(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    m_deadline = std::chrono::steady_clock::now() + limit;
    m_base = wxEventLoopBase::GetActive();
    m_timer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { tick(); });
    m_timer.Start(10);
    tessaband::test::gui::runUntil([this] { return m_done; }, limit + std::chrono::seconds(5));
    m_timer.Stop();
    if (!m_failure.empty()) ADD_FAILURE() << m_failure;
    return m_failure.empty();
  }

 private:
  void tick() {
    if (m_done && !m_failure.empty()) {
      // After a failure: a loop that was ended while it was not the innermost one never returns;
      // it is left from inside, one each turn, so that the test comes back.
      wxEventLoopBase* active = wxEventLoopBase::GetActive();
      if (active && active != m_base && active->IsRunning()) active->Exit();
      return;
    }
    if (m_busy || m_done) return;
    if (m_next == m_steps.size()) {
      m_done = true;
      if (endModalDialogs() > 0) m_failure = "the script ended with a modal dialog open";
      return;
    }
    const Step& step = m_steps[m_next];
    if (std::chrono::steady_clock::now() > m_deadline) {
      m_failure = "stuck before the step: " + step.what;
      m_done = true;
      endModalDialogs();
      return;
    }
    if (step.ready && !step.ready()) return;
    m_busy = true;
    ++m_next;
    if (step.action) step.action();
    m_busy = false;
  }

  std::vector<Step> m_steps;
  size_t m_next = 0;
  bool m_busy = false;
  bool m_done = false;
  std::string m_failure;
  std::chrono::steady_clock::time_point m_deadline;
  wxEventLoopBase* m_base = nullptr;
  wxTimer m_timer;
};

}  // namespace tessaband::flowui::test

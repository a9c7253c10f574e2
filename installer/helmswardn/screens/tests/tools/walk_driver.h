#pragma once
// The driving side of the screens walk: it finds the screen the program shows by the id of its
// FlowPanel and the screen's controls by their XRC names, acts on them with real input through the
// X server (wxUIActionSimulator), and at each screen runs the layout check, compares the texts
// with their wording and saves a screenshot. Every step goes to the report descriptor as a line.
//
// All of it runs on the GUI thread, from timers: a condition is looked at every 50 ms until it
// holds or its time is up, which fails the walk (exit code 3). No step runs the event loop itself.
#include <unistd.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/radiobut.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/toplevel.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/StringUtl.h"
#include "flowui/CheckBox.h"
#include "flowui/Declarations.h"
#include "flowui/FlowWindows.h"
#include "flowui/GroupBox.h"
#include "flowui/PushButton.h"
#include "flowui/RadioButton.h"
#include "flowui/StaticText.h"
#include "testsupport/gui/gui_harness.h"
#include "testsupport/gui/layout_check.h"
#include "wording/LangDB.h"

namespace tessaband::test::walk {

namespace gui = tessaband::test::gui;

class Driver {
 public:
  void setReport(int fd) { m_report = fd; }
  void setTest(std::string test) { m_test = std::move(test); }
  void setLanguage(std::string tag) { m_language = std::move(tag); }
  const std::string& language() const { return m_language; }

  void report(const std::string& line) const {
    const std::string text = line + "\n";
    if (m_report >= 0) {
      ssize_t ignored = ::write(m_report, text.data(), text.size());
      (void)ignored;
    }
  }
  void step(const std::string& line) const { report("step: " + line); }
  [[noreturn]] void fail(const std::string& why) const {
    report("failed: " + why);
    std::_Exit(3);
  }

  // ---- time ----

  // The timer is owned by the list alone (its handler holds no reference to it), so the timers
  // that stop() drops before they fire go with it.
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
  // Looks every 50 ms, at most `limitMs`, then fails the walk with the reason.
  void when(std::function<bool()> condition, std::function<void()> action, std::string reason,
            int limitMs = 15000) {
    if (condition()) {
      action();
      return;
    }
    if (limitMs <= 0) fail(reason);
    after(50, [this, condition, action, reason, limitMs] { when(condition, action, reason, limitMs - 50); });
  }
  void stop() {
    for (auto& timer : m_timers) timer->Stop();
    m_timers.clear();
  }

  // ---- screens ----

  // The shown FlowPanel with that id in any shown top-level window; null when there is none.
  static flowui::FlowPanel* panel(const std::wstring& id) {
    for (wxWindow* top : wxTopLevelWindows) {
      if (!top->IsShown()) continue;
      if (flowui::FlowPanel* found = findPanel(top, id)) return found;
    }
    return nullptr;
  }
  // The panel's control by XRC name: first inside the panel, then in its top-level window.
  static wxWindow* control(const std::wstring& panelId, const char* xrcName) {
    flowui::FlowPanel* host = panel(panelId);
    if (!host) return nullptr;
    if (wxWindow* inside = wxWindow::FindWindowByName(xrcName, host)) return inside;
    return wxWindow::FindWindowByName(xrcName, wxGetTopLevelParent(host));
  }
  static bool onScreen(const std::wstring& panelId) {
    flowui::FlowPanel* host = panel(panelId);
    return host && host->IsShownOnScreen() && wxGetTopLevelParent(host)->IsShownOnScreen();
  }
  // Once the screen shows (and has had time to lay out), runs the action.
  void whenShown(const std::wstring& panelId, std::function<void()> action, int limitMs = 15000,
                 int settleMs = 700) {
    when([panelId] { return onScreen(panelId); }, [this, action, settleMs] { after(settleMs, action); },
         "the screen " + StringUtl::toUtf8(panelId) + " did not show", limitMs);
  }
  void whenGone(const std::wstring& panelId, std::function<void()> action, int limitMs = 15000) {
    when([panelId] { return !onScreen(panelId); }, [this, action] { after(200, action); },
         "the screen " + StringUtl::toUtf8(panelId) + " did not go", limitMs);
  }

  // ---- input ----

  // A left click in the middle of the window (or at the offset), once it has its place on the
  // screen and the pointer has arrived there.
  void click(wxWindow* window, std::function<void()> then = nullptr, wxPoint offset = wxDefaultPosition) {
    if (!window) fail("a control to click is missing");
    const auto target = [window, offset] {
      const wxSize size = window->GetSize();
      const wxPoint at = offset == wxDefaultPosition ? wxPoint(size.x / 2, size.y / 2) : offset;
      return window->ClientToScreen(at);
    };
    const wxRect screen(wxPoint(0, 0), wxGetDisplaySize());
    const std::string name(window->GetName().utf8_str());
    when([target, screen, window] { return window->IsShownOnScreen() && screen.Contains(target()); },
         [this, target, then, name] {
           const wxPoint point = target();
           wxUIActionSimulator().MouseMove(point);
           when([point] { return wxGetMousePosition() == point; },
                [this, then] {
                  after(100, [then] {
                    wxUIActionSimulator().MouseClick();
                    if (then) then();
                  });
                },
                "the pointer did not arrive over " + name);
         },
         "no place on the screen for " + name);
  }
  void clickControl(const std::wstring& panelId, const char* xrcName, std::function<void()> then = nullptr) {
    wxWindow* window = control(panelId, xrcName);
    if (!window) fail("no control " + std::string(xrcName) + " on " + StringUtl::toUtf8(panelId));
    click(window, std::move(then));
  }
  // Clicks into the field and types once it has the focus.
  void typeInto(wxWindow* field, const wxString& text, std::function<void()> then) {
    if (!field) fail("a field to type into is missing");
    click(field, [this, field, text, then] {
      when([field] { return wxWindow::FindFocus() == field; },
           [this, text, then] {
             after(100, [text, then] {
               wxUIActionSimulator().Text(text.utf8_str());
               if (then) then();
             });
           },
           "the field did not take the focus");
    });
  }

  // ---- checks ----

  // Layout faults, the side each static text stands at, the layout direction, the title and the texts against their wording, and the
  // screenshot ScreensWalk.<test>.<lang>_<screen>.png of the window that shows the panel.
  void check(const std::string& screen, const std::wstring& panelId, const flowui::PanelInfo* declaration,
             const std::wstring& dialogId, const LangDB& wording, const flowui::ViewModelContainer& models) {
    flowui::FlowPanel* host = panel(panelId);
    if (!host) fail("no window for " + screen);
    wxWindow* top = wxGetTopLevelParent(host);
    const auto faults = gui::findLayoutFaults(top);
    for (const auto& fault : faults) report("fault " + screen + " " + fault.describe());
    report("faults " + screen + " " + std::to_string(faults.size()));
    top->Update();
    const auto sides = gui::findTextSideFaults(top);
    for (const auto& fault : sides) report("side " + screen + " " + fault.describe());
    report("sides " + screen + " " + std::to_string(sides.size()));
    report("direction " + screen + " " + (top->GetLayoutDirection() == wxLayout_RightToLeft ? "rtl" : "ltr"));
    int mismatches = 0;
    const auto compare = [&](const std::string& what, const wxString& shown, const std::wstring& expected) {
      if (squeeze(shown) == squeeze(wxString(expected))) return;
      ++mismatches;
      report("mismatch " + screen + " " + what + " shown=\"" + std::string(shown.utf8_str()) +
             "\" expected=\"" + StringUtl::toUtf8(expected) + "\"");
    };
    if (auto* dialog = dynamic_cast<wxTopLevelWindow*>(top)) {
      compare("title", dialog->GetTitle(), wording.lookup(dialogId, {}));
    }
    if (declaration) compareItems(*declaration, host, wording, models, compare);
    report("mismatches " + screen + " " + std::to_string(mismatches));
    gui::saveScreenshotOf(grab(top), "ScreensWalk." + m_test, m_language + "_" + screen);
  }

  // The window as the server shows it, taken without running the event loop. A popup opens in a
  // modal loop of its own: a screen change that comes due during a step (the splash after an update
  // closes by itself half a second after it shows) would otherwise open its popup inside this step,
  // and the walk's next step would wait for that popup to close. Right to left, the client origin
  // maps to the right edge, so the area is the one between the mapped corners.
  static wxImage grab(wxWindow* top) {
    top->Update();
    const wxSize size = top->GetClientSize();
    const wxPoint a = top->ClientToScreen(wxPoint(0, 0));
    const wxPoint b = top->ClientToScreen(wxPoint(size.x, size.y));
    return gui::grabScreen(wxRect(std::min(a.x, b.x), std::min(a.y, b.y), size.x, size.y));
  }

 private:
  using Compare = std::function<void(const std::string&, const wxString&, const std::wstring&)>;

  static flowui::FlowPanel* findPanel(wxWindow* window, const std::wstring& id) {
    for (wxWindow* child : window->GetChildren()) {
      if (!child->IsShown()) continue;
      if (auto* flow = dynamic_cast<flowui::FlowPanel*>(child)) {
        if (flow->id() == id) return flow;
      }
      if (child->IsTopLevel()) continue;
      if (flowui::FlowPanel* found = findPanel(child, id)) return found;
    }
    return nullptr;
  }

  // Without white space: wrapping may break lines where the wording has spaces, or none.
  static wxString squeeze(const wxString& text) {
    wxString out;
    for (const auto c : text) {
      if (!wxIsspace(c)) out += c;
    }
    return out;
  }

  static wxWindow* named(wxWindow* host, const std::wstring& xrcName) {
    return wxWindow::FindWindowByName(wxString(xrcName), host);
  }

  // The texts the components show, item by item: static texts their wording, buttons, check and
  // group boxes their item's wording, radio buttons their values' wording in the item's context.
  static void compareItems(const flowui::PanelInfo& declaration, wxWindow* host, const LangDB& wording,
                           const flowui::ViewModelContainer& models, const Compare& compare) {
    for (const auto& component : declaration.getComponents()) {
      const std::wstring& name = component->getName();
      const std::string what = StringUtl::toUtf8(component->getXrcName());
      wxWindow* window = named(host, component->getXrcName());
      if (dynamic_cast<const flowui::DynamicText*>(component.get()) ||
          dynamic_cast<const flowui::ErrorMessageText*>(component.get())) {
        continue;  // their texts are filled in; the screenshots show them
      }
      if (dynamic_cast<const flowui::StaticText*>(component.get())) {
        auto* text = dynamic_cast<wxStaticText*>(window);
        std::wstring id;
        if (text && models.getString(name, id)) compare(what, text->GetLabel(), wording.lookup(id, {}));
      } else if (dynamic_cast<const flowui::PushButton*>(component.get())) {
        std::wstring value;
        models.getString(name, value);
        if (auto* button = dynamic_cast<wxButton*>(window); button && value.empty()) {
          compare(what, button->GetLabel(), wording.lookup(name, {}));
        }
      } else if (dynamic_cast<const flowui::CheckBox*>(component.get())) {
        if (auto* box = dynamic_cast<wxCheckBox*>(window))
          compare(what, box->GetLabel(), wording.lookup(name, {}));
      } else if (dynamic_cast<const flowui::GroupBox*>(component.get())) {
        if (auto* box = dynamic_cast<wxStaticBox*>(named(host, name))) {
          compare(StringUtl::toUtf8(name), box->GetLabel(), wording.lookup(name, {}));
        }
      } else if (dynamic_cast<const flowui::RadioButton*>(component.get())) {
        std::shared_ptr<flowui::ViewModel> model;
        if (!models.getModel(name, model)) continue;
        auto choiceModel = std::dynamic_pointer_cast<flowui::SingleSelectListModel>(model);
        if (!choiceModel) continue;
        for (const auto& choice : choiceModel->getChoices()) {
          if (auto* button = dynamic_cast<wxRadioButton*>(named(host, choice.value))) {
            compare(StringUtl::toUtf8(choice.value), button->GetLabel(),
                    wording.lookupWithContext(name, choice.value, {}));
          }
        }
      }
    }
  }

  void release(const wxTimer* timer) {
    for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
      if (it->get() == timer) {
        m_timers.erase(it);
        return;
      }
    }
  }

  int m_report = -1;
  std::string m_test = "Walk";
  std::string m_language = "en";
  std::vector<std::shared_ptr<wxTimer>> m_timers;
};

// The declaration of a panel in the tree, or null.
inline const flowui::PanelInfo* findPanelInfo(const flowui::DialogInfo& dialog, const std::wstring& panel) {
  for (const auto& frame : dialog.getFrames()) {
    for (const auto& info : frame.getPanels()) {
      if (info.getName() == panel) return &info;
    }
  }
  for (const auto& sub : dialog.getSubDialogs()) {
    if (const flowui::PanelInfo* found = findPanelInfo(sub, panel)) return found;
  }
  return nullptr;
}

// The dialog that holds a panel, or null.
inline const flowui::DialogInfo* findDialogOf(const flowui::DialogInfo& dialog, const std::wstring& panel) {
  for (const auto& frame : dialog.getFrames()) {
    for (const auto& info : frame.getPanels()) {
      if (info.getName() == panel) return &dialog;
    }
  }
  for (const auto& sub : dialog.getSubDialogs()) {
    if (const flowui::DialogInfo* found = findDialogOf(sub, panel)) return found;
  }
  return nullptr;
}

}  // namespace tessaband::test::walk

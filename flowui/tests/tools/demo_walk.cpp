// The demonstration flow: a screen with a list book of two pages and a popup, declared with the
// item builders only, its wording read from the files beside the program in the language that LANG
// chooses, walked with real input as a user would:
//   1. page one: type into the field, tick the box, choose a radio value;
//   2. click page two and open the popup;
//   3. type into the popup and press Enter: OK closes it and page two reads the typed text from the
//      shared model;
//   4. open the popup again and cancel it: page two gets no result;
//   5. close the screen: the root closes and the program ends with 0.
// Before page one's screenshot its controller sets the progress to 40 and the grid to five rows.
//
//   demo_walk --report <fd> --test <suite test name> [--stderr <file>]
//
// Every step writes a line "step: ..." to the report descriptor; each screen also writes its layout
// faults ("fault <screen> ..." and "faults <screen> <n>"), its layout direction ("direction <screen>
// ltr|rtl") and, for page one, the share of the progress bar drawn full ("bar <percent>"). The
// screenshots are DemoWalk.<test>.<lang>_<screen>.png, <lang> from LANG, for page_one, page_two and
// popup. A locale that the toolkit cannot set ends the walk with code 4, a walk that does not end
// within 60 s with code 3.

#include <wx/app.h>
#include <wx/checkbox.h>
#include <wx/gauge.h>
#include <wx/listctrl.h>
#include <wx/radiobut.h>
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
#include "flowui/tests/flow_layout_tree.h"
#include "programhelpers/Destination.h"
#include "programhelpers/ModuleUtl.h"
#include "testsupport/gui/gui_harness.h"
#include "testsupport/gui/layout_check.h"
#include "testsupport/gui/walk_shell.h"
#include "wording/LangDBManager.h"

namespace {

using namespace tessaband::flowui;
namespace gui = tessaband::test::gui;

// Set while the program's globals are initialised, before main runs. main only passes on whether
// the path was found to be non-empty.
const std::wstring& g_xrcPath = ModuleUtl::initXrcPath();

using namespace tessaband::test::walk_shell;

// Declared ahead because the controller and its factory hold a pointer to the walk, while the walk
// creates the factories. The two methods that call into it are therefore defined after the class.
class Walk;

// Passes each UI event on to the walk, which decides in one place what happens next for all
// panels. The pointer does not own the walk, so the walk has to outlive its controllers.
class WalkController : public PanelController {
 public:
  WalkController(std::wstring name, std::shared_ptr<ViewModelContainer> models, HandlerFactoryList factories,
                 Walk* walk)
      : PanelController(std::move(name), std::move(models), std::move(factories)), m_walk(walk) {}
  void receiveUIEvent(const UIEventPtr& event) override;

 private:
  Walk* m_walk;
};

// Gives the flow a WalkController wherever it would create a panel controller. One factory is made
// for each declared panel.
class WalkControllerFactory : public PanelControllerFactory {
 public:
  WalkControllerFactory(std::wstring name, std::shared_ptr<ViewModelContainer> models, Walk* walk)
      : PanelControllerFactory(std::move(name), std::move(models)), m_walk(walk) {}
  std::shared_ptr<PanelController> create(HandlerFactoryList factories) override;

 private:
  Walk* m_walk;
};

// The cells follow the column order of the grid. The program is a wording key and the version is
// shown as it stands, as translatedCells in declarePanel says.
ModelTableModel::Row programRow(const wchar_t* program, const wchar_t* version) {
  return {{program, nullptr}, {version, nullptr}};
}

class Walk {
 public:
  // Builds the flow from the inside out: wording and models first, then the dialogs that refer to
  // them, then the controllers and views. It returns false as soon as a part is missing. After the
  // main dialog controller starts, the walk goes on only through onEvent and the script.
  bool start() {
    auto manager = LangDBManager::createLangDBManager(DESTINATION::Destination::create());
    if (!manager) return false;
    // As the main program's start-up does once it knows the wording language.
    g_isNotJapanese = manager->getLanguage() == L"japanese" ? 0 : 1;
    m_wording = manager->getLangDB();
    m_models = std::make_shared<ViewModelContainer>();
    // The layout helpers know the frames but not the items. They call this back with a panel's
    // name and get its declaration.
    const test::PanelMaker panel = [this](const std::wstring& name) { return declarePanel(name); };

    DialogInfo screen(ID(L"screen_dialog"), m_models, L"screen_closing");
    // The popup belongs to the screen and the screen to the root, so closing goes the same way
    // back: popup, screen, root.
    screen.appendFrameInfo(test::layoutScreenBook(panel))
        .appendSubDialogInfo(test::layoutPopupDialog(m_models, panel));
    auto root = std::make_shared<DialogInfo>(ID(L"root_dialog"), m_models, L"root_closing");
    root->appendFrameInfo(FrameInfo(L"root_frame", L"root_panel", new FlowFrameViewFactory(L"root_frame"))
                              .appendPanelInfo(panel(L"root_panel")))
        .appendSubDialogInfo(screen);

    const auto appInfo = AppInfo::createAppInfo(root, m_wording, DESTINATION::Destination::create());
    std::unique_ptr<FlowBuilder> builder(FlowBuilder::createFlowBuilder(appInfo));
    if (!builder) return false;
    m_container = builder->buildDialogControllerContainer();
    // The builder is gone when start returns, so the container and the views by panel name are
    // kept in members for the later steps.
    m_views = builder->getDialogViewsByPanel();
    if (!m_container) return false;
    m_container->getMainDialogController()->start();
    return true;
  }

  // In an ID with two names the first is the item, under which the model is read, and the second
  // is the control in the layout. So the text typed into "name_field" is read back as value
  // "user_name". With one name, both are the same, as for "agree". Change a name here and the
  // script below must follow.
  PanelInfo declarePanel(const std::wstring& name) {
    auto* factory = new WalkControllerFactory(name, m_models, this);
    if (name == L"page_a") {
      // Both the single row declared below and the five rows set later stay under the minimum row
      // count of 6.
      auto grid = std::make_shared<GridComponent::GridInfo_S_>();
      grid->size->columnWidths = {340, 164};
      grid->size->columnLabelHeight = 24;
      grid->size->minimumRowCount = 6;
      grid->color->labelBackgroundColor = std::make_shared<ComponentColor>(40, 70, 140);
      grid->color->labelTextColor = std::make_shared<ComponentColor>(255, 255, 255);
      grid->color->evenRowColor = std::make_shared<ComponentColor>(236, 244, 226);
      grid->color->oddRowColor = std::make_shared<ComponentColor>(226, 236, 250);
      grid->wording->translatedLabels = {true, true};
      // Only the program column is looked up in the wording; versions such as "1.2.0" are shown as
      // they are.
      grid->wording->translatedCells = {true, false};
      PanelInfo info(ID(name, L"demo_page_one"), m_models, factory, m_wording);
      info.appendStaticText(ID(L"intro", L"intro_text"), L"demo_intro", nullptr, true)
          .appendTextCtrl(ID(L"user_name", L"name_field"), L"", 64, nullptr, false)
          .appendStaticBitmap(ID(L"picture", L"demo_picture"), L"test_picture", nullptr)
          .appendCheckBox(ID(L"agree"), choices({names::check, names::uncheck}), nullptr)
          .appendRadioButton(ID(L"speed"), L"normal", choices({L"fast", L"normal", L"slow"}), nullptr)
          .appendProgressBar(ID(L"progress", L"progress_bar"), L"0", nullptr)
          .appendDynamicText(ID(L"progress_text"), L"demo_progress", {{L"$progress", L"progress"}}, nullptr)
          .appendGridComponent(ID(L"programs", L"program_grid"),
                               {{L"col_program", L"col_version"}, {programRow(L"prog_manager", L"1.0.0")}},
                               grid, nullptr);
      return info;
    }
    if (name == L"page_b") {
      PanelInfo info(ID(name, L"demo_page_two"), m_models, factory, m_wording);
      // result_text fills $result from the model "answer", which onAnswer sets. open_button names
      // popup_panel as its target, so opening the popup needs no callback.
      info.appendStaticText(ID(L"page_two_title"), L"demo_page_two_title", nullptr, true)
          .appendErrorMessageText(ID(L"notice", L"notice_text"), L"demo_notice", L"notice_detail")
          .appendPushButtonWithCallback(ID(L"hello_button"), nullptr, false)
          .appendPushButton(ID(L"open_button"), L"popup_panel", nullptr, L"", {}, nullptr, false)
          .appendDynamicText(ID(L"result_text"), L"demo_result", {{L"$result", L"answer"}}, nullptr);
      return info;
    }
    if (name == L"popup_panel") {
      PanelInfo info(ID(name, L"demo_popup_panel"), m_models, factory, m_wording);
      // The flag on popup_ok makes it the default button. popupInput relies on this, because it
      // presses Enter and never clicks OK.
      info.appendStaticText(ID(L"popup_prompt"), L"demo_popup_prompt", nullptr, false)
          .appendTextCtrl(ID(L"popup_text", L"popup_field"), L"", 256, nullptr, false)
          .appendPushButtonWithCallback(ID(L"popup_ok"), nullptr, true)
          .appendClosingButton(ID(L"popup_cancel"), L"popup_closing", false);
      return info;
    }
    // Panels without items, such as root_panel, still need the factory, since their events drive
    // the walk too.
    return PanelInfo(ID(name), m_models, factory, m_wording);
  }

  // The result "popup_done" links the two dialogs: the popup closes with it and page two has a
  // callback under the same name. Both strings must stay equal, or the answer never reaches
  // onAnswer.
  void registerCallbacks(PanelController& controller) {
    const std::wstring& name = controller.getName();
    if (name == L"popup_panel") {
      // The reference is held by a callback that is registered with the very controller it refers
      // to.
      controller.registerEventCallback(L"popup_ok", [&controller](const UIEventPtr&) {
        step("popup: OK");
        controller.requestClosePopup(L"popup_done");
      });
    } else if (name == L"page_b") {
      controller.registerEventCallback(L"popup_done", [this](const UIEventPtr&) { onAnswer(); });
      controller.registerEventCallback(L"hello_button", [](const UIEventPtr&) { step("page two: hello"); });
    }
  }

  // Moves the walk from step to step by panel name and event type. A page can be shown more than
  // once, so flags let its first showing alone start the script; a second start would mix two sets
  // of input.
  void onEvent(PanelController& controller, const UIEventPtr& event) {
    const std::wstring& name = controller.getName();
    if (name == L"root_panel") {
      if (event->m_type == UIEvent::PRE_SHOW) controller.requestTransition(L"page_a", L"");
      // Transitions also complete while the walk is still running, so this counts only after
      // closeScreen has set m_closing. The second flag keeps the root from asking twice.
      if (event->m_type == UIEvent::TRANSITION_COMPLETE && m_closing && !m_rootClosing) {
        m_rootClosing = true;
        step("root: the screen is closed");
        controller.requestClosePopup(L"");
      }
    } else if (name == L"page_a" && event->m_type == UIEvent::POST_SHOW && !m_pageOneShown) {
      m_pageOneShown = true;
      m_pageA = &controller;
      step("page one: shown");
      // The data a check would bring: the progress and five programs.
      m_models->setString(L"progress", L"40");
      auto grid = modelOf<ModelTableModel>(L"programs");
      // modelOf gives null if the name is unknown or belongs to another type of model.
      if (grid) {
        grid->setRows({programRow(L"prog_manager", L"1.2.0"), programRow(L"prog_notifier", L"1.2.0"),
                       programRow(L"prog_logger", L"1.1.3"), programRow(L"prog_delay", L"1.0.9"),
                       programRow(L"prog_driver", L"4.20.0.1")});
      }
      // The models have changed behind the view, so the page is asked to update. The pause before
      // the input leaves time for that.
      controller.requestViewUpdate();
      m_script.after(400, [this] { pageOneInput(); });
    } else if (name == L"page_b") {
      if (event->m_type == UIEvent::POST_SHOW && !m_pageTwoShown) {
        m_pageTwoShown = true;
        m_pageB = &controller;
        m_models->setString(L"notice_detail", L"");
        controller.requestViewUpdate();
        step("page two: shown");
        m_script.after(400, [this] {
          check("page_two", L"page_b");
          m_script.click(control(L"page_b", "open_button"));
        });
      }
      // The cancelled popup arrives as a VALUE event without an item name. The OK case carries
      // "popup_done" and is handled by its callback, so the two cannot be confused.
      if (event->m_type == UIEvent::VALUE && event->m_itemId.empty()) {
        step("page two: no result");
        m_script.after(300, [this] { closeScreen(); });
      }
    } else if (name == L"popup_panel" && event->m_type == UIEvent::POST_SHOW) {
      ++m_popupOpenings;
      step("popup: shown " + std::to_string(m_popupOpenings));
      // The first opening is filled in and confirmed, the second cancelled. Both branches wait 400
      // ms before they touch the popup.
      if (m_popupOpenings == 1) {
        m_script.after(400, [this] { popupInput(); });
      } else {
        m_script.after(400, [this] { m_script.click(control(L"popup_panel", "popup_cancel")); });
      }
    }
  }

  void end() {
    // The script goes first, because its pending steps use windows and controllers that belong to
    // the flow released on the next line.
    m_script.stop();
    m_container.reset();
  }

 private:
  static PanelInfo::Choices choices(std::vector<std::wstring> values) {
    PanelInfo::Choices out;
    for (auto& value : values) out.push_back({value, std::make_shared<NullConstraint>()});
    return out;
  }

  // Returns null both for an unknown name and for a model that is not a T.
  template <typename T>
  std::shared_ptr<T> modelOf(const std::wstring& name) const {
    std::shared_ptr<ViewModel> model;
    if (!m_models->getModel(name, model)) return nullptr;
    return std::dynamic_pointer_cast<T>(model);
  }

  std::wstring value(const std::wstring& name) const {
    std::wstring text;
    m_models->getString(name, text);
    return text;
  }

  // Returns null for a panel without a view, so callers have to check.
  FlowDialog* windowOf(const std::wstring& panel) const {
    const auto it = m_views.find(panel);
    return it == m_views.end() ? nullptr : it->second->getWindow();
  }

  // Searches only the window that shows the panel, so an equal name in another dialog is not
  // found. The search covers the whole window and not just the page: openPageTwo finds the book's
  // list through page_a.
  wxWindow* control(const std::wstring& panel, const char* name) const {
    FlowDialog* window = windowOf(panel);
    return window ? wxWindow::FindWindowByName(name, window) : nullptr;
  }

  // Layout faults, direction, and the screenshot of the window that shows the panel.
  void check(const std::string& screen, const std::wstring& panel) {
    FlowDialog* window = windowOf(panel);
    // The lines below use the window unchecked, so the walk has to end here.
    if (!window) fail("no window for " + screen);
    const auto faults = gui::findLayoutFaults(window);
    for (const auto& fault : faults) report("fault " + screen + " " + fault.describe());
    // Written even when the number is 0, so a reader of the report can tell a screen without
    // faults from one that was never checked.
    report("faults " + screen + " " + std::to_string(faults.size()));
    report("direction " + screen + " " +
           (window->GetLayoutDirection() == wxLayout_RightToLeft ? "rtl" : "ltr"));
    gui::saveScreenshotOf(gui::grabWindow(window), "DemoWalk." + g_test, languageTag() + "_" + screen);
  }

  // The share of the bar's length drawn in its fill colour, on the bar's middle row.
  void measureBar() {
    wxWindow* bar = control(L"page_a", "progress_bar");
    if (!bar) return;
    const wxImage image = gui::grabWindow(bar);
    if (!image.IsOk()) return;
    // The row through the middle of the drawn bar: the row with the most pixels unlike the
    // background at the far corner.
    const int width = image.GetWidth();
    const auto pixel = [&](int x, int y) {
      return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
    };
    // In a right-to-left layout the bar fills from the right, so all positions below are mirrored.
    const bool rtl = bar->GetLayoutDirection() == wxLayout_RightToLeft;
    int bestRow = image.GetHeight() / 2;
    int bestCount = -1;
    // For each row, run counts the pixels from the leading edge that match the colour 3 pixels in.
    // Rows with the same colour near both ends are skipped, and the longest run wins. If no row
    // qualifies, the middle row stays chosen.
    for (int y = 0; y < image.GetHeight(); ++y) {
      const wxColour start = pixel(rtl ? width - 4 : 3, y);
      int run = 0;
      while (run < width && pixel(rtl ? width - 1 - run : run, y) == start) ++run;
      const wxColour end = pixel(rtl ? 3 : width - 4, y);
      if (start != end && run > bestCount && run < width) {
        bestCount = run;
        bestRow = y;
      }
    }
    // Sampled 3 pixels in from the edge, so that a thin border is not taken for the fill.
    const wxColour fill = pixel(rtl ? width - 4 : 3, bestRow);
    int filled = 0;
    for (int x = 0; x < width; ++x) filled += pixel(x, bestRow) == fill ? 1 : 0;
    // Whole percent, rounded down: 80 filled pixels of 200 give 40, and 67 give 33. The lower
    // bound of 1 avoids a division by zero.
    report("bar " + std::to_string(filled * 100 / std::max(1, width)));
  }

  // Each input waits until the one before has reached its model, so the steps cannot overtake each
  // other. The text beside each wait names the step that did not come through. "fast" differs from
  // the declared "normal", so that wait sees a real change.
  void pageOneInput() {
    auto* field = control(L"page_a", "name_field");
    m_script.typeInto(field, "Tessa", [this] {
      m_script.when([this] { return value(L"user_name") == L"Tessa"; },
                    [this] {
                      m_script.click(control(L"page_a", "agree"));
                      m_script.when([this] { return value(L"agree") == names::check; },
                                    [this] {
                                      m_script.click(control(L"page_a", "fast"));
                                      m_script.when([this] { return value(L"speed") == L"fast"; },
                                                    [this] { pageOneDone(); },
                                                    "the radio value was not chosen");
                                    },
                                    "the box was not ticked");
                    },
                    "the typed name did not reach the model");
    });
  }

  void pageOneDone() {
    step("page one: typed " + StringUtl::toUtf8(value(L"user_name")) + ", " +
         StringUtl::toUtf8(value(L"agree")) + ", " + StringUtl::toUtf8(value(L"speed")));
    // The bar and the screenshot have to be taken before page two replaces this page. The pause
    // lets the last choice be drawn.
    m_script.after(300, [this] {
      measureBar();
      check("page_one", L"page_a");
      openPageTwo();
    });
  }

  void openPageTwo() {
    auto* list = dynamic_cast<wxListView*>(control(L"page_a", "listCtrl"));
    if (!list) fail("the list of the book is missing");
    wxRect item;
    // Index 1 is the second entry, page two. The click goes to the middle of its rectangle: an
    // item at (0, 20) of size 100 by 20 is hit at (50, 30).
    if (!list->GetItemRect(1, item)) fail("the list has no second page");
    m_script.click(list, nullptr, wxPoint(item.x + item.width / 2, item.y + item.height / 2));
  }

  void popupInput() {
    check("popup", L"popup_panel");
    m_script.typeInto(control(L"popup_panel", "popup_field"), "blue sky", [this] {
      // Enter must wait for the model, because onAnswer reads popup_text from it after the popup
      // has closed. The key goes to the focused field and sets off the default button, popup_ok.
      m_script.when([this] { return value(L"popup_text") == L"blue sky"; },
                    [] { wxUIActionSimulator().Char(WXK_RETURN); }, "the popup text did not reach the model");
    });
  }

  // Copies the popup's text into "answer", the model that result_text shows; page two displays it
  // only after the view update.
  void onAnswer() {
    m_models->setString(L"answer", value(L"popup_text"));
    step("page two: result " + StringUtl::toUtf8(value(L"popup_text")));
    if (m_pageB) m_pageB->requestViewUpdate();
    // The popup is gone; open it again to cancel it.
    m_script.after(600, [this] { m_script.click(control(L"page_b", "open_button")); });
  }

  void closeScreen() {
    // Set before the window closes, since the root checks it when the transition completes and
    // would otherwise stay open.
    m_closing = true;
    step("page two: closing the screen");
    if (FlowDialog* window = windowOf(L"page_b")) window->Close();
  }

  std::shared_ptr<LangDB> m_wording;
  std::shared_ptr<ViewModelContainer> m_models;
  // Owns the running flow; end resets it.
  std::shared_ptr<DialogControllerContainer> m_container;
  WindowView::DialogViewMap m_views;
  Script m_script;
  PanelController* m_pageA = nullptr;
  // Not owned. Set when page two is first shown, which comes before the popup can be opened from
  // it.
  PanelController* m_pageB = nullptr;
  bool m_pageOneShown = false;
  bool m_pageTwoShown = false;
  int m_popupOpenings = 0;
  bool m_closing = false;
  bool m_rootClosing = false;
};

void WalkController::receiveUIEvent(const UIEventPtr& event) {
  // The base goes first, so the controller has finished its own handling before the walk starts
  // the next step.
  PanelController::receiveUIEvent(event);
  m_walk->onEvent(*this, event);
}

std::shared_ptr<PanelController> WalkControllerFactory::create(HandlerFactoryList factories) {
  auto controller = std::make_shared<WalkController>(m_name, m_models, std::move(factories), m_walk);
  // Done before the controller is handed over, so the callbacks are in place before the flow can
  // send it an event.
  m_walk->registerCallbacks(*controller);
  return controller;
}

}  // namespace

int main(int argc, char** argv) {
  // The limit is in milliseconds: 60000 is the 60 s after which the walk ends with code 3.
  return tessaband::test::walk_shell::runWalk<Walk>(argc, argv, !g_xrcPath.empty(), 60000);
}

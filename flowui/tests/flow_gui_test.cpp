// Flows of real windows over the test layouts: the hidden root, the first screen with its list book
// and flow frame, a popup over it; the frame views' event order, page clicks, popups and their
// results, payloads, closing, the root and two flows in one process.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/evtloop.h>
#include <wx/listctrl.h>
#include <wx/uiaction.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "flowui/DialogView.h"
#include "flowui/Flow.h"
#include "flowui/FrameViews.h"
#include "flowui/PushButton.h"
#include "flowui/UIConstants.h"
#include "flowui/WindowView.h"
#include "flowui/tests/flow_fixture.h"
#include "testsupport/gui/gui_harness.h"
#include "testsupport/log_capture.h"

using namespace std::chrono_literals;

namespace tessaband::flowui {
namespace {

namespace gui = tessaband::test::gui;
using test::onceOn;
using test::Script;
using test::ScriptedController;
using test::TestFlow;
using Entries = std::vector<std::wstring>;

// The root asks for the first screen when it is about to be shown.
void openScreenAtPreShow(TestFlow& flow) {
  // onceOn lets the request go out at the first preShow and ignores later ones, so the screen is
  // not opened again if the root gets another preShow. The text "first" comes back as the value of
  // the target's preShow. react() keeps one reaction per panel name, so a later react() for
  // root_panel takes the place of this one.
  flow.react(L"root_panel", onceOn(UIEvent::PRE_SHOW, [](ScriptedController& c) {
               c.requestTransition(L"screen_one", L"first");
             }));
}

// The flow of the test layouts, started with the root asking for the first screen; false when the
// build fails.
bool startAtFirstScreen(TestFlow& flow) {
  // The reaction goes into the shared record before any controller exists. That works because
  // ScriptedController looks its reaction up by panel name at every event. It has to be there
  // before start(), since the root's first preShow is what triggers it.
  openScreenAtPreShow(flow);
  if (!flow.build(flow.standardRoot())) return false;
  flow.start();
  return true;
}

// A null window gives false, so a step can poll this before the dialog has been built and after it
// has gone.
bool shownModally(FlowDialog* window) { return window && window->IsModal() && window->IsShownOnScreen(); }

// The result points into the caller's vector, so it holds only while that vector lives unchanged.
// The first window with the title wins; null means that none has it.
const gui::TopLevelWindow* windowTitled(const std::vector<gui::TopLevelWindow>& windows,
                                        const std::string& title) {
  for (const auto& w : windows) {
    if (w.title == title) return &w;
  }
  return nullptr;
}

class FlowTest : public ::testing::Test {
 protected:
  // The three members that own the flow's controllers and windows are let go first. The loop then
  // runs for 50 ms, while the record and the models still exist, so that what was merely scheduled
  // for deletion goes away before the next test starts. On a flow that a test has already
  // released, the resets do nothing.
  void TearDown() override {
    flow.container.reset();
    flow.windowView.reset();
    flow.views.clear();
    gui::runFor(50ms);
  }
  TestFlow flow;
};

// Pins the event order of a plain switch inside one frame: the new panel hears preShow before the
// old one hears hide, then comes postShow, and complete goes to the panel that is current by then,
// not to the one that asked.
TEST_F(FlowTest, TheHiddenRootSwitchesItsPanelsInOrder) {
  flow.react(L"root_panel", onceOn(UIEvent::POST_SHOW,
                                   [](ScriptedController& c) { c.requestTransition(L"root_other", L"p"); }));
  ASSERT_TRUE(flow.build(flow.standardRoot()));
  flow.start();
  // complete() is the last event of a switch, so waiting for it makes the comparison of the whole
  // journal below independent of timing. Comparing the whole vector also catches events that are
  // doubled or out of place.
  ASSERT_TRUE(gui::runUntil([&] { return flow.record->has(L"root_other complete()"); }));
  EXPECT_EQ(flow.record->journal,
            (Entries{L"root_panel preShow()", L"root_panel postShow()", L"root_other preShow(p)",
                     L"root_panel hide()", L"root_other postShow()", L"root_other complete()"}));
  // The lock stands for a running flow, not for a visible window: it is held here although the
  // root's window is not shown.
  EXPECT_TRUE(isDialogShownLockHeld());
  EXPECT_FALSE(flow.window(L"root_panel")->IsShown());
  EXPECT_FALSE(flow.container->getMainDialogController()->isPending());

  // To the current panel itself, through the window view: the same order, then transition complete.
  flow.record->journal.clear();
  // The journal had to be emptied first, or the wait below would be met at once by the complete()
  // of the first switch. The same controller gets both preShow(again) and hide() here, in that
  // order, so a panel must not drop in hide() what it has just prepared in preShow().
  flow.windowView->transition(L"root_other", L"again");
  ASSERT_TRUE(gui::runUntil([&] { return flow.record->has(L"root_other complete()"); }));
  EXPECT_EQ(flow.record->journal, (Entries{L"root_other preShow(again)", L"root_other hide()",
                                           L"root_other postShow()", L"root_other complete()"}));
  // a->IsDescendant(b) asks whether b lies inside a and is also true for a itself. The two halves
  // therefore accept either nesting, and also a frame that uses the dialog's own window.
  EXPECT_TRUE(flow.frameOf(L"root_other")->getWindow()->IsDescendant(flow.window(L"root_other")) ||
              flow.window(L"root_other")->IsDescendant(flow.frameOf(L"root_other")->getWindow()));
}

// Both changes are queued back to back, and the second must wait for the first: its preShow comes
// after root_other's complete().
TEST_F(FlowTest, PayloadNewlinesCutTheSecondTextAndPassATargetsTail) {
  ASSERT_TRUE(flow.build(flow.standardRoot()));
  flow.start();
  ASSERT_TRUE(gui::runUntil([&] { return flow.record->has(L"root_panel postShow()"); }));
  flow.record->journal.clear();
  // The texts behave as if joined by newlines and read back field by field. "root_other",
  // "cut\nhere" gives the target root_other and the value "cut", and "here" is dropped. In the
  // next call "root_panel\ntail", "lost" gives the target root_panel and the value "tail", and
  // "lost" is dropped.
  flow.windowView->transition(L"root_other", L"cut\nhere");
  flow.windowView->transition(L"root_panel\ntail", L"lost");
  ASSERT_TRUE(gui::runUntil([&] { return flow.record->has(L"root_panel complete()"); }));
  EXPECT_EQ(flow.record->journal,
            (Entries{L"root_other preShow(cut)", L"root_panel hide()", L"root_other postShow()",
                     L"root_other complete()", L"root_panel preShow(tail)", L"root_other hide()",
                     L"root_panel postShow()", L"root_panel complete()"}));
}

TEST_F(FlowTest, TheRootIsNeverMappedAndTheFirstScreenHasNoTransientParent) {
  ASSERT_TRUE(startAtFirstScreen(flow));
  Script script;
  script
      .then(
          "the first screen is modal", [&] { return shownModally(flow.window(L"screen_one")); },
          [&] {
            // Gives the window manager time to map the window before the list is taken. The timer
            // keeps firing in this inner loop, but Script's m_busy flag stops it from starting the
            // next step until this action has returned.
            gui::runFor(200ms);
            const auto windows = gui::topLevelWindows();
            const auto* screen = windowTitled(windows, "Flow screen");
            // An ASSERT in a step leaves just the lambda. The rest of the step is skipped,
            // including the closing at its end, so the script then waits for its next condition
            // until the time limit and ends the modal dialogs itself.
            ASSERT_NE(screen, nullptr);
            EXPECT_TRUE(screen->mapped);
            EXPECT_EQ(screen->transientFor, 0u);
            // Passes both when the root is not listed at all and when it is listed but unmapped.
            for (const auto& w : windows) EXPECT_FALSE(w.title == "Flow root" && w.mapped);
            EXPECT_TRUE(flow.record->has(L"root_panel preShow()"));
            EXPECT_TRUE(flow.record->has(L"root_panel postShow()"));
            // Opening a dialog hands the payload to the first panel of both frames: screen_one was
            // the target, yet page_a in the list book gets "first" as well.
            EXPECT_TRUE(flow.record->has(L"screen_one preShow(first)"));
            EXPECT_TRUE(flow.record->has(L"page_a preShow(first)"));
            // The root's controller waits for the first screen to be gone.
            EXPECT_TRUE(flow.container->getMainDialogController()->isPending());
            gui::saveScreen("first_screen");
            // Close() takes the same way as the close box, so the panels hear closing. Tests that
            // end the screen with EndModal(0) just leave its loop and skip that event.
            flow.window(L"screen_one")->Close();
          })
      .then("the screen is gone", [&] { return flow.window(L"screen_one") == nullptr; });
  script.run();
  // The closing went to both frames' current panels, whose default onClosing closed the screen.
  EXPECT_TRUE(flow.record->has(L"screen_one closing()"));
  EXPECT_TRUE(flow.record->has(L"page_a closing()"));
  EXPECT_TRUE(flow.record->has(L"root_panel complete()"));
  // For value events describe() prints the item id, which is where a closed dialog's result
  // arrives. The empty brackets therefore mean an empty result.
  EXPECT_TRUE(flow.record->has(L"root_panel value()"));
  EXPECT_FALSE(flow.container->getMainDialogController()->isPending());
}

// Covers the two ways to change a page, a user's click in the list and switchTo from code, which
// give different event orders.
TEST_F(FlowTest, TheListBookFollowsPageClicksAndEnterPressesTheDefaultButton) {
  ASSERT_TRUE(startAtFirstScreen(flow));
  int defaultClicks = 0;
  Script script;
  script.then(
      "the first screen is modal", [&] { return shownModally(flow.window(L"screen_one")); },
      [&] {
        // frameOf looks the frame up by a panel it holds, and the cast gives null if that frame's
        // window is not the list book.
        auto* book = dynamic_cast<ProcessEnterKeyListbookImpl*>(flow.frameOf(L"page_a")->getWindow());
        ASSERT_NE(book, nullptr);
        EXPECT_EQ(book->GetName(), "screen_book");
        EXPECT_EQ(book->GetId(), XRCID("screen_book"));
        EXPECT_EQ(book->GetParent()->GetPosition(), wxPoint(0, 0));
        EXPECT_EQ(book->GetSize(), wxSize(786, 472));
        ASSERT_EQ(book->GetPageCount(), 2u);
        EXPECT_EQ(book->GetPageText(0), "Page A");
        EXPECT_EQ(book->GetPageText(1), "Page B");
        wxListView* list = book->GetListView();
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->GetName(), "listCtrl");
        EXPECT_EQ(list->GetColumnWidth(0), 189);
        EXPECT_EQ(list->GetBackgroundColour(), wxColour(250, 250, 210));
        wxListItem column;
        // GetColumn fills in just the fields named in the mask; without this the text would stay
        // empty.
        column.SetMask(wxLIST_MASK_TEXT);
        ASSERT_TRUE(list->GetColumn(0, column));
        EXPECT_EQ(column.GetText(), "Pages");

        auto* button =
            dynamic_cast<wxButton*>(wxWindow::FindWindowByName("screen_default", flow.window(L"screen_one")));
        ASSERT_NE(button, nullptr);
        // The handler does not call Skip(), so the click ends here and is counted once. The
        // counter is declared outside the script because the button outlives this step.
        button->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) { ++defaultClicks; });

        flow.record->journal.clear();
        wxRect second;
        // Rows are counted from 0, so 1 is the row of Page B. The click goes 20 pixels in from its
        // left edge and to half its height: a row at y 24 that is 20 high is clicked at y 34.
        ASSERT_TRUE(list->GetItemRect(1, second));
        gui::click(list, wxPoint(second.x + 20, second.y + second.height / 2));
        gui::runUntil([&] { return flow.record->has(L"page_b postShow()"); });
        // A click gives hide before preShow, the reverse of a requested transition. There is no
        // payload and no complete(), as no panel asked for the change.
        EXPECT_EQ(flow.record->journal,
                  (Entries{L"page_a hide()", L"page_b preShow()", L"page_b postShow()"}));
        EXPECT_EQ(flow.frameOf(L"page_b")->getCurrent(), flow.frameOf(L"page_b")->getPanels().at(L"page_b"));
        gui::saveScreen("second_page");

        // The key goes to the list, not to the button, so a click can be counted only if the book
        // passes Enter on to the dialog's default button.
        ASSERT_TRUE(gui::pressKey(list, WXK_RETURN));
        gui::runUntil([&] { return defaultClicks > 0; });
        EXPECT_EQ(defaultClicks, 1);

        // switchTo selects the page without page events.
        flow.record->journal.clear();
        // The events come during the call itself, so the journal is compared without running the
        // loop. If selecting the page raised page events too, a second set of hide, preShow and
        // postShow would show up in it.
        flow.frameOf(L"page_a")->switchTo(L"page_a", L"back", flow.dialog(L"page_a")->getNativeHandle());
        EXPECT_EQ(book->GetSelection(), 0);
        EXPECT_EQ(flow.record->journal,
                  (Entries{L"page_a preShow(back)", L"page_b hide()", L"page_a postShow()"}));
        // Every script has to close what it opened: Script::run fails the test if a modal dialog
        // is still open after the last step.
        flow.window(L"screen_one")->EndModal(0);
      });
  script.run();
}

TEST_F(FlowTest, APopupOpensModallyAndItsResultReachesTheParentPanel) {
  ASSERT_TRUE(startAtFirstScreen(flow));
  FlowDialog* firstPopup = nullptr;
  int openings = 0;
  // Not wrapped in onceOn, because the popup has to answer at both openings. The counter picks the
  // answer: 1 gives the proxy text and 2 gives "ok\nrest", of which the parent receives "ok".
  flow.react(L"popup_panel", [&](ScriptedController& c, const UIEventPtr& e) {
    if (e->m_type != UIEvent::POST_SHOW) return;
    ++openings;
    // The first opening answers the proxy question; the second a result with a newline.
    c.requestClosePopup(openings == 1 ? L"proxy_authentication_ok" : L"ok\nrest");
  });
  Script script;
  script
      .then(
          "the first screen is modal", [&] { return shownModally(flow.window(L"screen_one")); },
          [&] {
            flow.record->journal.clear();
            flow.controller(L"screen_one")->requestTransition(L"popup_panel", L"ask");
          })
      .then(
          "the popup is modal", [&] { return shownModally(flow.window(L"popup_panel")); },
          [&] {
            // Kept for the null check at the end and not dereferenced once the popup has closed.
            firstPopup = flow.window(L"popup_panel");
            EXPECT_EQ(flow.windowView->getCurrentDialog(), flow.dialog(L"popup_panel"));
            EXPECT_EQ(firstPopup->GetParent(), flow.window(L"screen_one"));
          })
      .then(
          "the popup is closed", [&] { return flow.window(L"popup_panel") == nullptr; },
          [&] {
            EXPECT_EQ(flow.windowView->getCurrentDialog(), flow.dialog(L"screen_one"));
            // The asking panel hears complete() first and the result after it. It gets no hide or
            // preShow, since a popup leaves the panels of the dialog below as they are.
            const Entries screen = flow.record->of(L"screen_one");
            EXPECT_EQ(screen,
                      (Entries{L"screen_one complete()", L"screen_one value(proxy_authentication_ok)"}));
            EXPECT_TRUE(flow.record->has(L"popup_panel preShow(ask)"));
            EXPECT_TRUE(flow.record->has(L"popup_panel complete()"));
            flow.record->journal.clear();
            // The second round waits on the opening counter and then on value(ok) as well as on
            // the null window. The window is null before the popup opens too, so that test alone
            // could pass too early.
            flow.controller(L"screen_one")->requestTransition(L"popup_panel", L"again");
          })
      .then("the popup is open again", [&] { return openings == 2; })
      .then(
          "and closed again",
          [&] { return flow.window(L"popup_panel") == nullptr && flow.record->has(L"screen_one value(ok)"); },
          [&] { flow.window(L"screen_one")->EndModal(0); });
  script.run();
  EXPECT_EQ(openings, 2);
  EXPECT_NE(firstPopup, nullptr);
}

// Changes that come while a closed popup's modal loop is still returning wait for that return,
// whatever their delay: here each close comes at once (as with a screen-change delay of 0), from
// inside the handling of the close before it. The toolkit ends only the innermost loop: a parent
// closed before its popup's loop has returned would stay modal with nobody to end it.
TEST_F(FlowTest, ClosesThatComeWhileAPopupsLoopReturnsWaitForIt) {
  // Builds the close event by hand and queues it directly, which leaves out the delay that a
  // controller's request goes through. The window view's event id addresses this flow, and the
  // text has the form panel, newline, result, newline, for example "popup_panel\ndone\n".
  // QueueEvent takes ownership of a heap object, hence the clone of the local event.
  const auto closeAtOnce = [this](const std::wstring& panel, const std::wstring& result) {
    wxCommandEvent event(EVT_FLOW_CLOSE_POPUP, flow.windowView->getEventId());
    event.SetString(panel + L"\n" + result + L"\n");
    wxTheApp->QueueEvent(event.Clone());
  };
  // Weak references turn null when the windows are destroyed, so the script can poll them without
  // touching a deleted dialog.
  wxWeakRef<FlowDialog> screen;
  wxWeakRef<FlowDialog> popup;
  flow.react(L"popup_panel", onceOn(UIEvent::POST_SHOW, [&](ScriptedController&) {
               // Taken inside postShow because the popup is closed at once: a timer step might
               // never see it open.
               popup = flow.window(L"popup_panel");
               closeAtOnce(L"popup_panel", L"done");
             }));
  // The chain runs as follows: the popup closes with "done", screen_one hears value(done), and
  // from inside that event it queues its own close with "finished" and then the change to
  // root_other. The root must therefore hear value(finished) before root_other hears
  // preShow(after).
  flow.react(L"screen_one", [&](ScriptedController&, const UIEventPtr& e) {
    if (e->m_type == UIEvent::VALUE && e->m_itemId == L"done") {
      closeAtOnce(L"screen_one", L"finished");
      // And a change of another kind, behind it: it runs once the screen is closed.
      flow.windowView->transition(L"root_other", L"after");
    }
  });
  ASSERT_TRUE(startAtFirstScreen(flow));
  wxEventLoopBase* rootLoop = nullptr;
  Script script;
  script
      .then(
          "the first screen is modal", [&] { return shownModally(flow.window(L"screen_one")); },
          [&] {
            screen = flow.window(L"screen_one");
            // The next condition also asks for the popup's postShow, because its weak reference is
            // null before the opening as well as after the closing.
            flow.controller(L"screen_one")->requestTransition(L"popup_panel", L"");
          })
      .then(
          "the popup was shown and both windows are gone",
          [&] { return flow.record->has(L"popup_panel postShow()") && !popup && !screen; },
          [&] {
            rootLoop = wxEventLoopBase::GetActive();
            EXPECT_EQ(flow.windowView->getCurrentDialog(), flow.dialog(L"root_panel"));
          })
      .then("the change behind them ran", [&] { return flow.record->has(L"root_other preShow(after)"); });
  EXPECT_TRUE(script.run());
  const Entries root = flow.record->of(L"root_panel");
  // Presence is checked on its own because indexOf gives -1 for an entry that is not there, and -1
  // would pass the order check below.
  EXPECT_NE(std::find(root.begin(), root.end(), L"root_panel value(finished)"), root.end());
  EXPECT_LT(flow.record->indexOf(L"root_panel value(finished)"),
            flow.record->indexOf(L"root_other preShow(after)"));
  // Every modal loop of the flow has returned: the script's last steps ran in the root's loop.
  EXPECT_EQ(rootLoop, wxEventLoopBase::GetActive());
}

// The same wait when the screen's loop was ended from outside the flow and the screen, still the
// current one, runs modally again: its close holds what comes behind it until that loop returns.
TEST_F(FlowTest, AScreenShownModallyAgainHoldsWhatComesBehindItsClose) {
  ASSERT_TRUE(startAtFirstScreen(flow));
  wxWeakRef<FlowDialog> screen;
  wxEventLoopBase* firstLoop = nullptr;
  int shown = 0;
  // Set after start(), yet in time for the first opening, because the modal screen comes up once
  // the loop runs. The counter moves at postShow events only: the first makes it 1 and is let
  // through, the second makes it 2 and queues the close with the change behind it.
  flow.react(L"screen_one", [&](ScriptedController&, const UIEventPtr& e) {
    if (e->m_type != UIEvent::POST_SHOW || ++shown != 2) return;
    wxCommandEvent close(EVT_FLOW_CLOSE_POPUP, flow.windowView->getEventId());
    close.SetString(L"screen_one\nagain\n");
    wxTheApp->QueueEvent(close.Clone());
    flow.windowView->transition(L"root_other", L"after");
  });
  Script script;
  script
      .then(
          "the first screen is modal", [&] { return shownModally(flow.window(L"screen_one")); },
          [&] {
            screen = flow.window(L"screen_one");
            // Ends the loop behind the flow's back: no close event is queued, so the window
            // survives and the window view still takes this screen for the current dialog. That is
            // why the next step can ask for screen_one and get the same window shown modally
            // again.
            screen->EndModal(0);
          })
      .then(
          "its loop has returned", [&] { return !screen->IsModal(); },
          [&] {
            firstLoop = wxEventLoopBase::GetActive();
            flow.windowView->transition(L"screen_one", L"again");
          })
      .then("the screen is gone and the change behind it ran",
            [&] { return !screen && flow.record->has(L"root_other preShow(after)"); });
  EXPECT_TRUE(script.run());
  // This "again" is the result from the hand-made close. The payload of the second opening has the
  // same text but would appear as a preShow entry.
  EXPECT_TRUE(flow.record->has(L"root_panel value(again)"));
  EXPECT_EQ(firstLoop, wxEventLoopBase::GetActive());
}

TEST_F(FlowTest, ATransitionToAnAncestorsPanelIsIgnored) {
  ASSERT_TRUE(startAtFirstScreen(flow));
  Script script;
  script
      .then(
          "the first screen is modal", [&] { return shownModally(flow.window(L"screen_one")); },
          [&] { flow.controller(L"screen_one")->requestTransition(L"popup_panel", L""); })
      .then(
          "the popup is modal", [&] { return shownModally(flow.window(L"popup_panel")); },
          [&] {
            flow.record->journal.clear();
            // One target lies in the parent dialog and the other in the root, so both a direct and
            // a more distant ancestor are tried. The next step accepts one complete() or more,
            // which leaves open whether the two requests are answered separately.
            flow.controller(L"popup_panel")->requestTransition(L"screen_two", L"x");
            flow.controller(L"popup_panel")->requestTransition(L"root_other", L"x");
          })
      .then(
          "the popup hears that nothing happens",
          [&] { return flow.record->count(L"popup_panel complete()") >= 1; },
          [&] {
            // Longer than the 200 ms that a screen change waits at least, so a change accepted by
            // mistake would have reached the journal by now.
            gui::runFor(500ms);
            EXPECT_TRUE(flow.record->of(L"screen_two").empty());
            EXPECT_TRUE(flow.record->of(L"root_other").empty());
            EXPECT_TRUE(shownModally(flow.window(L"popup_panel")));
            // The popup's panel is free to ask again: Escape closes it.
            ASSERT_TRUE(gui::pressKey(flow.window(L"popup_panel"), WXK_ESCAPE));
          })
      .then(
          "the popup is closed", [&] { return flow.window(L"popup_panel") == nullptr; },
          [&] { flow.window(L"screen_one")->EndModal(0); });
  script.run();
  EXPECT_TRUE(flow.record->has(L"popup_panel closing()"));
  EXPECT_TRUE(flow.record->has(L"screen_one value()"));
}

TEST_F(FlowTest, ASubDialogWithoutLayoutStaysClosedAndItsAskingPanelMayAskAgain) {
  tessaband::test::LogCapture::enable(L"flowtest");
  // The mark is taken before the flow is built, so since(mark) returns what this test logged and
  // nothing from earlier tests.
  const auto mark = tessaband::test::LogCapture::mark();
  ASSERT_TRUE(startAtFirstScreen(flow));
  size_t windowsBefore = 0;
  Script script;
  script
      .then(
          "the first screen is modal", [&] { return shownModally(flow.window(L"screen_one")); },
          [&] {
            windowsBefore = wxTopLevelWindows.size();
            flow.record->journal.clear();
            flow.controller(L"screen_one")->requestTransition(L"broken_panel", L"");
          })
      .then(
          "the screen hears that it is over", [&] { return flow.record->has(L"screen_one complete()"); },
          [&] {
            EXPECT_EQ(flow.windowView->getCurrentDialog(), flow.dialog(L"screen_one"));
            EXPECT_EQ(flow.window(L"broken_panel"), nullptr);
            // A controller that is still pending would hold back the request that follows, so the
            // failed opening must have cleared this flag.
            EXPECT_FALSE(flow.container->getSubDialogControllers()[0]->isPending());
            flow.controller(L"screen_one")->requestTransition(L"broken_panel", L"");
          })
      .then(
          "and again", [&] { return flow.record->count(L"screen_one complete()") == 2; },
          [&] {
            gui::runFor(100ms);
            // Counted after a short run of the loop, so that a half-made window due for deletion
            // is gone. An equal number after two attempts shows that neither left a top-level
            // window behind.
            EXPECT_EQ(wxTopLevelWindows.size(), windowsBefore);
            flow.window(L"screen_one")->EndModal(0);
          });
  script.run();
  // The layout fails before any event is sent: the panel does not even hear preShow.
  EXPECT_TRUE(flow.record->of(L"broken_panel").empty());
  const std::string log = tessaband::test::LogCapture::since(mark);
  EXPECT_NE(log.find("[Error]"), std::string::npos);
  EXPECT_NE(log.find("no_such_dialog"), std::string::npos);
}

TEST_F(FlowTest, EscapeAndTheCloseBoxGiveClosingExceptWhileClosingIsDisabled) {
  ASSERT_TRUE(startAtFirstScreen(flow));
  Script script;
  script
      .then(
          "the first screen is modal", [&] { return shownModally(flow.window(L"screen_one")); },
          [&] {
            // screen_closing is the model id that standardRoot gives to the screen's DialogInfo.
            // The dialog reads its closability from that model, so changing the string is enough
            // and no call to the dialog is needed.
            ASSERT_TRUE(flow.models->setString(L"screen_closing", names::closing_button_disabled));
            EXPECT_FALSE(flow.dialog(L"screen_one")->isClosable());
            flow.record->journal.clear();
            ASSERT_TRUE(gui::pressKey(flow.window(L"screen_one"), WXK_ESCAPE, wxMOD_SHIFT));
            flow.window(L"screen_one")->Close();
            // Time for a closing that got through by mistake to arrive. Both ways in were tried
            // just before, the key and the close box.
            gui::runFor(400ms);
            EXPECT_FALSE(flow.record->has(L"screen_one closing()"));
            EXPECT_TRUE(shownModally(flow.window(L"screen_one")));

            ASSERT_TRUE(flow.models->setString(L"screen_closing", names::closing_button_enabled));
            ASSERT_TRUE(gui::pressKey(flow.window(L"screen_one"), WXK_ESCAPE, wxMOD_SHIFT));
          })
      .then("the screen is closed", [&] { return flow.window(L"screen_one") == nullptr; });
  script.run();
  // The journal was emptied before the blocked attempts and not since, so a count of exactly 1
  // also shows that neither of them was delivered late.
  EXPECT_EQ(flow.record->count(L"screen_one closing()"), 1);
  // The default onClosing closed it with an empty result.
  EXPECT_TRUE(flow.record->has(L"root_panel value()"));
  EXPECT_TRUE(flow.record->has(L"root_panel complete()"));
}

// The close box is what the window manager shows: the refresh of a panel sets it when the dialog's
// closability changed, whatever number of refreshes came in between.
TEST_F(FlowTest, TheCloseBoxFollowsTheClosingModelAtTheNextRefresh) {
  ASSERT_TRUE(startAtFirstScreen(flow));
  // The close function of the window's Motif hints, as the window manager reads them.
  const auto deletable = [&] {
    // The window is looked up anew at each call. Without a window, or before GTK has realized it,
    // there is no GDK window to ask and the answer is false.
    FlowDialog* window = flow.window(L"screen_one");
    GdkWindow* gdk = window ? gtk_widget_get_window(window->GetHandle()) : nullptr;
    if (!gdk) return false;
    GdkAtom type{};
    gint format = 0;
    gint length = 0;
    guchar* data = nullptr;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const gboolean got = gdk_property_get(gdk, gdk_atom_intern_static_string("_MOTIF_WM_HINTS"), GDK_NONE, 0,
                                          5, FALSE, &type, &format, &length, &data);
    G_GNUC_END_IGNORE_DEPRECATIONS
    constexpr unsigned long kFunctions = 1ul << 0;  // the flag that the functions field counts
    constexpr unsigned long kClose = 1ul << 5;
    bool closable = false;
    // Items of format 32 arrive as C longs, so the two fields needed here take 16 bytes where a
    // long has 8. A shorter or absent property counts as not closable.
    if (got && data && format == 32 && length >= static_cast<gint>(2 * sizeof(long))) {
      const auto* hints = reinterpret_cast<const unsigned long*>(data);
      // The first long holds the flags, the second the functions. With flags 1 and functions 36
      // the close bit (32) is set and the result is true; with flags 1 and functions 4 it is
      // false. With flags 2 the functions field does not count, so closing is allowed whatever it
      // holds.
      closable = (hints[0] & kFunctions) == 0 || (hints[1] & kClose) != 0;
    }
    g_free(data);
    return closable;
  };
  Script script;
  script.then(
      "the first screen is modal", [&] { return shownModally(flow.window(L"screen_one")); },
      [&] {
        const std::shared_ptr<DialogView> screen = flow.dialog(L"screen_one");
        EXPECT_TRUE(deletable());
        ASSERT_TRUE(flow.models->setString(L"screen_closing", names::closing_button_disabled));
        screen->updatePanel(L"screen_one");
        // No waiting is needed: the property is read over the same connection that set it, and the
        // X server handles requests in order.
        EXPECT_FALSE(deletable());
        screen->updatePanel(L"screen_one");
        EXPECT_FALSE(deletable());
        ASSERT_TRUE(flow.models->setString(L"screen_closing", names::closing_button_enabled));
        screen->updatePanel(L"screen_one");
        EXPECT_TRUE(deletable());
        screen->updatePanel(L"screen_one");
        EXPECT_TRUE(deletable());
        flow.window(L"screen_one")->EndModal(0);
      });
  script.run();
}

TEST_F(FlowTest, ClosingTheRootReleasesTheDialogShownLockAndDestroysTheRoot) {
  flow.react(L"root_panel",
             onceOn(UIEvent::POST_SHOW, [](ScriptedController& c) { c.requestClosePopup(L""); }));
  ASSERT_TRUE(flow.build(flow.standardRoot()));
  // The view forgets its window at once, while the window object is deleted later from the event
  // loop. The weak reference follows the object itself, which is why the last check runs the loop
  // and the one on flow.window does not.
  wxWeakRef<FlowDialog> root = flow.window(L"root_panel");
  ASSERT_TRUE(root);
  flow.start();
  ASSERT_TRUE(gui::runUntil([&] { return flow.record->has(L"root_panel complete()"); }));
  EXPECT_FALSE(isDialogShownLockHeld());
  EXPECT_EQ(flow.window(L"root_panel"), nullptr);
  EXPECT_EQ(flow.windowView->getCurrentDialog(), nullptr);
  EXPECT_TRUE(gui::runUntil([&] { return !root; }));
}

TEST_F(FlowTest, ScreenChangesWaitTheirDelay) {
  flow.react(L"root_panel", onceOn(UIEvent::POST_SHOW,
                                   [](ScriptedController& c) { c.requestTransition(L"root_other", L""); }));
  ASSERT_TRUE(flow.build(flow.standardRoot()));
  flow.start();
  ASSERT_TRUE(gui::runUntil([&] { return flow.record->has(L"root_other preShow()"); }));
  // times gets one entry with each journal entry, so an index found in one is valid in the other.
  // This holds only while the journal has not been cleared, because clearing it leaves times as it
  // is.
  const int asked = flow.record->indexOf(L"root_panel postShow()");
  const int done = flow.record->indexOf(L"root_other preShow()");
  EXPECT_GE(flow.record->times[static_cast<size_t>(done)] - flow.record->times[static_cast<size_t>(asked)],
            200ms);
}

TEST_F(FlowTest, TwoFlowsSeeOnlyTheirOwnEventsAndOneOutlivesTheOther) {
  // Has models, wording and a record of its own; what the two flows share is the process and its
  // event queue.
  TestFlow other;
  for (TestFlow* f : {&flow, &other}) {
    f->react(L"root_panel", onceOn(UIEvent::POST_SHOW,
                                   [](ScriptedController& c) { c.requestTransition(L"root_other", L""); }));
    ASSERT_TRUE(f->build(f->standardRoot()));
  }
  // The event id is what keeps queued events apart: with equal ids each window view would also act
  // on the other's changes.
  EXPECT_NE(flow.windowView->getEventId(), other.windowView->getEventId());
  flow.start();
  other.start();
  ASSERT_TRUE(gui::runUntil([&] {
    return flow.record->has(L"root_other complete()") && other.record->has(L"root_other complete()");
  }));
  // Leaves time for an event that went to the wrong flow to be handled, so that the counts of
  // exactly 1 below would show it.
  gui::runFor(300ms);
  for (TestFlow* f : {&flow, &other}) {
    EXPECT_EQ(f->record->count(L"root_panel preShow()"), 1);
    EXPECT_EQ(f->record->count(L"root_other complete()"), 1);
  }

  // Releases the first flow as TearDown does, but in mid-test, and then proves that the second
  // still completes a change. The first flow's record stays readable, since the fixture still
  // holds it.
  flow.container.reset();
  flow.windowView.reset();
  flow.views.clear();
  gui::runFor(50ms);
  other.record->journal.clear();
  other.windowView->transition(L"root_panel", L"still");
  ASSERT_TRUE(gui::runUntil([&] { return other.record->has(L"root_panel complete()"); }));
  EXPECT_TRUE(other.record->has(L"root_panel preShow(still)"));
}

TEST_F(FlowTest, ThePanelsComponentsSendThroughTheControllerAndTakeTheFocus) {
  // Has to be filled in before the flow is built: panel() applies the extras while standardRoot
  // declares the tree, and a later entry would have no effect.
  flow.extras[L"screen_one"] = [&](PanelInfo& panel) {
    auto model = std::make_shared<SingleSelectListModel>(
        L"screen_default", L"", std::vector<SingleSelectListModel::Choice>{}, nullptr);
    panel.appendItem(PushButton::create(L"screen_default", L"screen_default", flow.wording, model, false),
                     std::make_shared<ValueComponentHandlerFactory>(L"screen_default"));
  };
  ASSERT_TRUE(startAtFirstScreen(flow));
  Script script;
  script.then(
      "the first screen is modal", [&] { return shownModally(flow.window(L"screen_one")); },
      [&] {
        wxWindow* button = wxWindow::FindWindowByName("screen_default", flow.window(L"screen_one"));
        ASSERT_NE(button, nullptr);
        // The dialog's focus went to the first component that takes it: the button.
        EXPECT_EQ(wxWindow::FindFocus(), button);
        EXPECT_EQ(button->GetLabel(), "screen_default");
        flow.record->journal.clear();
        gui::click(button);
        gui::runUntil([&] { return flow.record->has(L"screen_one click(screen_default)"); });
        // Click events carry the item id in the brackets. Comparing all of the panel's entries
        // shows that the press gave one click and no value event beside it.
        EXPECT_EQ(flow.record->of(L"screen_one"), Entries{L"screen_one click(screen_default)"});
        flow.window(L"screen_one")->EndModal(0);
      });
  script.run();
}

TEST_F(FlowTest, ListBookPagesAreNumberedAsTheyAreAddedAndTitlesAndIconsComeWithTheWindow) {
  // A tree of its own is needed for a book with a gap: page_gap names a layout that does not exist
  // and sits between two good pages.
  DialogInfo screen(ID(L"screen_dialog"), flow.models, L"screen_closing");
  screen.useApplicationIcon().appendFrameInfo(
      FrameInfo(
          L"screen_book", L"page_a",
          new ListBookFrameViewFactory(L"screen_book", std::make_shared<DefaultComponentColor>(), nullptr))
          .appendPanelInfo(flow.panel(L"page_a"))
          .appendPanelInfo(flow.panel(L"page_gap", L"no_such_page"))
          .appendPanelInfo(flow.panel(L"page_b")));
  DialogInfo root(ID(L"root_dialog"), flow.models, L"root_closing");
  root.appendFrameInfo(FrameInfo(L"root_frame", L"root_panel", new FlowFrameViewFactory(L"root_frame"))
                           .appendPanelInfo(flow.panel(L"root_panel")))
      .appendSubDialogInfo(screen);
  openScreenAtPreShow(flow);
  // This tree has no screen_one, so the root asks for page_a here, and this is the reaction that
  // runs, as react() stores one per panel.
  flow.react(L"root_panel",
             onceOn(UIEvent::PRE_SHOW, [](ScriptedController& c) { c.requestTransition(L"page_a", L""); }));
  ASSERT_TRUE(flow.build(root));
  // A title set before the window exists is the one it gets; the root's own is already made.
  flow.windowView->setTitle(L"page_a", L"Set title");
  flow.windowView->setTitle(L"root_panel", L"Late title");
  flow.windowView->setTitle(L"nobody", L"Nothing");
  EXPECT_EQ(flow.window(L"root_panel")->GetTitle(), "Flow root");
  flow.start();
  Script script;
  script.then(
      "the screen is modal", [&] { return shownModally(flow.window(L"page_a")); },
      [&] {
        FlowDialog* window = flow.window(L"page_a");
        EXPECT_EQ(window->GetTitle(), "Set title");
        EXPECT_EQ(window->GetIcons().GetIconCount(), 1u);
        auto frame = std::dynamic_pointer_cast<ListBookFrameView>(flow.frameOf(L"page_a"));
        ASSERT_TRUE(frame);
        const auto& pages = frame->getPageIndex();
        EXPECT_EQ(pages.size(), 2u);
        // Numbers go to pages that were really added, not to declared positions: page_a gets 0,
        // page_gap is skipped and page_b gets 1 instead of 2. Using the declared position would
        // select a page the book does not have.
        EXPECT_EQ(pages.at(L"page_a"), 0u);
        EXPECT_EQ(pages.at(L"page_b"), 1u);
        // A plain colour only: the default one leaves the toolkit's.
        auto* book = dynamic_cast<ProcessEnterKeyListbookImpl*>(frame->getWindow());
        ASSERT_NE(book, nullptr);
        EXPECT_NE(book->GetListView()->GetBackgroundColour(), wxColour(0, 0, 0));
        flow.record->journal.clear();
        frame->switchTo(L"page_b", L"b", window->GetHandle());
        EXPECT_EQ(book->GetSelection(), 1);
        EXPECT_EQ(book->GetCurrentPage(), frame->getPanels().at(L"page_b")->getWindow());
        // A panel without a page is refused before any event is sent: the journal still holds just
        // the three entries of the switch to page_b, and page_b hears no hide.
        frame->switchTo(L"page_gap", L"", window->GetHandle());
        EXPECT_EQ(flow.record->journal,
                  (Entries{L"page_b preShow(b)", L"page_a hide()", L"page_b postShow()"}));
        window->EndModal(0);
      });
  script.run();
}

}  // namespace
}  // namespace tessaband::flowui

// Building flows over the test layouts: the edge cases of the build as a table, the layout files'
// loading, the dialog window's style and device-change forwarding, the drawing lock and a frame
// without current panel.
#include <gtest/gtest.h>
#include <wx/xrc/xmlres.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "flowui/DialogView.h"
#include "flowui/Flow.h"
#include "flowui/FrameViews.h"
#include "flowui/UIConstants.h"
#include "flowui/tests/flow_fixture.h"
#include "testsupport/gui/gui_harness.h"

using namespace std::chrono_literals;

namespace tessaband::flowui {
namespace {

namespace gui = tessaband::test::gui;
using test::TestFlow;

// Names come frame by frame, and within a frame in the order of its controller map. The
// comparisons below expect one panel per dialog, so they do not depend on that inner order.
std::vector<std::wstring> panelsOf(const std::shared_ptr<DialogController>& controller) {
  std::vector<std::wstring> names;
  for (const auto& frame : controller->getFrameControllers()) {
    for (const auto& entry : frame->getControllers()) names.push_back(entry.first);
  }
  return names;
}

TEST(FlowBuild, EdgeCases) {
  struct Case {
    const char* what;
    // The declaration receives the flow because its panels and models have to come from the same
    // flow that builds them.
    std::function<DialogInfo(TestFlow&)> declare;
    bool builds;
    // May be null when the build result says everything. Otherwise it runs while the flow still
    // exists, also after a failed build.
    std::function<void(TestFlow&)> check;
  };
  const Case cases[] = {
      {"a root without frames gives no container",
       [](TestFlow& f) { return DialogInfo(ID(L"root_dialog"), f.models, L"root_closing"); }, false, nullptr},
      {"a sub-dialog without frames gets no controller; the later ones keep their order, depth first",
       [](TestFlow& f) {
         // The root gets three sub-dialogs: "empty", "screen" with the popup nested inside, and
         // "last". The empty one is skipped and the popup follows its parent, so the controllers
         // come out as screen, popup, last.
         DialogInfo root(ID(L"root_dialog"), f.models, L"root_closing");
         const DialogInfo popup =
             test::layoutPopupDialog(f.models, [&f](const std::wstring& name) { return f.panel(name); });
         DialogInfo screen(ID(L"screen_dialog"), f.models, L"screen_closing");
         screen
             .appendFrameInfo(
                 FrameInfo(L"screen_frame", L"screen_one", new FlowFrameViewFactory(L"screen_frame"))
                     .appendPanelInfo(f.panel(L"screen_one")))
             .appendSubDialogInfo(popup);
         DialogInfo empty(ID(L"empty_dialog", L"popup_dialog"), f.models, L"empty_closing");
         DialogInfo last(ID(L"last_dialog", L"popup_dialog"), f.models, L"last_closing");
         last.appendFrameInfo(
             FrameInfo(L"popup_frame", L"last_panel", new FlowFrameViewFactory(L"popup_frame"))
                 .appendPanelInfo(f.panel(L"last_panel", L"popup_panel")));
         root.appendFrameInfo(FrameInfo(L"root_frame", L"root_panel", new FlowFrameViewFactory(L"root_frame"))
                                  .appendPanelInfo(f.panel(L"root_panel")))
             .appendSubDialogInfo(empty)
             .appendSubDialogInfo(screen)
             .appendSubDialogInfo(last);
         return root;
       },
       true,
       [](TestFlow& f) {
         const auto& subs = f.container->getSubDialogControllers();
         // The indexing below needs all three controllers, so a wrong count ends the check here.
         ASSERT_EQ(subs.size(), 3u);
         EXPECT_EQ(panelsOf(subs[0]), std::vector<std::wstring>{L"screen_one"});
         EXPECT_EQ(panelsOf(subs[1]), std::vector<std::wstring>{L"popup_panel"});
         EXPECT_EQ(panelsOf(subs[2]), std::vector<std::wstring>{L"last_panel"});
         EXPECT_EQ(panelsOf(f.container->getMainDialogController()),
                   std::vector<std::wstring>{L"root_panel"});
         // Sub-dialog windows are made when they open, not by the build.
         EXPECT_EQ(f.window(L"screen_one"), nullptr);
         EXPECT_NE(f.window(L"root_panel"), nullptr);
         EXPECT_EQ(f.mainHandle, f.dialog(L"root_panel")->getNativeHandle());
       }},
      {"a frame whose first panel matches none has no current panel",
       [](TestFlow& f) {
         DialogInfo root(ID(L"root_dialog"), f.models, L"root_closing");
         // The frame names "missing" as its first panel but holds only root_panel and root_other.
         // The build still succeeds and does not fall back to one of them.
         root.appendFrameInfo(FrameInfo(L"root_frame", L"missing", new FlowFrameViewFactory(L"root_frame"))
                                  .appendPanelInfo(f.panel(L"root_panel"))
                                  .appendPanelInfo(f.panel(L"root_other")));
         return root;
       },
       true,
       [](TestFlow& f) {
         auto frame = f.frameOf(L"root_panel");
         EXPECT_EQ(frame->getCurrent(), nullptr);
         EXPECT_EQ(f.container->getMainDialogController()->getFrameControllers()[0]->getCurrentController(),
                   nullptr);
         // Nothing reaches a panel of it: no item event, no show.
         frame->sendItemEvent(L"item");
         frame->notifyClosing();
         frame->notifyTransitionComplete();
         // The flow is started only after the direct calls, so the single journal check at the end
         // covers both those calls and the show on start.
         f.start();
         gui::runFor(150ms);
         EXPECT_TRUE(f.record->journal.empty());
       }},
      {"the first panel of a name keeps it, in its frame and in the flow",
       [](TestFlow& f) {
         // Three panels are called "dup", told apart by their layout objects: screen_two in the
         // sub-dialog, root_panel and root_other in the root frame.
         DialogInfo screen(ID(L"screen_dialog"), f.models, L"screen_closing");
         screen.appendFrameInfo(FrameInfo(L"screen_frame", L"dup", new FlowFrameViewFactory(L"screen_frame"))
                                    .appendPanelInfo(f.panel(L"dup", L"screen_two")));
         DialogInfo root(ID(L"root_dialog"), f.models, L"root_closing");
         root.appendFrameInfo(FrameInfo(L"root_frame", L"dup", new FlowFrameViewFactory(L"root_frame"))
                                  .appendPanelInfo(f.panel(L"dup", L"root_panel"))
                                  .appendPanelInfo(f.panel(L"dup", L"root_other")))
             .appendSubDialogInfo(screen);
         return root;
       },
       true,
       [](TestFlow& f) {
         // The root dialog comes before its sub-dialogs, so the flow-wide entry belongs to it
         // although the screen was declared first. In the frame, root_panel wins over root_other
         // and only one panel remains.
         EXPECT_EQ(f.views.at(L"dup")->getXrcName(), L"root_dialog");
         auto frame = f.frameOf(L"dup");
         ASSERT_EQ(frame->getPanels().size(), 1u);
         EXPECT_EQ(frame->getPanels().at(L"dup")->getXrcName(), L"root_panel");
       }},
      {"a root whose layout object does not load fails the build and leaves no window",
       [](TestFlow& f) {
         // The second argument names the layout object, so the dialog's id stays the usual one and
         // only the loading fails.
         DialogInfo root(ID(L"root_dialog", L"no_such_root"), f.models, L"root_closing");
         root.appendFrameInfo(FrameInfo(L"root_frame", L"root_panel", new FlowFrameViewFactory(L"root_frame"))
                                  .appendPanelInfo(f.panel(L"root_panel")));
         return root;
       },
       false,
       [](TestFlow&) {
         // wxWidgets deletes destroyed top-level windows later, from the event loop, so the loop
         // has to run before the windows are counted. The count covers the whole process: windows
         // left by an earlier row would fail it too.
         gui::runFor(100ms);
         EXPECT_EQ(wxTopLevelWindows.size(), 0u);
       }},
      {"a frame without view factory fails the build",
       [](TestFlow& f) {
         DialogInfo root(ID(L"root_dialog"), f.models, L"root_closing");
         root.appendFrameInfo(
             FrameInfo(L"root_frame", L"root_panel", nullptr).appendPanelInfo(f.panel(L"root_panel")));
         return root;
       },
       false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The flow lives in its own scope so that it is torn down before the event loop runs below,
      // which lets its windows go before the next row builds.
      TestFlow flow;
      EXPECT_EQ(flow.build(c.declare(flow)), c.builds);
      if (c.check) c.check(flow);
    }
    gui::runFor(50ms);
  }
}

// The list book factory needs a name, the wording and its first colour; the second colour may be
// null. Each failing line takes away one of the three. The plain frame factory needs only its
// name.
TEST(FlowBuild, AListBookNeedsWordingAndAListColour) {
  auto wording = LangDB::create({}, {});
  auto colour = std::make_shared<ComponentColor>(1, 2, 3);
  EXPECT_TRUE(ListBookFrameViewFactory(L"book", colour, nullptr).create(wording));
  EXPECT_FALSE(ListBookFrameViewFactory(L"book", colour, nullptr).create(nullptr));
  EXPECT_FALSE(ListBookFrameViewFactory(L"book", nullptr, colour).create(wording));
  EXPECT_FALSE(ListBookFrameViewFactory(L"", colour, colour).create(wording));
  EXPECT_TRUE(FlowFrameViewFactory(L"frame").create(nullptr));
  EXPECT_FALSE(FlowFrameViewFactory(L"").create(wording));
}

TEST(LayoutFiles, TheProgramsFileIsRequiredAndAFailedLoadIsTriedAgain) {
  // The failing loads must come first: once a load has succeeded, the same call returns true for
  // whatever path it gets, as the last line shows. This also requires that nothing else in the
  // process has loaded the layouts before.
  EXPECT_FALSE(MainDialogView::loadXrcOnce(L"/nonexistent/flow.xrc"));
  EXPECT_FALSE(MainDialogView::create(L"/nonexistent/flow.xrc", L"root", L"root_dialog", nullptr,
                                      LangDB::create({}, {}), L""));
  EXPECT_TRUE(MainDialogView::loadXrcOnce(test::flowLayoutPath()));
  // The common file beside the executable came with it.
  ASSERT_FALSE(g_commonXrcPath.empty());
  auto* dialog = new wxDialog(nullptr, wxID_ANY, "probe");
  // Finding a panel by name proves that the common file's contents are really registered, not
  // merely that its path was set. The panel is a child of the probe dialog and goes away with it.
  EXPECT_NE(wxXmlResource::Get()->LoadPanel(dialog, "common_probe_panel"), nullptr);
  dialog->Destroy();
  // Loaded once: another path is not looked at again.
  EXPECT_TRUE(MainDialogView::loadXrcOnce(L"/nonexistent/other.xrc"));
}

// Writes the window messages it receives.
class RecordingFrameView : public FlowFrameView {
 public:
  RecordingFrameView() : FlowFrameView(L"frame") {}
  // Copies the event, so the record stays valid after the call, and does not pass it on to the
  // base class.
  void receiveWindowMessage(const MSWindowProcEventPtr& event) override { received.push_back(*event); }
  std::vector<MSWindowProcEvent> received;
};

TEST(FlowDialogWindow, TheStyleAddsNoParentUnderAHiddenParentAndOnlyAShownDialogForwards) {
  ASSERT_TRUE(MainDialogView::loadXrcOnce(test::flowLayoutPath()));
  auto* parent = new wxDialog(nullptr, wxID_ANY, "parent");
  auto first = std::make_shared<RecordingFrameView>();
  auto second = std::make_shared<RecordingFrameView>();
  std::unique_ptr<FlowDialog> made;
  createFlowDialog(made, {first, second});
  ASSERT_TRUE(made);
  // Ownership leaves the unique_ptr because a dialog with a native window is to be ended with
  // Destroy(), which lets wxWidgets delete it once pending events are handled.
  FlowDialog* dialog = made.release();
  ASSERT_TRUE(loadFlowDialog(dialog, parent, L"popup_dialog"));
  // The qualified call goes past FlowDialog's override and reads the style as stored. The override
  // adds the flag to its answer while the parent is hidden and leaves the stored style alone.
  const long stored = dialog->wxDialog::GetWindowStyleFlag();
  EXPECT_EQ(stored & wxDIALOG_NO_PARENT, 0);
  EXPECT_EQ(dialog->GetWindowStyleFlag(), stored | wxDIALOG_NO_PARENT);
  parent->Show();
  EXPECT_EQ(dialog->GetWindowStyleFlag(), stored);
  parent->Hide();

  // The dialog has been loaded but not shown, so nothing may reach the views. After Show() the
  // same call reaches both, with 7 as wParam and 8 as lParam.
  dialog->forwardDeviceChange(7, 8);
  EXPECT_TRUE(first->received.empty());
  dialog->Show();
  dialog->forwardDeviceChange(7, 8);
  ASSERT_EQ(first->received.size(), 1u);
  ASSERT_EQ(second->received.size(), 1u);
  EXPECT_EQ(first->received[0].m_message, 0x219u);
  EXPECT_EQ(first->received[0].m_wParam, 7u);
  EXPECT_EQ(second->received[0].m_lParam, 8u);

  std::unique_ptr<FlowDialog> missing;
  createFlowDialog(missing, {});
  // A failed load leaves the object without a native window, so it can simply be deleted by its
  // unique_ptr instead of going through Destroy().
  EXPECT_FALSE(loadFlowDialog(missing.get(), nullptr, L"no_such_dialog"));
  EXPECT_EQ(missing->GetHandle(), nullptr);
  missing.reset();
  dialog->Destroy();
  parent->Destroy();
  gui::runFor(50ms);
}

TEST(DrawingLock, FreezesTheTopLevelWindowOnlyWhileItLives) {
  auto* dialog = new wxDialog(nullptr, wxID_ANY, "lock");
  auto* panel = new wxPanel(dialog);
  {
    // The lock is given a child panel but freezes the dialog above it, and its destructor thaws
    // the dialog at the end of the block.
    ScopedLockWindowUpdate lock(panel);
    EXPECT_TRUE(lock.locked());
    EXPECT_TRUE(dialog->IsFrozen());
  }
  EXPECT_FALSE(dialog->IsFrozen());
  // A window frozen by someone else stays frozen: only what the lock froze is thawed.
  dialog->Freeze();
  { ScopedLockWindowUpdate lock(panel); }
  // wxWidgets counts freezes, so an unpaired thaw by the lock would have cancelled the caller's
  // own Freeze().
  EXPECT_TRUE(dialog->IsFrozen());
  dialog->Thaw();
  dialog->Destroy();

  // Without top-level ancestor nothing is locked, and nothing stays locked.
  wxPanel loose;
  {
    // A default-constructed panel has no parent and so no top-level window to freeze; the lock
    // must report that and have nothing to undo.
    ScopedLockWindowUpdate lock(&loose);
    EXPECT_FALSE(lock.locked());
  }
  { ScopedLockWindowUpdate lock(nullptr); }
  // Neither the parentless panel nor the null window may have led the lock to freeze some other
  // window instead.
  for (wxWindow* window : wxTopLevelWindows) EXPECT_FALSE(window->IsFrozen());
  gui::runFor(50ms);
}

}  // namespace
}  // namespace tessaband::flowui

// The dialog controller's pending guard and its requests, over a recording window view; and the
// starts of a flow that fail before any window exists.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "flowui/Flow.h"
#include "flowui/tests/recorders.h"
#include "programhelpers/ModuleUtl.h"
#include "wording/LangDB.h"

namespace tessaband::flowui {
namespace {

using test::Journal;

// Writes every call as text.
class RecordingWindowView : public WindowViewIF {
 public:
  void show(bool visible) override { add(L"show(" + std::wstring(visible ? L"true" : L"false") + L")"); }
  // Arguments are joined by a bare comma and an empty one leaves its place empty, so a transition
  // to "b" without a parameter reads "transition(b,)". The expected journals rely on this exact
  // form.
  void transition(const std::wstring& target, const std::wstring& parameter) override {
    add(L"transition(" + target + L"," + parameter + L")");
  }
  void updatePanel(const std::wstring& panel) override { add(L"updatePanel(" + panel + L")"); }
  void notifyModelChange(const std::wstring& panel) override { add(L"notifyModelChange(" + panel + L")"); }
  void notifyControllerChange(const std::wstring& panel) override {
    add(L"notifyControllerChange(" + panel + L")");
  }
  void returnToParent(const std::wstring& panel, const std::wstring& result) override {
    add(L"returnToParent(" + panel + L"," + result + L")");
  }
  void closePopup(const std::wstring& panel, const std::wstring& result) override {
    add(L"closePopup(" + panel + L"," + result + L")");
  }
  void setTitle(const std::wstring& panel, const std::wstring& title) override {
    add(L"setTitle(" + panel + L"," + title + L")");
  }

  // Entries stay in call order and are not cleared within a test, so each expectation lists
  // everything since the fixture was built.
  Journal journal;

 private:
  void add(std::wstring entry) { journal.push_back(std::move(entry)); }
};

// A new fixture is built for each test, so each one starts with an empty journal and nothing
// pending.
class DialogControllerTest : public ::testing::Test {
 protected:
  // The panel goes into the frame before the dialog controller is created from that frame. The
  // frame is the only link between the two here, and the test that sends requests through the
  // panel depends on it.
  void SetUp() override {
    frame = FrameController::create();
    panel = PanelController::create(L"panel", std::make_shared<ViewModelContainer>(), {});
    frame->addPanelController(L"panel", panel, true);
    controller = DialogController::create(view, {frame});
    ASSERT_TRUE(controller);
  }

  std::shared_ptr<RecordingWindowView> view = std::make_shared<RecordingWindowView>();
  std::shared_ptr<FrameController> frame;
  std::shared_ptr<PanelController> panel;
  std::shared_ptr<DialogController> controller;
};

// While "a" is pending, its three further requests are dropped, whatever their kind or target.
// They are not queued either: after completion the journal is still one entry long, and "c" is
// reached only because it is asked for again.
TEST_F(DialogControllerTest, ASecondRequestOfThePendingPanelIsDroppedUntilTransitionComplete) {
  controller->requestTransition(L"a", L"b", L"1");
  controller->requestTransition(L"a", L"c", L"2");
  controller->requestClosePopup(L"a", L"r");
  controller->requestClosePopupAndTransition(L"a", L"c", L"3");
  EXPECT_EQ(view->journal, Journal{L"transition(b,1)"});
  EXPECT_TRUE(controller->isPending());
  EXPECT_EQ(controller->getPendingSource(), L"a");

  controller->notifyTransitionComplete();
  EXPECT_FALSE(controller->isPending());
  controller->requestTransition(L"a", L"c", L"2");
  EXPECT_EQ(view->journal, (Journal{L"transition(b,1)", L"transition(c,2)"}));
}

// The guard compares the source with the pending one and does not block everybody. The pending
// source moves from "a" to "x", so the popup request of "x" is dropped while that of "a" passes.
TEST_F(DialogControllerTest, AnotherPanelsRequestIsCarriedOutAndBecomesPending) {
  controller->requestTransition(L"a", L"b", L"");
  controller->requestTransition(L"x", L"y", L"p");
  EXPECT_EQ(controller->getPendingSource(), L"x");
  // Now "a" may ask again, and "x" may not.
  controller->requestClosePopup(L"x", L"r");
  controller->requestClosePopup(L"a", L"r");
  EXPECT_EQ(view->journal, (Journal{L"transition(b,)", L"transition(y,p)", L"closePopup(a,r)"}));
}

// An empty source is a valid pending source for closing a popup, so an empty getPendingSource()
// does not mean that nothing is pending; isPending() tells the two apart. "second" is dropped
// behind the pending empty source, and "third" behind "a", although its source differs.
TEST_F(DialogControllerTest, ClosePopupWithoutSourceRunsOnlyWhenNothingIsPending) {
  controller->requestClosePopup(L"", L"first");
  EXPECT_TRUE(controller->isPending());
  EXPECT_EQ(controller->getPendingSource(), L"");
  controller->requestClosePopup(L"", L"second");
  controller->notifyTransitionComplete();
  controller->requestTransition(L"a", L"b", L"");
  controller->requestClosePopup(L"", L"third");
  EXPECT_EQ(view->journal, (Journal{L"closePopup(,first)", L"transition(b,)"}));
}

// No completion is reported here. The second request of "a" passes only because start() has reset
// the guard, and the show(false) entry stands between the two transitions.
TEST_F(DialogControllerTest, StartClearsWhatWasPendingAndShowsTheRootHidden) {
  controller->requestTransition(L"a", L"b", L"");
  controller->start();
  EXPECT_FALSE(controller->isPending());
  EXPECT_EQ(controller->getPendingSource(), L"");
  controller->requestTransition(L"a", L"c", L"");
  EXPECT_EQ(view->journal, (Journal{L"transition(b,)", L"show(false)", L"transition(c,)"}));
}

// Each pair goes through both kinds of request. The combined one must not close the popup when its
// target is unusable, so not even a closePopup entry may appear. All pairs share one controller,
// and the final check shows that none of them left it pending.
TEST_F(DialogControllerTest, RequestsWithoutSourceOrTargetOrToThemselvesDoNothing) {
  struct Case {
    std::wstring source;
    std::wstring target;
  };
  const Case cases[] = {{L"a", L"a"}, {L"", L"b"}, {L"a", L""}, {L"", L""}};
  for (const auto& c : cases) {
    controller->requestTransition(c.source, c.target, L"p");
    controller->requestClosePopupAndTransition(c.source, c.target, L"p");
  }
  EXPECT_TRUE(view->journal.empty());
  EXPECT_FALSE(controller->isPending());
}

// One request passes the guard once and then makes two view calls, closing first. The second call
// is not dropped although its source is pending by then, and "value" serves both as the popup's
// result and as the transition's parameter.
TEST_F(DialogControllerTest, CloseAndTransitionPostsBothWithTheParameter) {
  controller->requestClosePopupAndTransition(L"popup", L"next", L"value");
  EXPECT_EQ(view->journal, (Journal{L"closePopup(popup,value)", L"transition(next,value)"}));
  EXPECT_EQ(controller->getPendingSource(), L"popup");
}

// The pending source is "a" and all five later calls also name "a", so it is the kind of call that
// lets them through. requestViewUpdate reaches the view as updatePanel.
TEST_F(DialogControllerTest, UnguardedRequestsPassEvenWhilePending) {
  controller->requestTransition(L"a", L"b", L"");
  controller->requestReturnToParent(L"a", L"r");
  controller->requestViewUpdate(L"a");
  controller->notifyModelChange(L"a");
  controller->notifyControllerChange(L"a");
  controller->setTitle(L"a", L"T");
  EXPECT_EQ(view->journal,
            (Journal{L"transition(b,)", L"returnToParent(a,r)", L"updatePanel(a)", L"notifyModelChange(a)",
                     L"notifyControllerChange(a)", L"setTitle(a,T)"}));
}

// The panel supplies its own name as the source, so its second request meets the guard. The
// completion event goes to the panel, not to the dialog controller, and still has to free the
// latter.
TEST_F(DialogControllerTest, ThePanelControllerReachesItsDialogControllerAndTransitionCompleteFreesIt) {
  panel->requestTransition(L"next", L"p");
  panel->requestTransition(L"other", L"p");
  EXPECT_EQ(view->journal, Journal{L"transition(next,p)"});
  panel->receiveUIEvent(std::make_shared<const UIEvent>(L"panel", UIEvent::TRANSITION_COMPLETE));
  EXPECT_FALSE(controller->isPending());
}

// Creation reports failure by an empty pointer, so callers have to test the result before using
// it.
TEST(DialogControllerCreation, EmptyListsAndMissingViewsGiveNothing) {
  auto view = std::make_shared<RecordingWindowView>();
  EXPECT_FALSE(DialogController::create(view, {}));
  EXPECT_FALSE(DialogControllerContainer::create(nullptr, {FrameController::create()}, {}));
  EXPECT_FALSE(DialogControllerContainer::create(view, {}, {}));

  // A sub-dialog without frames gets no controller; the later ones keep their order.
  auto root = FrameController::create();
  auto second = FrameController::create();
  auto third = FrameController::create();
  auto container = DialogControllerContainer::create(view, {root}, {{}, {second}, {third}});
  ASSERT_TRUE(container);
  // The skipped sub-dialog leaves no gap: declared positions 1 and 2 become 0 and 1. An index into
  // the declarations therefore cannot be used on this list.
  ASSERT_EQ(container->getSubDialogControllers().size(), 2u);
  EXPECT_EQ(container->getSubDialogControllers()[0]->getFrameControllers()[0], second);
  EXPECT_EQ(container->getSubDialogControllers()[1]->getFrameControllers()[0], third);
  EXPECT_EQ(container->getMainDialogController()->getFrameControllers()[0], root);
}

// Being current depends on the initial flag and not on the order of adding: "q" comes second and
// is current. The later "p" neither replaces the first nor changes the current one.
TEST(FrameControllerTest, TheFirstControllerOfANameStaysAndTheInitialOneIsCurrent) {
  auto models = std::make_shared<ViewModelContainer>();
  auto first = PanelController::create(L"p", models, {});
  auto second = PanelController::create(L"p", models, {});
  auto other = PanelController::create(L"q", models, {});
  auto frame = FrameController::create();
  frame->addPanelController(L"p", first, false);
  frame->addPanelController(L"q", other, true);
  frame->addPanelController(L"p", second, false);
  EXPECT_EQ(frame->getControllers().at(L"p"), first);
  EXPECT_EQ(frame->getCurrentController(), other);
  EXPECT_EQ(frame->getCurrentPanelName(), L"q");
}

TEST(FlowStart, NoBuilderWithoutAppInfoXrcPathOrWording) {
  // Has to run before createAppInfo, which takes the XRC path from ModuleUtl, as the comparison
  // below shows.
  ModuleUtl::initXrcPath();
  // Wording without any entries is enough, because the checks below ask only whether there is a
  // wording object.
  auto wording = LangDB::create({}, {});
  auto dialog =
      std::make_shared<DialogInfo>(ID(L"root"), std::make_shared<ViewModelContainer>(), L"root_closing");
  ASSERT_TRUE(wording);
  ASSERT_FALSE(ModuleUtl::getXrcPath().empty());

  const auto made = AppInfo::createAppInfo(dialog, wording, nullptr);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->getXrcPath(), ModuleUtl::getXrcPath());
  EXPECT_FALSE(AppInfo::createAppInfo(nullptr, wording, nullptr));
  EXPECT_FALSE(AppInfo::createAppInfo(dialog, nullptr, nullptr));

  struct Case {
    const char* what;
    std::shared_ptr<AppInfo> info;
  };
  // createAppInfo refuses to build incomplete infos, so these are constructed directly. Apart from
  // the null row, each lacks exactly one thing, which ties the refusal to that part.
  const Case cases[] = {
      {"no AppInfo", nullptr},
      {"an empty XRC path", std::make_shared<AppInfo>(dialog, wording, L"", nullptr)},
      {"no wording", std::make_shared<AppInfo>(dialog, nullptr, L"/x.xrc", nullptr)},
      {"no declaration", std::make_shared<AppInfo>(nullptr, wording, L"/x.xrc", nullptr)},
  };
  for (const auto& c : cases) {
    // createFlowBuilder hands out a raw pointer, which is wrapped at once so that the builder is
    // deleted.
    std::unique_ptr<FlowBuilder> builder(FlowBuilder::createFlowBuilder(c.info));
    EXPECT_FALSE(builder) << c.what;
  }
  // The counterpart to the table: the same call with a complete info succeeds, still without any
  // window.
  std::unique_ptr<FlowBuilder> builder(FlowBuilder::createFlowBuilder(made));
  EXPECT_TRUE(builder);
}

// The first text runs to the first newline and the second from there to the next newline or the
// end. "only" has no newline and leaves the second text empty, while "a\nb" shows that the closing
// newline may be absent.
TEST(WindowViewPayload, TwoTextsEndAtTheirNewlines) {
  struct Case {
    std::wstring payload;
    std::wstring first;
    std::wstring second;
  };
  const Case cases[] = {
      {L"a\nb\n", L"a", L"b"}, {L"a\nb\nc\n", L"a", L"b"},  // a second text with a newline is cut at it
      {L"a\n\n", L"a", L""},   {L"only", L"only", L""},    {L"a\nb", L"a", L"b"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that a text left over from the previous case cannot pass for a
    // result of this one.
    std::wstring first;
    std::wstring second;
    WindowView::splitPayload(c.payload, first, second);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
  }
}

}  // namespace
}  // namespace tessaband::flowui

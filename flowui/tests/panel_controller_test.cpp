// The panel controller and its factories against a recording dialog controller.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "flowui/PanelController.h"
#include "flowui/tests/recorders.h"

namespace tessaband::flowui {
namespace {

using test::Journal;
using test::makeEvent;
using test::RecordingController;
using test::RecordingNotification;

// Events are sent to a recording controller, and the outcome is read from one shared journal that
// the controller's hooks, the notification and the recorder callbacks append to, so a comparison
// checks the order between them as well as the content. The chain that answers UI events exists
// only after setNotification succeeds. A test that needs a callback to run from an event therefore
// registers it, connects, sends the event and then reads the journal. The journal keeps growing
// within a test, so steps are separated by clearing it.
class PanelControllerTest : public ::testing::Test {
 protected:
  // Must stay above the notification and the controller: members are initialised in declaration
  // order, and both of those take this pointer in their initialisers.
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<RecordingNotification> notification = std::make_shared<RecordingNotification>(journal);
  std::shared_ptr<ViewModelContainer> models = std::make_shared<ViewModelContainer>();
  // The factory list is empty, so a callback that runs on this controller comes from
  // registerEventCallback and not from a declared handler.
  std::shared_ptr<RecordingController> controller =
      std::make_shared<RecordingController>(L"panel", models, HandlerFactoryList{}, journal);

  // The tag goes in front of the item id, so recorder(L"callback") on an event for "button" writes
  // "callback(button)". The journal pointer is copied into the lambda, which keeps the journal
  // alive as long as the callback is stored.
  PanelController::EventCallback recorder(const std::wstring& tag) {
    return [tag, j = journal](const UIEventPtr& e) { j->push_back(tag + L"(" + e->m_itemId + L")"); };
  }
};

TEST_F(PanelControllerTest, EventsBeforeConnectionDoNothing) {
  controller->registerEventCallback(L"button", recorder(L"callback"));
  controller->receiveUIEvent(makeEvent(L"button", UIEvent::CLICK));
  controller->receiveUIEvent(makeEvent(L"panel", UIEvent::CLOSING));
  controller->receiveWindowProcEvent(std::make_shared<const MSWindowProcEvent>(0x219, 1, 2));
  // No hook, no callback; the view update requests went nowhere, nor do the other requests.
  controller->requestTransition(L"target", L"p");
  controller->notifyControllerChange();
  // 0x219 is 537 in decimal. The window message hook runs without a connection, while the closing
  // event before it reached no hook, because UI events need the chain.
  EXPECT_EQ(*journal, Journal{L"onWindowProcEvent(537)"});
  EXPECT_FALSE(controller->getModelChangeNotifier());

  // Once connected the same registration works, and nothing that was dropped arrives late.
  journal->clear();
  ASSERT_TRUE(controller->setNotification(notification));
  controller->receiveUIEvent(makeEvent(L"button", UIEvent::CLICK));
  EXPECT_EQ(*journal, (Journal{L"callback(button)", L"requestViewUpdate(panel)"}));
}

TEST_F(PanelControllerTest, NullNotificationChangesNothing) {
  controller->registerEventCallback(L"button", recorder(L"callback"));
  // A refused call reports false and builds no chain, so the click below runs neither the callback
  // nor a view update request.
  EXPECT_FALSE(controller->setNotification(nullptr));
  controller->receiveUIEvent(makeEvent(L"button", UIEvent::CLICK));
  EXPECT_TRUE(journal->empty());
  EXPECT_FALSE(controller->getModelChangeNotifier());

  // Not owned by a shared pointer: refused, as there is no weak reference to hand the chain.
  PanelController unowned(L"loose", models, {});
  EXPECT_FALSE(unowned.setNotification(notification));
}

TEST_F(PanelControllerTest, DoubleRegistrationRunsTheFirstCallbackTwice) {
  controller->registerEventCallback(L"button", recorder(L"first"));
  // The second registration adds another handler for the item but does not replace the stored
  // callback. One event thus passes two handlers, and both look up "first".
  controller->registerEventCallback(L"button", recorder(L"second"));
  ASSERT_TRUE(controller->setNotification(notification));
  // The chain was fixed when the notification was set. A name registered now gets no handler, so
  // its event leads to the view update alone, and "button" does not gain a third call.
  controller->registerEventCallback(L"late", recorder(L"late"));
  controller->registerEventCallback(L"button", recorder(L"late"));
  controller->receiveUIEvent(makeEvent(L"button", UIEvent::VALUE));
  controller->receiveUIEvent(makeEvent(L"late", UIEvent::CLICK));
  EXPECT_EQ(*journal, (Journal{L"first(button)", L"first(button)", L"requestViewUpdate(panel)",
                               L"requestViewUpdate(panel)"}));
}

TEST_F(PanelControllerTest, DispatchCallbackWithoutChain) {
  controller->registerEventCallback(L"a", recorder(L"a"));
  // Looks the callback up by item id directly, so it needs no connection, ignores the event type
  // and requests no view update.
  controller->dispatchCallback(makeEvent(L"a", UIEvent::HIDE));
  controller->dispatchCallback(makeEvent(L"A", UIEvent::HIDE));  // exact, case-sensitive
  // A null event is ignored without an exception.
  controller->dispatchCallback(nullptr);
  EXPECT_EQ(*journal, Journal{L"a(a)"});
  // An empty function is stored like any other and fails when called. Here the exception reaches
  // the caller, whereas receiveUIEvent catches it.
  controller->registerEventCallback(L"empty", nullptr);
  EXPECT_THROW(controller->dispatchCallback(makeEvent(L"empty", UIEvent::CLICK)), std::bad_function_call);
}

TEST_F(PanelControllerTest, EveryEventEndsWithAViewUpdate) {
  controller->registerEventCallback(L"button", recorder(L"callback"));
  ASSERT_TRUE(controller->setNotification(notification));
  struct Case {
    std::wstring item;
    std::uint32_t type;
    Journal before;  // what comes before the view update
  };
  // Closing runs the hook first and then asks for the popup to close with an empty result, hence
  // nothing after the comma. An item without a handler still gets its view update.
  const std::vector<Case> cases = {
      {L"button", UIEvent::CLICK, {L"callback(button)"}},
      {L"button", UIEvent::VALUE, {L"callback(button)"}},
      {L"panel", UIEvent::PRE_SHOW, {}},  // the plain controller adds no show handlers
      {L"panel", UIEvent::POST_SHOW, {}},
      {L"panel", UIEvent::HIDE, {}},
      {L"panel", UIEvent::MODEL_NOTIFICATION, {}},
      {L"panel", UIEvent::CONTROLLER_NOTIFICATION, {}},
      {L"panel", UIEvent::CLOSING, {L"onClosing()", L"requestClosePopup(panel,)"}},
      {L"panel", UIEvent::TRANSITION_COMPLETE, {L"onTransitionComplete()", L"notifyTransitionComplete()"}},
      {L"nobody", UIEvent::CLICK, {}},
  };
  for (const auto& c : cases) {
    // The rows share the same assertion, so the event type is added to the failure message to tell
    // them apart.
    SCOPED_TRACE(testing::Message() << "type " << c.type);
    journal->clear();
    controller->receiveUIEvent(makeEvent(c.item, c.type));
    Journal expected = c.before;
    expected.push_back(L"requestViewUpdate(panel)");
    EXPECT_EQ(*journal, expected);
  }
  journal->clear();
  controller->receiveWindowProcEvent(std::make_shared<const MSWindowProcEvent>(0x219, 7, 8));
  EXPECT_EQ(*journal, (Journal{L"onWindowProcEvent(537)", L"requestViewUpdate(panel)"}));
}

TEST_F(PanelControllerTest, RequestsCarryThePanelName) {
  ASSERT_TRUE(controller->setNotification(notification));
  controller->requestTransition(L"target", L"param");
  controller->requestViewUpdate();
  controller->requestClosePopup(L"result");
  controller->requestClosePopupAndTransition(L"target", L"param");
  controller->notifyControllerChange();
  EXPECT_EQ(*journal, (Journal{L"requestTransition(panel,target,param)", L"requestViewUpdate(panel)",
                               L"requestClosePopup(panel,result)",
                               L"requestClosePopupAndTransition(panel,target,param)",
                               L"notifyControllerChange(panel)"}));
  // Dropped once the dialog controller is gone.
  journal->clear();
  // This drops the last owner, as the controller keeps no strong reference. The closing hook below
  // still runs because it belongs to the controller; its close request has nowhere to go.
  notification.reset();
  controller->requestTransition(L"target", L"param");
  controller->receiveUIEvent(makeEvent(L"panel", UIEvent::CLOSING));
  EXPECT_EQ(*journal, Journal{L"onClosing()"});
}

TEST_F(PanelControllerTest, ModelChangeNotifierHoldsTheDialogControllerWeakly) {
  ASSERT_TRUE(controller->setNotification(notification));
  // The notifier carries the panel name and a weak reference itself, so it does not need the panel
  // controller when it is called later.
  const auto notifier = controller->getModelChangeNotifier();
  ASSERT_TRUE(notifier);
  notifier();
  // The notifier outlives the panel controller while the dialog controller lives.
  controller.reset();
  notifier();
  EXPECT_EQ(*journal, (Journal{L"notifyModelChange(panel)", L"notifyModelChange(panel)"}));
  // Once the dialog controller is gone it does nothing.
  notification.reset();
  notifier();
  // The journal was not cleared, so two entries mean that the last call added nothing.
  EXPECT_EQ(journal->size(), 2u);
}

TEST_F(PanelControllerTest, AccessorsAndWindowHandle) {
  EXPECT_EQ(controller->getName(), L"panel");
  EXPECT_EQ(controller->getModels(), models);
  EXPECT_EQ(controller->getWindowHandle(), nullptr);
  // The handle is stored and handed back without being used here, so the address of a local
  // variable will do.
  int window = 0;
  controller->setWindowHandle(&window);
  EXPECT_EQ(controller->getWindowHandle(), &window);
  EXPECT_EQ(PanelController::create(L"p", nullptr, {}), nullptr);
  ASSERT_NE(PanelController::create(L"p", models, {}), nullptr);
}

TEST_F(PanelControllerTest, Factories) {
  PanelControllerFactory plain(L"plainpanel", models);
  EXPECT_EQ(plain.getName(), L"plainpanel");
  auto made = plain.create({std::make_shared<CallbackEventHandlerFactory>(L"button")});
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->getName(), L"plainpanel");
  EXPECT_EQ(made->getModels(), models);
  made->registerEventCallback(L"button", recorder(L"plain"));
  ASSERT_TRUE(made->setNotification(notification));            // owned by a shared pointer
  made->receiveUIEvent(makeEvent(L"button", UIEvent::CLICK));  // the declared factory and the registration
  made->receiveUIEvent(makeEvent(L"plainpanel", UIEvent::CLOSING));
  // The plain controller writes no onClosing() entry, since only the recording one journals its
  // hooks, but it does request the close.
  EXPECT_EQ(*journal, (Journal{L"plain(button)", L"plain(button)", L"requestViewUpdate(plainpanel)",
                               L"requestClosePopup(plainpanel,)", L"requestViewUpdate(plainpanel)"}));

  // Missing models are accepted by the factory's constructor and turn up as a null result from
  // create.
  EXPECT_EQ(PanelControllerFactory(L"x", nullptr).create({}), nullptr);
  EXPECT_EQ(DummyPanelControllerFactory(L"x", nullptr).create({}), nullptr);
}

TEST_F(PanelControllerTest, DummyPanelControllerClosesNothing) {
  DummyPanelControllerFactory factory(L"dummy", models);
  EXPECT_EQ(factory.getName(), L"dummy");
  auto dummy = factory.create({std::make_shared<CallbackEventHandlerFactory>(L"button")});
  ASSERT_NE(std::dynamic_pointer_cast<DummyPanelController>(dummy), nullptr);
  dummy->registerEventCallback(L"button", recorder(L"callback"));
  ASSERT_TRUE(dummy->setNotification(notification));
  dummy->receiveUIEvent(makeEvent(L"dummy", UIEvent::CLOSING));
  dummy->receiveUIEvent(makeEvent(L"button", UIEvent::CLICK));
  dummy->receiveUIEvent(makeEvent(L"dummy", UIEvent::TRANSITION_COMPLETE));
  // The click finds no callback, although the item was both declared and registered, and closing
  // requests no close. Completion of a transition is still passed on.
  EXPECT_EQ(*journal, (Journal{L"requestViewUpdate(dummy)", L"requestViewUpdate(dummy)",
                               L"notifyTransitionComplete()", L"requestViewUpdate(dummy)"}));
}

}  // namespace
}  // namespace tessaband::flowui

// Handler chains: assembly, dispatch by item id and by type, buttons, value events and the show and
// notification handlers, against a recording dialog controller and a recording panel controller.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "flowui/EventHandler.h"
#include "flowui/PanelController.h"
#include "flowui/ShowEventHandlers.h"
#include "flowui/tests/recorders.h"

namespace tessaband::flowui {
namespace {

using test::Journal;
using test::makeEvent;
using test::RecordingController;
using test::RecordingNotification;

// A factory whose handler writes its tag into the journal for every event it sees.
class TagFactory : public ComponentHandlerFactory {
 public:
  TagFactory(std::wstring itemId, std::wstring tag, std::shared_ptr<Journal> journal)
      : ComponentHandlerFactory(std::move(itemId)), m_tag(std::move(tag)), m_journal(std::move(journal)) {}
  std::shared_ptr<EventHandler> create(const PanelControllerWeak& controller,
                                       std::shared_ptr<ViewModelContainer> models,
                                       NotificationWeak notification) override {
    // The lambda holds copies of the tag and of the journal pointer, so a handler keeps working
    // after its factory is gone. It dereferences the event unchecked, so a null event must be
    // stopped before it reaches this handler.
    return FunctionalEventHandler::create(
        controller, std::move(models), std::move(notification),
        [tag = m_tag, journal = m_journal](auto&, auto&, const UIEventPtr& e) {
          journal->push_back(tag + L"(" + e->m_itemId + L")");
        });
  }

 private:
  std::wstring m_tag;
  std::shared_ptr<Journal> m_journal;
};

// Journal, dialog controller and models are shared by everything a test builds. Recorders and tag
// handlers write into the one journal, so the order of its entries is the order of the calls.
class EventHandlerTest : public ::testing::Test {
 protected:
  // A panel "panel" connected to the recording dialog controller, with the given factories.
  std::shared_ptr<RecordingController> connect(HandlerFactoryList factories) {
    // The models pointer is read here, at the call. A test that swaps in another container has to
    // do so before connecting.
    auto controller = std::make_shared<RecordingController>(L"panel", models, std::move(factories), journal);
    EXPECT_TRUE(controller->setNotification(notification));
    return controller;
  }
  // The journal without the view updates that follow every event.
  Journal withoutUpdates() const {
    // The filter compares the whole entry, so it only drops updates of a controller whose id is
    // "panel", the id that connect() uses.
    Journal result;
    for (const auto& entry : *journal)
      if (entry != L"requestViewUpdate(panel)") result.push_back(entry);
    return result;
  }

  // Declaration order matters: the recording notification is built from the journal, so the
  // journal has to be initialized first.
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<RecordingNotification> notification = std::make_shared<RecordingNotification>(journal);
  std::shared_ptr<ViewModelContainer> models = std::make_shared<ViewModelContainer>();
};

TEST_F(EventHandlerTest, OneItemChainRunsInFactoryOrder) {
  // Two factories share the id "item" with a foreign one between them, which shows that a chain
  // collects its handlers across gaps and keeps their order. The factory with the empty id must
  // not become a catch-all.
  auto controller = connect({std::make_shared<TagFactory>(L"item", L"first", journal),
                             std::make_shared<TagFactory>(L"other", L"other", journal),
                             std::make_shared<TagFactory>(L"item", L"second", journal),
                             std::make_shared<TagFactory>(L"", L"empty id", journal)});
  controller->receiveUIEvent(makeEvent(L"item", UIEvent::CLICK));
  // Neither this event nor the next may leave an entry: an empty id reaches no handler although a
  // factory was given one, and an unknown id has no chain.
  controller->receiveUIEvent(makeEvent(L"", UIEvent::CLICK));
  controller->receiveUIEvent(makeEvent(L"unknown", UIEvent::VALUE));
  EXPECT_EQ(withoutUpdates(), (Journal{L"first(item)", L"second(item)"}));
}

TEST_F(EventHandlerTest, HashesDispatchOneKey) {
  // The hashes are built by hand, with an empty controller and an empty notification, because the
  // tag handlers use neither.
  auto items = ItemIDHash::create({}, models, {});
  auto types = EventIDHash::create({}, models, {});
  // The factories' own ids stay empty: they play no part here, since the handlers are added under
  // explicit keys below.
  TagFactory a(L"", L"a", journal), b(L"", L"b", journal), c(L"", L"c", journal);
  types->add(UIEvent::CLICK, a.create({}, models, {}));
  types->add(UIEvent::CLICK, b.create({}, models, {}));
  // Adding null must leave no entry that a later dispatch could call. The same holds for the item
  // id "ignored" below.
  types->add(UIEvent::VALUE, nullptr);
  items->add(L"button", types);
  items->add(L"button", c.create({}, models, {}));  // behind the type hash in the item's chain
  items->add(L"ignored", nullptr);

  items->handle(makeEvent(L"button", UIEvent::CLICK));
  items->handle(makeEvent(L"button", UIEvent::VALUE));
  items->handle(nullptr);
  // The click runs a and b from the type hash, then c, which is next in the item's chain. The
  // value event finds nothing in the type hash but still reaches c, so c appears twice. The null
  // event adds nothing.
  EXPECT_EQ(*journal, (Journal{L"a(button)", L"b(button)", L"c(button)", L"c(button)"}));
}

// A fixed target takes precedence over the decision map: the callback runs first, then exactly one
// transition to "target" is requested.
TEST_F(EventHandlerTest, ButtonWithTargetRunsCallbackThenOneTransition) {
  auto callback = [this](const PanelControllerWeak& controller, const std::shared_ptr<ViewModelContainer>& m,
                         const UIEventPtr& e) {
    journal->push_back(L"callback(" + e->m_itemId + L")");
    // The callback must run while the controller is alive and must get the fixture's own
    // container, compared by pointer.
    EXPECT_FALSE(controller.expired());
    EXPECT_EQ(m, models);
  };
  auto controller = connect({std::make_shared<ButtonHandlerFactory>(
      L"next", L"panel", L"target", L"decision",
      TranditionWithConditionEventHandler::TargetMap{{L"x", L"elsewhere"}}, callback)});
  // The decision model holds "x", which the map sends to "elsewhere". If the map were consulted
  // besides the fixed target, a second transition would show up in the journal.
  models->addModel(std::make_shared<StringModel>(L"decision", L"x", false, 0, nullptr));
  controller->receiveUIEvent(makeEvent(L"next", UIEvent::CLICK));
  // This compares the full journal, unfiltered, to pin down that the view update comes after the
  // callback and the transition.
  EXPECT_EQ(*journal,
            (Journal{L"callback(next)", L"requestTransition(panel,target,)", L"requestViewUpdate(panel)"}));
  // The button's chain only answers clicks.
  journal->clear();
  controller->receiveUIEvent(makeEvent(L"next", UIEvent::VALUE, L"v"));
  EXPECT_EQ(withoutUpdates(), Journal{});
}

// With an empty target the value of the decision model is looked up in the map: "yes" leads to
// "accepted", while a value without an entry, or a missing model, requests nothing.
TEST_F(EventHandlerTest, ButtonWithoutTargetFollowsTheDecisionModel) {
  struct Case {
    const char* what;
    const wchar_t* decision;  // value of the decision model; null: no such model
    Journal expected;
  };
  const std::vector<Case> cases = {
      {"a mapped value", L"yes", {L"requestTransition(panel,accepted,)"}},
      {"a value missing from the map", L"maybe", {}},
      {"the match is case-sensitive", L"Yes", {}},
      {"no decision model", nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    journal->clear();
    // Each row needs a fresh container, or the "choice" model of the row before would still be
    // there and the row without a model would test nothing. It must be replaced before connect()
    // reads it.
    models = std::make_shared<ViewModelContainer>();
    if (c.decision) models->addModel(std::make_shared<StringModel>(L"choice", c.decision, false, 0, nullptr));
    // The null callback is part of the case: a button without one must still go on to the
    // transition.
    auto controller = connect({std::make_shared<ButtonHandlerFactory>(
        L"ok", L"panel", L"", L"choice",
        TranditionWithConditionEventHandler::TargetMap{{L"yes", L"accepted"}, {L"no", L"refused"}},
        nullptr)});
    controller->receiveUIEvent(makeEvent(L"ok", UIEvent::CLICK));
    EXPECT_EQ(withoutUpdates(), c.expected);
  }
}

// The handler gets a weak pointer whose only owner has been reset, so the click finds no dialog
// controller to ask and must end quietly.
TEST_F(EventHandlerTest, ScreenChangeNeedsTheDialogController) {
  auto gone = std::make_shared<RecordingNotification>(journal);
  NotificationWeak weak = gone;
  gone.reset();
  auto hash = ButtonHandlerFactory(L"b", L"panel", L"target", L"", {}, nullptr).create({}, models, weak);
  hash->handle(makeEvent(L"b", UIEvent::CLICK));
  // The raw journal can be checked here because the event goes straight to the hash, with no panel
  // controller that would add a view update.
  EXPECT_TRUE(journal->empty());
}

TEST_F(EventHandlerTest, ValueEventsSetTheModelAndRevalidate) {
  auto field = std::make_shared<StringModel>(L"field", L"", false, 0, nullptr);
  // The dependent model is disabled while "field" equals "x". Its state therefore shows whether a
  // revalidation has run since the field last changed.
  auto dependent =
      std::make_shared<StringModel>(L"dependent", L"", false, 0,
                                    std::make_shared<Constraint>(std::make_shared<Condition>(
                                        L"field", L"x", equalCondition, Constraint::Result::Disable, L"")));
  models->addModel(field);
  models->addModel(dependent);
  auto controller = connect({std::make_shared<ValueComponentHandlerFactory>(L"field")});
  std::wstring value;

  struct Step {
    const char* what;
    std::wstring direct;  // written straight into the model first (no revalidation), when not empty
    UIEventPtr event;
    std::wstring fieldValue;
    bool dependentDisabled;
  };
  // The rows build on each other and must stay in this order. In the second, "y" is written
  // directly and the dependent stays disabled until the event revalidates; the event's own "x" is
  // not stored because it comes with a list. The third keeps that "y", and the last stores "x" and
  // disables the dependent again.
  const std::vector<Step> steps = {
      {"a value without list", L"", makeEvent(L"field", UIEvent::VALUE, L"x"), L"x", true},
      {"a value list changes no model, but revalidates", L"y",
       makeEvent(L"field", UIEvent::VALUE, L"x", {L"x", L"z"}), L"y", false},
      {"other types store nothing", L"", makeEvent(L"field", UIEvent::CLICK, L"x"), L"y", false},
      {"back to x", L"", makeEvent(L"field", UIEvent::VALUE, L"x"), L"x", true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (!s.direct.empty()) field->setString(s.direct);
    controller->receiveUIEvent(s.event);
    // A failed read would leave the previous row's text in value, so the test stops here instead
    // of comparing it.
    ASSERT_TRUE(field->getString(value));
    EXPECT_EQ(value, s.fieldValue);
    EXPECT_EQ(dependent->isDisabled(), s.dependentDisabled);
  }
  // An item id that names no model: nothing stored, still revalidated.
  field->setString(L"q");
  // The field now holds "q" while the dependent is still disabled from the last row, so the final
  // check passes only if revalidation ran for these events.
  controller->receiveUIEvent(makeEvent(L"field_typo", UIEvent::VALUE, L"x"));
  // The handler is called directly, without panel or dialog controller: it needs only the models
  // to revalidate.
  SetEventHandler(PanelControllerWeak(), models, NotificationWeak())
      .handle(makeEvent(L"nomodel", UIEvent::VALUE));
  EXPECT_FALSE(dependent->isDisabled());
}

TEST_F(EventHandlerTest, ClosingAndCompletionOnlyUnderThePanelId) {
  // The only factory passed in is for the button, so the answers under the id "panel" come without
  // any factory from this test.
  auto controller = connect({std::make_shared<CallbackEventHandlerFactory>(L"button")});
  controller->receiveUIEvent(makeEvent(L"button", UIEvent::CLOSING));
  controller->receiveUIEvent(makeEvent(L"button", UIEvent::TRANSITION_COMPLETE));
  EXPECT_EQ(withoutUpdates(), Journal{});
  controller->receiveUIEvent(makeEvent(L"panel", UIEvent::CLOSING));
  controller->receiveUIEvent(makeEvent(L"panel", UIEvent::TRANSITION_COMPLETE));
  controller->receiveUIEvent(makeEvent(L"panel", UIEvent::CLICK));
  // Each of the two events calls the panel's hook before the dialog controller is told. The click
  // under the panel id adds nothing.
  EXPECT_EQ(withoutUpdates(), (Journal{L"onClosing()", L"requestClosePopup(panel,)",
                                       L"onTransitionComplete()", L"notifyTransitionComplete()"}));
}

TEST_F(EventHandlerTest, ShowAndNotificationHandlersAnswerTheirTypeOnly) {
  struct Case {
    std::shared_ptr<ComponentHandlerFactory> factory;
    std::uint32_t type;
    std::wstring hook;
  };
  const std::vector<Case> cases = {
      {std::make_shared<PreShowHandlerFactory>(L"panel"), UIEvent::PRE_SHOW, L"onPreShow(panel,param)"},
      {std::make_shared<PostShowHandlerFactory>(L"panel"), UIEvent::POST_SHOW, L"onPostShow(panel,param)"},
      {std::make_shared<ReceiveModelNotificationHandlerFactory>(L"panel"), UIEvent::MODEL_NOTIFICATION,
       L"receiveModelNotification(panel,param)"},
      {std::make_shared<ReceiveControllerNotificationHandlerFactory>(L"panel"),
       UIEvent::CONTROLLER_NOTIFICATION, L"receiveControllerNotification(panel,param)"},
  };
  for (const auto& c : cases) {
    // The four rows differ only in factory, type and hook, so the trace names the type to tell
    // them apart on failure.
    SCOPED_TRACE(testing::Message() << "type " << c.type);
    EXPECT_EQ(c.factory->getItemID(), L"panel");
    journal->clear();
    auto controller = std::make_shared<RecordingController>(L"panel", models, HandlerFactoryList{}, journal);
    // The handler is driven directly and not through the controller, so no view update is recorded
    // and the journal can be compared as a whole.
    auto handler = c.factory->create(controller, models, notification);
    ASSERT_NE(handler, nullptr);
    // The loop tries each type from 0 up to TRANSITION_COMPLETE. A type numbered above that one
    // would not be covered until the bound is raised.
    for (std::uint32_t type = 0; type <= UIEvent::TRANSITION_COMPLETE; ++type)
      handler->handle(makeEvent(L"panel", type, L"param"));
    // A journal of exactly one entry shows both that the right type called the hook once and that
    // the others called nothing.
    EXPECT_EQ(*journal, Journal{c.hook});
  }
}

TEST_F(EventHandlerTest, ShowHandlerEdgeCases) {
  // A post-show event reaching a chain with only a pre-show handler calls no hook.
  auto controller = connect({std::make_shared<PreShowHandlerFactory>(L"panel")});
  controller->receiveUIEvent(makeEvent(L"panel", UIEvent::POST_SHOW));
  EXPECT_EQ(withoutUpdates(), Journal{});

  // The pre-show hook gets the very event that entered the chain, with its parameter.
  const auto preShow = makeEvent(L"panel", UIEvent::PRE_SHOW, L"from_splash");
  controller->receiveUIEvent(preShow);
  // This compares pointers: the hook must receive the same event object, not a copy with equal
  // contents.
  EXPECT_EQ(controller->m_lastEvent, preShow);
  EXPECT_EQ(withoutUpdates(), Journal{L"onPreShow(panel,from_splash)"});

  // Two handlers of one kind call the hook twice; handlers behind them still see the event.
  journal->clear();
  auto twice = connect({std::make_shared<ReceiveModelNotificationHandlerFactory>(L"panel"),
                        std::make_shared<ReceiveModelNotificationHandlerFactory>(L"panel"),
                        std::make_shared<TagFactory>(L"panel", L"behind", journal)});
  twice->receiveUIEvent(makeEvent(L"panel", UIEvent::MODEL_NOTIFICATION));
  EXPECT_EQ(withoutUpdates(), (Journal{L"receiveModelNotification(panel,)",
                                       L"receiveModelNotification(panel,)", L"behind(panel)"}));

  // A notification after the controller is gone does nothing and does not fail.
  journal->clear();
  auto shortLived = std::make_shared<RecordingController>(L"panel", models, HandlerFactoryList{}, journal);
  auto handler = ReceiveModelNotificationHandlerFactory(L"panel").create(shortLived, models, notification);
  auto controllerHandler =
      ReceiveControllerNotificationEventHandler::create(shortLived, models, notification);
  // This drops the only owner outside the handlers. If a handler kept the controller alive, the
  // hooks would still run and the journal would not stay empty.
  shortLived.reset();
  handler->handle(makeEvent(L"panel", UIEvent::MODEL_NOTIFICATION));
  controllerHandler->handle(makeEvent(L"panel", UIEvent::CONTROLLER_NOTIFICATION));
  handler->handle(nullptr);
  EXPECT_TRUE(journal->empty());
}

TEST_F(EventHandlerTest, EmptyFunctionalCallbackThrows) {
  // Creating a handler with an empty callback succeeds. The exception comes from calling the empty
  // std::function, and handle() lets it through to its caller.
  auto handler = FunctionalEventHandler::create({}, models, {}, HandlerCallback());
  EXPECT_THROW(handler->handle(makeEvent(L"x", UIEvent::CLICK)), std::bad_function_call);
}

TEST_F(EventHandlerTest, UIEventIsTheSameForEveryHandler) {
  std::vector<const UIEvent*> seen;
  // Raw pointers are enough because the event is owned by the test until the comparison is done.
  auto record = [&seen](auto&, auto&, const UIEventPtr& e) { seen.push_back(e.get()); };
  auto chain = FunctionalEventHandler::create({}, models, {}, record);
  chain->append(FunctionalEventHandler::create({}, models, {}, record));
  chain->append(FunctionalEventHandler::create({}, models, {}, record));
  const auto event = makeEvent(L"item", UIEvent::VALUE, L"v", {L"a", L"b"});
  // Only the head is called; it passes the event on to the two appended handlers, which makes
  // three calls in all.
  chain->handle(event);
  ASSERT_EQ(seen.size(), 3u);
  for (const auto* e : seen) EXPECT_EQ(e, event.get());
  EXPECT_EQ(event->m_values, (std::vector<std::wstring>{L"a", L"b"}));
}

}  // namespace
}  // namespace tessaband::flowui

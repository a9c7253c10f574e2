// The item builders of a panel declaration: the model, handler factory and component each one
// gives, the models they share or leave alone, and clicks on the buttons they declare reaching a
// real panel controller and its dialog controller's side.
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/statbox.h>
#include <wx/textctrl.h>

#include <functional>

#include "flowui/CheckBox.h"
#include "flowui/Declarations.h"
#include "flowui/GridComponent.h"
#include "flowui/GroupBox.h"
#include "flowui/ProgressBar.h"
#include "flowui/PushButton.h"
#include "flowui/RadioButton.h"
#include "flowui/StaticBitmap.h"
#include "flowui/StaticText.h"
#include "flowui/TextCtrl.h"
#include "flowui/UIConstants.h"
#include "flowui/tests/component_fixture.h"
#include "flowui/tests/recorders.h"

using namespace std::chrono_literals;
using namespace tessaband::flowui;
using namespace tessaband::flowui::test;
namespace gui = tessaband::test::gui;

namespace {

using Choices = PanelInfo::Choices;

// Turns plain values into choices in the same order, each with a NullConstraint of its own, for
// the tests where the choices themselves carry no rule.
Choices choicesOf(std::vector<std::wstring> values) {
  Choices out;
  for (auto& value : values) out.push_back({value, std::make_shared<NullConstraint>()});
  return out;
}

// One call of each builder over the given ID.
using Builder = std::function<void(PanelInfo&, const ID&)>;

// One row of the table that drives the EveryBuilder tests: a call of one builder, and what the
// model, handler factory and component it adds must look like. The tests pass the ID, so the same
// call can be tried with and without an XRC name.
struct BuilderCase {
  const char* name;
  Builder build;
  std::uint32_t kind;  // of the model it creates
  bool translated;
  // The text getString must give right after the builder has run, before any event or
  // revalidation.
  const wchar_t* value;
  // Chooses between two factory classes: true expects a ButtonHandlerFactory, false a
  // ValueComponentHandlerFactory, and the other cast must fail.
  bool buttonFactory;
  std::function<bool(const std::shared_ptr<Component>&)> isComponent;
};

template <typename T>
std::function<bool(const std::shared_ptr<Component>&)> is() {
  return
      [](const std::shared_ptr<Component>& c) { return static_cast<bool>(std::dynamic_pointer_cast<T>(c)); };
}

template <typename T>
std::function<bool(const std::shared_ptr<Component>&)> isExactly() {
  // Compares the dynamic type itself, so a class derived from T does not pass, as it would with a
  // dynamic cast. A null pointer gives false before typeid could dereference it.
  return [](const std::shared_ptr<Component>& c) {
    const Component* component = c.get();
    return component && typeid(*component) == typeid(T);
  };
}

std::shared_ptr<GridComponent::GridInfo_S_> gridSettings() {
  return std::make_shared<GridComponent::GridInfo_S_>();
}

// A new builder gets the shared checks by adding a row here. The name must be unique and usable in
// a test name, and the lambda must make a single call with the ID it is given, since the tests
// expect exactly one component and one factory.
const BuilderCase kBuilders[] = {
    {"StaticBitmap", [](PanelInfo& p, const ID& id) { p.appendStaticBitmap(id, L"test_picture", nullptr); },
     ViewModel::KIND_STRING, false, L"test_picture", false, isExactly<StaticBitmap>()},
    {"PushButton",
     [](PanelInfo& p, const ID& id) { p.appendPushButton(id, L"next", nullptr, L"", {}, nullptr, false); },
     ViewModel::KIND_SINGLE_SELECT_LIST, true, L"", true, isExactly<PushButton>()},
    {"PushButtonWithCallback",
     [](PanelInfo& p, const ID& id) { p.appendPushButtonWithCallback(id, nullptr, true); },
     ViewModel::KIND_SINGLE_SELECT_LIST, true, L"", true, isExactly<PushButton>()},
    {"ClosingButton", [](PanelInfo& p, const ID& id) { p.appendClosingButton(id, L"dialog_closing", false); },
     ViewModel::KIND_SINGLE_SELECT_LIST, true, L"", true, isExactly<ClosingButton>()},
    {"CheckBox",
     [](PanelInfo& p, const ID& id) {
       // The call names no starting value, and the model is expected to start at uncheck, the
       // second of the two choices.
       p.appendCheckBox(id, choicesOf({L"check", L"uncheck"}), nullptr);
     },
     ViewModel::KIND_SINGLE_SELECT_LIST, true, L"uncheck", false, isExactly<CheckBox>()},
    {"RadioButton",
     [](PanelInfo& p, const ID& id) {
       // The starting value is passed explicitly and is the second choice, so a builder that
       // simply took the first one would fail the row.
       p.appendRadioButton(id, L"beta", choicesOf({L"alpha", L"beta"}), nullptr);
     },
     ViewModel::KIND_SINGLE_SELECT_LIST, true, L"beta", false, isExactly<RadioButton>()},
    {"TextCtrl", [](PanelInfo& p, const ID& id) { p.appendTextCtrl(id, L"typed", 10, nullptr, true); },
     ViewModel::KIND_STRING, false, L"typed", false, isExactly<TextCtrl>()},
    {"StaticText", [](PanelInfo& p, const ID& id) { p.appendStaticText(id, L"hello", nullptr, true); },
     ViewModel::KIND_STRING, true, L"hello", false, isExactly<StaticText>()},
    {"DynamicText",
     [](PanelInfo& p, const ID& id) {
       // The pair links a placeholder to another name, yet the item's own model must hold the
       // plain text dyn, with nothing substituted.
       p.appendDynamicText(id, L"dyn", {{L"$progress", L"bar"}}, nullptr);
     },
     ViewModel::KIND_STRING, true, L"dyn", false, isExactly<DynamicText>()},
    {"ErrorMessageText",
     [](PanelInfo& p, const ID& id) { p.appendErrorMessageText(id, L"err", L"err_detail"); },
     ViewModel::KIND_STRING, true, L"err", false, isExactly<ErrorMessageText>()},
    {"ProgressBar", [](PanelInfo& p, const ID& id) { p.appendProgressBar(id, L"stop", nullptr); },
     ViewModel::KIND_STRING, false, L"stop", false, isExactly<ProgressBar>()},
    {"GroupBox", [](PanelInfo& p, const ID& id) { p.appendGroupBox(id, 10, 20, 30, nullptr); },
     ViewModel::KIND_STRING, true, L"", false, isExactly<GroupBox>()},
    {"GridComponent",
     [](PanelInfo& p, const ID& id) {
       // The single row with the cells 1 and 2 must read back as 1:2 through getString; a and b do
       // not appear in that text.
       p.appendGridComponent(id, {{L"a", L"b"}, {{{L"1", nullptr}, {L"2", nullptr}}}}, gridSettings(),
                             nullptr);
     },
     ViewModel::KIND_MODEL_TABLE, true, L"1:2", false, isExactly<GridComponent>()},
};

// Lets GoogleTest print the row's name when a parameterised test fails, not the bytes of the
// struct.
std::ostream& operator<<(std::ostream& out, const BuilderCase& c) { return out << c.name; }

// Adds to the component fixture what a declaration needs: a panel description over the fixture's
// models, and a live controller behind it. A test declares its items first, then calls wire, then
// show where it needs real input, since wire attaches just the components declared by then.
class BuilderTest : public ComponentTest {
 protected:
  // The single translated entry; the group box test relies on it to tell a translated label from
  // the bare name.
  LangDB::Table wording() const override { return {{L"hello", L"Hello"}}; }

  // Each call gives a fresh description over the same model container, so models added before or
  // through one description are seen by the next.
  PanelInfo panel() { return PanelInfo(ID(L"test_panel"), m_models, nullptr, m_wording); }

  // The result of the lookup is dropped, so callers must test the pointer before they use it.
  std::shared_ptr<ViewModel> model(const std::wstring& name) {
    std::shared_ptr<ViewModel> found;
    m_models->getModel(name, found);
    return found;
  }

  // A real controller over the panel's factories, connected to a recording dialog side, and every
  // component attached to the loaded panel.
  void wire(const PanelInfo& info, const std::function<void(PanelController&)>& registerCallbacks = nullptr) {
    m_live = std::make_shared<PanelController>(info.getName(), m_models, info.getHandlerFactories());
    // Callbacks are registered before the sender gets its target and before a component is
    // attached, so no event can arrive ahead of them.
    if (registerCallbacks) registerCallbacks(*m_live);
    m_notification = std::make_shared<RecordingNotification>();
    // A failed ASSERT in a helper ends the helper and not the test: the components would then stay
    // unattached while the test body goes on.
    ASSERT_TRUE(m_live->setNotification(m_notification));
    ASSERT_TRUE(m_sender->setTarget(m_live));
    // Attaching comes last, when the sender already has a controller to deliver to and the
    // controller a notification to report to.
    for (const auto& component : info.getComponents()) attach(component);
  }

  // The journal without the view updates that every event asks for.
  std::vector<std::wstring> requests() const {
    std::vector<std::wstring> out;
    for (const auto& entry : *m_notification->journal()) {
      // Searching backwards from position 0 can match only at the very start, so this tests for a
      // prefix; an entry that merely contains the word further on is kept.
      if (entry.rfind(L"requestViewUpdate", 0) != 0) out.push_back(entry);
    }
    return out;
  }

  void clickButton(const char* name) {
    gui::click(control(name));
    // Gives the event loop time to carry the click through to the journal. Checks that nothing was
    // requested need the wait as well, or they would pass before a request could appear.
    gui::runFor(100ms);
  }

  // Held by the fixture, so that the controller and its notification last for the whole test and
  // not just for the call of wire.
  std::shared_ptr<PanelController> m_live;
  std::shared_ptr<RecordingNotification> m_notification;
};

// BuilderTest already brings the GoogleTest base class, so the parameter comes in through
// WithParamInterface; TestWithParam would bring that base in a second time.
class EveryBuilder : public BuilderTest, public ::testing::WithParamInterface<BuilderCase> {};

TEST_P(EveryBuilder, MakesItsModelFactoryAndComponent) {
  const BuilderCase& c = GetParam();
  PanelInfo info = panel();
  // The item name and the XRC name differ on purpose, so the checks below can tell which of the
  // two ended up in the model, the factory and the component.
  c.build(info, ID(L"item", L"item_xrc"));
  const auto made = model(L"item");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->getKind(), c.kind);
  EXPECT_EQ(made->isTranslated(), c.translated);
  std::wstring value;
  ASSERT_TRUE(made->getString(value));
  EXPECT_EQ(value, c.value);
  // The sizes are asserted, not just expected, because the code below indexes the first element of
  // both lists.
  ASSERT_EQ(info.getComponents().size(), 1u);
  ASSERT_EQ(info.getHandlerFactories().size(), 1u);
  EXPECT_TRUE(c.isComponent(info.getComponents()[0]));
  const auto& factory = info.getHandlerFactories()[0];
  EXPECT_EQ(factory->getItemID(), L"item");
  // The two casts are checked against opposite values, so a factory that belongs to both classes,
  // or to neither, fails.
  EXPECT_EQ(static_cast<bool>(std::dynamic_pointer_cast<ButtonHandlerFactory>(factory)), c.buttonFactory);
  EXPECT_EQ(static_cast<bool>(std::dynamic_pointer_cast<ValueComponentHandlerFactory>(factory)),
            !c.buttonFactory);
  // The radio group takes the item's name as its XRC name; the others the ID's XRC name.
  const bool radio = static_cast<bool>(std::dynamic_pointer_cast<RadioButton>(info.getComponents()[0]));
  EXPECT_EQ(info.getComponents()[0]->getXrcName(), radio ? L"item" : L"item_xrc");
  EXPECT_EQ(info.getComponents()[0]->getName(), L"item");
}

TEST_P(EveryBuilder, AnEmptyXrcNameAddsNothingAndTheModelStays) {
  PanelInfo info = panel();
  // With an empty XRC name there is no control to bind to. The component and factory are left out,
  // but the model is still created, so other items can use it by name.
  GetParam().build(info, ID(L"item", L""));
  EXPECT_TRUE(info.getComponents().empty());
  EXPECT_TRUE(info.getHandlerFactories().empty());
  EXPECT_TRUE(model(L"item"));
}

TEST_P(EveryBuilder, AModelOfAnotherClassAddsNothingAndStays) {
  // A table model is of no class that a component of another kind takes, and a text model of none
  // that the grid takes.
  const bool grid = GetParam().kind == ViewModel::KIND_MODEL_TABLE;
  // Puts a model of the wrong class under the item's name before the builder runs. The grid row
  // gets a text model and the other rows a table model, so each builder meets one it cannot use.
  std::shared_ptr<ViewModel> other =
      grid ? std::shared_ptr<ViewModel>(std::make_shared<StringModel>(L"item", L"kept", false, 0, nullptr))
           : std::shared_ptr<ViewModel>(
                 std::make_shared<ModelTableModel>(L"item", ModelTableModel::Table{}, nullptr));
  ASSERT_TRUE(m_models->addModel(other));
  PanelInfo info = panel();
  GetParam().build(info, ID(L"item", L"item_xrc"));
  EXPECT_TRUE(info.getComponents().empty());
  EXPECT_TRUE(info.getHandlerFactories().empty());
  // Compares pointers: the builder must leave the very same object in place, not swap it for a
  // model of its own class.
  EXPECT_EQ(model(L"item"), other);
}

TEST_P(EveryBuilder, ChainsAndWithoutWordingAddsNothing) {
  // The last argument is the wording, null here. No component may be added, yet the model is, so
  // creating the model does not depend on the wording.
  PanelInfo info(ID(L"test_panel"), m_models, nullptr, nullptr);
  GetParam().build(info, ID(L"item", L"item_xrc"));
  EXPECT_TRUE(info.getComponents().empty());
  EXPECT_TRUE(model(L"item"));
}

INSTANTIATE_TEST_SUITE_P(Table, EveryBuilder, ::testing::ValuesIn(kBuilders),
                         [](const ::testing::TestParamInfo<BuilderCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(BuilderTest, BuildersChain) {
  PanelInfo info = panel();
  // These IDs are given one string and still yield components, so their XRC name is not empty; an
  // empty one would add nothing.
  PanelInfo& same = info.appendStaticText(ID(L"a"), L"hello", nullptr, false)
                        .appendProgressBar(ID(L"b"), L"0", nullptr)
                        .appendGroupBox(ID(L"c"), 0, 0, 10, nullptr);
  // Compares addresses, since a builder that returned a copy would collect the later items in an
  // object that is then lost.
  EXPECT_EQ(&same, &info);
  EXPECT_EQ(info.getComponents().size(), 3u);
}

TEST_F(BuilderTest, FindOrCreateStringModelReusesOrAddsATranslatedModel) {
  PanelInfo info = panel();
  const auto made = info.findOrCreateStringModel(L"fresh", L"start");
  ASSERT_TRUE(made);
  EXPECT_EQ(model(L"fresh"), made);
  EXPECT_TRUE(made->isTranslated());
  // A maximum of 0 stands for no limit, as the TextLimits test shows with 300 characters kept.
  EXPECT_EQ(std::dynamic_pointer_cast<StringModel>(made)->getMaximumLength(), 0u);
  // The second call finds the model by name and ignores its own starting text, so the value read
  // below is still start.
  EXPECT_EQ(info.findOrCreateStringModel(L"fresh", L"other"), made);
  std::wstring value;
  made->getString(value);
  EXPECT_EQ(value, L"start");
  // The error message's second model: the name is its initial value.
  info.appendErrorMessageText(ID(L"msg", L"m"), L"err", L"detail_model");
  // The builder creates this model besides the message's own, though no item was declared under
  // that name.
  ASSERT_TRUE(model(L"detail_model"));
  model(L"detail_model")->getString(value);
  EXPECT_EQ(value, L"detail_model");
}

TEST_F(BuilderTest, AGroupBoxMissingFromTheLayoutIsMadeAtBind) {
  PanelInfo info = panel();
  info.appendGroupBox(ID(L"hello"), 12, 30, 80, nullptr);
  wire(info);
  auto* box = control<wxStaticBox>("hello");
  ASSERT_NE(box, nullptr);
  // The declaration supplies 12, 30 and the height 80; it has no argument for a width, so the 555
  // is not taken from the call.
  EXPECT_EQ(box->GetRect(), wxRect(12, 30, 555, 80));
  // No text is passed to the builder, so the label has to come from the wording entry under the
  // item's name, hello.
  EXPECT_EQ(box->GetLabel(), "Hello");
}

TEST_F(BuilderTest, TwoItemsOfOneNameShareAModel) {
  PanelInfo info = panel();
  // One item name with two XRC names gives two controls over one model. The first call creates it
  // with an empty text and no limit, so the second call's starting text and its maximum of 5 play
  // no part in creating it.
  info.appendTextCtrl(ID(L"shared", L"typing"), L"", 0, nullptr, false)
      .appendTextCtrl(ID(L"shared", L"limited"), L"ignored", 5, nullptr, false);
  ASSERT_EQ(info.getComponents().size(), 2u);
  wire(info);
  show();
  auto* typing = control<wxTextCtrl>("typing");
  auto* other = control<wxTextCtrl>("limited");
  ASSERT_TRUE(gui::pointAndFocus(typing));
  gui::typeText(typing, "abc");
  // Typed characters arrive through the event loop, so the test waits for the field to show them
  // before it looks at the model.
  ASSERT_TRUE(gui::runUntil([&] { return typing->GetValue() == "abc"; }));
  std::wstring value;
  ASSERT_TRUE(m_models->getString(L"shared", value));
  EXPECT_EQ(value, L"abc");
  // The second field follows at the next view update.
  info.getComponents()[1]->refresh(m_panel);
  EXPECT_EQ(other->GetValue(), "abc");
}

TEST_F(BuilderTest, ACheckBoxDeclaredTwiceKeepsTheFirstChoices) {
  PanelInfo info = panel();
  info.appendCheckBox(ID(L"agree"), choicesOf({names::check, names::uncheck}), nullptr)
      .appendCheckBox(ID(L"agree"), choicesOf({L"yes", L"no"}), nullptr);
  // Both declarations yield a component; it is just the model that is shared.
  EXPECT_EQ(info.getComponents().size(), 2u);
  const auto list = std::dynamic_pointer_cast<SingleSelectListModel>(model(L"agree"));
  ASSERT_TRUE(list);
  // Still two choices: the second declaration neither replaces the first one's choices nor appends
  // to them.
  ASSERT_EQ(list->getChoices().size(), 2u);
  EXPECT_EQ(list->getChoices()[0].value, names::check);
}

TEST_F(BuilderTest, TextLimits) {
  const struct {
    std::int64_t maximum;
    std::size_t kept;
    std::uint64_t modelMaximum;
  } cases[] = {{256, 256, 256}, {-1, 300, 0}, {0, 300, 0}, {1000, 300, 1000}};
  for (const auto& c : cases) {
    // A new container for each case, because a builder reuses a model it finds under the same name
    // and the later cases would then read the first one's text.
    auto models = std::make_shared<ViewModelContainer>();
    PanelInfo info(ID(L"test_panel"), models, nullptr, m_wording);
    info.appendTextCtrl(ID(L"limited"), std::wstring(300, L'x'), c.maximum, nullptr, false);
    std::shared_ptr<ViewModel> made;
    ASSERT_TRUE(models->getModel(L"limited", made));
    std::wstring value;
    made->getString(value);
    EXPECT_EQ(value.size(), c.kept) << c.maximum;
    EXPECT_EQ(std::dynamic_pointer_cast<StringModel>(made)->getMaximumLength(), c.modelMaximum) << c.maximum;
  }
}

TEST_F(BuilderTest, AButtonWithCallbackReachesOnlyARegisteredCallback) {
  PanelInfo info = panel();
  // Two buttons of the same kind, of which only the second gets a callback. The clicks below go by
  // XRC name, the registration by item name.
  info.appendPushButtonWithCallback(ID(L"silent", L"push"), nullptr, false)
      .appendPushButtonWithCallback(ID(L"heard", L"owner_push"), nullptr, false);
  int heard = 0;
  wire(info, [&](PanelController& controller) {
    controller.registerEventCallback(L"heard", [&](const UIEventPtr&) { ++heard; });
  });
  show();
  clickButton("push");
  // Without a callback the click changes nothing that can be seen: no request is made and no other
  // button's callback runs.
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(heard, 0);
  clickButton("owner_push");
  // The callback is the whole effect of the click; this kind of button asks for no transition by
  // itself.
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(heard, 1);
}

TEST_F(BuilderTest, AClosingButtonFollowsTheClosingModelAfterRevalidation) {
  // The dialog and the closing button must be given the same model name, since that model is what
  // ties the button to the dialog's permission to close.
  DialogInfo dialog(ID(L"dialog"), m_models, L"dialog_closing");
  PanelInfo info = panel();
  info.appendClosingButton(ID(L"close_it", L"closer"), L"dialog_closing", false);
  wire(info);
  show();
  // Setting the value does not yet evaluate the rules that depend on it, so the click that follows
  // still closes.
  ASSERT_TRUE(m_models->setString(L"dialog_closing", names::closing_button_disabled));
  clickButton("closer");
  // The rule holds only from the next revalidation on.
  EXPECT_EQ(requests(), std::vector<std::wstring>{L"requestClosePopup(test_panel,)"});
  // Drops the request of the first click; otherwise the next check for an empty list would see it.
  m_notification->journal()->clear();
  m_models->revalidateAll();
  // Two steps are needed: revalidateAll works out the rule's new result, and refresh brings it to
  // the control.
  info.getComponents()[0]->refresh(m_panel);
  clickButton("closer");
  EXPECT_TRUE(requests().empty());
  // The way back takes the same steps. The journal has stayed empty since it was cleared, so the
  // single request expected below belongs to this last click.
  ASSERT_TRUE(m_models->setString(L"dialog_closing", names::closing_button_enabled));
  m_models->revalidateAll();
  info.getComponents()[0]->refresh(m_panel);
  clickButton("closer");
  EXPECT_EQ(requests(), std::vector<std::wstring>{L"requestClosePopup(test_panel,)"});
}

TEST_F(BuilderTest, AFixedTargetAndATargetMapEachRequestTheirChange) {
  // The model stands at b, so the mapped button must look up b in its map and ask for panel_b. A
  // lookup that took the first entry would ask for panel_a.
  choiceModel(L"decision", L"b", {L"a", L"b"});
  int callbacks = 0;
  PanelInfo info = panel();
  // This button has both a fixed target and a callback, and one click must serve both: the counter
  // goes to 1 and the transition to next_panel is requested.
  info.appendPushButton(
          ID(L"fixed", L"push"), L"next_panel", nullptr, L"", {},
          [&](const PanelControllerWeak&, const std::shared_ptr<ViewModelContainer>&, const UIEventPtr&) {
            ++callbacks;
          },
          false)
      .appendPushButton(ID(L"mapped", L"owner_push"), L"", nullptr, L"decision",
                        {{L"a", L"panel_a"}, {L"b", L"panel_b"}}, nullptr, true);
  wire(info);
  show();
  clickButton("push");
  EXPECT_EQ(callbacks, 1);
  clickButton("owner_push");
  // The journal is not cleared between the clicks, so this checks both requests and their order.
  EXPECT_EQ(requests(), (std::vector<std::wstring>{L"requestTransition(test_panel,next_panel,)",
                                                   L"requestTransition(test_panel,panel_b,)"}));
}

TEST_F(BuilderTest, AButtonsRuleMakesItIgnoreClicks) {
  choiceModel(L"lock", L"on", {L"on", L"off"});
  PanelInfo info = panel();
  // The rule disables the button while lock is at on, which is the value the model starts with.
  // The button has a valid target, so without the rule the click would ask for next_panel.
  info.appendPushButton(ID(L"locked", L"push"), L"next_panel",
                        ruleOn(L"lock", L"on", Constraint::Result::Disable), L"", {}, nullptr, false);
  // Runs before wire, so the rule's result is known by the time the component is attached and the
  // button comes up disabled with no refresh.
  m_models->revalidateAll();
  wire(info);
  show();
  EXPECT_FALSE(control("push")->IsEnabled());
  clickButton("push");
  EXPECT_TRUE(requests().empty());
}

}  // namespace

// Push and closing buttons on a real panel: labels, clicks, the rules that swallow a click, the
// closing event, the default button, and controls of another class under a button's name.
#include <wx/checkbox.h>
#include <wx/stattext.h>

#include "flowui/CustomControls.h"
#include "flowui/PushButton.h"
#include "flowui/UIEvent.h"
#include "flowui/tests/component_fixture.h"

using namespace std::chrono_literals;
using namespace tessaband::flowui;
using namespace tessaband::flowui::test;
namespace gui = tessaband::test::gui;

namespace {

// Adds a second way to click beside gui::click. gui::click goes through the pointer and needs a
// visible, enabled control, while deliverClick hands the event straight to the button, so a test
// can check that the component itself drops it.
class PushButtonTest : public ComponentTest {
 protected:
  // A click as the toolkit delivers it, also where the pointer cannot reach the button.
  static void deliverClick(wxWindow* button) {
    // ProcessWindowEvent runs the handlers before it returns, so a caller can compare events() at
    // once without running the event loop.
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    button->ProcessWindowEvent(click);
  }
};

}  // namespace

// The two creations that succeed come first and show that the shared arguments are acceptable.
// Each case then takes away exactly one of them, so a null result can only come from that one.
TEST_F(PushButtonTest, CreateRefusesMissingArguments) {
  auto model = choiceModel(L"go", L"", {L""});
  EXPECT_TRUE(PushButton::create(L"push", L"go", m_wording, model, false));
  EXPECT_TRUE(ClosingButton::create(L"push", L"go", m_wording, model, false));
  struct Case {
    std::wstring xrcName;
    std::wstring name;
    bool wording;
    bool model;
  };
  for (const Case& c : std::vector<Case>{{L"", L"go", true, true},
                                         {L"push", L"", true, true},
                                         {L"push", L"go", false, true},
                                         {L"push", L"go", true, false}}) {
    auto wording = c.wording ? m_wording : nullptr;
    auto choice = c.model ? model : nullptr;
    EXPECT_FALSE(PushButton::create(c.xrcName, c.name, wording, choice, false));
    EXPECT_FALSE(ClosingButton::create(c.xrcName, c.name, wording, choice, true));
  }
}

// An empty value shows the item's own name, translated to "Go text". The value "next" has a
// wording in the context of the item, "later" only one of its own, and "unknown" none, so it
// appears as it stands. The untranslated model shows the raw name or value even where a wording
// exists.
TEST_F(PushButtonTest, TheLabelFollowsTranslationValueAndContext) {
  struct Case {
    bool translated;
    std::wstring value;
    const char* label;
  };
  const std::vector<std::wstring> values = {L"", L"next", L"later", L"unknown"};
  for (const Case& c : std::vector<Case>{{true, L"", "Go text"},
                                         {true, L"next", "Next in context"},
                                         {true, L"later", "Later alone"},
                                         {true, L"unknown", "unknown"},
                                         {false, L"", "go"},
                                         {false, L"next", "next"}}) {
    std::vector<SingleSelectListModel::Choice> choices;
    for (const auto& v : values) choices.push_back({v, std::make_shared<NullConstraint>()});
    std::shared_ptr<SingleSelectListModel> model;
    if (c.translated) {
      model = std::make_shared<SingleSelectListModel>(L"go", c.value, choices, nullptr);
    } else {
      model = std::make_shared<UntranslatedListModel>(L"go", c.value, choices, nullptr);
    }
    auto button =
        std::dynamic_pointer_cast<PushButton>(PushButton::create(L"push", L"go", m_wording, model, false));
    ASSERT_TRUE(button);
    // Every round binds a new component to the same control. Neighbouring cases expect different
    // labels, so a text left over from the round before cannot pass.
    attach(button);
    EXPECT_EQ(control<wxButton>("push")->GetLabel(), c.label) << c.translated << " " << c.label;
    EXPECT_EQ(button->getCurrentValue(), c.value);
  }
}

// Setting an equal label would not show in the text, so the test counts the label changes of a
// special control instead of only reading the label.
TEST_F(PushButtonTest, AnEqualLabelLeavesTheControlAlone) {
  auto model = choiceModel(L"go", L"", {L"", L"next"});
  auto* button = control<LabelCountingButton>("counting");
  ASSERT_NE(button, nullptr);
  auto component = PushButton::create(L"counting", L"go", m_wording, model, false);
  // Taken before attach, so that only differences count and changes made while the layout was
  // loaded do not matter.
  const int before = button->m_labelChanges;
  attach(component);
  EXPECT_EQ(button->GetLabel(), "Go text");
  const int afterAttach = button->m_labelChanges;
  EXPECT_EQ(afterAttach, before + 1);  // bind sets it, the refresh finds it equal
  component->refresh(m_panel);
  EXPECT_EQ(button->m_labelChanges, afterAttach);
  // The value has to be one of the model's choices, which is why "next" was listed above. It turns
  // "Go text" into "Next in context": one change at the first refresh, none at the second.
  ASSERT_TRUE(model->setString(L"next"));
  component->refresh(m_panel);
  EXPECT_EQ(button->m_labelChanges, afterAttach + 1);
  EXPECT_EQ(button->GetLabel(), "Next in context");
  component->refresh(m_panel);
  EXPECT_EQ(button->m_labelChanges, afterAttach + 1);
}

// The first button has an empty value and sends its item name "go". The second has the value
// "next" and sends that in place of its name "owner".
TEST_F(PushButtonTest, ARealClickSendsTheItemNameOrTheValue) {
  auto plain = choiceModel(L"go", L"", {L""});
  auto first = PushButton::create(L"push", L"go", m_wording, plain, false);
  attach(first);
  auto valued = choiceModel(L"owner", L"next", {L"next"});
  auto second = PushButton::create(L"owner_push", L"owner", m_wording, valued, false);
  attach(second);
  show();
  gui::click(control("push"));
  // Waiting for the first event before the second click fixes the order that the comparison below
  // expects.
  ASSERT_TRUE(gui::runUntil([&] { return events().size() == 1; }));
  gui::click(control("owner_push"));
  ASSERT_TRUE(gui::runUntil([&] { return events().size() == 2; }));
  // Leaves time for a surplus event to arrive. Without it, a click that is sent twice could slip
  // past the comparison.
  gui::runFor(100ms);
  EXPECT_EQ(events(), (std::vector<SeenEvent>{{L"go", UIEvent::CLICK, L""}, {L"next", UIEvent::CLICK, L""}}));
  EXPECT_TRUE(m_controller->m_valuesEmpty);
}

// The event count is a running total: it stays 0 through four refused clicks and becomes 1 at the
// last. That last case also proves that the handler was connected all along, so the zeros come
// from the rules.
TEST_F(PushButtonTest, NoClickWhileThePanelIsHiddenOrTheRuleHolds) {
  auto rule = std::make_shared<SwitchConstraint>();
  auto model = choiceModel(L"go", L"", {L""}, rule);
  auto button = PushButton::create(L"push", L"go", m_wording, model, false);
  attach(button);
  show();
  struct Case {
    bool panelShown;
    bool disabled;
    bool hidden;
    std::size_t events;
  };
  std::size_t expected = 0;
  for (const Case& c : std::vector<Case>{{false, false, false, 0},
                                         {true, true, false, 0},
                                         {true, false, true, 0},
                                         {false, true, true, 0},
                                         {true, false, false, 1}}) {
    m_panel->Show(c.panelShown);
    // The model holds this same rule object. No refresh is called between the change and the
    // click, so the state must be read when the click arrives.
    rule->m_disabled = c.disabled;
    rule->m_hidden = c.hidden;
    deliverClick(control("push"));
    expected += c.events;
    EXPECT_EQ(events().size(), expected) << c.panelShown << c.disabled << c.hidden;
  }
}

// The event names the panel, "test_panel", and neither the button nor its model. The label is the
// model's current value.
TEST_F(PushButtonTest, AClosingButtonSendsClosingWithThePanelsName) {
  auto model = choiceModel(L"dialog_closing", L"closing_button_enabled",
                           {L"closing_button_enabled", L"closing_button_disabled"});
  auto closer = ClosingButton::create(L"closer", L"closer", m_wording, model, false);
  attach(closer);
  show();
  gui::click(control("closer"));
  ASSERT_TRUE(gui::runUntil([&] { return !events().empty(); }));
  gui::runFor(100ms);
  EXPECT_EQ(events(), (std::vector<SeenEvent>{{L"test_panel", UIEvent::CLOSING, L""}}));
  EXPECT_EQ(control<wxButton>("closer")->GetLabel(), "closing_button_enabled");
}

// Attaching alone must not make the flagged button the default; only its pre-show notification
// does.
TEST_F(PushButtonTest, TheDefaultButtonIsSetAtEveryPreShowOnlyWithTheFlag) {
  auto model = choiceModel(L"go", L"", {L""});
  auto flagged = PushButton::create(L"push", L"go", m_wording, model, true);
  auto plain = PushButton::create(L"owner_push", L"go", m_wording, model, false);
  attach(flagged);
  attach(plain);
  EXPECT_NE(m_dialog->GetDefaultItem(), control("push"));
  for (int round = 0; round < 2; ++round) {
    plain->notifyPreShow(m_panel);
    EXPECT_NE(m_dialog->GetDefaultItem(), control("owner_push"));
    flagged->notifyPreShow(m_panel);
    EXPECT_EQ(m_dialog->GetDefaultItem(), control("push")) << round;
    // Moves the default away, so that the second round passes only if the button is set again and
    // not because it was still set.
    m_dialog->SetDefaultItem(control("closer"));
  }
  // The default is now a third button, which shows that an unflagged button leaves a foreign
  // default in place.
  plain->notifyPreShow(m_panel);
  EXPECT_EQ(m_dialog->GetDefaultItem(), control("closer"));
}

TEST_F(PushButtonTest, AnotherClassOrNoControlGetsNoLabelAndNoHandler) {
  auto model = choiceModel(L"go", L"", {L""});
  show();
  std::vector<std::shared_ptr<Component>> components;
  // The names stand for a check box, a static text and no control at all. The default flag is on,
  // so pre-show also has to cope with a control that is not a button.
  for (const wchar_t* name : {L"box_as_button", L"text_as_button", L"no_such_button"}) {
    auto button = PushButton::create(name, L"go", m_wording, model, true);
    // Keeps the components alive to the end of the test. A handler connected by mistake would then
    // still be there when the box is clicked.
    components.push_back(button);
    attach(button);
    button->notifyPreShow(m_panel);
    button->refresh(m_panel);
  }
  EXPECT_EQ(control<wxCheckBox>("box_as_button")->GetLabel(), "layout");
  EXPECT_EQ(control<wxStaticText>("text_as_button")->GetLabel(), "layout");
  gui::click(control("box_as_button"));
  // The ticked box proves that the click landed, so the empty event list below means that no
  // handler reacted.
  ASSERT_TRUE(gui::runUntil([&] { return control<wxCheckBox>("box_as_button")->GetValue(); }));
  gui::runFor(100ms);
  EXPECT_TRUE(events().empty());
}

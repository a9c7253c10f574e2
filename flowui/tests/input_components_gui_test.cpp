// Text fields, check boxes and radio groups on a real panel, with input typed and clicked through
// the X server: the value events they send, the filter and limit of a field, the rules of a radio
// group, the place of a check box's tooltip icon, and controls of another class under their names.
#include <wx/checkbox.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tooltip.h>

#include "flowui/CheckBox.h"
#include "flowui/RadioButton.h"
#include "flowui/TextCtrl.h"
#include "flowui/UIEvent.h"
#include "flowui/tests/component_fixture.h"

using namespace std::chrono_literals;
using namespace tessaband::flowui;
using namespace tessaband::flowui::test;
namespace gui = tessaband::test::gui;

namespace {

// A text model of another character class; no declaration of the system sets one.
class ClassedStringModel : public StringModel {
 public:
  ClassedStringModel(std::wstring name, std::uint32_t characterClass)
      : StringModel(std::move(name), L"", false, 0, nullptr) {
    m_characterClass = characterClass;
  }
};

class InputTest : public ComponentTest {
 protected:
  // Makes an empty text model and adds it to the fixture's models. A maximum of 0 means no limit.
  std::shared_ptr<StringModel> textModel(const std::wstring& name, std::uint64_t maximum = 0,
                                         bool translated = false) {
    auto model = std::make_shared<StringModel>(name, L"", translated, maximum, nullptr);
    m_models->addModel(model);
    return model;
  }

  // Types into the field and waits until its text has the length.
  bool typeInto(wxTextCtrl* field, const wxString& text, std::size_t expectedLength) {
    // The expected length counts the characters the field keeps, not those typed: "a,b\c!" is six
    // keys but four kept under class 3. The wait ends as soon as the length is reached, so a test
    // that must notice later input or events runs the loop a little longer afterwards.
    if (!gui::pointAndFocus(field)) return false;
    gui::typeText(field, text);
    return gui::runUntil([&] { return field->GetValue().length() == expectedLength; });
  }

  // The expected list for one item: one value event for each text, in the same order, to compare
  // with all the events seen so far.
  std::vector<SeenEvent> values(const std::wstring& item, std::vector<std::wstring> texts) {
    std::vector<SeenEvent> out;
    for (auto& text : texts) out.push_back({item, UIEvent::VALUE, text});
    return out;
  }
};

// A radio group on the fixture's panel whose availability the tests steer. The switches in
// m_choiceRules and m_groupRule are the same objects the model holds, so a test sets m_disabled on
// one and calls refresh to see the effect. Each test calls group() first where it needs m_model or
// m_groupRule, which are null until then.
class RadioTest : public InputTest {
 protected:
  void SetUp() override {
    InputTest::SetUp();
    // A switch for omega is made as well, although only a group built with withOmega puts it in
    // its model.
    for (const wchar_t* value : {L"alpha", L"beta", L"gamma", L"omega"}) {
      m_choiceRules[value] = std::make_shared<SwitchConstraint>();
    }
  }

  // Builds the model and its component and attaches them to the panel. With withOmega the model
  // gets a fourth choice, but the button map stays at three, which gives a valid value that no
  // button stands for.
  std::shared_ptr<RadioButton> group(const std::wstring& value, bool withOmega = false) {
    std::vector<SingleSelectListModel::Choice> choices;
    for (const wchar_t* v : {L"alpha", L"beta", L"gamma"}) choices.push_back({v, m_choiceRules[v]});
    if (withOmega) choices.push_back({L"omega", m_choiceRules[L"omega"]});
    m_groupRule = std::make_shared<SwitchConstraint>();
    m_model = std::make_shared<SingleSelectListModel>(L"choice", value, choices, m_groupRule);
    m_models->addModel(m_model);
    auto component = std::dynamic_pointer_cast<RadioButton>(RadioButton::create(
        {{L"alpha", L"alpha"}, {L"beta", L"beta"}, {L"gamma", L"gamma"}}, L"choice", m_wording, m_model));
    attach(component);
    return component;
  }

  wxRadioButton* button(const char* name) { return control<wxRadioButton>(name); }

  // Keyed by the value of the choice. The entries are made in SetUp, before group() hands them to
  // the model.
  std::map<std::wstring, std::shared_ptr<SwitchConstraint>> m_choiceRules;
  std::shared_ptr<SwitchConstraint> m_groupRule;
  std::shared_ptr<SingleSelectListModel> m_model;
};

}  // namespace

// ---- TextCtrl ----

TEST_F(InputTest, TextFieldCreateRefusesMissingArguments) {
  auto model = textModel(L"typing");
  EXPECT_TRUE(TextCtrl::create(L"typing", L"typing", m_wording, model, false));
  EXPECT_FALSE(TextCtrl::create(L"", L"typing", m_wording, model, false));
  EXPECT_FALSE(TextCtrl::create(L"typing", L"", m_wording, model, false));
  EXPECT_FALSE(TextCtrl::create(L"typing", L"typing", nullptr, model, false));
  EXPECT_FALSE(TextCtrl::create(L"typing", L"typing", m_wording, nullptr, false));
  auto field =
      std::dynamic_pointer_cast<TextCtrl>(TextCtrl::create(L"typing", L"typing", m_wording, model, true));
  ASSERT_TRUE(field);
  // The last argument of create is what isLeftToRight returns.
  EXPECT_TRUE(field->isLeftToRight());
  EXPECT_FALSE(field->hasHint());
}

TEST_F(InputTest, TypingSendsTheWholeTextAtEveryCharacter) {
  auto component = TextCtrl::create(L"typing", L"typing", m_wording, textModel(L"typing"), false);
  attach(component);
  // Attaching puts the model's text in the field, and that must not look like typing.
  EXPECT_TRUE(events().empty());
  show();
  ASSERT_TRUE(typeInto(control<wxTextCtrl>("typing"), "abc", 3));
  // Gives a surplus event time to arrive, since the comparison below is with the exact list.
  gui::runFor(100ms);
  EXPECT_EQ(events(), values(L"typing", {L"a", L"ab", L"abc"}));
  EXPECT_TRUE(m_controller->m_valuesEmpty);
}

TEST_F(InputTest, AModelChangeShowsTheTextKeepsTheCaretAndSendsOneEvent) {
  struct Case {
    bool translated;
    const wchar_t* before;
    long caret;
    const wchar_t* model;
    const char* shown;
    long caretAfter;
  };
  for (const Case& c : std::vector<Case>{{false, L"hello", 2, L"world!", "world!", 2},
                                         {false, L"hello world", 8, L"hi", "hi", 2},
                                         {true, L"x", 1, L"agree", "I agree", 1}}) {
    auto model = std::make_shared<StringModel>(L"typing", L"", c.translated, 0, nullptr);
    auto component = TextCtrl::create(L"typing", L"typing", m_wording, model, false);
    auto* field = control<wxTextCtrl>("typing");
    // Field and model hold the same text before the component is attached, so the later setString
    // is the only difference that refresh has to carry over. ChangeValue, unlike SetValue, sends
    // no text event.
    field->ChangeValue(c.before);
    model->setString(c.before);
    attach(component);
    field->SetInsertionPoint(c.caret);
    // Drops whatever attaching and moving the caret may have sent, so that the one event counted
    // below comes from the refresh.
    events().clear();
    ASSERT_TRUE(model->setString(c.model));
    component->refresh(m_panel);
    EXPECT_EQ(field->GetValue(), c.shown);
    EXPECT_EQ(field->GetInsertionPoint(), c.caretAfter) << c.shown;
    EXPECT_EQ(events(), values(L"typing", {wxString(c.shown).ToStdWstring()})) << c.shown;
    // The same model again changes nothing.
    component->refresh(m_panel);
    EXPECT_EQ(events().size(), 1u);
  }
}

TEST_F(InputTest, AFieldTakesAtMostTheModelsMaximum) {
  show();
  const wxString many(wxUniChar('x'), 300);
  struct Case {
    const char* field;
    std::uint64_t maximum;
    std::size_t typed;
    std::size_t kept;
  };
  // Keeps every component alive to the end of the test, while the next fields are typed into.
  std::vector<std::shared_ptr<Component>> components;
  // With a maximum of 256 the last 44 of 300 characters are refused. With a maximum of 0 all 12
  // stay, so 0 must not be taken as a limit of no characters.
  for (const Case& c : std::vector<Case>{
           {"limited", 256, 300, 256}, {"limited_lines", 256, 300, 256}, {"typing", 0, 12, 12}}) {
    const std::wstring name = wxString(c.field).ToStdWstring();
    auto component = TextCtrl::create(name, name, m_wording, textModel(name, c.maximum), false);
    components.push_back(component);
    attach(component);
    auto* field = control<wxTextCtrl>(c.field);
    EXPECT_TRUE(gui::pointAndFocus(field));
    gui::typeText(field, many.Left(c.typed));
    // A fixed wait instead of one for the expected length: that would end at character 256 and
    // miss a field that goes on to take more.
    gui::runFor(200ms);
    EXPECT_EQ(field->GetValue().length(), c.kept) << c.field;
  }
}

TEST_F(InputTest, ClassThreeRefusesCommaAndBackslashButTakesTheRest) {
  auto model = std::make_shared<ClassedStringModel>(L"typing", 3);
  auto component = TextCtrl::create(L"typing", L"typing", m_wording, model, false);
  attach(component);
  show();
  auto* field = control<wxTextCtrl>("typing");
  ASSERT_TRUE(typeInto(field, "a,b\\c!", 4));
  gui::runFor(100ms);
  EXPECT_EQ(field->GetValue(), "abc!");
  // Text set by the program is not filtered.
  field->SetValue("x,y");
  EXPECT_EQ(field->GetValue(), "x,y");
}

TEST_F(InputTest, TheLeftToRightFieldStaysLeftToRightUnderARightToLeftPanel) {
  m_panel->SetLayoutDirection(wxLayout_RightToLeft);
  // Both fields start right to left, so the first check below holds only if the component turns
  // its own field back, and the second only if it leaves the other as it was.
  for (const char* name : {"ltr_field", "rtl_field"}) control(name)->SetLayoutDirection(wxLayout_RightToLeft);
  auto ltr = TextCtrl::create(L"ltr_field", L"ltr_field", m_wording, textModel(L"ltr_field"), true);
  auto rtl = TextCtrl::create(L"rtl_field", L"rtl_field", m_wording, textModel(L"rtl_field"), false);
  attach(ltr);
  attach(rtl);
  show();
  control<wxTextCtrl>("ltr_field")->ChangeValue("abc 123");
  control<wxTextCtrl>("rtl_field")->ChangeValue("abc 123");
  gui::runFor(100ms);
  EXPECT_EQ(control("ltr_field")->GetLayoutDirection(), wxLayout_LeftToRight);
  // Direction and alignment are separate: the left-to-right field must also lose the right
  // alignment style, and the other must have it.
  EXPECT_EQ(control("ltr_field")->GetWindowStyleFlag() & wxTE_RIGHT, 0);
  EXPECT_EQ(control("rtl_field")->GetLayoutDirection(), wxLayout_RightToLeft);
  EXPECT_NE(control("rtl_field")->GetWindowStyleFlag() & wxTE_RIGHT, 0);
  EXPECT_FALSE(gui::saveScreenshot(gui::grabWindow(m_dialog), "directions").empty());
}

TEST_F(InputTest, AWindowOfAnotherClassIsNoTextField) {
  auto model = textModel(L"button_as_field");
  // The model has a text to show, so a component that wrote to the window regardless of its class
  // would change the button's label.
  model->setString(L"text");
  auto component = TextCtrl::create(L"button_as_field", L"button_as_field", m_wording, model, true);
  attach(component);
  component->setFocus(m_panel);
  component->refresh(m_panel);
  EXPECT_EQ(control<wxButton>("button_as_field")->GetLabel(), "layout");
  EXPECT_TRUE(events().empty());
}

// ---- CheckBox ----

TEST_F(InputTest, TheBoxIsTickedOnlyForCheck) {
  // The empty value and "other" are choices too, because each setString below has to succeed
  // before the box can be checked.
  auto model = choiceModel(L"agree", L"uncheck", {L"check", L"uncheck", L"", L"other"});
  auto component = CheckBox::create(L"agree", L"agree", m_wording, model);
  attach(component);
  auto* box = control<wxCheckBox>("agree");
  EXPECT_EQ(box->GetLabel(), "I agree");
  struct Case {
    const wchar_t* value;
    bool ticked;
  };
  // A "check" comes before each of the other values, so the box is ticked every time and has to be
  // cleared, not merely left clear.
  for (const Case& c : std::vector<Case>{{L"check", true},
                                         {L"uncheck", false},
                                         {L"check", true},
                                         {L"", false},
                                         {L"check", true},
                                         {L"other", false}}) {
    ASSERT_TRUE(model->setString(c.value));
    component->refresh(m_panel);
    EXPECT_EQ(box->GetValue(), c.ticked) << wxString(c.value);
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(InputTest, TickingSendsCheckOnceAndAClickThatChangesNothingSendsNothing) {
  auto model = choiceModel(L"agree", L"uncheck", {L"check", L"uncheck"});
  auto component = CheckBox::create(L"agree", L"agree", m_wording, model);
  attach(component);
  show();
  auto* box = control<wxCheckBox>("agree");
  // Clicks 8 pixels from the left edge at half the height, where the indicator stands, whatever
  // the length of the text.
  gui::click(box, wxPoint(8, box->GetSize().y / 2));
  ASSERT_TRUE(gui::runUntil([&] { return box->GetValue(); }));
  gui::runFor(100ms);
  EXPECT_EQ(events(), values(L"agree", {L"check"}));
  // The model still holds "uncheck": clearing the box again would send what it holds.
  gui::click(box, wxPoint(8, box->GetSize().y / 2));
  ASSERT_TRUE(gui::runUntil([&] { return !box->GetValue(); }));
  gui::runFor(100ms);
  EXPECT_EQ(events(), values(L"agree", {L"check"}));
}

TEST_F(InputTest, TheTooltipIconSitsRightOfTheBoxCentredOnIt) {
  int shortWidth = 0;
  std::vector<std::shared_ptr<Component>> components;
  // Both components bind the same box, each with the wording of its own item. The second text is
  // longer, so the box must grow and the icon must move along with it.
  for (const wchar_t* item : {L"agree", L"long_agree"}) {
    auto model = choiceModel(item, L"uncheck", {L"check", L"uncheck"});
    auto component = CheckBox::create(L"agree", item, m_wording, model);
    components.push_back(component);
    attach(component);
    auto* box = control<wxCheckBox>("agree");
    wxWindow* icon = control("agree_tooltip");
    const wxRect rect = box->GetRect();
    EXPECT_EQ(rect.GetSize(), box->GetBestSize()) << wxString(item);
    // The icon's left edge touches the box's right edge and their middles are level. A box at (10,
    // 20) of 80 by 24 pixels puts an icon 16 high at x = 10 + 80 = 90 and y = 20 + 12 - 8 = 24.
    EXPECT_EQ(icon->GetPosition(),
              wxPoint(rect.x + rect.width, rect.y + rect.height / 2 - icon->GetSize().y / 2))
        << wxString(item);
    EXPECT_EQ(box->GetToolTip() ? box->GetToolTip()->GetTip() : wxString(), "Agree tip");
    // Zero marks the first pass, which stores the width of the short text for the second to
    // compare with.
    if (shortWidth == 0) {
      shortWidth = rect.width;
    } else {
      EXPECT_GT(rect.width, shortWidth);
    }
  }
  // Placed again once GTK has measured the box with its font on the screen.
  show();
  auto* box = control<wxCheckBox>("agree");
  wxWindow* icon = control("agree_tooltip");
  // wxWidgets caches the best size. Dropping the cached value makes the next line compare the box
  // with a fresh measurement.
  box->InvalidateBestSize();
  EXPECT_EQ(box->GetSize(), box->GetBestSize());
  const wxRect rect = box->GetRect();
  EXPECT_EQ(icon->GetPosition(),
            wxPoint(rect.x + rect.width, rect.y + rect.height / 2 - icon->GetSize().y / 2));
  EXPECT_FALSE(gui::saveScreenshot(gui::grabWindow(m_panel), "long_wording").empty());
}

TEST_F(InputTest, APanelGoneBeforeTheDialogShowsIsNotPlacedAgain) {
  // A second panel in the same dialog, so that the fixture's own panel survives and the dialog can
  // still be shown.
  FlowPanel* second = load(L"component_panel", L"second");
  ASSERT_NE(second, nullptr);
  auto model = choiceModel(L"agree", L"uncheck", {L"check", L"uncheck"});
  auto component = CheckBox::create(L"agree", L"agree", m_wording, model);
  attach(component, second);
  second->Destroy();
  // Lets the loop handle what the destruction left pending, so the panel is gone before show()
  // triggers the second placing.
  gui::runFor(50ms);
  show();
  EXPECT_TRUE(events().empty());
}

TEST_F(InputTest, TheBoxTextTurnsBlackOnlyOnWhiteWithOtherText) {
  struct Case {
    const wchar_t* panel;
    wxColour text;
  };
  for (const Case& c :
       std::vector<Case>{{L"component_panel", *wxBLACK}, {L"grey_panel", wxColour(0x40, 0x40, 0x40)}}) {
    // The fixture has already loaded the first panel, so only the grey one is loaded here.
    FlowPanel* panel = std::wstring(c.panel) == L"component_panel" ? m_panel : load(c.panel);
    ASSERT_NE(panel, nullptr);
    auto model = choiceModel(L"agree", L"uncheck", {L"check", L"uncheck"});
    attach(CheckBox::create(L"agree", L"agree", m_wording, model), panel);
    EXPECT_EQ(control("agree", panel)->GetForegroundColour(), c.text) << wxString(c.panel);
  }
}

TEST_F(InputTest, ATextUnderABoxNameIsPassedOver) {
  auto model = choiceModel(L"agree", L"check", {L"check", L"uncheck"});
  EXPECT_FALSE(CheckBox::create(L"", L"agree", m_wording, model));
  EXPECT_FALSE(CheckBox::create(L"agree", L"agree", nullptr, model));
  auto component = CheckBox::create(L"text_as_box", L"agree", m_wording, model);
  attach(component);
  component->refresh(m_panel);
  EXPECT_EQ(control<wxStaticText>("text_as_box")->GetLabel(), "layout");
  EXPECT_TRUE(events().empty());
}

// ---- RadioButton ----

TEST_F(RadioTest, CreateRefusesMissingArguments) {
  auto model = choiceModel(L"choice", L"alpha", {L"alpha"});
  const RadioButton::ButtonMap map = {{L"alpha", L"alpha"}};
  EXPECT_TRUE(RadioButton::create(map, L"choice", m_wording, model));
  EXPECT_FALSE(RadioButton::create({}, L"choice", m_wording, model));
  EXPECT_FALSE(RadioButton::create(map, L"", m_wording, model));
  EXPECT_FALSE(RadioButton::create(map, L"choice", nullptr, model));
  EXPECT_FALSE(RadioButton::create(map, L"choice", m_wording, nullptr));
}

TEST_F(RadioTest, ButtonsGetLabelsCaptionsTooltipsAndTheModelsChoice) {
  auto component = group(L"beta");
  // The values of the buttons. The available values asked for in a later test come from the model
  // and can include one without a button.
  EXPECT_EQ(component->getAllValues(), (std::vector<std::wstring>{L"alpha", L"beta", L"gamma"}));
  // The three labels come about differently: alpha has a wording for its use in this group, beta
  // only a general one, and gamma shows its bare value.
  EXPECT_EQ(button("alpha")->GetLabel(), "Alpha in context");
  EXPECT_EQ(button("beta")->GetLabel(), "Beta alone");
  EXPECT_EQ(button("gamma")->GetLabel(), "gamma");
  EXPECT_EQ(control<wxStaticText>("alpha_label")->GetLabel(), "Alpha caption");
  for (const char* name : {"alpha", "alpha_label", "alpha_tooltip", "alpha_image"}) {
    ASSERT_NE(control(name)->GetToolTip(), nullptr) << name;
    EXPECT_EQ(control(name)->GetToolTip()->GetTip(), "Choice tip") << name;
  }
  EXPECT_EQ(button("beta")->GetToolTip(), nullptr);
  EXPECT_TRUE(button("beta")->GetValue());
  EXPECT_FALSE(button("alpha")->GetValue());
  EXPECT_EQ(button("alpha")->GetForegroundColour(), *wxBLACK);
  ASSERT_TRUE(m_model->setString(L"gamma"));
  component->refresh(m_panel);
  EXPECT_TRUE(button("gamma")->GetValue());
  EXPECT_FALSE(button("beta")->GetValue());
  EXPECT_TRUE(events().empty());
}

// The first and last columns of the image that hold text: pixels darker than the toolkit draws an
// indicator; -1 for none.
std::pair<int, int> textColumns(const wxImage& image) {
  // Columns are visited from left to right, so the first dark one sets first and each later one
  // moves last. One dark pixel settles a column, and the rest of it is skipped.
  int first = -1;
  int last = -1;
  for (int x = 0; x < image.GetWidth(); ++x) {
    for (int y = 0; y < image.GetHeight(); ++y) {
      // The weights add up to 1000, so the result stays between 0 and 255. A text grey of (64, 64,
      // 64) gives 64 and counts as text, while a lighter grey of (150, 150, 150) gives 150 and is
      // passed over.
      const int luminance =
          (image.GetRed(x, y) * 299 + image.GetGreen(x, y) * 587 + image.GetBlue(x, y) * 114) / 1000;
      if (luminance >= 120) continue;
      if (first < 0) first = x;
      last = x;
      break;
    }
  }
  return {first, last};
}

// The text of a wide check box or radio button stands beside its indicator: in the left half of
// the button left to right, in the right half right to left, whether the direction came before
// the component bound the button or changed after.
TEST_F(RadioTest, TheTextOfAWideButtonStandsBesideItsIndicatorInBothDirections) {
  // Only the two buttons stay visible, so that once widened they do not share their space with
  // other controls.
  for (wxWindow* child : m_panel->GetChildren()) {
    if (child->GetName() != "agree" && child->GetName() != "gamma") child->Hide();
  }
  // Sets the direction on the panel and on each button itself, then widens the buttons to 420
  // pixels at their old height. Attaching fits a check box to its best size, so the loop below
  // calls this again before each picture.
  const auto turn = [&](wxLayoutDirection direction) {
    m_panel->SetLayoutDirection(direction);
    for (const char* name : {"agree", "gamma"}) {
      control(name)->SetLayoutDirection(direction);
      control(name)->SetSize(wxSize(420, control(name)->GetSize().y));
    }
  };
  // The direction is set before the components are attached, which makes the first step a button
  // that was right to left when bound. The later steps change a button already bound.
  turn(wxLayout_RightToLeft);
  attach(CheckBox::create(L"agree", L"agree", m_wording,
                          choiceModel(L"agree", L"uncheck", {L"check", L"uncheck"})));
  group(L"alpha");
  show();
  struct Step {
    wxLayoutDirection direction;
    const char* name;
  };
  for (const Step& step :
       {Step{wxLayout_RightToLeft, "bound right to left"}, Step{wxLayout_LeftToRight, "turned left to right"},
        Step{wxLayout_RightToLeft, "turned right to left"}}) {
    turn(step.direction);
    gui::runFor(150ms);
    for (const char* name : {"agree", "gamma"}) {
      const wxImage image = gui::grabWindow(control(name));
      ASSERT_TRUE(image.IsOk());
      const auto [first, last] = textColumns(image);
      // Without this, an image with no text would pass the left-to-right check, because last would
      // be -1.
      ASSERT_GE(first, 0) << step.name << " " << name;
      if (step.direction == wxLayout_RightToLeft) {
        // With a width of 420 the text must begin right of column 210. In the other direction its
        // last column must lie left of 210.
        EXPECT_GT(first, image.GetWidth() / 2) << step.name << " " << name;
      } else {
        EXPECT_LT(last, image.GetWidth() / 2) << step.name << " " << name;
      }
    }
    EXPECT_FALSE(
        gui::saveScreenshot(gui::grabWindow(m_dialog),
                            std::string("wide_") + (step.direction == wxLayout_RightToLeft ? "rtl" : "ltr"))
            .empty());
  }
}

TEST_F(RadioTest, SelectingSendsItsValueAndSelectingAgainSendsNothing) {
  auto component = group(L"alpha");
  show();
  gui::click(button("beta"), wxPoint(8, button("beta")->GetSize().y / 2));
  ASSERT_TRUE(gui::runUntil([&] { return button("beta")->GetValue(); }));
  gui::runFor(100ms);
  EXPECT_EQ(events(), values(L"choice", {L"beta"}));
  gui::click(button("beta"), wxPoint(8, button("beta")->GetSize().y / 2));
  // The absence of an event cannot be waited for, so the loop runs for a fixed time before the
  // list is compared again.
  gui::runFor(200ms);
  EXPECT_EQ(events(), values(L"choice", {L"beta"}));
}

TEST_F(RadioTest, AMatchedChoiceRuleHidesThatButtonWithItsCompanions) {
  auto component = group(L"beta");
  // The companions are found by name: the button's own name followed by _label, _tooltip or
  // _image.
  const std::vector<const char*> alphaSet = {"alpha", "alpha_label", "alpha_tooltip", "alpha_image"};
  m_choiceRules[L"alpha"]->m_disabled = true;
  component->refresh(m_panel);
  for (const char* name : alphaSet) EXPECT_FALSE(control(name)->IsShown()) << name;
  EXPECT_TRUE(button("beta")->IsShown());
  // The group's own control stays as long as one choice is available.
  EXPECT_TRUE(control("choice")->IsShown());
  m_choiceRules[L"alpha"]->m_disabled = false;
  component->refresh(m_panel);
  for (const char* name : alphaSet) {
    EXPECT_TRUE(control(name)->IsShown()) << name;
    // IsThisEnabled asks for the control's own state, leaving out that of its parents, so a
    // disabled panel could not blur the result.
    EXPECT_TRUE(control(name)->IsThisEnabled()) << name;
  }
}

TEST_F(RadioTest, EveryChoiceUnavailableHidesTheGroupsOwnControls) {
  auto component = group(L"beta");
  for (auto& rule : m_choiceRules) rule.second->m_disabled = true;
  component->refresh(m_panel);
  // With no choice left, the group's control and label go along with the buttons. The next test
  // shows the difference: a rule on the whole model leaves them visible.
  for (const char* name : {"choice", "choice_label", "alpha", "beta", "gamma", "alpha_label"}) {
    EXPECT_FALSE(control(name)->IsShown()) << name;
  }
  EXPECT_FALSE(control("choice")->IsThisEnabled());
  EXPECT_FALSE(control("choice_label")->IsThisEnabled());
}

TEST_F(RadioTest, AValueWithoutAButtonSelectsNoButton) {
  auto component = group(L"omega", true);
  // The model offers omega even though no button shows it, so the available values are more than
  // the buttons.
  EXPECT_EQ(component->getAvailableValues(),
            (std::vector<std::wstring>{L"alpha", L"beta", L"gamma", L"omega"}));
  EXPECT_FALSE(button("beta")->GetValue());
  EXPECT_FALSE(button("gamma")->GetValue());
  // Selects a real button first, so that going back to omega has to clear it. In a wxWidgets radio
  // group this does not happen by a click, only when the program does it.
  ASSERT_TRUE(m_model->setString(L"beta"));
  component->refresh(m_panel);
  EXPECT_TRUE(button("beta")->GetValue());
  ASSERT_TRUE(m_model->setString(L"omega"));
  component->refresh(m_panel);
  for (const char* name : {"alpha", "beta", "gamma"}) EXPECT_FALSE(button(name)->GetValue()) << name;
}

TEST_F(RadioTest, ARuleOnTheWholeModelDisablesTheGroupButNotTheButtons) {
  auto component = group(L"beta");
  m_groupRule->m_disabled = true;
  component->refresh(m_panel);
  EXPECT_FALSE(control("choice")->IsThisEnabled());
  EXPECT_FALSE(control("choice_label")->IsThisEnabled());
  EXPECT_TRUE(control("choice")->IsShown());
  for (const char* name : {"alpha", "beta", "gamma"}) {
    EXPECT_TRUE(button(name)->IsThisEnabled()) << name;
    EXPECT_TRUE(button(name)->IsShown()) << name;
  }
  // The buttons follow the whole model's rule when the available values change with it.
  m_choiceRules[L"gamma"]->m_disabled = true;
  // In the first refresh the available values were still alpha, beta and gamma, so the buttons
  // kept their state. Now gamma drops out, the buttons are gone over again, and alpha takes on the
  // disabled state of the group's rule.
  component->refresh(m_panel);
  EXPECT_FALSE(button("alpha")->IsThisEnabled());
  EXPECT_FALSE(button("gamma")->IsShown());
}

TEST_F(RadioTest, AChoiceTextReplacesTheLabel) {
  auto component = group(L"alpha");
  // The text is an id that is translated like the value it stands for, and it replaces the label
  // of that one choice only.
  ASSERT_TRUE(m_model->setChoiceText(L"beta", L"later"));
  component->refresh(m_panel);
  EXPECT_EQ(button("beta")->GetLabel(), "Later alone");
  EXPECT_EQ(button("alpha")->GetLabel(), "Alpha in context");
}

TEST_F(RadioTest, TheFocusGoesToTheSelectedButton) {
  auto component = group(L"beta");
  show();
  EXPECT_TRUE(component->isFocusable(m_panel));
  component->setFocus(m_panel);
  EXPECT_TRUE(gui::runUntil([&] { return wxWindow::FindFocus() == button("beta"); }));
  // With every button hidden there is nothing that could take the focus.
  for (auto& rule : m_choiceRules) rule.second->m_disabled = true;
  component->refresh(m_panel);
  EXPECT_FALSE(component->isFocusable(m_panel));
}

TEST_F(RadioTest, ATextUnderAButtonNameIsPassedOver) {
  // The selected value belongs to the static text, so both setFocus and refresh meet a control
  // that is not a radio button. The alpha button beside it must still get its label.
  auto model = choiceModel(L"choice", L"delta", {L"delta", L"alpha"});
  auto component =
      RadioButton::create({{L"delta", L"delta"}, {L"alpha", L"alpha"}}, L"choice", m_wording, model);
  attach(component);
  show();
  component->setFocus(m_panel);
  component->refresh(m_panel);
  EXPECT_EQ(control<wxStaticText>("delta")->GetLabel(), "text as radio");
  EXPECT_EQ(button("alpha")->GetLabel(), "Alpha in context");
  EXPECT_TRUE(events().empty());
}

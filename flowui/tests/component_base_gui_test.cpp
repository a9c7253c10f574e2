// The component base on a real panel: the control set, captions, tooltips, fonts, colours, the
// enabled and visible state that follows the model, the focus, the available values and the texts.
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tooltip.h>

#include "flowui/PushButton.h"
#include "flowui/UIFonts.h"
#include "flowui/tests/component_fixture.h"

using namespace std::chrono_literals;
using namespace tessaband::flowui;
using namespace tessaband::flowui::test;
namespace gui = tessaband::test::gui;

namespace {

// A text component that shows nothing itself and counts the available-value hand-overs.
class ProbeComponent : public StringComponent {
 public:
  using StringComponent::StringComponent;
  void bind(wxWindow*) override { ++m_binds; }
  void update(wxWindow*) override { ++m_updates; }
  void onPreShow(wxWindow*) override {}
  void onPostShow(wxWindow*) override {}
  // Throws so that InitializeRunsEveryStepAndRefreshUpdates can check that notifyHide lets nothing
  // escape; calling onHide directly would pass the exception to the caller.
  void onHide(wxWindow*) override { throw std::runtime_error("hide fails"); }
  int m_binds = 0;
  int m_updates = 0;
};

// Keeps the lists handed to setAvailableValues in order of arrival, repeats included, so a test
// can tell a hand-over that did not happen from one with equal values.
class ProbeListComponent : public SingleSelectListComponent {
 public:
  using SingleSelectListComponent::SingleSelectListComponent;
  void bind(wxWindow*) override {}
  void update(wxWindow*) override {}
  void onPreShow(wxWindow*) override {}
  void onPostShow(wxWindow*) override {}
  void onHide(wxWindow*) override {}
  void setAvailableValues(wxWindow* window, const std::vector<std::wstring>& values) override {
    m_handedOver.push_back(values);
    // The base still gets the values, because the test reads getAvailableValues after the
    // hand-overs.
    SingleSelectListComponent::setAvailableValues(window, values);
  }
  std::vector<std::vector<std::wstring>> m_handedOver;
};

// The pixels of the image inside the rectangle (its right and bottom edges left out) that are not white.
int nonWhitePixels(const wxImage& image, const wxRect& area) {
  int count = 0;
  // wxRect's GetBottom is y + height - 1, and < stops one short of it: a rectangle at y 10 with
  // height 5 is read from row 10 to row 13. The area must lie inside the image, whose coordinates
  // it uses.
  for (int y = area.y; y < area.GetBottom(); ++y) {
    for (int x = area.x; x < area.GetRight(); ++x) {
      if (image.GetRed(x, y) != 255 || image.GetGreen(x, y) != 255 || image.GetBlue(x, y) != 255) ++count;
    }
  }
  return count;
}

enum class State { Shown, Disabled, Hidden };

// Ties a probe to a rule the test can switch: probe builds the chain and setState changes the
// rule. The rule's flags notify nobody, so a test calls refresh before it looks at the controls.
class ComponentBaseTest : public ComponentTest {
 protected:
  // Each call replaces m_rule and m_model, so with two probes setState reaches only the one made
  // last. The wording is handed over here, so a test that wants another one must replace m_wording
  // first.
  std::shared_ptr<ProbeComponent> probe(const std::string& xrcName, bool translated = true) {
    m_rule = std::make_shared<SwitchConstraint>();
    const std::wstring name = StringUtl::fromUtf8(xrcName);
    m_model = std::make_shared<StringModel>(name, L"", translated, 0, m_rule);
    m_models->addModel(m_model);
    return std::make_shared<ProbeComponent>(name, name, m_wording, m_model);
  }

  // Both flags are written, so nothing of the earlier state stays. Hidden leaves m_disabled false,
  // yet the rule still reports disabled, because SwitchConstraint::isDisabled is m_disabled ||
  // m_hidden.
  void setState(State state) {
    m_rule->m_disabled = state == State::Disabled;
    m_rule->m_hidden = state == State::Hidden;
  }

  std::shared_ptr<SwitchConstraint> m_rule;
  std::shared_ptr<StringModel> m_model;
};

}  // namespace

TEST_F(ComponentBaseTest, TheControlSetHoldsTheCompanionsInOrder) {
  const auto full = Component::collectControls(m_panel, "full");
  ASSERT_EQ(full.size(), 4u);
  const std::vector<std::string> names = {"full", "full_label", "full_tooltip", "full_image"};
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(full[i]->GetName().ToStdString(), names[i]);
  EXPECT_EQ(Component::collectControls(m_panel, "solo").size(), 1u);
  EXPECT_TRUE(Component::collectControls(m_panel, "no_such_item").empty());
  EXPECT_TRUE(Component::collectControls(nullptr, "full").empty());
  EXPECT_EQ(Component::findControl(m_panel, "component_panel"), m_panel);
  EXPECT_EQ(Component::findControlByXrcId(m_panel, "full"), control("full"));
  EXPECT_EQ(Component::findControlByXrcId(m_panel, "no_such_item"), nullptr);
}

TEST_F(ComponentBaseTest, InitializeRunsEveryStepAndRefreshUpdates) {
  auto component = probe("full");
  attach(component);
  // attach calls initialize and then refresh. The later refresh adds an update and no bind, so the
  // single bind comes from initialize and the single update from attach's refresh.
  EXPECT_EQ(component->m_binds, 1);
  EXPECT_EQ(component->m_updates, 1);
  component->refresh(m_panel);
  EXPECT_EQ(component->m_updates, 2);
  EXPECT_EQ(component->getEventSender(), m_sender);
  // The notifications swallow what the component throws; a null window reaches nothing.
  component->notifyHide(m_panel);
  component->initialize(nullptr);
  component->refresh(nullptr);
  EXPECT_EQ(component->m_binds, 1);
  EXPECT_EQ(component->m_updates, 2);
}

TEST_F(ComponentBaseTest, AControlAloneFollowsTheModel) {
  show();
  auto component = probe("solo");
  attach(component);
  wxWindow* solo = control("solo");
  ASSERT_NE(solo, nullptr);
  EXPECT_EQ(solo->GetFont(), createComponentFont());
  EXPECT_EQ(solo->GetToolTip(), nullptr);
  struct Case {
    State state;
    bool shown;
    bool enabled;
  };
  // Hidden comes first and Shown last, so each later step has to undo something: Disabled brings
  // the control back on screen, Shown enables it again.
  for (const Case& c : std::vector<Case>{
           {State::Hidden, false, false}, {State::Disabled, true, false}, {State::Shown, true, true}}) {
    setState(c.state);
    component->refresh(m_panel);
    EXPECT_EQ(solo->IsShown(), c.shown) << static_cast<int>(c.state);
    EXPECT_EQ(solo->IsThisEnabled(), c.enabled) << static_cast<int>(c.state);
    // Nothing of the neighbouring item is touched.
    EXPECT_TRUE(control("full")->IsShown());
    EXPECT_TRUE(control("full_label")->IsThisEnabled());
  }
}

TEST_F(ComponentBaseTest, AllFourControlsFollowTheModelButTheIconStaysReadable) {
  show();
  auto component = probe("full");
  attach(component);
  const std::vector<std::string> names = {"full", "full_label", "full_tooltip", "full_image"};
  for (const auto& name : names) EXPECT_EQ(control(name.c_str())->GetFont(), createComponentFont()) << name;
  struct Case {
    State state;
    std::vector<bool> shown;
    std::vector<bool> enabled;
  };
  // The columns follow names, so the third is the tooltip icon: enabled under Disabled so that its
  // tip can still be read, disabled under Hidden. Disabled stands on both sides of Hidden to check
  // that the icon is enabled again after hiding switched it off.
  const std::vector<Case> cases = {
      {State::Disabled, {true, true, true, true}, {false, false, true, false}},
      {State::Hidden, {false, false, false, false}, {false, false, false, false}},
      {State::Disabled, {true, true, true, true}, {false, false, true, false}},
      {State::Shown, {true, true, true, true}, {true, true, true, true}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    setState(cases[i].state);
    component->refresh(m_panel);
    for (std::size_t n = 0; n < names.size(); ++n) {
      EXPECT_EQ(control(names[n].c_str())->IsShown(), cases[i].shown[n]) << "case " << i << " " << names[n];
      EXPECT_EQ(control(names[n].c_str())->IsThisEnabled(), cases[i].enabled[n])
          << "case " << i << " " << names[n];
    }
  }
}

TEST_F(ComponentBaseTest, AFocusedControlPassesTheFocusOnBeforeItHides) {
  show();
  auto component = probe("full");
  attach(component);
  wxWindow* full = control("full");
  ASSERT_TRUE(gui::pointAndFocus(full));
  setState(State::Hidden);
  component->refresh(m_panel);
  gui::runFor(100ms);
  EXPECT_FALSE(full->IsShown());
  EXPECT_EQ(wxWindow::FindFocus(), control("after_full"));
}

TEST_F(ComponentBaseTest, TheCaptionIsAlwaysLookedUpAndAMissingIdShowsItself) {
  struct Case {
    bool translated;
    bool wordingHasCaption;
    const char* caption;
  };
  // The two cases with the caption come first because the loop never restores m_wording once it is
  // emptied. Equal results for translated true and false show that the flag has no say in
  // captions.
  for (const Case& c : std::vector<Case>{{true, true, "Full caption"},
                                         {false, true, "Full caption"},
                                         {true, false, "full_label"},
                                         {false, false, "full_label"}}) {
    if (!c.wordingHasCaption) m_wording = LangDB::create({}, {});
    auto component = probe("full", c.translated);
    // Without this reset the second case could pass on the caption the first case left in the
    // control.
    control<wxStaticText>("full_label")->SetLabel("before");
    attach(component);
    EXPECT_EQ(control<wxStaticText>("full_label")->GetLabel(), c.caption)
        << c.translated << " " << c.wordingHasCaption;
  }
}

TEST_F(ComponentBaseTest, TheTooltipFollowsTheModelAttributeAndComesBack) {
  // Built here rather than by probe, because the stale attribute must be in the model before the
  // component's constructor runs.
  m_model = std::make_shared<StringModel>(L"full", L"", true, 0, nullptr);
  m_model->setAttribute(L"full", L"left_over");
  auto component = std::make_shared<ProbeComponent>(L"full", L"full", m_wording, m_model);
  std::wstring attribute;
  ASSERT_TRUE(m_model->getAttribute(L"full", attribute));
  EXPECT_EQ(attribute, L"full_tooltip");  // the constructor resets it
  attach(component);
  const std::vector<std::string> names = {"full", "full_label", "full_tooltip", "full_image"};
  // Passes only if all four controls carry the text; on failure it names the first control that
  // differs, and a missing tooltip is reported before its text is read through the pointer.
  auto tipsAre = [&](const wxString& text) {
    for (const auto& name : names) {
      wxToolTip* tip = control(name.c_str())->GetToolTip();
      if (!tip) return testing::AssertionFailure() << name << " has no tooltip";
      if (tip->GetTip() != text) return testing::AssertionFailure() << name << ": " << tip->GetTip();
    }
    return testing::AssertionSuccess();
  };
  EXPECT_TRUE(tipsAre("Full tip"));
  m_model->setAttribute(L"full", L"other_tip");
  component->refresh(m_panel);
  EXPECT_TRUE(tipsAre("Other tip"));
  EXPECT_EQ(component->getTooltipKey(), L"other_tip");
  m_model->setAttribute(L"full", L"full_tooltip");
  component->refresh(m_panel);
  EXPECT_TRUE(tipsAre("Full tip"));
}

TEST_F(ComponentBaseTest, WithoutTooltipIconNoControlGetsATooltip) {
  auto component = probe("solo");
  attach(component);
  m_model->setAttribute(L"solo", L"other_tip");
  component->refresh(m_panel);
  EXPECT_EQ(control("solo")->GetToolTip(), nullptr);
  // The key stays at the default although the attribute says other_tip: with no icon beside the
  // item, the refresh does not take it over.
  EXPECT_EQ(component->getTooltipKey(), L"solo_tooltip");
}

TEST_F(ComponentBaseTest, CaptionsTurnBlackOnlyOnWhiteWithOtherText) {
  const wxColour grey(0x40, 0x40, 0x40);
  const wxColour green(0, 0x80, 0);
  struct Case {
    const wchar_t* panel;
    wxColour before;
    wxColour after;
  };
  // Only the first row changes: the grey text becomes black on component_panel, while the same
  // grey stays on grey_panel and green stays on black_text_panel.
  for (const Case& c : std::vector<Case>{{L"component_panel", grey, *wxBLACK},
                                         {L"grey_panel", grey, grey},
                                         {L"black_text_panel", green, green}}) {
    // The other panels are loaded into the same dialog and hold a control of the same name, so
    // each lookup below names its panel; without it control would search m_panel.
    FlowPanel* panel = std::wstring(c.panel) == L"component_panel" ? m_panel : load(c.panel);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(control("full_label", panel)->GetForegroundColour(), c.before) << c.panel;
    attach(probe("full"), panel);
    EXPECT_EQ(control("full_label", panel)->GetForegroundColour(), c.after) << c.panel;
  }
}

TEST_F(ComponentBaseTest, UnchangedAvailableValuesAreHandedOverOnlyAtInitialize) {
  auto second = std::make_shared<SwitchConstraint>();
  auto model = std::make_shared<SingleSelectListModel>(
      L"choice", L"one",
      std::vector<SingleSelectListModel::Choice>{{L"one", std::make_shared<NullConstraint>()},
                                                 {L"two", second}},
      nullptr);
  auto component = std::make_shared<ProbeListComponent>(L"choice", L"choice", m_wording, model);
  attach(component);
  component->refresh(m_panel);
  using Lists = std::vector<std::vector<std::wstring>>;
  // One entry after initialize and two refreshes: the refreshes found the same values and handed
  // nothing over. The outer parentheses keep the macro from splitting its arguments at the commas
  // in the braces.
  EXPECT_EQ(component->m_handedOver, (Lists{{L"one", L"two"}}));
  second->m_disabled = true;
  component->refresh(m_panel);
  component->refresh(m_panel);
  EXPECT_EQ(component->m_handedOver, (Lists{{L"one", L"two"}, {L"one"}}));
  EXPECT_EQ(component->getAvailableValues(), (std::vector<std::wstring>{L"one"}));
}

TEST_F(ComponentBaseTest, FocusGoesToAFocusableControlAndSelectsItsText) {
  show();
  auto missing = probe("no_such_item");
  attach(missing);
  // Made after missing, so m_rule now belongs to this probe and the later setState disables the
  // field.
  auto full = probe("full");
  attach(full);
  EXPECT_FALSE(missing->isFocusable(m_panel));
  EXPECT_FALSE(full->isFocusable(nullptr));
  auto* field = control<wxTextCtrl>("full");
  field->ChangeValue("hello");
  // A cursor at 2 with nothing selected makes sure that the selection 0 to 5 read below, the whole
  // of "hello", was made by setFocus.
  field->SetInsertionPoint(2);
  EXPECT_TRUE(full->isFocusable(m_panel));
  full->setFocus(m_panel);
  EXPECT_TRUE(gui::runUntil([&] { return wxWindow::FindFocus() == field; }));
  long from = 0;
  long to = 0;
  field->GetSelection(&from, &to);
  EXPECT_EQ(from, 0);
  EXPECT_EQ(to, 5);
  setState(State::Disabled);
  full->refresh(m_panel);
  EXPECT_FALSE(full->isFocusable(m_panel));
}

TEST_F(ComponentBaseTest, TextsAreWordingOnlyWhenTranslated) {
  struct Case {
    bool translated;
    std::wstring text;
    std::wstring inContext;
    std::wstring contextFallback;
  };
  // In context the component's name is put before the key: next under go finds go_next. There is
  // no go_later, so later falls back to its own entry, "Later alone". Untranslated, the keys come
  // back as they are, even though the wording has entries for them.
  for (const Case& c : std::vector<Case>{{true, L"Beta alone", L"Next in context", L"Later alone"},
                                         {false, L"beta", L"next", L"later"}}) {
    auto model = std::make_shared<StringModel>(L"go", L"", c.translated, 0, nullptr);
    ProbeComponent component(L"go", L"go", m_wording, model);
    EXPECT_EQ(component.getText(L"beta", {}), c.text);
    EXPECT_EQ(component.getOwnText(), c.translated ? L"Go text" : L"go");
    EXPECT_EQ(component.getTextInContext(L"next", {}), c.inContext);
    EXPECT_EQ(component.getTextInContext(L"later", {}), c.contextFallback);
  }
}

TEST_F(ComponentBaseTest, TheHiddenItemLeavesOnlyTheBackground) {
  auto disabledRule = std::make_shared<SwitchConstraint>();
  disabledRule->m_disabled = true;
  auto hiddenRule = std::make_shared<SwitchConstraint>();
  hiddenRule->m_hidden = true;
  for (auto [name, rule] : std::vector<std::pair<std::wstring, std::shared_ptr<Constraint>>>{
           {L"shown_item", nullptr}, {L"disabled_item", disabledRule}, {L"hidden_item", hiddenRule}}) {
    auto model = choiceModel(name, L"", {L""}, rule);
    attach(PushButton::create(name, name, m_wording, model, false));
  }
  show();
  const wxImage panel = gui::grabWindow(m_panel);
  ASSERT_TRUE(panel.IsOk());
  EXPECT_FALSE(gui::saveScreenshot(panel, "disabled_and_hidden").empty());
  EXPECT_FALSE(control("disabled_item")->IsThisEnabled());
  EXPECT_FALSE(control("hidden_item")->IsShown());
  // GetRect is relative to the parent, and the grab is of the panel, so the rectangle fits the
  // image unshifted. Zero also needs the panel's background to be pure white there, as a pixel of
  // another shade counts.
  EXPECT_EQ(nonWhitePixels(panel, control("hidden_item")->GetRect()), 0);
  // The shown item's rectangle is not flat background.
  EXPECT_GT(nonWhitePixels(panel, control("shown_item")->GetRect()), 0);
}

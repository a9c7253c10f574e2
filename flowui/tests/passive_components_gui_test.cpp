// Texts, pictures, frames and progress bars on a real panel: what each shows for the values its
// model holds, which windows it leaves alone, and the controls of another class under its name.
#include <wx/gauge.h>
#include <wx/radiobut.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include <functional>
#include <optional>

#include "flowui/CustomControls.h"
#include "flowui/GridComponent.h"
#include "flowui/GroupBox.h"
#include "flowui/ProgressBar.h"
#include "flowui/StaticBitmap.h"
#include "flowui/StaticText.h"
#include "flowui/UIFonts.h"
#include "flowui/tests/component_fixture.h"

// A static text that counts the label changes made on it; the layout makes it from its subclass name.
class LabelCountingText : public wxStaticText {
 public:
  // Needed by the dynamic class macros: wxWidgets makes the object by name without arguments, and
  // its window is created in a second step.
  LabelCountingText() = default;
  // SetLabel is virtual, so calls through a wxStaticText pointer are counted too. Labels may be
  // set while the window is being built, so tests compare differences and not totals.
  void SetLabel(const wxString& label) override {
    ++m_labelChanges;
    wxStaticText::SetLabel(label);
  }
  int m_labelChanges = 0;

 private:
  wxDECLARE_DYNAMIC_CLASS(LabelCountingText);
};
// Enters the class name in the wxWidgets class table, where the layout loader looks up a subclass
// name.
wxIMPLEMENT_DYNAMIC_CLASS(LabelCountingText, wxStaticText);

// A progress bar that counts its pulses.
class PulseCountingBar : public ProgressBarImpl {
 public:
  // A pulse leaves no position that a test could read back, so the calls are counted before being
  // passed on.
  void Pulse() override {
    ++m_pulses;
    ProgressBarImpl::Pulse();
  }
  int m_pulses = 0;

 private:
  wxDECLARE_DYNAMIC_CLASS(PulseCountingBar);
};
// ProgressBarImpl is named as the base here, so the wxWidgets class checks accept this bar
// wherever they ask for a ProgressBarImpl.
wxIMPLEMENT_DYNAMIC_CLASS(PulseCountingBar, ProgressBarImpl);

using namespace std::chrono_literals;
using namespace tessaband::flowui;
using namespace tessaband::flowui::test;
namespace gui = tessaband::test::gui;

namespace {

// A text model whose value can be made unreadable.
class SwitchReadableModel : public StringModel {
 public:
  SwitchReadableModel(std::wstring name, std::wstring value)
      : StringModel(std::move(name), std::move(value), false, 0, nullptr) {}
  // When the switch is off the base is not called, so the caller gets false and its string stays
  // as it was.
  bool getString(std::wstring& value) const override { return m_readable && StringModel::getString(value); }
  bool m_readable = true;
};

// Fixture for the table and for the creation tests. The rows of the table are free lambdas that
// get a PassiveTest reference, which is why the helpers are public and the base's protected
// members are re-exported with using declarations.
class PassiveTest : public ComponentTest {
 public:
  using ComponentTest::m_models;
  using ComponentTest::m_wording;

  void attachHere(const std::shared_ptr<Component>& component) { attach(component, m_passive); }
  void showHere() { show(); }

  // The base must run first, since it provides the panel that is hidden here. A fatal failure in
  // SetUp makes GoogleTest skip the test body, so tests can use m_passive without checking it.
  void SetUp() override {
    ComponentTest::SetUp();
    m_panel->Hide();
    m_passive = load(L"passive_panel");
    ASSERT_NE(m_passive, nullptr);
  }

  // The keys are what translated models hold as their value: a model with "hello" shows "Hello".
  // Frames are the exception, as their key is the frame's own name while their model's value is
  // empty. The $ tokens are the ones a dynamic text replaces.
  LangDB::Table wording() const override {
    return {
        {L"hello", L"Hello"},
        {L"bye", L"Goodbye"},
        {L"err", L"Something failed"},
        {L"err2", L"Something else failed"},
        {L"dyn", L"Done: $progress %"},
        {L"state_word", L"halfway"},
        {L"dyn_state", L"State: $state"},
        {L"frame_absent", L"Directions"},
        {L"frame_present", L"Present frame"},
        {L"long",
         L"A long text that is far wider than its two hundred pixels, so that it has to wrap onto "
         L"several lines inside its own rectangle"},
    };
  }

  // The model also goes into the container, because a dynamic text finds the models of its
  // placeholders there by name.
  std::shared_ptr<StringModel> text(const std::wstring& name, const std::wstring& value, bool translated) {
    auto model = std::make_shared<StringModel>(name, value, translated, 0, nullptr);
    m_models->addModel(model);
    return model;
  }

  // Changing a model does not touch the control; the refresh carries the new value over. The
  // assertion is fatal only for this helper, so after a failed setString the calling test goes on.
  void put(const std::shared_ptr<ViewModel>& model, const std::wstring& value,
           const std::shared_ptr<Component>& c) {
    ASSERT_TRUE(model->setString(value));
    c->refresh(m_passive);
  }

  template <typename T = wxWindow>
  T* passive(const char* name) {
    return control<T>(name, m_passive);
  }

  wxString label(const char* name) { return passive(name)->GetLabel(); }

  // The colour at the centre of the picture's bitmap.
  wxColour centreOf(const char* name) {
    // The sample point is fixed at (20, 20), so the pictures need at least 21 pixels in each
    // direction. Without a bitmap the null colour is returned, which makes a comparison fail
    // instead of reading pixels that do not exist.
    const wxBitmap bitmap = passive<wxStaticBitmap>(name)->GetBitmap();
    if (!bitmap.IsOk()) return wxNullColour;
    const wxImage image = bitmap.ConvertToImage();
    return wxColour(image.GetRed(20, 20), image.GetGreen(20, 20), image.GetBlue(20, 20));
  }

  FlowPanel* m_passive = nullptr;
};

// ---- The edge cases, one table ----

struct EdgeCase {
  // Becomes part of the test's name, so it must be unique in the table and made of letters, digits
  // and underscores.
  const char* name;
  std::function<void(PassiveTest&)> run;
};

// GoogleTest uses this to print the parameter; otherwise it would dump the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const EdgeCase& c) { return out << c.name; }

class PassiveEdges : public PassiveTest, public ::testing::WithParamInterface<EdgeCase> {};

// The colours at the sample points of test_picture and other_picture, compared exactly.
const wxColour kBlue(20, 60, 200);
const wxColour kGreen(30, 160, 60);

// The lambdas create nothing until their test runs, when a fresh fixture is passed in. An ASSERT
// inside one returns from the lambda, which ends that case, since the test body consists of this
// call alone.
const EdgeCase kEdges[] = {
    {"AnEqualLabelIsNotSetAgain",
     [](PassiveTest& t) {
       auto model = t.text(L"plain", L"hello", true);
       auto c = StaticText::create(L"plain", L"plain", t.m_wording, model, createDefaultFont());
       t.attachHere(c);
       auto* counting = t.passive<LabelCountingText>("plain");
       ASSERT_NE(counting, nullptr);
       EXPECT_EQ(t.label("plain"), "Hello");
       // The baseline is taken after attaching, which has already set the label. Two refreshes
       // with the same text must add nothing, and the new text must add exactly one change.
       const int changes = counting->m_labelChanges;
       c->refresh(t.m_passive);
       c->refresh(t.m_passive);
       EXPECT_EQ(counting->m_labelChanges, changes);
       t.put(model, L"bye", c);
       EXPECT_EQ(t.label("plain"), "Goodbye");
       EXPECT_EQ(counting->m_labelChanges, changes + 1);
     }},
    {"AnEmptyDetailShowsOnlyTheMessage",
     [](PassiveTest& t) {
       // An empty detail adds neither a line break nor parentheses. Once it holds "code 42", that
       // text follows in parentheses on a line of its own.
       auto detail = t.text(L"detail", L"", false);
       auto c = ErrorMessageText::create(L"message", L"message", t.m_wording,
                                         t.text(L"message", L"err", true), detail, createDefaultFont());
       t.attachHere(c);
       EXPECT_EQ(t.label("message"), "Something failed");
       t.put(detail, L"code 42", c);
       EXPECT_EQ(t.label("message"), "Something failed\n(code 42)");
     }},
    {"RightToLeftTheDetailLineReadsRightToLeft",
     [](PassiveTest& t) {
       auto detail = t.text(L"detail", L"E-42", false);
       auto c = ErrorMessageText::create(L"message", L"message", t.m_wording,
                                         t.text(L"message", L"err", true), detail, createDefaultFont());
       // Has to come before attaching, because the label is composed at that point and the
       // window's direction decides whether the mark is inserted.
       t.m_passive->FindWindow("message")->SetLayoutDirection(wxLayout_RightToLeft);
       t.attachHere(c);
       // A right-to-left mark opens the line, so that a code of Latin letters and digits stands
       // under the message at the right rather than at the left.
       EXPECT_EQ(t.label("message"), wxString(L"Something failed\n\u200F(E-42)"));
     }},
    {"AnUnreadableDetailLeavesTheLabel",
     [](PassiveTest& t) {
       auto detail = std::make_shared<SwitchReadableModel>(L"detail", L"D");
       auto model = t.text(L"message", L"err", true);
       auto c =
           ErrorMessageText::create(L"message", L"message", t.m_wording, model, detail, createDefaultFont());
       t.attachHere(c);
       EXPECT_EQ(t.label("message"), "Something failed\n(D)");
       // The message does change to "err2" below, but the label is replaced as a whole or not at
       // all: with the detail unreadable, even the new message is withheld.
       detail->m_readable = false;
       t.put(model, L"err2", c);
       EXPECT_EQ(t.label("message"), "Something failed\n(D)");
     }},
    {"APlaceholderGetsAModelAtBind",
     [](PassiveTest& t) {
       // No model named progress_item exists yet. Attaching adds an untranslated, empty one to the
       // container, so that code which fills it later finds it there.
       auto c = DynamicText::create(L"dynamic", L"dynamic", t.m_wording, t.text(L"dynamic", L"dyn", true),
                                    createDefaultFont(), t.m_models, {{L"$progress", L"progress_item"}});
       t.attachHere(c);
       std::shared_ptr<ViewModel> made;
       ASSERT_TRUE(t.m_models->getModel(L"progress_item", made));
       EXPECT_FALSE(made->isTranslated());
       EXPECT_EQ(made->getKind(), ViewModel::KIND_STRING);
       // The two spaces are those on either side of $progress in the wording, with the empty value
       // between them.
       EXPECT_EQ(t.label("dynamic"), "Done:  %");
       t.put(made, L"40", c);
       EXPECT_EQ(t.label("dynamic"), "Done: 40 %");
     }},
    {"ATranslatedPlaceholderModelShowsItsWording",
     [](PassiveTest& t) {
       // Two lookups take place: "dyn_state" gives "State: $state", and the placeholder's model is
       // translated, so "state_word" becomes "halfway" before it is inserted.
       t.text(L"state", L"state_word", true);
       auto c =
           DynamicText::create(L"dynamic", L"dynamic", t.m_wording, t.text(L"dynamic", L"dyn_state", true),
                               createDefaultFont(), t.m_models, {{L"$state", L"state"}});
       t.attachHere(c);
       EXPECT_EQ(t.label("dynamic"), "State: halfway");
     }},
    {"AnUntranslatedDynamicTextShowsItsValue",
     [](PassiveTest& t) {
       // The placeholder has a model with a value, yet it is not replaced: an untranslated text is
       // shown as it stands, without lookup or substitution.
       t.text(L"progress_item", L"40", false);
       auto c = DynamicText::create(L"dynamic", L"dynamic", t.m_wording,
                                    t.text(L"dynamic", L"dyn $progress", false), createDefaultFont(),
                                    t.m_models, {{L"$progress", L"progress_item"}});
       t.attachHere(c);
       EXPECT_EQ(t.label("dynamic"), "dyn $progress");
     }},
    {"AnEmptyPictureNameHidesThePictureForGood",
     [](PassiveTest& t) {
       auto model = t.text(L"picture", L"", false);
       auto c = StaticBitmap::create(L"picture", L"picture", t.m_wording, model);
       t.attachHere(c);
       EXPECT_FALSE(t.passive("picture")->IsShown());
       // The new name is loaded and recorded, but the window stays hidden, because a picture
       // attached with an empty name is not shown again by a later value.
       t.put(model, L"test_picture", c);
       EXPECT_EQ(std::static_pointer_cast<StaticBitmap>(c)->getShownName(), L"test_picture");
       EXPECT_EQ(t.centreOf("picture"), kBlue);
       EXPECT_FALSE(t.passive("picture")->IsShown());
     }},
    {"PicturesABThenAShowAAgain",
     [](PassiveTest& t) {
       auto model = t.text(L"picture", L"test_picture", false);
       auto c = StaticBitmap::create(L"picture", L"picture", t.m_wording, model);
       t.attachHere(c);
       EXPECT_TRUE(t.passive("picture")->IsShown());
       EXPECT_EQ(t.centreOf("picture"), kBlue);
       t.put(model, L"other_picture", c);
       EXPECT_EQ(t.centreOf("picture"), kGreen);
       // Names match without regard to case, so this is the first picture again. Going back to it
       // must replace the green one.
       t.put(model, L"TEST_PICTURE", c);
       EXPECT_EQ(t.centreOf("picture"), kBlue);
       // The picture has the magenta mask.
       ASSERT_NE(t.passive<wxStaticBitmap>("picture")->GetBitmap().GetMask(), nullptr);
     }},
    {"APathOrAnUnknownNameShowsNothing",
     [](PassiveTest& t) {
       auto model = t.text(L"blank_picture", L"../x", false);
       auto c = StaticBitmap::create(L"blank_picture", L"blank_picture", t.m_wording, model);
       t.attachHere(c);
       // The bare name test_picture does load in other cases, so what is refused here is the form
       // with directories. TB_SOURCE_DIR has to be a string literal, as it is joined with its
       // neighbour at compile time.
       for (const wchar_t* name : {L"/etc/passwd", L"../tests/layouts/test_picture.bmp",
                                   TB_SOURCE_DIR L"/flowui/tests/layouts/test_picture.bmp", L"missing"}) {
         t.put(model, name, c);
         EXPECT_FALSE(t.passive<wxStaticBitmap>("blank_picture")->GetBitmap().IsOk()) << name;
       }
       // A refused name is not recorded as shown, so the recorded name matches the blank control.
       EXPECT_TRUE(std::static_pointer_cast<StaticBitmap>(c)->getShownName().empty());
     }},
    {"AGroupBoxOfTheLayoutMakesNothing",
     [](PassiveTest& t) {
       // The layout already has this box, so no window is added. It keeps the layout's caption
       // even though the wording table has an entry for its name.
       const size_t before = t.m_passive->GetChildren().size();
       t.attachHere(GroupBox::create(L"frame_present", L"frame_present", t.m_wording,
                                     t.text(L"frame_present", L"", true), 10, 10, 50));
       EXPECT_EQ(t.m_passive->GetChildren().size(), before);
       EXPECT_EQ(t.label("frame_present"), "layout");
     }},
    {"AMissingGroupBoxIsMadeAndClicksStillReachItsButtons",
     [](PassiveTest& t) {
       // The numbers are left, top and height, giving a box at (10, 220) that is 75 high. The
       // width of 555 comes from the component.
       t.attachHere(GroupBox::create(L"frame_absent", L"frame_absent", t.m_wording,
                                     t.text(L"frame_absent", L"", true), 10, 220, 75));
       auto* box = t.passive<wxStaticBox>("frame_absent");
       ASSERT_NE(box, nullptr);
       EXPECT_EQ(box->GetRect(), wxRect(10, 220, 555, 75));
       EXPECT_EQ(box->GetLabel(), "Directions");
       EXPECT_EQ(box->GetForegroundColour(), *wxBLACK);
       // The panel must be on screen before its pixels can be read or a click can arrive.
       t.showHere();
       auto* south = t.passive<wxRadioButton>("south");
       // The frame paints nothing over the buttons it surrounds: the button's circle and caption show.
       const wxImage drawn = gui::grabWindow(south);
       // Pixels with a red value below 200 count as drawn. More than 20 of them mean that the
       // button is not covered by blank background.
       int marks = 0;
       for (int y = 0; y < drawn.GetHeight(); ++y)
         for (int x = 0; x < drawn.GetWidth(); ++x) marks += drawn.GetRed(x, y) < 200 ? 1 : 0;
       EXPECT_GT(marks, 20);
       // The point lies near the left edge at half height, where the button's circle is. The click
       // is handled by the event loop, so the test waits for the value instead of reading it at
       // once.
       gui::click(south, wxPoint(8, south->GetSize().y / 2));
       EXPECT_TRUE(gui::runUntil([&] { return south->GetValue(); }));
     }},
    {"ProgressValues",
     [](PassiveTest& t) {
       auto model = t.text(L"bar", L"0", false);
       auto c = ProgressBar::create(L"bar", L"bar", t.m_wording, model);
       t.attachHere(c);
       auto* bar = t.passive<PulseCountingBar>("bar");
       ASSERT_NE(bar, nullptr);
       EXPECT_EQ(bar->GetRange(), 100);
       // The order matters, because a refused value leaves the bar where the previous row put it.
       // 150 is limited to 100 and -5 to 0, while "12abc" is read as 12 and "abc" keeps that 12.
       // 1099511627776 is 2 to the power of 40, so cutting it to 32 bits would give 0 instead of
       // the 12 expected. The last row is one below the 32-bit minimum and keeps 55.
       const struct {
         const wchar_t* value;
         int position;
       } steps[] = {{L"150", 100},  {L"-5", 0},          {L"12abc", 12}, {L"abc", 12}, {L"1099511627776", 12},
                    {L"  +30", 30}, {L"completed", 100}, {L"stop", 0},   {L"55", 55},  {L"-2147483649", 55}};
       for (const auto& step : steps) {
         t.put(model, step.value, c);
         EXPECT_EQ(bar->GetValue(), step.position) << StringUtl::toUtf8(step.value);
       }
       // Counted from here, so that pulses made earlier do not matter.
       const int pulses = bar->m_pulses;
       t.put(model, L"running", c);
       EXPECT_EQ(bar->m_pulses, pulses + 1);
       // A running bar moves at every refresh, its value unchanged.
       c->refresh(t.m_passive);
       EXPECT_EQ(bar->m_pulses, pulses + 2);
       // After a pulse the same number applies again.
       t.put(model, L"55", c);
       EXPECT_EQ(bar->GetValue(), 55);
     }},
    // A progress answer refreshes only the controls whose state moved: what a text or a bar showed
    // stays untouched until its model's value, its rule, its placeholders or the wording change.
    {"ARefreshWithNothingChangedLeavesTheControls",
     [](PassiveTest& t) {
       auto model = t.text(L"plain", L"hello", true);
       auto c = StaticText::create(L"plain", L"plain", t.m_wording, model, createDefaultFont());
       t.attachHere(c);
       wxWindow* text = t.passive("plain");
       // Hiding the window directly makes an unwanted update visible: a refresh that reapplied its
       // state would show the window again. The changed value below does exactly that, along with
       // the new label.
       text->Hide();  // behind the component's back
       c->refresh(t.m_passive);
       EXPECT_FALSE(text->IsShown());
       t.put(model, L"bye", c);
       EXPECT_TRUE(text->IsShown());
       EXPECT_EQ(t.label("plain"), "Goodbye");
     }},
    {"WhatATextShowsFollowsEachOfItsSources",
     [](PassiveTest& t) {
       // The rule is kept in a local variable so that the test can flip it after the model has
       // taken it.
       auto rule = std::make_shared<SwitchConstraint>();
       auto model = std::make_shared<StringModel>(L"dynamic", L"dyn", true, 0, rule);
       t.m_models->addModel(model);
       auto c = DynamicText::create(L"dynamic", L"dynamic", t.m_wording, model, createDefaultFont(),
                                    t.m_models, {{L"$progress", L"progress_item"}});
       t.attachHere(c);
       std::shared_ptr<ViewModel> item;
       ASSERT_TRUE(t.m_models->getModel(L"progress_item", item));
       wxWindow* text = t.passive("dynamic");
       t.put(item, L"40", c);
       EXPECT_EQ(t.label("dynamic"), "Done: 40 %");
       // Only the placeholder's model moves here; the text's own value is still "dyn".
       t.put(item, L"41", c);
       EXPECT_EQ(t.label("dynamic"), "Done: 41 %");
       // Hiding changes no model value, so the component has to ask the rule at each refresh and
       // cannot rely on an unchanged text.
       rule->m_hidden = true;
       c->refresh(t.m_passive);
       EXPECT_FALSE(text->IsShown());
       rule->m_hidden = false;
       c->refresh(t.m_passive);
       EXPECT_TRUE(text->IsShown());
       // New wording (an overlay) over the same values.
       LangDB::Table table = t.wording();
       table[L"dyn"] = L"Downloaded: $progress %";
       // The table is replaced inside the wording object that the component already holds, so a
       // refresh is enough. The 41 comes from the model and survives the change.
       ASSERT_TRUE(t.m_wording->assignTables(table, {}));
       c->refresh(t.m_passive);
       EXPECT_EQ(t.label("dynamic"), "Downloaded: 41 %");
     }},
    {"APlainGaugeIsNoProgressBar",
     [](PassiveTest& t) {
       // The control is a wxGauge but not a ProgressBarImpl, so the 60 is not applied and the
       // gauge keeps its initial 0.
       auto model = t.text(L"plain_gauge", L"60", false);
       t.attachHere(ProgressBar::create(L"plain_gauge", L"plain_gauge", t.m_wording, model));
       EXPECT_EQ(t.passive<wxGauge>("plain_gauge")->GetValue(), 0);
     }},
    {"WindowsOfAnotherClassAreLeftAlone",
     [](PassiveTest& t) {
       // Three kinds of text are aimed at the same button. Had one of them accepted it, the
       // caption "layout" would have been replaced.
       t.attachHere(StaticText::create(L"button_as_text", L"button_as_text", t.m_wording,
                                       t.text(L"button_as_text", L"hello", true), createDefaultFont()));
       t.attachHere(ErrorMessageText::create(L"button_as_text", L"e", t.m_wording, t.text(L"e", L"err", true),
                                             t.text(L"d", L"D", false), createDefaultFont()));
       t.attachHere(DynamicText::create(L"button_as_text", L"y", t.m_wording, t.text(L"y", L"dyn", true),
                                        createDefaultFont(), t.m_models, {}));
       EXPECT_EQ(t.label("button_as_text"), "layout");
       t.attachHere(StaticBitmap::create(L"text_as_picture", L"text_as_picture", t.m_wording,
                                         t.text(L"text_as_picture", L"test_picture", false)));
       EXPECT_EQ(t.label("text_as_picture"), "layout");
       t.attachHere(ProgressBar::create(L"text_as_bar", L"text_as_bar", t.m_wording,
                                        t.text(L"text_as_bar", L"50", false)));
       EXPECT_EQ(t.label("text_as_bar"), "layout");
     }},
    {"ALongTextKeepsItsRectangle",
     [](PassiveTest& t) {
       auto* text = t.passive<wxStaticText>("long_text");
       // Taken before attaching, because a wxStaticText may resize itself to fit when its label is
       // set. Growing past 200 pixels would run into the control beside it.
       const wxRect before = text->GetRect();
       t.attachHere(StaticText::create(L"long_text", L"long_text", t.m_wording,
                                       t.text(L"long_text", L"long", true), createDefaultFont()));
       t.showHere();
       EXPECT_EQ(text->GetRect(), before);
       EXPECT_EQ(before.width, 200);
       EXPECT_FALSE(text->GetRect().Intersects(t.passive("beside_long")->GetRect()));
       // The comparison covers the beginning alone, since wrapping can put line breaks further
       // along in the label.
       EXPECT_TRUE(text->GetLabel().StartsWith("A long text"));
     }},
    {"TextsTakeTheirOwnFontAndBlackOnWhite",
     [](PassiveTest& t) {
       const wxFont title = createTitleFont();
       t.attachHere(
           StaticText::create(L"plain", L"plain", t.m_wording, t.text(L"plain", L"hello", true), title));
       // Fonts are compared by pixel height, which is enough to show that the font given to create
       // reached the control.
       EXPECT_EQ(t.passive("plain")->GetFont().GetPixelSize().y, title.GetPixelSize().y);
       EXPECT_EQ(t.passive("plain")->GetForegroundColour(), *wxBLACK);
     }},
};

TEST_P(PassiveEdges, Case) { GetParam().run(*this); }

// The generator gives names such as Table/PassiveEdges.Case/ProgressValues, so a single row can be
// picked with a filter; by default GoogleTest would number the rows.
INSTANTIATE_TEST_SUITE_P(Table, PassiveEdges, ::testing::ValuesIn(kEdges),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Creation ----

TEST_F(PassiveTest, CreateRefusesMissingArguments) {
  // These complete arguments are shared by the rows below, so that each row lacks just one thing
  // and a refusal can be put down to it.
  auto model = text(L"m", L"", false);
  auto table = std::make_shared<ModelTableModel>(L"t", ModelTableModel::Table{}, nullptr);
  auto settings = std::make_shared<GridComponent::GridInfo_S_>();
  const wxFont font = createDefaultFont();
  // The components are created while the array is being filled. Creation answers a missing
  // argument with a null pointer, and the loop afterwards names the row that was not refused.
  const struct {
    const char* what;
    std::shared_ptr<Component> made;
  } refusals[] = {
      {"text, no XRC name", StaticText::create(L"", L"m", m_wording, model, font)},
      {"text, no name", StaticText::create(L"x", L"", m_wording, model, font)},
      {"text, no wording", StaticText::create(L"x", L"m", nullptr, model, font)},
      {"text, no model", StaticText::create(L"x", L"m", m_wording, nullptr, font)},
      {"message, no detail", ErrorMessageText::create(L"x", L"m", m_wording, model, nullptr, font)},
      {"dynamic, no container", DynamicText::create(L"x", L"m", m_wording, model, font, nullptr, {})},
      {"picture, no model", StaticBitmap::create(L"x", L"m", m_wording, nullptr)},
      {"frame, no name", GroupBox::create(L"x", L"", m_wording, model, 0, 0, 10)},
      {"bar, no wording", ProgressBar::create(L"x", L"m", nullptr, model)},
      {"grid, no settings", GridComponent::create(L"x", L"t", m_wording, table, nullptr)},
      {"grid, no size record", GridComponent::create(L"x", L"t", m_wording, table,
                                                     std::make_shared<GridComponent::GridInfo_S_>(
                                                         GridComponent::GridInfo_S_{nullptr}))},
  };
  for (const auto& refusal : refusals) EXPECT_FALSE(refusal.made) << refusal.what;
  // The counterpart with complete arguments. One model may serve as both message and detail, an
  // empty placeholder map is accepted, and default grid settings pass where a null size record
  // does not.
  EXPECT_TRUE(StaticText::create(L"x", L"m", m_wording, model, font));
  EXPECT_TRUE(ErrorMessageText::create(L"x", L"m", m_wording, model, model, font));
  EXPECT_TRUE(DynamicText::create(L"x", L"m", m_wording, model, font, m_models, {}));
  EXPECT_TRUE(StaticBitmap::create(L"x", L"m", m_wording, model));
  EXPECT_TRUE(GroupBox::create(L"x", L"m", m_wording, model, 0, 0, 10));
  EXPECT_TRUE(ProgressBar::create(L"x", L"m", m_wording, model));
  EXPECT_TRUE(GridComponent::create(L"x", L"t", m_wording, table, settings));
}

// Reading needs neither window nor model, so no fixture is used. Leading blanks and one sign are
// accepted, and digits are read up to the first other character, so "0x10" gives 0. Without a
// digit, or beyond 32 bits, there is no result. The limits 0 and 100 are not applied here: -5
// stays -5 and is limited when a bar shows it.
TEST(ProgressPosition, ReadsADecimalNumberFromTheStartWithin32Bits) {
  const struct {
    const wchar_t* text;
    // An empty optional keeps "no number" apart from a real 0. The lowest value is written as
    // -2147483647 - 1 because 2147483648 does not fit an int literal.
    std::optional<int> position;
  } cases[] = {
      {L"0", 0},
      {L"42", 42},
      {L" \t7", 7},
      {L"+8", 8},
      {L"-5", -5},
      {L"12abc", 12},
      {L"abc", std::nullopt},
      {L"", std::nullopt},
      {L"-", std::nullopt},
      {L"2147483647", 2147483647},
      {L"2147483648", std::nullopt},
      {L"-2147483648", -2147483647 - 1},
      {L"1099511627776", std::nullopt},
      {L"99999999999999999999999", std::nullopt},
      {L"0x10", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ProgressBar::readPosition(c.text), c.position) << StringUtl::toUtf8(c.text);
}

}  // namespace

// The layout-fault check of the GUI harness, on panels that each hold one fault and on ones that
// hold none.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/grid.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include <functional>
#include <ostream>

#include "testsupport/gui/gui_harness.h"
#include "testsupport/gui/layout_check.h"

namespace gui = tessaband::test::gui;

namespace {

// One row of the table: build fills an empty panel, and the check must then report exactly these
// kinds, in this order and number. An empty list means the panel must give no fault, so a false
// alarm fails the test just as a missed fault does.
struct FaultCase {
  // Becomes part of the generated test's name, so it must be unique in the table and hold letters,
  // digits or underscores.
  const char* name;
  std::function<void(wxPanel*)> build;
  std::vector<std::string> kinds;  // the faults found, in order
};

// GoogleTest prints a parameter through this operator; without it a failure would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& out, const FaultCase& c) { return out << c.name; }

// A grid of `rows` rows of one 100-pixel column, each `rowHeight` high, the first cell's text
// `first`, the others one word; with or without its scroll bars.
wxGrid* grid(wxWindow* parent, int rows, int rowHeight, const wxString& first, bool scrollBars) {
  auto* g = new wxGrid(parent, wxID_ANY, wxPoint(10, 10), wxSize(200, 150), 0, "grid");
  g->CreateGrid(rows, 1);
  // The column is narrower than the longer texts, so the height a cell needs depends on how its
  // text wraps within 100 pixels.
  g->SetColSize(0, 100);
  // The label row takes 20 of the 150 pixels of height. Three rows of 40 need 120 more and fit,
  // while twelve rows of 24 need 288 and run past the bottom.
  g->SetColLabelSize(20);
  g->SetRowLabelSize(0);
  // The rows exist already, so the second argument is needed to resize them too and not just rows
  // added later.
  g->SetDefaultRowSize(rowHeight, true);
  g->SetCellValue(0, 0, first);
  for (int r = 1; r < rows; ++r) g->SetCellValue(r, 0, "word");
  if (!scrollBars) g->ShowScrollbars(wxSHOW_SB_NEVER, wxSHOW_SB_NEVER);
  return g;
}

// wxST_NO_AUTORESIZE keeps the control at the size given instead of letting it follow its label,
// so a text can be made too large for its control.
wxStaticText* fixedText(wxWindow* parent, const char* name, const wxString& text, wxPoint pos, wxSize size) {
  return new wxStaticText(parent, wxID_ANY, text, pos, size, wxST_NO_AUTORESIZE, name);
}

const FaultCase kCases[] = {
    {"NoFault",
     [](wxPanel* p) {
       new wxButton(p, wxID_ANY, "OK", wxPoint(10, 10), wxSize(100, 34), 0, wxDefaultValidator, "ok");
       // The box spans x 10 to 310 and y 60 to 180, and both the radio button and the check box
       // lie wholly within it. A control inside a group box must not count as an overlap.
       new wxStaticBox(p, wxID_ANY, "Group", wxPoint(10, 60), wxSize(300, 120), 0, "group");
       new wxRadioButton(p, wxID_ANY, "One", wxPoint(20, 90), wxSize(150, 24), wxRB_GROUP, wxDefaultValidator,
                         "one");
       new wxCheckBox(p, wxID_ANY, "Tick", wxPoint(20, 130), wxSize(150, 24), 0, wxDefaultValidator, "tick");
       fixedText(p, "text", "Two words", wxPoint(10, 200), wxSize(200, 40));
     },
     {}},
    {"AControlOutsideItsPanel",
     [](wxPanel* p) {
       // The right edge falls at 350 + 100 = 450, past the 320 the panel is created with and past
       // the dialog's 360.
       new wxButton(p, wxID_ANY, "OK", wxPoint(350, 10), wxSize(100, 34), 0, wxDefaultValidator, "ok");
     },
     {"outside"}},
    {"OverlappingSiblings",
     [](wxPanel* p) {
       new wxButton(p, wxID_ANY, "A", wxPoint(10, 10), wxSize(100, 34), 0, wxDefaultValidator, "a");
       // A covers x 10 to 110 and y 10 to 44, B covers x 60 to 160 and y 20 to 54, so they share
       // an area of 50 by 24 pixels. The pair must give one fault, not one for each button.
       new wxButton(p, wxID_ANY, "B", wxPoint(60, 20), wxSize(100, 34), 0, wxDefaultValidator, "b");
     },
     {"overlap"}},
    {"AGroupBoxCrossingAControl",
     [](wxPanel* p) {
       new wxStaticBox(p, wxID_ANY, "Group", wxPoint(10, 10), wxSize(150, 100), 0, "group");
       // Runs from x 100 to 220 while the box ends at 160: partly in and partly out, which counts
       // as an overlap where full containment does not.
       new wxCheckBox(p, wxID_ANY, "Tick", wxPoint(100, 40), wxSize(120, 24), 0, wxDefaultValidator, "tick");
     },
     {"overlap"}},
    {"ANarrowButton",
     [](wxPanel* p) {
       new wxButton(p, wxID_ANY, "A rather long caption", wxPoint(10, 10), wxSize(50, 34), 0,
                    wxDefaultValidator, "narrow");
     },
     {"narrow"}},
    {"ANarrowCheckBox",
     [](wxPanel* p) {
       new wxCheckBox(p, wxID_ANY, "A rather long caption", wxPoint(10, 10), wxSize(60, 24), 0,
                      wxDefaultValidator, "narrow");
     },
     {"narrow"}},
    {"AClippedText",
     [](wxPanel* p) {
       // The control is 20 pixels high, too low for the several lines this text needs at a width
       // of 120.
       fixedText(p, "clipped", "A text of many words that cannot fit on one line of this width",
                 wxPoint(10, 10), wxSize(120, 20));
     },
     {"clipped"}},
    {"AGridWhoseRowsFitTheirTexts", [](wxPanel* p) { grid(p, 3, 40, "Two words", true); }, {}},
    {"AGridRowTooLowForItsWrappedText",
     [](wxPanel* p) { grid(p, 3, 24, "A name of many words that wraps onto four lines", true); },
     {"row"}},
    {"AGridCutAtItsBottomWithoutAScrollBar", [](wxPanel* p) { grid(p, 12, 24, "word", false); }, {"cut"}},
    {"AGridOfMoreRowsWithItsScrollBar", [](wxPanel* p) { grid(p, 12, 24, "word", true); }, {}},
    {"AHiddenFaultIsNoFault",
     [](wxPanel* p) {
       // The same geometry as the case of a control outside its panel, so being hidden is all that
       // makes the difference.
       auto* b =
           new wxButton(p, wxID_ANY, "OK", wxPoint(350, 10), wxSize(100, 34), 0, wxDefaultValidator, "ok");
       b->Hide();
     },
     {}},
    {"AFaultInANestedPanel",
     [](wxPanel* p) {
       auto* inner = new wxPanel(p, wxID_ANY, wxPoint(10, 10), wxSize(100, 100), 0, "inner");
       // The right edge is at 50 + 100 = 150 within an inner panel 100 wide, though the button
       // would fit the outer panel. The check must therefore descend into children and measure
       // each against its own parent.
       new wxButton(inner, wxID_ANY, "OK", wxPoint(50, 50), wxSize(100, 34), 0, wxDefaultValidator, "ok");
     },
     {"outside"}},
};

class LayoutFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(LayoutFaults, AreFound) {
  auto* dialog = new wxDialog(nullptr, wxID_ANY, "Layout check", wxPoint(20, 20), wxSize(360, 300));
  auto* panel = new wxPanel(dialog, wxID_ANY, wxPoint(0, 0), wxSize(320, 260), 0, "panel");
  GetParam().build(panel);
  dialog->Show();
  // The check measures real windows, so it waits until the dialog is on screen, then lets the
  // event loop run a little longer for the layout to settle.
  gui::runUntil([&] { return dialog->IsShownOnScreen(); });
  gui::runFor(std::chrono::milliseconds(100));
  const auto faults = gui::findLayoutFaults(panel);
  std::vector<std::string> kinds;
  for (const auto& fault : faults) kinds.push_back(fault.kind);
  // An EXPECT rather than an ASSERT, so that a mismatch still reaches the Destroy below. The
  // description of the faults is printed only on failure.
  EXPECT_EQ(kinds, GetParam().kinds) << gui::describeLayoutFaults(faults);
  // Destroy defers the deletion of a top-level window to the event loop, which is why the loop
  // runs once more before the next case.
  dialog->Destroy();
  gui::runFor(std::chrono::milliseconds(50));
}

INSTANTIATE_TEST_SUITE_P(Table, LayoutFaults, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(WrappedText, BreaksAtSpacesAndInsideLongWords) {
  auto* dialog = new wxDialog(nullptr, wxID_ANY, "Wrap");
  const int line = dialog->GetCharHeight();
  // Widths and heights are measured with the dialog's own font, so the expectations hold whatever
  // font the platform uses. The dialog need not be shown for that.
  const int oneWord = dialog->GetTextExtent("word").x;
  // A width exactly equal to the word's still holds it on one line.
  EXPECT_EQ(gui::wrappedTextHeight(dialog, "word", oneWord), line);
  // Two spare pixels are too few for a second word, so the text breaks at the space. The next
  // check has no space to break at and must split the long word after its first half, again giving
  // two lines.
  EXPECT_EQ(gui::wrappedTextHeight(dialog, "word word", oneWord + 2), 2 * line);
  EXPECT_EQ(gui::wrappedTextHeight(dialog, "wordword", oneWord + 2), 2 * line);
  // At 200 pixels both letters would fit side by side, so the second line comes from the newline
  // alone.
  EXPECT_EQ(gui::wrappedTextHeight(dialog, "a\nb", 200), 2 * line);
  dialog->Destroy();
}

}  // namespace

/*
 * Measures a window tree and records what is wrong as LayoutFault entries, by two separate routes.
 * findLayoutFaults works from sizes and positions: checkChildren compares the shown children of
 * one parent, hands grids to checkGrid and then calls itself for the containers among them.
 * findTextSideFaults works from pixels: it gathers the static texts, grabs their places on the
 * screen and compares the gaps beside the letters. The height checks of both labels and grid cells
 * rest on wrappedLines, declared near the top and defined at the end. The helpers append to a
 * vector the caller passes down, and no state is kept between calls.
 */
#include "testsupport/gui/layout_check.h"

#include <wx/bookctrl.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dcclient.h>
#include <wx/grid.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/toplevel.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>

#include "testsupport/gui/gui_harness.h"

namespace tessaband::test::gui {

namespace {

std::string nameOf(const wxWindow* window) {
  const wxString name = window->GetName();
  return std::string(name.utf8_str());
}

// The casts also accept derived classes, so a screen's own panel subclass is entered like a plain
// wxPanel.
bool entersChildren(wxWindow* window) {
  return dynamic_cast<wxTopLevelWindow*>(window) || dynamic_cast<wxPanel*>(window) ||
         dynamic_cast<wxBookCtrlBase*>(window);
}

// A dialog or frame can be in its parent's child list, but its position is on the screen, not in
// the parent. Both walks leave it out; to be checked it must be passed as a root itself.
bool isControl(wxWindow* window) { return !dynamic_cast<wxTopLevelWindow*>(window); }

int bestWidth(wxWindow* window) {
  // A GTK button is never narrower than the theme's default button; what matters is its label.
  if (auto* button = dynamic_cast<wxButton*>(window)) {
    const long style = button->GetWindowStyleFlag();
    // The exact-fit style drops the theme's minimum for the measurement; the old flags go back
    // below, so the button itself is left as it was.
    button->SetWindowStyleFlag(style | wxBU_EXACTFIT);
    button->InvalidateBestSize();
    const int width = button->GetBestSize().x;
    button->SetWindowStyleFlag(style);
    // The best size is cached: without this second reset a later layout could pick up the
    // exact-fit width.
    button->InvalidateBestSize();
    return width;
  }
  window->InvalidateBestSize();
  return window->GetBestSize().x;
}

// The number of lines of the text wrapped at the width, with `width(text)` a text's width: lines
// break at spaces, and a word wider than the width at characters.
int wrappedLines(const std::function<int(const wxString&)>& widthOf, const wxString& text, int width);

// Every row at least as high as each of its cells' texts wrapped at the column's width (less the
// cells' margin of 2 pixels a side) in the cell's font; rows that reach below the grid's visible
// area only with a vertical scroll bar shown.
void checkGrid(wxGrid* grid, std::vector<LayoutFault>& faults) {
  constexpr int kMargin = 2;
  wxClientDC dc(grid->GetGridWindow());
  int rowsHeight = 0;
  for (int r = 0; r < grid->GetNumberRows(); ++r) {
    const int height = grid->GetRowSize(r);
    rowsHeight += height;
    for (int c = 0; c < grid->GetNumberCols(); ++c) {
      const wxString text = grid->GetCellValue(r, c);
      // A hidden column has width 0, and wrapping at that width would ask for one line per
      // character.
      if (text.empty() || grid->GetColSize(c) <= 0) continue;
      dc.SetFont(grid->GetCellFont(r, c));
      const int lines = wrappedLines([&dc](const wxString& t) { return dc.GetTextExtent(t).x; }, text,
                                     grid->GetColSize(c) - 2 * kMargin);
      // Two lines of 17 pixels need 2 * 17 + 2 * 2 = 38 pixels, so a row of 37 is a fault and one
      // of 38 is not.
      if (lines * dc.GetCharHeight() + 2 * kMargin > height)
        faults.push_back({"row", nameOf(grid),
                          "row " + std::to_string(r + 1) + ", column " + std::to_string(c + 1),
                          grid->GetRect()});
    }
  }
  if (rowsHeight > grid->GetGridWindow()->GetClientSize().y && !grid->IsScrollbarShown(wxVERTICAL))
    faults.push_back({"cut", nameOf(grid), "", grid->GetRect()});
}

// Reports the faults among one parent's children before going deeper, so the list runs from the
// outer windows to the inner ones.
void checkChildren(wxWindow* parent, std::vector<LayoutFault>& faults) {
  std::vector<wxWindow*> shown;
  for (wxWindow* child : parent->GetChildren()) {
    if (child->IsShown() && isControl(child)) shown.push_back(child);
  }
  // A child's rectangle is relative to the parent's client area, hence the origin at 0,0.
  const wxRect client(wxPoint(0, 0), parent->GetClientSize());
  for (wxWindow* child : shown) {
    const wxRect rect = child->GetRect();
    if (!client.Contains(rect)) faults.push_back({"outside", nameOf(child), nameOf(parent), rect});
    if (dynamic_cast<wxButton*>(child) || dynamic_cast<wxCheckBox*>(child) ||
        dynamic_cast<wxRadioButton*>(child)) {
      if (bestWidth(child) > rect.width) faults.push_back({"narrow", nameOf(child), "", rect});
    }
    if (auto* text = dynamic_cast<wxStaticText*>(child)) {
      if (wrappedTextHeight(text, text->GetLabelText(), rect.width) > rect.height)
        faults.push_back({"clipped", nameOf(child), "", rect});
    }
    if (auto* grid = dynamic_cast<wxGrid*>(child)) checkGrid(grid, faults);
  }
  for (std::size_t i = 0; i < shown.size(); ++i) {
    // Starting after i takes each pair once and never compares a control with itself.
    for (std::size_t j = i + 1; j < shown.size(); ++j) {
      const wxRect a = shown[i]->GetRect();
      const wxRect b = shown[j]->GetRect();
      // Controls that merely touch do not intersect: one 100 pixels wide at x 0 and a neighbour at
      // x 100 pass.
      if (!a.Intersects(b)) continue;
      // Either of the two may be the box, as the order of siblings is not fixed; a control that
      // crosses the box's border is still reported.
      if (dynamic_cast<wxStaticBox*>(shown[i]) && a.Contains(b)) continue;
      if (dynamic_cast<wxStaticBox*>(shown[j]) && b.Contains(a)) continue;
      faults.push_back({"overlap", nameOf(shown[i]), nameOf(shown[j]), a});
    }
  }
  for (wxWindow* child : shown) {
    if (entersChildren(child)) checkChildren(child, faults);
  }
}

// The control's rectangle on the screen; right to left its client origin maps to its right edge,
// so the rectangle is the one between the mapped corners.
wxRect screenRect(wxWindow* window) {
  const wxSize size = window->GetSize();
  const wxPoint a = window->ClientToScreen(wxPoint(0, 0));
  const wxPoint b = window->ClientToScreen(wxPoint(size.x, size.y));
  // With a width of 80 and the origin mapped to x 300, the far corner maps to x 220, the left edge
  // wanted here.
  if (window->GetLayoutDirection() == wxLayout_RightToLeft)
    return wxRect(std::min(a.x, b.x), std::min(a.y, b.y), size.x, size.y);
  return wxRect(a, size);
}

void collectTexts(wxWindow* parent, std::vector<wxStaticText*>& texts) {
  for (wxWindow* child : parent->GetChildren()) {
    if (!child->IsShown() || !isControl(child)) continue;
    if (auto* text = dynamic_cast<wxStaticText*>(child)) texts.push_back(text);
    if (entersChildren(child)) collectTexts(child, texts);
  }
}

// The sides of the lines of letters in the image: for each run of rows with letters, its gaps to
// the left and to the right edge.
struct TextLine {
  int left = 0;
  int right = 0;
};

// Takes two passes: the first finds the background colour, the second groups rows with ink into
// lines. An image that is not valid gives no lines, and so no faults.
std::vector<TextLine> textLines(const wxImage& image) {
  std::vector<TextLine> lines;
  if (!image.IsOk()) return lines;
  const int w = image.GetWidth(), h = image.GetHeight();
  std::map<unsigned long, int> counts;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      ++counts[(static_cast<unsigned long>(image.GetRed(x, y)) << 16) | (image.GetGreen(x, y) << 8) |
               image.GetBlue(x, y)];
  unsigned long background = 0;
  int most = -1;
  // The map is ordered by colour and the comparison is strict, so on a tie the smallest colour
  // value wins and the result is repeatable.
  for (const auto& [colour, n] : counts)
    if (n > most) {
      most = n;
      background = colour;
    }
  const int br = static_cast<int>(background >> 16), bg = static_cast<int>((background >> 8) & 0xff),
            bb = static_cast<int>(background & 0xff);
  // Adds up the differences of the three channels, which keeps faint smoothed edges out: on white
  // (255), a grey of 223 differs by 96 and is background, one of 222 differs by 99 and is ink.
  const auto ink = [&](int x, int y) {
    return std::abs(image.GetRed(x, y) - br) + std::abs(image.GetGreen(x, y) - bg) +
               std::abs(image.GetBlue(x, y) - bb) >
           96;
  };
  bool inLine = false;
  int first = w, last = -1;
  const auto close = [&] {
    // In an image 100 wide, ink from column 5 to column 39 gives a left gap of 5 and a right gap
    // of 100 - 1 - 39 = 60.
    if (last >= first) lines.push_back({first, w - 1 - last});
    inLine = false;
    first = w;
    last = -1;
  };
  for (int y = 0; y < h; ++y) {
    int rowFirst = w, rowLast = -1;
    for (int x = 0; x < w; ++x)
      if (ink(x, y)) {
        rowFirst = std::min(rowFirst, x);
        rowLast = x;
      }
    // A row without ink ends the line, so a mark set apart by a blank row counts as a line of its
    // own.
    if (rowLast < 0) {
      if (inLine) close();
      continue;
    }
    inLine = true;
    first = std::min(first, rowFirst);
    last = std::max(last, rowLast);
  }
  // Letters that reach the bottom row have no blank row after them to end their line.
  if (inLine) close();
  return lines;
}

}  // namespace

std::vector<LayoutFault> findTextSideFaults(const std::vector<TextPlace>& texts, bool rightToLeft) {
  std::vector<LayoutFault> faults;
  for (const TextPlace& text : texts) {
    const std::vector<TextLine> lines = textLines(grabScreen(text.rect));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const TextLine& line = lines[i];
      // A line that fills its control stands on both sides.
      if (std::abs(line.left - line.right) <= 3) continue;
      // Gaps of 60 on the left and 5 on the right mean the line stands at the right, a fault when
      // rightToLeft is false.
      const bool atRight = line.right < line.left;
      if (atRight == rightToLeft) continue;
      faults.push_back({"side", text.name,
                        std::string(atRight ? "right" : "left") + ", line " + std::to_string(i + 1),
                        text.rect});
    }
  }
  return faults;
}

std::vector<LayoutFault> findTextSideFaults(wxWindow* root) {
  std::vector<LayoutFault> faults;
  if (!root || !root->IsShown()) return faults;
  std::vector<wxStaticText*> texts;
  collectTexts(root, texts);
  for (wxStaticText* text : texts) {
    if (text->GetLabelText().Strip(wxString::both).empty()) continue;
    if (text->GetWindowStyleFlag() & wxALIGN_CENTRE_HORIZONTAL) continue;
    // A text aligned to the end stands at the other side.
    const bool rightToLeft = (text->GetLayoutDirection() == wxLayout_RightToLeft) !=
                             ((text->GetWindowStyleFlag() & wxALIGN_RIGHT) != 0);
    // Texts go one at a time because the expected side can differ from one to the next.
    for (LayoutFault& fault : findTextSideFaults({{nameOf(text), screenRect(text)}}, rightToLeft)) {
      // The pixel check works in screen coordinates; the fault must carry the rectangle within the
      // parent.
      fault.rect = text->GetRect();
      faults.push_back(fault);
    }
  }
  return faults;
}

// Gives for example "outside: ok (10,20 80x30) outside panel". Kinds with an empty `other` end
// after the rectangle.
std::string LayoutFault::describe() const {
  std::ostringstream out;
  out << kind << ": " << window << " (" << rect.x << "," << rect.y << " " << rect.width << "x" << rect.height
      << ")";
  if (!other.empty())
    out << (kind == "outside" ? " outside "
            : kind == "side"  ? " stands at the "
            : kind == "row"   ? " too low for its text: "
                              : " overlaps ")
        << other;
  return out.str();
}

// A null or hidden root also gives an empty list, so callers must make sure that the window is
// shown. The root's own place is not checked.
std::vector<LayoutFault> findLayoutFaults(wxWindow* root) {
  std::vector<LayoutFault> faults;
  if (root && root->IsShown()) checkChildren(root, faults);
  return faults;
}

std::string describeLayoutFaults(const std::vector<LayoutFault>& faults) {
  std::string out;
  for (const auto& fault : faults) out += fault.describe() + "\n";
  return out;
}

int wrappedTextHeight(wxWindow* window, const wxString& text, int width) {
  if (!window) return 0;
  return wrappedLines([window](const wxString& t) { return window->GetTextExtent(t).x; }, text, width) *
         window->GetCharHeight();
}

namespace {

// Fills lines greedily, paragraph by paragraph. With characters 10 pixels wide and a width of 35,
// "ab cdefgh" takes three lines: "ab", "cde" and "fgh".
int wrappedLines(const std::function<int(const wxString&)>& widthOf, const wxString& text, int width) {
  int lines = 0;
  // The escape character '\0' turns off wxSplit's default backslash escape, so backslashes are
  // measured as text.
  const wxArrayString paragraphs = wxSplit(text, '\n', '\0');
  for (const wxString& paragraph : paragraphs) {
    wxString line;
    // Starts at 1 so that a blank line between paragraphs takes up height too.
    int paragraphLines = 1;
    const auto fits = [&](const wxString& candidate) { return widthOf(candidate) <= width; };
    for (const wxString& word : wxSplit(paragraph, ' ', '\0')) {
      const wxString candidate = line.empty() ? word : line + " " + word;
      if (fits(candidate)) {
        line = candidate;
        continue;
      }
      if (!line.empty()) {
        ++paragraphLines;
        line.clear();
      }
      // A word wider than the line breaks at characters.
      for (const wxUniChar ch : word) {
        const wxString next = line + wxString(ch);
        // A line takes at least one character even if that is too wide, so a zero or negative
        // width still comes to an end.
        if (!line.empty() && !fits(next)) {
          ++paragraphLines;
          line = wxString(ch);
        } else {
          // What is left of a broken word stays in the line, and the next word may join it.
          line = next;
        }
      }
    }
    lines += paragraphLines;
  }
  return lines;
}

}  // namespace

}  // namespace tessaband::test::gui

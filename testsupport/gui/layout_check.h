#pragma once
// A rough check of a laid-out window tree for the faults a user sees at once, for every screen
// test to run before its screenshots (which decide the rest):
//   - "outside": a shown control that does not lie inside its parent's client area;
//   - "overlap": two shown siblings that overlap, except a group box (wxStaticBox) and a control
//     that lies wholly inside it;
//   - "narrow": a button, check box or radio button narrower than its best width for its label;
//   - "clipped": a static text whose label, wrapped at the control's width in its font, is taller
//     than the control;
//   - "row": a grid's row lower than one of its cells' texts, wrapped at the column's width in the
//     cell's font (`other` names the row and the column);
//   - "cut": a grid whose rows reach below its visible area with no vertical scroll bar shown.
// The walk enters top-level windows, panels and book controls; the inner windows of composite
// controls (a grid's parts, a book's list) are the toolkit's business. Hidden windows and their
// children are left out.
#include <wx/gdicmn.h>
#include <wx/window.h>

#include <string>
#include <vector>

namespace tessaband::test::gui {

struct LayoutFault {
  std::string kind;    // "outside", "overlap", "narrow", "clipped", "row", "cut" or "side"
  std::string window;  // the window's name
  std::string other;   // the parent ("outside") or the other sibling ("overlap"); else empty
  wxRect rect;         // the window's rectangle in its parent
  std::string describe() const;
};

std::vector<LayoutFault> findLayoutFaults(wxWindow* root);
// One line per fault, for a test's failure message.
std::string describeLayoutFaults(const std::vector<LayoutFault>& faults);

// Where the static texts' letters stand, read from the screen (the window must be shown and
// painted): each shown static text of the tree (entered as findLayoutFaults enters it) with a
// label, not centred, is cut into its lines of letters (rows of pixels that differ from the
// control's background, its most frequent colour); a line narrower than the control by more than
// a few pixels stands at the side with the smaller gap. Under a right-to-left layout every such
// line stands at the right, else at the left (the other way round for a text aligned to the end); one that
// does not is a fault "side" (its `other` names the side it took and the line's number).
std::vector<LayoutFault> findTextSideFaults(wxWindow* root);

// The same check for texts whose places on the screen are known otherwise (another program's
// window, its labels' places as its accessibility interface gives them): every line of letters in
// each place stands at the right when `rightToLeft`, else at the left.
struct TextPlace {
  std::string name;
  wxRect rect;  // on the screen
};
std::vector<LayoutFault> findTextSideFaults(const std::vector<TextPlace>& texts, bool rightToLeft);

// The height of the text wrapped at the width in the window's font: lines break at spaces, and a
// word wider than the width at characters (as for a text without spaces).
int wrappedTextHeight(wxWindow* window, const wxString& text, int width);

}  // namespace tessaband::test::gui

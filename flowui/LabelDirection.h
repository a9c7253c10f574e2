#pragma once
// The direction of a check box's or radio button's text.
//
// The toolkit draws the text of a check box or radio button in a label of its own inside the
// button. That label takes the toolkit's default direction, not the button's: under a right-to-left
// layout the indicator moves to the right but the text stays left-aligned, so in a wide button it
// stands at the far left, away from its indicator. keepLabelInButtonDirection gives the label the
// button's direction, now and whenever the button's direction changes.
class wxWindow;

namespace tessaband::flowui {

// Nothing for a null window or a window without an inner label.
void keepLabelInButtonDirection(wxWindow* button);

}  // namespace tessaband::flowui

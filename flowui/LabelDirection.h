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

// The toolkit's default direction for the program's windows, once the toolkit runs and before the
// first window is made: left to right, whatever the locale.
//
// The toolkit takes its default direction from the locale that is set when it starts. A program
// that sets a right-to-left locale first (as mtessman does, for the language of its texts) would
// start with a right-to-left default, and a static text would then stand at the left of its
// control: the window library mirrors a text's alignment when the new text's widget already runs
// right to left, and the widget mirrors it once more when the library gives it the window's
// direction. Every window takes its direction from the program's language anyway (the library sets
// it on each one), so the default only decides where the texts stand.
void startWithLeftToRightDefault();

}  // namespace tessaband::flowui

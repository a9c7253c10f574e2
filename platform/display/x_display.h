#pragma once
// Whether this process can open the X display that its DISPLAY names, as the toolkit is about to:
// the server runs and lets the process in (by its XAUTHORITY). A library of its own beside the
// platform layer, so that only the programs with windows link the X client library.
#include <string>

namespace tessaband::platform::display {

// Empty when the display opens (or when there is none to open but a Wayland one, which the toolkit
// takes then); otherwise one line that names the display and why it does not open, such as
// `the display ":7" cannot be opened: Authorization required, but no authorization protocol
// specified`. What the X library writes to standard error meanwhile goes into that line instead:
// call it before the program starts threads of its own that write there.
std::string displayProblem();

}  // namespace tessaband::platform::display

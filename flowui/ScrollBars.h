#pragma once
// Scroll bars that stay on the screen.
//
// The toolkit's scrolled windows show their scroll bars as overlay indicators by default: drawn only
// while the pointer moves over the window, so a list whose last rows are out of view shows nothing
// that tells that more follow. keepScrollBarsShown gives a window classic scroll bars, shown beside
// its content whenever the content is larger than the window.
class wxWindow;

namespace tessaband::flowui {

// Nothing for a null window or one that is no scrolled window of the toolkit.
void keepScrollBarsShown(wxWindow* window);

}  // namespace tessaband::flowui

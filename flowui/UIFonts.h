#pragma once
// The fonts of the screens: face "Tahoma" (fontconfig substitutes a font of the machine; the name is
// kept), character heights in pixels as points * 96 / 72 rounded to nearest, the toolkit's default
// family. The toolkit gets each height as a point size at 96 dots per inch (11 pixels: 8.25
// points), so that a capital letter stands about three quarters of the height.
#include <wx/font.h>

namespace tessaband::flowui {

// Body text: 11 pixels (8.25 points), normal weight.
wxFont createDefaultFont();
// Titles: 19 pixels (14.25 points) normal, or 16 pixels (12 points) bold with the Japanese wording
// (g_isNotJapanese == 0).
wxFont createTitleFont();
// The components' own font (and the list book's): 11 pixels, normal weight.
wxFont createComponentFont();

}  // namespace tessaband::flowui

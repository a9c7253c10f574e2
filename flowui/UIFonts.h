#pragma once
// The fonts of the screens: face "Tahoma" (fontconfig substitutes a font of the machine; the name is
// kept), heights in pixels as points * 96 / 72 rounded to nearest, the toolkit's default family.
#include <wx/font.h>

namespace tessaband::flowui {

// Body text: 11 pixels, normal weight.
wxFont createDefaultFont();
// Titles: 19 pixels normal, or 16 pixels bold with the Japanese wording (g_isNotJapanese == 0).
wxFont createTitleFont();
// The components' own font (and the list book's): 11 pixels, normal weight.
wxFont createComponentFont();

}  // namespace tessaband::flowui

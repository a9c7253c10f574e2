#pragma once
// The fonts of the screens: face "Tahoma" (the name is kept; bindScreenFace makes it an installed
// face), character heights in pixels as points * 96 / 72 rounded to nearest, the toolkit's default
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

// Binds the screens' face "Tahoma", for this process, to the installed face of its kind, DejaVu
// Sans, in every language: the digits and Latin letters of every cell and text are drawn in that
// one face, and only what it lacks (kana, kanji) in the machine's face for the screen's language.
// Without it a machine lacking Tahoma picks a face per run of text by its language, and a Japanese
// grid draws its version and date cells (digits alone) in the Japanese face and the Latin words of
// the names beside them in the Latin one. Once per process, before the toolkit starts: each program
// calls it just before it starts the toolkit. A binding that fails is logged, and the screens go on in
// the faces the machine picks.
void bindScreenFace();

}  // namespace tessaband::flowui

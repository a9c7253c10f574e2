#pragma once
// Where a line of Japanese may not break: the marks that never start a line (closing brackets and
// punctuation, the middle dot, the prolonged sound mark, the small kana) and the brackets that
// never end one. The screens' own line breaking (the message box, the grids' cells) keeps them.

namespace tessaband::flowui {

bool neverStartsALine(wchar_t c);
bool neverEndsALine(wchar_t c);

}  // namespace tessaband::flowui

/*
 * Each test searches a fixed string with wcschr, refusing L'\0' first because wcschr would find
 * the string's terminator.
 */
#include "flowui/line_breaking.h"

#include <cwchar>

namespace tessaband::flowui {

bool neverStartsALine(wchar_t c) {
  return c != L'\0' &&
         std::wcschr(
             L"、。，．・：；？！ー）」』】〕〉》ぁぃぅぇぉっゃゅょゎァィゥェォッャュョヮヵヶ々ゝゞヽヾ",
             c) != nullptr;
}

bool neverEndsALine(wchar_t c) { return c != L'\0' && std::wcschr(L"（「『【〔〈《", c) != nullptr; }

}  // namespace tessaband::flowui

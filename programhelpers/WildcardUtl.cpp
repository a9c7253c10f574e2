#include "programhelpers/WildcardUtl.h"

#include <locale>
#include <vector>

#include "common/linear_search.h"

namespace WildcardUtl {

namespace {

void foldCase(std::wstring& text) {
  const std::locale locale;
  for (wchar_t& c : text) c = std::tolower(c, locale);
}

bool isLineBreak(wchar_t c) { return c == L'\n' || c == L'\r' || c == L'\u2028' || c == L'\u2029'; }

}  // namespace

wchar_t refusedCharacter(const std::wstring& pattern) {
  static const std::wstring kOperators = L"?+[](){}|^$\\";
  for (wchar_t c : pattern)
    if (kOperators.find(c) != std::wstring::npos || isLineBreak(c)) return c;
  return 0;
}

// Every "*" stands for any run of characters but a line break (a subject with one matches no
// pattern, as no pattern holds one) and every other character for itself; the pieces
// between the stars are looked for from left to right, each at its first place after the one before
// (the first place leaves the most room for the rest, so no other choice is ever tried). The time is
// linear in the lengths, however many stars the pattern holds.
bool match(std::wstring subject, std::wstring pattern) {
  try {
    if (refusedCharacter(pattern) != 0) return false;
    // No piece of the pattern holds a line break and no "*" stands for one.
    for (wchar_t c : subject)
      if (isLineBreak(c)) return false;
    if (pattern.find(L':') == std::wstring::npos) pattern += L":*";
    foldCase(subject);
    foldCase(pattern);
    std::vector<std::wstring> pieces(1);
    for (wchar_t c : pattern) {
      if (c == L'*')
        pieces.emplace_back();
      else
        pieces.back().push_back(c);
    }
    if (pieces.size() == 1) return subject == pattern;
    const std::wstring& head = pieces.front();
    const std::wstring& tail = pieces.back();
    if (subject.size() < head.size() + tail.size()) return false;
    if (subject.compare(0, head.size(), head) != 0) return false;
    if (subject.compare(subject.size() - tail.size(), tail.size(), tail) != 0) return false;
    std::size_t at = head.size();
    const std::size_t end = subject.size() - tail.size();
    for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
      if (pieces[i].empty()) continue;
      const std::size_t found = tessaband::LinearSearch(pieces[i]).find(subject, at, end);
      if (found == std::wstring::npos) return false;
      at = found + pieces[i].size();
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace WildcardUtl

/*
 * Builds a table of the needle's borders once, then walks each text forward with it and never
 * steps back. A search keeps its state in locals, so one object can serve many texts.
 */
#include "common/linear_search.h"

#include <algorithm>
#include <utility>

namespace tessaband {

LinearSearch::LinearSearch(std::wstring needle)
    : m_needle(std::move(needle)), m_fallback(m_needle.size(), 0) {
  for (std::size_t i = 1, k = 0; i < m_needle.size(); ++i) {
    while (k > 0 && m_needle[i] != m_needle[k]) k = m_fallback[k - 1];
    if (m_needle[i] == m_needle[k]) ++k;
    m_fallback[i] = k;
  }
}

std::size_t LinearSearch::find(const std::wstring& text, std::size_t from, std::size_t end,
                               std::uint64_t* steps) const {
  const std::size_t size = m_needle.size();
  end = std::min(end, text.size());
  // Testing from >= end first keeps the unsigned subtraction from wrapping.
  if (size == 0 || from >= end || end - from < size) return std::wstring::npos;
  std::uint64_t made = 0;
  std::size_t found = std::wstring::npos;
  for (std::size_t i = from, k = 0; i < end; ++i) {
    // With needle "aab" (table 0, 1, 0) and text "aaab", k falls from 2 to 1 at the third a, and
    // the match is found at 1.
    while (k > 0 && text[i] != m_needle[k]) {
      k = m_fallback[k - 1];
      ++made;
    }
    ++made;
    if (text[i] == m_needle[k]) ++k;
    if (k == size) {
      found = i + 1 - size;
      break;
    }
  }
  if (steps) *steps += made;
  return found;
}

}  // namespace tessaband

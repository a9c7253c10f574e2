#pragma once
// Where a needle (not empty) stands in texts, found in time linear in the text searched and the
// needle (Knuth-Morris-Pratt), however often the needle almost matches: std::wstring::find takes
// the text's length times the needle's for a needle that matches all but its last character
// everywhere.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessaband {

class LinearSearch {
 public:
  explicit LinearSearch(std::wstring needle);
  const std::wstring& needle() const { return m_needle; }
  // The first place at or after `from` where the needle lies wholly before `end` (at most the
  // text's length); npos when there is none. `steps`, when given, grows by the comparisons made
  // (at most twice the characters searched).
  std::size_t find(const std::wstring& text, std::size_t from, std::size_t end,
                   std::uint64_t* steps = nullptr) const;

 private:
  std::wstring m_needle;
  std::vector<std::size_t> m_fallback;  // the longest proper border of each prefix
};

}  // namespace tessaband

#pragma once
// The replacements of a looked-up text (its placeholders, then the market's replace words), in
// time linear in the text and the words, however the words almost match and however many there
// are: a downloaded overlay holds both the texts and the words. A text longer than kMaxLength is
// refused before anything is searched, a result longer than kMaxLength as soon as it would pass the
// bound, and so is a lookup whose replacements would rewrite more than kMaxRewritten characters in
// all (std::length_error each).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace TextReplace {

// The longest text a lookup takes or gives: far above any wording, far below what the replace
// words of a hostile overlay could grow a text to.
constexpr std::size_t kMaxLength = 64 * 1024;
// The most characters the rewrites of one text may produce together: each rewrite makes the text
// anew, and a text of kMaxLength may be rewritten 64 times.
constexpr std::size_t kMaxRewritten = 64 * kMaxLength;

// The work of the replacements: characters compared and characters of the texts built.
struct Work {
  std::uint64_t steps = 0;
};

// For every entry in the map's order, every occurrence of its word in the text replaced by its
// value, left to right; what an entry inserted is not searched for that entry again, but a later
// entry sees it. Empty words change nothing. Throws std::length_error past the bounds above.
void replaceEach(std::wstring& text, const std::map<std::wstring, std::wstring>& words, Work* work = nullptr);

}  // namespace TextReplace

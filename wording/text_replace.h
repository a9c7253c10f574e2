#pragma once
// The replacements of a looked-up text (its placeholders, then the market's replace words), in
// time that grows with the text, the places the words stand and the number of words, however the
// words almost match, however often they stand and however many there are: a downloaded overlay
// holds both the texts and the words. The words are prepared once (an automaton of all of them,
// about 50 bytes per character of the words); a lookup then finds every word that stands in the
// text in one pass and replaces each where it stands, without searching the whole text again. A
// text longer than kMaxLength is refused before anything is searched, a result longer than
// kMaxLength as soon as it would pass the bound, and so is a lookup whose replacements would write
// more than kMaxRewritten characters in all (std::length_error each).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace TextReplace {

// The longest text a lookup takes or gives: far above any wording, far below what the replace
// words of a hostile overlay could grow a text to.
constexpr std::size_t kMaxLength = 64 * 1024;
// The most characters the replacements of one text may write together (the values put in and
// the characters after them read again): as much as rewriting a text of kMaxLength 64 times.
constexpr std::size_t kMaxRewritten = 64 * kMaxLength;

// The work of the replacements: characters compared and characters of the texts built.
struct Work {
  std::uint64_t steps = 0;
};

// A map of words prepared for replaceEach. Immutable once made; shared by any number of threads.
class Words {
 public:
  explicit Words(const std::map<std::wstring, std::wstring>& words);
  ~Words();
  Words(const Words&) = delete;
  Words& operator=(const Words&) = delete;

  struct Automaton;
  const Automaton& automaton() const { return *m_automaton; }

 private:
  std::unique_ptr<Automaton> m_automaton;
};

// For every entry in the map's order, every occurrence of its word in the text replaced by its
// value, left to right; what an entry inserted is not searched for that entry again, but a later
// entry sees it. Empty words change nothing. Throws std::length_error past the bounds above.
void replaceEach(std::wstring& text, const Words& words, Work* work = nullptr);
// The same with the words prepared for this call.
void replaceEach(std::wstring& text, const std::map<std::wstring, std::wstring>& words, Work* work = nullptr);

}  // namespace TextReplace

#include "wording/text_replace.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/linear_search.h"

namespace TextReplace {

namespace {

// Which words stand in one text, each answered in time linear in the word: the text's suffix
// automaton, in which every piece of the text, and nothing else, is a path from the first state.
// Built in time linear in the text.
class Pieces {
 public:
  Pieces(const std::wstring& text, Work& work) {
    m_states.reserve(text.size() + 1);
    m_edges.reserve(text.size());
    m_states.push_back({kNone, 0, kNone});
    std::uint32_t last = 0;
    for (wchar_t c : text) {
      const auto current = static_cast<std::uint32_t>(m_states.size());
      m_states.push_back({0, m_states[last].length + 1, kNone});
      std::uint32_t p = last;
      for (; p != kNone && m_edgeOf.find(key(p, c)) == EdgeIndex::kAbsent; p = m_states[p].link) {
        addEdge(p, c, current);
        ++work.steps;
      }
      if (p != kNone) {
        const std::uint32_t q = m_edges[m_edgeOf.find(key(p, c))].to;
        if (m_states[p].length + 1 == m_states[q].length) {
          m_states[current].link = q;
        } else {
          const auto clone = static_cast<std::uint32_t>(m_states.size());
          m_states.push_back({m_states[q].link, m_states[p].length + 1, kNone});
          for (std::uint32_t e = m_states[q].firstEdge; e != kNone; e = m_edges[e].next) {
            addEdge(clone, m_edges[e].character, m_edges[e].to);
            ++work.steps;
          }
          for (; p != kNone; p = m_states[p].link) {
            Edge& edge = m_edges[m_edgeOf.find(key(p, c))];
            if (edge.to != q) break;
            edge.to = clone;
            ++work.steps;
          }
          m_states[q].link = clone;
          m_states[current].link = clone;
        }
      }
      last = current;
      ++work.steps;
    }
  }

  bool contain(const std::wstring& word, Work& work) const {
    std::uint32_t state = 0;
    for (wchar_t c : word) {
      ++work.steps;
      const std::uint32_t edge = m_edgeOf.find(key(state, c));
      if (edge == EdgeIndex::kAbsent) return false;
      state = m_edges[edge].to;
    }
    return true;
  }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  struct State {
    std::uint32_t link;  // the state of the longest suffix that ends elsewhere too; kNone for the first
    std::uint32_t length;
    std::uint32_t firstEdge;  // the state's edges as a list, for copying them to a clone
  };
  struct Edge {
    wchar_t character;
    std::uint32_t to;
    std::uint32_t next;
  };
  static std::uint64_t key(std::uint32_t state, wchar_t c) {
    return std::uint64_t{state} << 32 | static_cast<std::uint32_t>(c);
  }
  void addEdge(std::uint32_t from, wchar_t c, std::uint32_t to) {
    const auto index = static_cast<std::uint32_t>(m_edges.size());
    m_edges.push_back({c, to, m_states[from].firstEdge});
    m_states[from].firstEdge = index;
    m_edgeOf.add(key(from, c), index);
  }

  // (state, character) -> edge, in one array of open addressing: the places of one key stand
  // side by side, and the array grows with the edges (a text of few distinct pieces keeps it small).
  class EdgeIndex {
   public:
    static constexpr std::uint32_t kAbsent = UINT32_MAX;
    EdgeIndex() : m_slots(1024, {kFree, 0}) {}
    std::uint32_t find(std::uint64_t key) const {
      for (std::size_t i = place(key);; i = (i + 1) & (m_slots.size() - 1)) {
        if (m_slots[i].key == key) return m_slots[i].edge;
        if (m_slots[i].key == kFree) return kAbsent;
      }
    }
    void add(std::uint64_t key, std::uint32_t edge) {
      if (2 * (m_used + 1) > m_slots.size()) grow();
      put(key, edge);
      ++m_used;
    }

   private:
    // No key is all ones: a state number stays far below UINT32_MAX.
    static constexpr std::uint64_t kFree = UINT64_MAX;
    struct Slot {
      std::uint64_t key;
      std::uint32_t edge;
    };
    // The top bits of the product, which every bit of the state and of the character moves: the
    // low ones follow the state's low bits alone, and the places of states made one after another
    // would run together into long rows that an absent key walks to their end.
    std::size_t place(std::uint64_t key) const {
      return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> m_shift);
    }
    void put(std::uint64_t key, std::uint32_t edge) {
      std::size_t i = place(key);
      while (m_slots[i].key != kFree) i = (i + 1) & (m_slots.size() - 1);
      m_slots[i] = {key, edge};
    }
    void grow() {
      std::vector<Slot> old(2 * m_slots.size(), {kFree, 0});
      old.swap(m_slots);
      --m_shift;
      for (const Slot& slot : old)
        if (slot.key != kFree) put(slot.key, slot.edge);
    }
    std::vector<Slot> m_slots;
    unsigned m_shift = 64 - 10;  // 64 less the bits of a place
    std::size_t m_used = 0;
  };

  std::vector<State> m_states;
  std::vector<Edge> m_edges;
  EdgeIndex m_edgeOf;
};

[[noreturn]] void refuse(const std::string& why) { throw std::length_error(why); }

std::string longerThanTheBound() {
  return "the replace words make the text longer than " + std::to_string(kMaxLength) + " characters";
}

// Every occurrence of the word replaced by the value, left to right, into a new text; false, and the
// text as it was, when the word does not occur.
bool replaceOccurrences(std::wstring& text, const std::wstring& word, const std::wstring& value, Work& work) {
  const tessaband::LinearSearch search(word);
  work.steps += word.size();
  std::size_t at = search.find(text, 0, text.size(), &work.steps);
  if (at == std::wstring::npos) return false;
  std::wstring out;
  std::size_t done = 0;
  for (; at != std::wstring::npos; at = search.find(text, done, text.size(), &work.steps)) {
    if (out.size() + (at - done) + value.size() > kMaxLength) refuse(longerThanTheBound());
    out.append(text, done, at - done);
    out += value;
    done = at + word.size();
  }
  if (out.size() + (text.size() - done) > kMaxLength) refuse(longerThanTheBound());
  out.append(text, done, std::wstring::npos);
  work.steps += out.size();
  text.swap(out);
  return true;
}

// Words looked for directly in a text before its automaton is built: a direct search costs the
// text's length, the automaton about that once and then only the length of each word.
constexpr int kDirectSearches = 4;

}  // namespace

void replaceEach(std::wstring& text, const std::map<std::wstring, std::wstring>& words, Work* work) {
  Work own;
  Work& done = work ? *work : own;
  if (text.size() > kMaxLength)
    refuse("the text is longer than " + std::to_string(kMaxLength) + " characters");
  std::optional<Pieces> pieces;  // of the text as it stands; dropped when it changes
  int direct = 0;
  std::size_t rewritten = 0;
  for (const auto& [word, value] : words) {
    ++done.steps;
    // A word longer than the text is not in it; one replaced by itself changes nothing.
    if (word.empty() || word.size() > text.size() || word == value) continue;
    if (!pieces && direct < kDirectSearches) {
      ++direct;
    } else {
      if (!pieces) pieces.emplace(text, done);
      if (!pieces->contain(word, done)) continue;
    }
    if (!replaceOccurrences(text, word, value, done)) continue;
    rewritten += text.size();
    if (rewritten > kMaxRewritten)
      refuse("the replace words rewrite the text more than " + std::to_string(kMaxRewritten) + " characters");
    pieces.reset();
    direct = 0;
  }
}

}  // namespace TextReplace

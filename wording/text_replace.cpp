#include "wording/text_replace.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <vector>

namespace TextReplace {

namespace {

constexpr std::uint32_t kNone = UINT32_MAX;

[[noreturn]] void refuse(const std::string& why) { throw std::length_error(why); }

std::string longerThanTheBound() {
  return "the replace words make the text longer than " + std::to_string(kMaxLength) + " characters";
}

// (node, character) -> node, in one array of open addressing: the places of one key stand side by
// side, and the array grows with the keys.
class EdgeIndex {
 public:
  EdgeIndex() : m_slots(1024, {kFree, 0}) {}
  std::uint32_t find(std::uint32_t node, wchar_t c) const {
    const std::uint64_t k = key(node, c);
    for (std::size_t i = place(k);; i = (i + 1) & (m_slots.size() - 1)) {
      if (m_slots[i].key == k) return m_slots[i].to;
      if (m_slots[i].key == kFree) return kNone;
    }
  }
  void add(std::uint32_t node, wchar_t c, std::uint32_t to) {
    if (2 * (m_used + 1) > m_slots.size()) grow();
    put(key(node, c), to);
    ++m_used;
  }

 private:
  // No key is all ones: a node number stays far below UINT32_MAX.
  static constexpr std::uint64_t kFree = UINT64_MAX;
  struct Slot {
    std::uint64_t key;
    std::uint32_t to;
  };
  static std::uint64_t key(std::uint32_t node, wchar_t c) {
    return std::uint64_t{node} << 32 | static_cast<std::uint32_t>(c);
  }
  // The key's bits mixed (the finalizer of MurmurHash3), then the top ones: a plain product moves
  // the top bits by the node's low 32 bits alone, and the nodes of one long word, made one after
  // another, then fall into long rows of places that an absent key walks to their end.
  std::size_t place(std::uint64_t k) const {
    k ^= k >> 33;
    k *= 0xFF51AFD7ED558CCDull;
    k ^= k >> 33;
    k *= 0xC4CEB9FE1A85EC53ull;
    k ^= k >> 33;
    return static_cast<std::size_t>(k >> m_shift);
  }
  void put(std::uint64_t k, std::uint32_t to) {
    std::size_t i = place(k);
    while (m_slots[i].key != kFree) i = (i + 1) & (m_slots.size() - 1);
    m_slots[i] = {k, to};
  }
  void grow() {
    std::vector<Slot> old(2 * m_slots.size(), {kFree, 0});
    old.swap(m_slots);
    --m_shift;
    for (const Slot& slot : old)
      if (slot.key != kFree) put(slot.key, slot.to);
  }
  std::vector<Slot> m_slots;
  unsigned m_shift = 64 - 10;  // 64 less the bits of a place
  std::size_t m_used = 0;
};

}  // namespace

// The words' automaton (Aho-Corasick): the trie of the words with, for each node, the node of its
// longest proper suffix that is also in the trie. A word ends at a place of the text exactly when
// the state there lies in the word's subtree of the tree those suffix links make; each subtree is
// one range [tin, tout) of a numbering of that tree, so that the places where a word ends are
// the text's places whose state numbers fall in its range.
struct Words::Automaton {
  std::vector<std::uint32_t> wordLength;  // per word, in the map's order
  std::vector<std::wstring> value;
  std::vector<std::uint32_t> wordNode;
  std::vector<std::uint32_t> fail;
  std::vector<std::uint32_t> tin;
  std::vector<std::uint32_t> tout;
  std::vector<std::uint8_t> ends;  // some word ends at the node or at a suffix of it
  // A node's first child beside it (most nodes of long words have one only), the others by key.
  std::vector<wchar_t> firstChar;
  std::vector<std::uint32_t> firstChild;
  std::vector<std::uint8_t> moreChildren;
  EdgeIndex otherChildren;
  std::uint64_t buildSteps = 0;

  std::uint32_t child(std::uint32_t node, wchar_t c) const {
    if (firstChar[node] == c && firstChild[node] != kNone) return firstChild[node];
    return moreChildren[node] ? otherChildren.find(node, c) : kNone;
  }
  std::uint32_t addNode(std::uint32_t parent, wchar_t c) {
    const auto node = static_cast<std::uint32_t>(firstChild.size());
    firstChar.push_back(0);
    firstChild.push_back(kNone);
    moreChildren.push_back(0);
    if (firstChild[parent] == kNone) {
      firstChar[parent] = c;
      firstChild[parent] = node;
    } else {
      otherChildren.add(parent, c, node);
      moreChildren[parent] = 1;
    }
    return node;
  }

  // The state after `c` read in `state`.
  std::uint32_t step(std::uint32_t state, wchar_t c, std::uint64_t& steps) const {
    for (;;) {
      const std::uint32_t to = child(state, c);
      if (to != kNone) return to;
      if (state == 0) return 0;
      state = fail[state];
      ++steps;
    }
  }
};

Words::Words(const std::map<std::wstring, std::wstring>& words) : m_automaton(std::make_unique<Automaton>()) {
  Automaton& a = *m_automaton;
  std::vector<std::uint32_t> childList{kNone}, nextSibling{kNone};
  a.firstChar.push_back(0);
  a.firstChild.push_back(kNone);
  a.moreChildren.push_back(0);
  std::vector<wchar_t> character{0};
  std::vector<std::uint8_t> wordEnd{0};
  for (const auto& [word, value] : words) {
    ++a.buildSteps;
    // An empty word changes nothing, nor does one replaced by itself.
    if (word.empty() || word == value) continue;
    std::uint32_t node = 0;
    for (wchar_t c : word) {
      ++a.buildSteps;
      std::uint32_t to = a.child(node, c);
      if (to == kNone) {
        to = a.addNode(node, c);
        childList.push_back(kNone);
        nextSibling.push_back(childList[node]);
        childList[node] = to;
        character.push_back(c);
        wordEnd.push_back(0);
      }
      node = to;
    }
    wordEnd[node] = 1;
    a.wordLength.push_back(static_cast<std::uint32_t>(word.size()));
    a.value.push_back(value);
    a.wordNode.push_back(node);
  }
  const std::size_t nodes = childList.size();
  // The suffix links, breadth first: a node's link is shallower, so found before it.
  a.fail.assign(nodes, 0);
  a.ends.assign(nodes, 0);
  std::vector<std::uint32_t> order;
  order.reserve(nodes);
  order.push_back(0);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::uint32_t u = order[i];
    for (std::uint32_t v = childList[u]; v != kNone; v = nextSibling[v]) {
      ++a.buildSteps;
      if (u != 0) {
        std::uint32_t f = a.fail[u];
        for (;;) {
          const std::uint32_t to = a.child(f, character[v]);
          if (to != kNone) {
            a.fail[v] = to;
            break;
          }
          if (f == 0) break;
          f = a.fail[f];
          ++a.buildSteps;
        }
      }
      a.ends[v] = static_cast<std::uint8_t>(wordEnd[v] | a.ends[a.fail[v]]);
      order.push_back(v);
    }
  }
  // The ranges of the tree of suffix links: sizes from the deepest up, then each node's range
  // placed inside its parent's, in breadth-first order (a parent comes before its children).
  std::vector<std::uint32_t> size(nodes, 1);
  for (std::size_t i = order.size(); i-- > 1;) size[a.fail[order[i]]] += size[order[i]];
  a.tin.assign(nodes, 0);
  a.tout.assign(nodes, 0);
  std::vector<std::uint32_t> nextFree(nodes, 0);
  a.tout[0] = size[0];
  nextFree[0] = 1;
  for (std::size_t i = 1; i < order.size(); ++i) {
    const std::uint32_t v = order[i];
    const std::uint32_t parent = a.fail[v];
    a.tin[v] = nextFree[parent];
    nextFree[parent] += size[v];
    a.tout[v] = a.tin[v] + size[v];
    nextFree[v] = a.tin[v] + 1;
  }
  a.buildSteps += nodes;
}

Words::~Words() = default;

namespace {

// The text as a list of characters, each with the automaton's state after it and a label that
// grows along the list (for putting places in their order). The places where some word ends are
// kept in a set by the number of their state, so that the places of one word are one range of it.
class Text {
 public:
  Text(const std::wstring& text, const Words::Automaton& a, std::uint64_t& steps) : m_a(a), m_steps(steps) {
    const std::size_t n = text.size();
    for (auto* v : {&m_prev, &m_next, &m_state, &m_mark}) v->reserve(n);
    m_char.reserve(n);
    m_label.reserve(n);
    m_dirty.reserve(n);
    m_dead.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto node = newNode(text[i]);
      m_prev[node] = i == 0 ? kNone : node - 1;
      m_next[node] = i + 1 == n ? kNone : node + 1;
      m_label[node] = (i + 1) * kSpacing;
    }
    m_head = n == 0 ? kNone : 0;
    m_length = n;
    std::uint32_t state = 0;
    for (std::uint32_t node = m_head; node != kNone; node = m_next[node]) {
      state = m_a.step(state, m_char[node], m_steps);
      ++m_steps;
      setState(node, state);
      m_dirty[node] = 0;
    }
  }

  std::size_t length() const { return m_length; }

  // Every occurrence of word `w` replaced, left to right; false when it does not stand in the text.
  bool replace(std::size_t w, std::size_t& rewritten) {
    const std::uint32_t length = m_a.wordLength[w];
    const std::wstring& value = m_a.value[w];
    const std::uint32_t node = m_a.wordNode[w];
    auto it = m_ending.lower_bound(std::uint64_t{m_a.tin[node]} << 32);
    const std::uint64_t end = std::uint64_t{m_a.tout[node]} << 32;
    if (it == m_ending.end() || *it >= end) return false;
    // The places where the word ends.
    ++m_epoch;
    std::vector<std::uint32_t> ends;
    for (; it != m_ending.end() && *it < end; ++it) {
      const auto place = static_cast<std::uint32_t>(*it & 0xFFFFFFFFu);
      m_mark[place] = m_epoch;
      ends.push_back(place);
    }
    const std::vector<std::uint32_t> chosen = leftToRight(ends, length);
    const std::size_t grown = m_length + chosen.size() * value.size() - chosen.size() * length;
    if (grown > kMaxLength) refuse(longerThanTheBound());
    // Taken out and put in from the left, so that each occurrence's neighbours are where they
    // stand by then; then the states from each change on, until they are what they were.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> changes;  // (the node before, the first after)
    changes.reserve(chosen.size());
    for (std::uint32_t last : chosen) changes.push_back(put(last, length, value));
    m_length = grown;
    for (const auto& [before, first] : changes) {
      // Looked at from the change before, or taken out by the next one (whose change then starts
      // from the same node before).
      if (first == kNone || m_dead[first] || !m_dirty[first]) continue;
      std::uint32_t state = before == kNone ? 0 : m_state[before];
      for (std::uint32_t at = first; at != kNone; at = m_next[at]) {
        const std::uint32_t next = m_a.step(state, m_char[at], m_steps);
        ++m_steps;
        ++rewritten;
        if (!m_dirty[at] && next == m_state[at]) break;
        m_dirty[at] = 0;
        setState(at, next);
        state = next;
      }
      if (rewritten > kMaxRewritten)
        refuse("the replace words rewrite the text more than " + std::to_string(kMaxRewritten) +
               " characters");
    }
    return true;
  }

  std::wstring str() const {
    std::wstring out;
    out.reserve(m_length);
    for (std::uint32_t node = m_head; node != kNone; node = m_next[node]) out += m_char[node];
    return out;
  }

 private:
  static constexpr std::uint64_t kSpacing = std::uint64_t{1} << 40;

  std::uint32_t newNode(wchar_t c) {
    const auto node = static_cast<std::uint32_t>(m_char.size());
    m_char.push_back(c);
    m_prev.push_back(kNone);
    m_next.push_back(kNone);
    m_label.push_back(0);
    m_state.push_back(0);
    m_dirty.push_back(1);
    m_dead.push_back(0);
    m_mark.push_back(0);
    return node;
  }

  void setState(std::uint32_t node, std::uint32_t state) {
    if (m_a.ends[m_state[node]]) m_ending.erase(std::uint64_t{m_a.tin[m_state[node]]} << 32 | node);
    m_state[node] = state;
    if (m_a.ends[state]) m_ending.insert(std::uint64_t{m_a.tin[state]} << 32 | node);
  }

  // Of the occurrences ending at `ends` (marked), those a search from the left replaces: the
  // first of each run of overlapping ones, then each next one that starts after the one before
  // ends. In the text's order.
  std::vector<std::uint32_t> leftToRight(const std::vector<std::uint32_t>& ends, std::uint32_t length) {
    std::vector<std::uint32_t> chosen;
    const std::uint32_t seen = ++m_epoch;  // marks the ends already walked over
    const std::uint32_t marked = seen - 1;
    for (std::uint32_t end : ends) {
      if (m_mark[end] == seen) continue;
      // Back to the first end of the run: ends less than `length` apart overlap.
      std::uint32_t first = end;
      std::uint32_t at = end;
      for (std::uint32_t gap = 0; gap + 1 < length && m_prev[at] != kNone;) {
        at = m_prev[at];
        ++gap;
        ++m_steps;
        if (m_mark[at] == marked || m_mark[at] == seen) {
          first = at;
          gap = 0;
        }
      }
      // Forward through the run.
      chosen.push_back(first);
      m_mark[first] = seen;
      std::uint32_t sinceChosen = 0;
      std::uint32_t sinceEnd = 0;
      for (at = first; sinceEnd + 1 < length && m_next[at] != kNone;) {
        at = m_next[at];
        ++sinceChosen;
        ++sinceEnd;
        ++m_steps;
        if (m_mark[at] != marked && m_mark[at] != seen) continue;
        m_mark[at] = seen;
        sinceEnd = 0;
        if (sinceChosen >= length) {
          chosen.push_back(at);
          sinceChosen = 0;
        }
      }
    }
    std::sort(chosen.begin(), chosen.end(),
              [this](std::uint32_t x, std::uint32_t y) { return m_label[x] < m_label[y]; });
    ++m_epoch;
    return chosen;
  }

  // The occurrence of `length` characters ending at `last` replaced by `value`: (the node before
  // it, the first node after the change).
  std::pair<std::uint32_t, std::uint32_t> put(std::uint32_t last, std::uint32_t length,
                                              const std::wstring& value) {
    std::uint32_t first = last;
    for (std::uint32_t i = 1; i < length; ++i) first = m_prev[first];
    const std::uint32_t before = m_prev[first];
    const std::uint32_t after = m_next[last];
    for (std::uint32_t at = first;; at = m_next[at]) {
      setState(at, 0);
      m_dead[at] = 1;
      if (at == last) break;
    }
    link(before, after);
    std::uint64_t low = before == kNone ? 0 : m_label[before];
    std::uint64_t high = after == kNone ? low + (value.size() + 2) * kSpacing : m_label[after];
    if (high - low <= value.size()) {
      relabel();
      low = before == kNone ? 0 : m_label[before];
      high = after == kNone ? low + (value.size() + 2) * kSpacing : m_label[after];
    }
    const std::uint64_t stride = (high - low) / (value.size() + 1);
    std::uint32_t previous = before;
    for (std::size_t i = 0; i < value.size(); ++i) {
      const std::uint32_t node = newNode(value[i]);
      m_label[node] = low + stride * (i + 1);
      link(previous, node);
      previous = node;
      ++m_steps;
    }
    link(previous, after);
    if (after != kNone) m_dirty[after] = 1;
    return {before, value.empty() ? after : (before == kNone ? m_head : m_next[before])};
  }

  void link(std::uint32_t left, std::uint32_t right) {
    if (left == kNone)
      m_head = right;
    else
      m_next[left] = right;
    if (right != kNone) m_prev[right] = left;
  }

  // Labels anew, evenly apart, when two neighbours left no room between them.
  void relabel() {
    std::uint64_t label = kSpacing;
    for (std::uint32_t node = m_head; node != kNone; node = m_next[node]) {
      m_label[node] = label;
      label += kSpacing;
      ++m_steps;
    }
  }

  const Words::Automaton& m_a;
  std::uint64_t& m_steps;
  std::vector<wchar_t> m_char;
  std::vector<std::uint32_t> m_prev;
  std::vector<std::uint32_t> m_next;
  std::vector<std::uint64_t> m_label;
  std::vector<std::uint32_t> m_state;
  std::vector<std::uint8_t> m_dirty;  // the state must be found again (new, or after a change)
  std::vector<std::uint8_t> m_dead;   // taken out of the list
  std::vector<std::uint32_t> m_mark;
  std::uint32_t m_epoch = 0;
  std::uint32_t m_head = kNone;
  std::size_t m_length = 0;
  std::set<std::uint64_t> m_ending;  // (the state's number << 32 | node) of the places where words end
};

}  // namespace

void replaceEach(std::wstring& text, const Words& words, Work* work) {
  Work own;
  Work& done = work ? *work : own;
  if (text.size() > kMaxLength)
    refuse("the text is longer than " + std::to_string(kMaxLength) + " characters");
  const Words::Automaton& a = words.automaton();
  if (a.wordNode.empty() || text.empty()) return;
  Text current(text, a, done.steps);
  std::size_t rewritten = 0;
  bool changed = false;
  for (std::size_t w = 0; w < a.wordNode.size(); ++w) {
    ++done.steps;
    // A word longer than the text is not in it.
    if (a.wordLength[w] > current.length()) continue;
    if (current.replace(w, rewritten)) changed = true;
  }
  if (changed) text = current.str();
  done.steps += text.size();
}

void replaceEach(std::wstring& text, const std::map<std::wstring, std::wstring>& words, Work* work) {
  if (text.size() > kMaxLength)
    refuse("the text is longer than " + std::to_string(kMaxLength) + " characters");
  if (words.empty() || text.empty()) return;
  const Words prepared(words);
  if (work) work->steps += prepared.automaton().buildSteps;
  replaceEach(text, prepared, work);
}

}  // namespace TextReplace

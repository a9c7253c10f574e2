// The replacements of a looked-up text: the same texts as a plain search from left to right gives,
// in work (characters compared and built) that grows with the text and the words and no faster,
// whatever an overlay's words and texts are made of.
#include "wording/text_replace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

namespace {

using Words = std::map<std::wstring, std::wstring>;

// The replacements written plainly: each word in the map's order, every occurrence left to right.
std::wstring plainly(std::wstring text, const Words& words) {
  for (const auto& [word, value] : words) {
    if (word.empty()) continue;
    std::wstring out;
    std::size_t done = 0;
    for (std::size_t at = text.find(word); at != std::wstring::npos; at = text.find(word, done)) {
      out.append(text, done, at - done);
      out += value;
      done = at + word.size();
    }
    out.append(text, done, std::wstring::npos);
    text = out;
  }
  return text;
}

// Random texts and maps over three letters, so that words stand in the texts, overlap and are made
// by the replacements before them.
TEST(TextReplace, GivesWhatAPlainSearchGives) {
  std::mt19937 random(59);
  const auto piece = [&](std::size_t most) {
    std::wstring s(std::uniform_int_distribution<std::size_t>(0, most)(random), L'a');
    for (wchar_t& c : s) c = static_cast<wchar_t>(L'a' + std::uniform_int_distribution<int>(0, 2)(random));
    return s;
  };
  for (int round = 0; round < 3000; ++round) {
    std::wstring text = piece(40);
    Words words;
    const int count = std::uniform_int_distribution<int>(0, 12)(random);
    for (int i = 0; i < count; ++i) words[piece(4)] = piece(3);
    std::wstring replaced = text;
    TextReplace::replaceEach(replaced, words);
    ASSERT_EQ(replaced, plainly(text, words)) << "round " << round;
  }
}

// The work of texts and words that almost match everywhere: twice the input, about twice the work.
TEST(TextReplace, WorkGrowsWithTheInputAndNoFaster) {
  struct Shape {
    const char* what;
    // The text and the words at size n.
    std::wstring (*text)(std::size_t n);
    Words (*words)(std::size_t n);
  };
  const Shape shapes[] = {
      // One long word that matches all but its last character at every place of the text.
      {"one long word", [](std::size_t n) { return std::wstring(n, L'a'); },
       [](std::size_t n) {
         return Words{{std::wstring(n / 2, L'a') + L"b", L"x"}};
       }},
      // Many words, each the text's own beginning but for its last character.
      {"many words",
       [](std::size_t n) {
         std::wstring t;
         for (std::size_t i = 0; i < n; ++i) t += i % 2 ? L'b' : L'a';
         return t;
       },
       [](std::size_t n) {
         Words w;
         for (std::size_t i = 0; i < n / 16; ++i) {
           std::wstring word;
           for (std::size_t j = 0; j < 15; ++j) word += j % 2 ? L'b' : L'a';
           w[word + static_cast<wchar_t>(0x4E00 + i)] = L"x";
         }
         return w;
       }},
      // Words that stand in the text and are replaced, each making the next one.
      {"a chain of words", [](std::size_t n) { return std::wstring(n, L'a'); },
       [](std::size_t) {
         Words w;
         for (wchar_t c = L'a'; c < L'a' + 20; ++c) w[std::wstring(1, c)] = std::wstring(1, c + 1);
         return w;
       }},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.what);
    std::uint64_t previous = 0;
    for (std::size_t n = 4096; n <= TextReplace::kMaxLength; n *= 2) {
      std::wstring text = shape.text(n);
      const Words words = shape.words(n);
      std::size_t input = text.size();
      for (const auto& [word, value] : words) input += word.size() + value.size();
      TextReplace::Work work;
      TextReplace::replaceEach(text, words, &work);
      EXPECT_LE(work.steps, 100 * input) << "n=" << n;
      if (previous) {
        EXPECT_LE(static_cast<double>(work.steps), 2.2 * static_cast<double>(previous)) << "n=" << n;
      }
      previous = work.steps;
    }
  }
}

TEST(TextReplace, BoundsOfTheTextAndOfItsRewrites) {
  const auto refused = [](std::wstring text, const Words& words) {
    try {
      TextReplace::replaceEach(text, words);
    } catch (const std::length_error&) {
      return true;
    }
    return false;
  };
  const std::size_t most = TextReplace::kMaxLength;
  EXPECT_FALSE(refused(std::wstring(most, L'a'), {}));
  EXPECT_TRUE(refused(std::wstring(most + 1, L'a'), {}));  // refused before any word is searched
  EXPECT_TRUE(refused(std::wstring(most + 1, L'a'), {{L"b", L"c"}}));
  EXPECT_FALSE(refused(std::wstring(most / 2, L'a'), {{L"a", L"bb"}}));
  EXPECT_TRUE(refused(std::wstring(most / 2 + 1, L'a'), {{L"a", L"bb"}}));
  // Words that keep rewriting a long text end at the bound of the rewrites.
  Words cycle;
  for (int i = 0; i < 200; ++i) {
    const auto c = [](int k) { return std::wstring(1, static_cast<wchar_t>(0x3000 + k)); };
    cycle[c(i)] = c(i + 1);
  }
  EXPECT_TRUE(refused(std::wstring(most, static_cast<wchar_t>(0x3000)), cycle));
  EXPECT_FALSE(refused(std::wstring(1000, static_cast<wchar_t>(0x3000)), cycle));
  // A word replaced by itself rewrites nothing.
  Words same;
  for (int i = 0; i < 200; ++i)
    same[std::wstring(1, static_cast<wchar_t>(0x3000 + i))] =
        std::wstring(1, static_cast<wchar_t>(0x3000 + i));
  EXPECT_FALSE(refused(std::wstring(most, static_cast<wchar_t>(0x3000)), same));
}

}  // namespace

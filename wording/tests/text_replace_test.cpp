// The replacements of a looked-up text: the same texts as a plain search from left to right gives,
// in work (characters compared and built) that grows with the text and the words and no faster,
// whatever an overlay's words and texts are made of.
#include "wording/text_replace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cwchar>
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

// "<" six hexadecimal digits and `last`: eight characters.
std::wstring occurringWord(std::size_t k, wchar_t last) {
  wchar_t digits[8];
  std::swprintf(digits, 8, L"%06zx", k);
  return L"<" + std::wstring(digits) + last;
}

// Letters with the word of k ending each 97 characters.
std::wstring occurringText(std::size_t n) {
  std::wstring t;
  for (std::size_t k = 0; t.size() + 97 <= n; ++k) {
    for (std::size_t i = 0; i < 89; ++i) t += static_cast<wchar_t>(L'a' + (i * 7 + k) % 26);
    t += occurringWord(k, L'>');
  }
  t.resize(n, L'z');
  return t;
}

// The work of texts and words that almost match everywhere or stand in the text: twice the input,
// about twice the work.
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
      // A word of the map every 97 characters, each place another word, each replaced.
      {"words that stand every 97 characters", occurringText,
       [](std::size_t n) {
         Words w;
         for (std::size_t k = 0; k < n / 97; ++k)
           w[occurringWord(k, L'>')] = L"[" + std::to_wstring(k) + L"]";
         return w;
       }},
      // The same text of one size beside a map that doubles, of words that never stand in it.
      {"a map that doubles beside words that stand", [](std::size_t) { return occurringText(16384); },
       [](std::size_t n) {
         Words w;
         for (std::size_t k = 0; k < 16384 / 97; ++k)
           w[occurringWord(k, L'>')] = L"[" + std::to_wstring(k) + L"]";
         for (std::size_t k = 0; k < n; ++k) w[occurringWord(k, L'!')] = L"never";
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

// Words prepared once: a lookup's work grows with the text and the number of words, not with their
// length (words of thousands of letters that almost match everywhere).
TEST(TextReplace, PreparedWordsCostALookupNothingOfTheirLength) {
  const std::wstring text(4096, L'a');
  std::uint64_t previous = 0;
  for (std::size_t length = 1024; length <= 32768; length *= 2) {
    Words words;
    for (int i = 0; i < 64; ++i) words[std::wstring(length, L'a') + static_cast<wchar_t>(0x4E00 + i)] = L"x";
    const TextReplace::Words prepared(words);
    std::wstring replaced = text;
    TextReplace::Work work;
    TextReplace::replaceEach(replaced, prepared, &work);
    EXPECT_EQ(replaced, text);
    EXPECT_LE(work.steps, 4 * text.size()) << "length=" << length;
    if (previous) {
      EXPECT_LE(work.steps, previous + 64) << "length=" << length;
    }
    previous = work.steps;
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

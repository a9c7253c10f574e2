/*
 * Checks the text conversions mostly through tables of hand-picked inputs, each run through the
 * functions and compared with exact bytes, units or elements. UTF-8 is covered in both directions,
 * in a strict form that refuses bad input whole and a lossy one that puts U+FFFD in its place.
 * Wide strings hold one code point per element here, so wchar_t must be wide enough for 0x1F600;
 * UTF-16 appears as a separate form with surrogate pairs. Smaller tests cover lower-casing,
 * slashes and ordering by UTF-16 units. The last test compares a linear search with
 * std::wstring::find on random texts and bounds its steps.
 */
#include "common/StringUtl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/linear_search.h"

namespace {

// One row of the decoder table; rows with valid false leave units empty, because for them the test
// checks that nothing is written.
struct DecodeCase {
  const char* name;
  std::string bytes;
  bool valid;
  std::u16string units;  // when valid
};

// Takes ints so that values above 0x7F can stand in braces without a narrowing error; zero bytes
// are kept, since the string carries its own length.
std::string bytesOf(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// Rows sit on both sides of each limit. DF BF is 0x1F * 64 + 0x3F = 0x7FF, the last two-byte
// value; E0 A0 80 is 0x800, the first that needs three. E0 9F BF would spell 0x7FF in three bytes
// and is therefore refused as overlong.
std::vector<DecodeCase> decodeCases() {
  return {
      {"ascii", "abc", true, u"abc"},
      {"two bytes", bytesOf({0xC3, 0xA9}), true, {0x00E9}},
      {"largest two bytes", bytesOf({0xDF, 0xBF}), true, {0x07FF}},
      {"smallest three bytes", bytesOf({0xE0, 0xA0, 0x80}), true, {0x0800}},
      {"below surrogates", bytesOf({0xED, 0x9F, 0xBF}), true, {0xD7FF}},
      {"above surrogates", bytesOf({0xEE, 0x80, 0x80}), true, {0xE000}},
      {"largest three bytes", bytesOf({0xEF, 0xBF, 0xBF}), true, {0xFFFF}},
      {"smallest four bytes", bytesOf({0xF0, 0x90, 0x80, 0x80}), true, {0xD800, 0xDC00}},
      {"emoji", bytesOf({0xF0, 0x9F, 0x98, 0x80}), true, {0xD83D, 0xDE00}},
      {"largest code point", bytesOf({0xF4, 0x8F, 0xBF, 0xBF}), true, {0xDBFF, 0xDFFF}},
      {"embedded nul", std::string("a\0b", 3), true, {u'a', 0, u'b'}},
      {"overlong nul", bytesOf({0xC0, 0x80}), false, {}},
      {"overlong C1", bytesOf({0xC1, 0xBF}), false, {}},
      {"overlong three bytes", bytesOf({0xE0, 0x80, 0x80}), false, {}},
      {"overlong three bytes top", bytesOf({0xE0, 0x9F, 0xBF}), false, {}},
      {"overlong four bytes", bytesOf({0xF0, 0x80, 0x80, 0x80}), false, {}},
      {"overlong four bytes top", bytesOf({0xF0, 0x8F, 0xBF, 0xBF}), false, {}},
      {"encoded high surrogate", bytesOf({0xED, 0xA0, 0x80}), false, {}},
      {"encoded low surrogate", bytesOf({0xED, 0xBF, 0xBF}), false, {}},
      {"above 10FFFF", bytesOf({0xF4, 0x90, 0x80, 0x80}), false, {}},
      {"lead F5", bytesOf({0xF5, 0x80, 0x80, 0x80}), false, {}},
      {"lead F7", bytesOf({0xF7, 0xBF, 0xBF, 0xBF}), false, {}},
      {"lead F8", bytesOf({0xF8, 0x88, 0x80, 0x80, 0x80}), false, {}},
      {"lead FF", bytesOf({0xFF}), false, {}},
      {"stray continuation", bytesOf({0x61, 0x80}), false, {}},
      {"cut two bytes", bytesOf({0x61, 0xC3}), false, {}},
      {"cut three bytes", bytesOf({0xE2, 0x82}), false, {}},
      {"cut four bytes", bytesOf({0xF0, 0x9F, 0x98}), false, {}},
      {"bad continuation", bytesOf({0xC3, 0x41}), false, {}},
      {"bad third byte", bytesOf({0xE2, 0x82, 0x41}), false, {}},
      {"bad fourth byte", bytesOf({0xF0, 0x9F, 0x98, 0xC0}), false, {}},
  };
}

TEST(StringUtlDecodeUtf8, AcceptsValidAndRefusesInvalidInput) {
  for (const auto& c : decodeCases()) {
    SCOPED_TRACE(c.name);
    const auto length = static_cast<int32_t>(c.bytes.size());
    // A null output with capacity 0 asks only for the number of units needed.
    const int32_t count = StringUtl::decodeUtf8(c.bytes.data(), length, nullptr, 0);
    // The '#' filler shows what was written. The longest valid row gives three units, so some
    // filler must always remain behind the result.
    std::u16string out(8, u'#');
    const int32_t written = StringUtl::decodeUtf8(c.bytes.data(), length, out.data(), 8);
    if (c.valid) {
      EXPECT_EQ(count, static_cast<int32_t>(c.units.size()));
      // Must end the test on a mismatch: a negative or too large count would make the substr calls
      // below throw.
      ASSERT_EQ(written, count);
      EXPECT_EQ(out.substr(0, static_cast<std::size_t>(written)), c.units);
      EXPECT_EQ(out.substr(static_cast<std::size_t>(written)),
                std::u16string(8 - static_cast<std::size_t>(written), u'#'));
    } else {
      EXPECT_EQ(count, 0);
      EXPECT_EQ(written, 0);
      // Holds even when good bytes come first: for 61 80 the 'a' must not reach the buffer.
      EXPECT_EQ(out, std::u16string(8, u'#')) << "nothing may be written";
      EXPECT_EQ(StringUtl::fromUtf8(c.bytes), L"");
    }
  }
}

TEST(StringUtlDecodeUtf8, LengthCapacityAndArgumentRules) {
  char16_t out[4] = {u'#', u'#', u'#', u'#'};
  // -1: up to and including the terminating NUL.
  EXPECT_EQ(StringUtl::decodeUtf8("ab", -1, nullptr, 0), 3);
  // With -1 the NUL counts too, so "ab" needs three units. Two are not enough, and the call fails
  // whole instead of cutting the text.
  EXPECT_EQ(StringUtl::decodeUtf8("ab", -1, out, 2), 0);
  EXPECT_EQ(std::u16string(out, 4), u"####");
  EXPECT_EQ(StringUtl::decodeUtf8("ab", -1, out, 3), 3);
  // The explicit length 4 keeps the NUL inside the expected string, and the last '#' shows that
  // the capacity of 3 was respected.
  EXPECT_EQ(std::u16string(out, 4), std::u16string(u"ab\0#", 4));

  // Zero answers an empty input as well as every refused argument below, so the result alone does
  // not tell the two apart.
  EXPECT_EQ(StringUtl::decodeUtf8("ab", 0, nullptr, 0), 0);
  EXPECT_EQ(StringUtl::decodeUtf8(nullptr, 2, out, 4), 0);
  EXPECT_EQ(StringUtl::decodeUtf8("ab", -2, out, 4), 0);
  EXPECT_EQ(StringUtl::decodeUtf8("ab", 2, nullptr, 4), 0);
  EXPECT_EQ(StringUtl::decodeUtf8("ab", 2, out, -1), 0);
}

TEST(StringUtlFromUtf8, GivesCodePoints) {
  EXPECT_EQ(StringUtl::fromUtf8(""), L"");
  EXPECT_EQ(StringUtl::fromUtf8("abc"), L"abc");
  EXPECT_EQ(StringUtl::fromUtf8("\xC3\xA9"), std::wstring(1, wchar_t(0xE9)));
  // One element per code point: the pair of the decoder becomes U+1F600.
  EXPECT_EQ(StringUtl::fromUtf8("\xF0\x9F\x98\x80"), std::wstring(1, wchar_t(0x1F600)));
  // A sequence cut at the end discards the good "x" before it as well.
  EXPECT_EQ(StringUtl::fromUtf8("x\xE2\x82"), L"");
}

// Decoding goes on at the byte after a bad one, so an encoded surrogate of three bytes gives three
// replacements and a cut F0 9F gives two.
TEST(StringUtlFromUtf8Lossy, ReplacesEachBadByte) {
  const std::wstring fffd(1, wchar_t(0xFFFD));
  // A hex escape swallows all hex digits that follow it, so the letter after one must lie outside
  // a to f, as z does.
  EXPECT_EQ(StringUtl::fromUtf8Lossy("a\xC3\xA9z"), L"a" + std::wstring(1, wchar_t(0xE9)) + L"z");
  EXPECT_EQ(StringUtl::fromUtf8Lossy("a\x80z"), L"a" + fffd + L"z");
  EXPECT_EQ(StringUtl::fromUtf8Lossy("\xED\xA0\x80"), fffd + fffd + fffd);
  EXPECT_EQ(StringUtl::fromUtf8Lossy("ab\xF0\x9F"), L"ab" + fffd + fffd);
}

TEST(StringUtlToLower, ChangesOnlyUnitsUpToFF) {
  EXPECT_EQ(StringUtl::toLower(L"SYSTEM"), L"system");
  // U+0130 and U+0100 have lower-case forms in Unicode but must stay as they are; the Q shows that
  // the rest of the same string is still changed.
  const std::wstring keep = {wchar_t(0x130), wchar_t(0x100), wchar_t(0x1F600), L'Q'};
  EXPECT_EQ(StringUtl::toLower(keep), (std::wstring{wchar_t(0x130), wchar_t(0x100), wchar_t(0x1F600), L'q'}));
  EXPECT_EQ(StringUtl::toLower(L"a-Z_9"), L"a-z_9");
}

// Doubled backslashes become doubled slashes; they are not merged into one.
TEST(StringUtlReplaceBackslashes, OneSlashPerBackslash) {
  EXPECT_EQ(StringUtl::replaceBackslashesWithSlashes(L"C:\\\\data\\x.json"), L"C://data/x.json");
  EXPECT_EQ(StringUtl::replaceBackslashesWithSlashes(L"/a/b"), L"/a/b");
  EXPECT_EQ(StringUtl::replaceBackslashesWithSlashes(L""), L"");
}

TEST(StringUtlUtf8, EncodesScalarsAndRefusesTheRest) {
  struct Case {
    std::wstring text;
    bool valid;
    std::string utf8;   // strict form when valid
    std::string lossy;  // always
  };
  // U+FFFD in UTF-8; the lossy form puts it once for each element that cannot be encoded.
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {L"", true, "", ""},
      {L"abc", true, "abc", "abc"},
      {std::wstring(1, wchar_t(0xE9)), true, "\xC3\xA9", "\xC3\xA9"},
      {std::wstring(1, wchar_t(0x20AC)), true, "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {std::wstring(1, wchar_t(0x1F600)), true, "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {std::wstring(1, wchar_t(0x10FFFF)), true, "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {std::wstring(L"a") + wchar_t(0xD800), false, "", "a" + fffd},
      {std::wstring(1, wchar_t(0xDFFF)), false, "", fffd},
      {std::wstring(1, wchar_t(0x110000)), false, "", fffd},
  };
  for (const auto& c : cases) {
    // The lossy form is used for the trace because the strict one is empty for the very rows that
    // are refused.
    SCOPED_TRACE(StringUtl::toUtf8Lossy(c.text));
    std::string out = "untouched";
    EXPECT_EQ(StringUtl::tryToUtf8(c.text, out), c.valid);
    // A refusal leaves the output untouched, while the valid empty text clears it. That separates
    // the two cases, which toUtf8 answers alike with an empty string.
    EXPECT_EQ(out, c.valid ? c.utf8 : "untouched");
    EXPECT_EQ(StringUtl::toUtf8(c.text), c.utf8);
    EXPECT_EQ(StringUtl::toUtf8Lossy(c.text), c.lossy);
    EXPECT_EQ(StringUtl::isValidText(c.text), c.valid);
    if (c.valid) {
      EXPECT_EQ(StringUtl::fromUtf8(c.utf8), c.text);
    }
  }
}

TEST(StringUtlUtf16, PairsSurrogatesAndKeepsLoneOnes) {
  const std::wstring text = {L'a', wchar_t(0x1F600), wchar_t(0xD800), L'b', wchar_t(0xFFFF)};
  // 0x1F600 - 0x10000 = 0xF600; its upper ten bits, 0x3D, give D83D and its lower ten, 0x200, give
  // DE00. The lone D800 has no low half behind it and passes through unchanged.
  const std::u16string units = {u'a', 0xD83D, 0xDE00, 0xD800, u'b', 0xFFFF};
  EXPECT_EQ(StringUtl::toUtf16(text), units);
  EXPECT_EQ(StringUtl::fromUtf16(units), text);
  EXPECT_EQ(StringUtl::utf16Length(text), units.size());

  // Reversed or lone halves stay single elements.
  const std::u16string reversed = {0xDE00, 0xD83D};
  EXPECT_EQ(StringUtl::fromUtf16(reversed), (std::wstring{wchar_t(0xDE00), wchar_t(0xD83D)}));
  // A value above 10FFFF has no surrogate pair, so it becomes one U+FFFD and does not survive the
  // way back.
  EXPECT_EQ(StringUtl::toUtf16(std::wstring(1, wchar_t(0x110000))), std::u16string(1, 0xFFFD));

  EXPECT_EQ(StringUtl::utf16Length(L""), 0u);
  EXPECT_EQ(StringUtl::utf16Length(L"john"), 4u);
}

TEST(StringUtlCompareUtf16, OrdersByCodeUnits) {
  const std::wstring supplementary(1, wchar_t(0x10000));  // D800 DC00
  const std::wstring privateUse(1, wchar_t(0xE000));
  const std::wstring emoji(1, wchar_t(0x1F600));  // D83D DE00
  const std::wstring lastBmp(1, wchar_t(0xFFFF));
  struct Case {
    std::wstring a, b;
    int sign;
  };
  const std::vector<Case> cases = {
      {L"", L"", 0},
      {L"a", L"b", -1},
      {L"a", L"ab", -1},
      {L"ab", L"a", 1},
      {L"abc", L"abc", 0},
      // Code-point order would put these the other way round.
      {supplementary, privateUse, -1},
      {emoji, lastBmp, -1},
      {L"x" + lastBmp, L"x" + emoji, 1},
      {supplementary, emoji, -1},
      {std::wstring(1, wchar_t(0xD7FF)), supplementary, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(StringUtl::toUtf8Lossy(c.a) + " vs " + StringUtl::toUtf8Lossy(c.b));
    const int r = StringUtl::compareUtf16(c.a, c.b);
    // Only the sign of the result is relied on, so it is reduced to -1, 0 or 1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
    // Checks the table itself against the library's own unit-by-unit comparison.
    EXPECT_EQ(StringUtl::toUtf16(c.a).compare(StringUtl::toUtf16(c.b)) < 0, c.sign < 0);
  }

  // The first units are 0061, D83D and FFFF, which gives 1, 2, 3; by code points the emoji would
  // come last.
  std::map<std::wstring, int, StringUtl::Utf16Less> ordered = {{lastBmp, 3}, {emoji, 2}, {L"a", 1}};
  std::vector<int> order;
  for (const auto& entry : ordered) order.push_back(entry.second);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace

// The linear search finds what std::wstring::find finds, within the range asked, on texts and
// needles of two letters (where needles almost match everywhere), in at most twice the
// characters searched.
TEST(LinearSearchTest, FindsWhatFindFindsInLinearSteps) {
  // The fixed seed repeats the same rounds on each run, so a failing round number can be
  // reproduced.
  std::mt19937 random(7);
  const auto piece = [&](std::size_t least, std::size_t most) {
    std::wstring s(std::uniform_int_distribution<std::size_t>(least, most)(random), L'a');
    // Three letters in four are 'a', which makes long partial matches frequent.
    for (wchar_t& c : s) c = std::uniform_int_distribution<int>(0, 3)(random) ? L'a' : L'b';
    return s;
  };
  for (int round = 0; round < 5000; ++round) {
    const std::wstring text = piece(0, 30);
    const tessaband::LinearSearch search(piece(1, 5));
    // Both bounds may lie past the end of the text, and the search has to cope with that.
    const std::size_t from = std::uniform_int_distribution<std::size_t>(0, text.size() + 1)(random);
    const std::size_t end = std::uniform_int_distribution<std::size_t>(0, text.size() + 2)(random);
    std::size_t expected = text.find(search.needle(), from);
    // std::wstring::find knows no end, so a match running past it counts as none: with end 5, a
    // needle of 3 found at 3 would reach 6. Later matches would reach further still, so checking
    // the first is enough.
    if (expected != std::wstring::npos && expected + search.needle().size() > std::min(end, text.size()))
      expected = std::wstring::npos;
    std::uint64_t steps = 0;
    ASSERT_EQ(search.find(text, from, end, &steps), expected) << round;
    EXPECT_LE(steps, 2 * text.size());
  }
  // The worst case for a plain search: each of the 100000 possible starts matches 100000 letters
  // before failing on the 'b', about 10^10 comparisons, against the 400000 allowed here.
  const std::wstring many(200000, L'a');
  std::uint64_t steps = 0;
  EXPECT_EQ(tessaband::LinearSearch(std::wstring(100000, L'a') + L"b").find(many, 0, many.size(), &steps),
            std::wstring::npos);
  EXPECT_LE(steps, 2 * many.size());
}

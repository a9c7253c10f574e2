/*
 * Converts text between wide strings of code points, UTF-8 bytes and UTF-16 code units, and
 * measures and compares it in UTF-16 units. The strict conversions give up at the first invalid
 * piece and deliver no partial result, while the lossy ones put U+FFFD in its place and go on.
 * fromUtf8 runs decodeUtf8 twice, once to count and once to write, and then joins the surrogate
 * pairs through fromUtf16. compareUtf16 and toUtf16 share the Utf16Units walker, so the order
 * follows exactly the units that toUtf16 gives.
 */
#include "common/StringUtl.h"

#include "platform/utf8.h"

#include <cctype>
#include <cstring>
#include <limits>

namespace StringUtl {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one sequence starting at text[pos] (remaining > 0). Gives the code point and the
// number of bytes taken, or 0 when the sequence is invalid.
std::size_t decodeOne(const unsigned char* text, std::size_t remaining, char32_t& cp) {
  return tessaband::platform::utf8::decodeOne(
      std::string_view(reinterpret_cast<const char*>(text), remaining), cp);
}

bool isScalar(uint32_t cp) { return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF); }

void appendUtf8(std::string& out, uint32_t cp) {
  tessaband::platform::utf8::appendUtf8(out, static_cast<char32_t>(cp));
}

// Walks the UTF-16 code units of a text one at a time (the form toUtf16 gives).
class Utf16Units {
 public:
  // Only a reference is kept, so the text must outlive the walker and stay unchanged meanwhile.
  explicit Utf16Units(const std::wstring& text) : m_text(text) {}
  // False at the end.
  bool next(char16_t& unit) {
    // The second half of a pair waits here for the next call. It is at least DC00, so 0 can stand
    // for none waiting.
    if (m_pending != 0) {
      unit = m_pending;
      m_pending = 0;
      return true;
    }
    if (m_pos >= m_text.size()) return false;
    const uint32_t cp = static_cast<uint32_t>(m_text[m_pos++]);
    if (cp < 0x10000) {
      unit = static_cast<char16_t>(cp);
    } else if (cp <= 0x10FFFF) {
      // U+1F600 less 10000 is F600: its upper bits, 3D, give D83D, and its low ten bits, 200, give
      // DE00.
      unit = static_cast<char16_t>(0xD800 | ((cp - 0x10000) >> 10));
      m_pending = static_cast<char16_t>(0xDC00 | ((cp - 0x10000) & 0x3FF));
    } else {
      unit = static_cast<char16_t>(kReplacement);
    }
    return true;
  }

 private:
  const std::wstring& m_text;
  std::size_t m_pos = 0;
  char16_t m_pending = 0;
};

}  // namespace

std::wstring toLower(std::wstring text) {
  for (auto& c : text) {
    // tolower is defined only for EOF and unsigned char values, so larger elements must not reach
    // it. The unsigned cast also keeps negative elements out.
    if (static_cast<uint32_t>(c) <= 0xFF) c = static_cast<wchar_t>(std::tolower(static_cast<int>(c)));
  }
  return text;
}

std::wstring replaceBackslashesWithSlashes(std::wstring text) {
  for (auto& c : text) {
    if (c == L'\\') c = L'/';
  }
  return text;
}

int32_t decodeUtf8(const char* text, int32_t length, char16_t* out, int32_t capacity) {
  if (text == nullptr || length < -1 || capacity < 0) return 0;
  if (out == nullptr && capacity != 0) return 0;
  // The added 1 takes in the terminating NUL: "ab" with length -1 counts 3, and an empty text
  // counts 1.
  const std::size_t size = length == -1 ? std::strlen(text) + 1 : static_cast<std::size_t>(length);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);

  // Decode the whole input first, so that out is written all or nothing.
  std::u16string scratch;
  scratch.reserve(size);
  std::size_t pos = 0;
  while (pos < size) {
    char32_t cp = 0;
    const std::size_t taken = decodeOne(bytes + pos, size - pos, cp);
    // An input of length 0 gives 0 as well, so the result alone does not tell an empty input from
    // an invalid one.
    if (taken == 0) return 0;
    pos += taken;
    if (cp < 0x10000) {
      scratch.push_back(static_cast<char16_t>(cp));
    } else {
      scratch.push_back(static_cast<char16_t>(0xD800 | ((cp - 0x10000) >> 10)));
      scratch.push_back(static_cast<char16_t>(0xDC00 | ((cp - 0x10000) & 0x3FF)));
    }
  }
  // Must precede the cast below. UTF-8 never yields more units than it has bytes, so only a text
  // measured by strlen can be this long.
  if (scratch.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return 0;
  const auto count = static_cast<int32_t>(scratch.size());
  if (capacity == 0) return count;
  if (capacity < count) return 0;
  std::memcpy(out, scratch.data(), scratch.size() * sizeof(char16_t));
  return count;
}

std::wstring fromUtf8(const std::string& text) {
  // The size limit keeps the cast to int32_t from changing the length.
  if (text.empty() || text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return {};
  const auto length = static_cast<int32_t>(text.size());
  const int32_t count = decodeUtf8(text.data(), length, nullptr, 0);
  if (count < 1) return {};
  std::u16string units(static_cast<std::size_t>(count), u'\0');
  if (decodeUtf8(text.data(), length, units.data(), count) != count) return {};
  return fromUtf16(units);
}

std::wstring fromUtf8Lossy(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    const std::size_t taken = decodeOne(bytes + pos, text.size() - pos, cp);
    if (taken == 0) {
      out.push_back(static_cast<wchar_t>(kReplacement));
      // Skips a single byte, so decoding resumes right behind it and no valid text is swallowed.
      // E2 82 followed by "a" gives two U+FFFD and then "a".
      ++pos;
    } else {
      out.push_back(static_cast<wchar_t>(cp));
      pos += taken;
    }
  }
  return out;
}

bool isValidText(const std::wstring& text) {
  for (wchar_t c : text) {
    if (!isScalar(static_cast<uint32_t>(c))) return false;
  }
  return true;
}

bool tryToUtf8(const std::wstring& text, std::string& out) {
  std::string result;
  result.reserve(text.size());
  for (wchar_t c : text) {
    const auto cp = static_cast<uint32_t>(c);
    if (!isScalar(cp)) return false;
    appendUtf8(result, cp);
  }
  // Reached only when the whole text has been converted, which is what leaves out untouched on
  // failure.
  out.swap(result);
  return true;
}

std::string toUtf8(const std::wstring& text) {
  std::string out;
  // Empty on failure and for an empty text alike; a caller that must tell them apart uses
  // tryToUtf8.
  if (!tryToUtf8(text, out)) return {};
  return out;
}

std::string toUtf8Lossy(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    const auto cp = static_cast<uint32_t>(c);
    appendUtf8(out, isScalar(cp) ? cp : static_cast<uint32_t>(kReplacement));
  }
  return out;
}

std::u16string toUtf16(const std::wstring& text) {
  std::u16string out;
  out.reserve(text.size());
  Utf16Units units(text);
  char16_t unit;
  while (units.next(unit)) out.push_back(unit);
  return out;
}

std::wstring fromUtf16(const char16_t* units, std::size_t count) {
  std::wstring out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const char16_t u = units[i];
    // The bound is tested before the next unit is read. A high surrogate at the end, or one
    // without a low one behind it, falls to the else branch and is kept as it is.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // D83D DE00: 3D shifted by ten bits is F400, plus 200 is F600, plus 10000 is U+1F600.
      const char32_t cp = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00);
      out.push_back(static_cast<wchar_t>(cp));
      ++i;
    } else {
      out.push_back(static_cast<wchar_t>(u));
    }
  }
  return out;
}

std::wstring fromUtf16(const std::u16string& units) { return fromUtf16(units.data(), units.size()); }

std::size_t utf16Length(const std::wstring& text) {
  std::size_t n = 0;
  for (wchar_t c : text) {
    const auto cp = static_cast<uint32_t>(c);
    // An element above 10FFFF counts 1, in step with toUtf16, which writes the single unit U+FFFD
    // for it.
    n += (cp >= 0x10000 && cp <= 0x10FFFF) ? 2 : 1;
  }
  return n;
}

int compareUtf16(const std::wstring& a, const std::wstring& b) {
  Utf16Units ua(a);
  Utf16Units ub(b);
  for (;;) {
    char16_t x = 0;
    char16_t y = 0;
    const bool hasX = ua.next(x);
    const bool hasY = ub.next(y);
    // One text has ended with all units equal so far, so the shorter one sorts first: "ab" before
    // "abc".
    if (!hasX || !hasY) {
      if (hasX) return 1;
      if (hasY) return -1;
      break;
    }
    // U+10000 sorts before U+FFFD here, because its first unit is D800.
    if (x != y) return x < y ? -1 : 1;
  }
  // Same code units: only elements beyond U+10FFFF (all shown as U+FFFD) can still differ; order
  // them by value so that only equal texts compare equal.
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const auto x = static_cast<uint32_t>(a[i]);
    const auto y = static_cast<uint32_t>(b[i]);
    // Also parts the two elements D800 and DC00 from the one element U+10000, which give the same
    // units: D800 is less, so the result is -1.
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

}  // namespace StringUtl

/*
 * Cuts texts into pieces, converts between UTF-8 and wide text, and resolves backslash escapes; a
 * failure gives an empty result. unescape() converts to UTF-16 and back, walking the input with
 * one index and writing to a separate output, so a character produced by an escape is not scanned
 * again as part of another.
 */
#include "programhelpers/MainStringUtl.h"

namespace StringUtl {

std::vector<std::wstring> split(const std::wstring& text, const std::wstring& separator) {
  std::vector<std::wstring> pieces;
  try {
    // An empty separator would be found at pos again and again without moving it, and the loop
    // below would not end. Such a text comes back whole, as one piece.
    if (text.empty() || separator.empty()) {
      if (!text.empty()) pieces.push_back(text);
      return pieces;
    }
    std::size_t pos = 0;
    for (;;) {
      std::size_t found = text.find(separator, pos);
      if (found == std::wstring::npos) {
        // With the separator ".", the text "1..2." gives "1", "" and "2": after the last dot pos
        // equals the size, so nothing is added.
        if (pos < text.size()) pieces.push_back(text.substr(pos));
        break;
      }
      pieces.push_back(text.substr(pos, found - pos));
      pos = found + separator.size();
    }
  } catch (...) {
    pieces.clear();
  }
  return pieces;
}

std::wstring multiByteToWide(const std::string& text) {
  try {
    return text.empty() ? std::wstring() : fromUtf8(text);
  } catch (...) {
    return std::wstring();
  }
}

std::string wideToMultiByte(const std::wstring& text) {
  try {
    std::string out;
    if (text.empty() || !tryToUtf8(text, out)) return std::string();
    return out;
  } catch (...) {
    return std::string();
  }
}

namespace {
int hexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}
}  // namespace

std::wstring unescape(const std::wstring& text) {
  try {
    const std::u16string in = toUtf16(text);
    std::u16string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
      char16_t c = in[i];
      if (c != u'\\') {
        out += c;
        ++i;
        continue;
      }
      if (i + 1 >= in.size()) break;  // a final lone backslash disappears
      char16_t n = in[i + 1];
      // A continue in these cases restarts the outer while loop; only the default case leaves the
      // switch and reaches the numeric escapes below.
      switch (n) {
        case u'"':
        case u'\'':
        case u'?':
        case u'\\':
          out += n;
          i += 2;
          continue;
        case u'a':
          out += u'\a';
          i += 2;
          continue;
        case u'b':
          out += u'\b';
          i += 2;
          continue;
        case u'f':
          out += u'\f';
          i += 2;
          continue;
        case u'n':
          out += u'\n';
          i += 2;
          continue;
        case u'r':
          out += u'\r';
          i += 2;
          continue;
        case u't':
          out += u'\t';
          i += 2;
          continue;
        case u'v':
          out += u'\v';
          i += 2;
          continue;
        default:
          break;
      }
      if (n == u'x' || n == u'X') {
        std::size_t j = i + 2;
        unsigned value = 0;
        int digits = 0;
        // Three digits give at most 0xFFF, which fits one code unit. \x41 gives A, but \x0041
        // takes 004 as U+0004 and leaves the final 1 as ordinary text.
        while (j < in.size() && digits < 3 && hexValue(in[j]) >= 0) {
          value = value * 16 + static_cast<unsigned>(hexValue(in[j]));
          ++j;
          ++digits;
        }
        if (digits > 0) out += static_cast<char16_t>(value);
        i = j;  // without digits: the backslash and the x are dropped
        continue;
      }
      if (n >= u'0' && n <= u'7') {
        std::size_t j = i + 1;
        unsigned value = 0;
        int digits = 0;
        // Starts at n itself, already known to be octal, so at least one digit is read. \101 gives
        // 1 * 64 + 0 * 8 + 1 = 65, the letter A; the largest value, from \777, is 511.
        while (j < in.size() && digits < 3 && in[j] >= u'0' && in[j] <= u'7') {
          value = value * 8 + static_cast<unsigned>(in[j] - u'0');
          ++j;
          ++digits;
        }
        out += static_cast<char16_t>(value);
        i = j;
        continue;
      }
      // Advancing by one, not two, lets the next pass copy the character: \q gives q. It cannot be
      // a backslash, because the switch has already taken that pair.
      ++i;  // the backslash is dropped; the next unit is processed as an ordinary one
    }
    return fromUtf16(out);
  } catch (...) {
    return std::wstring();
  }
}

}  // namespace StringUtl

/*
 * Converts between code points and UTF-8 bytes. decodeUtf8 calls decodeOne repeatedly and drops
 * the bytes taken, until the text is empty or a sequence is invalid. For encoding, appendUtf8
 * writes one to four bytes without checking its input; fromWide filters values before calling it,
 * and appendUnrestrictedUtf8 adds the five- and six-byte forms.
 */
#include "platform/utf8.h"

namespace tessaband::platform::utf8 {

// Example: E2 82 AC starts with value 2, goes to 0x82, then 0x20AC, and returns 3. cp is written
// only on success.
std::size_t decodeOne(std::string_view text, char32_t& cp) {
  if (text.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  std::size_t extra;
  // min is the smallest value that needs this length: E0 80 80 decodes to 0, below 0x800, and is
  // refused.
  char32_t value, min;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    value = lead & 0x1F;
    min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    value = lead & 0x0F;
    min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    value = lead & 0x07;
    min = 0x10000;
  } else {
    return 0;  // stray continuation byte, C0/C1, F5-FF
  }
  // The loop below reads up to text[extra], so a sequence cut short must end here.
  if (text.size() <= extra) return 0;
  for (std::size_t k = 1; k <= extra; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(k) & 0x3F);
  }
  // Overlong, an encoded surrogate, or beyond Unicode.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  cp = value;
  return extra + 1;
}

// Strict UTF-8 decoding: no overlong forms, no surrogates, nothing above U+10FFFF.
bool decodeUtf8(std::string_view text, std::u32string& out) {
  out.clear();
  while (!text.empty()) {
    char32_t cp = 0;
    const std::size_t taken = decodeOne(text, cp);
    if (taken == 0) return false;
    out.push_back(cp);
    text.remove_prefix(taken);
  }
  return true;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void appendUnrestrictedUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x200000) {
    appendUtf8(out, static_cast<char32_t>(c));  // up to four bytes: the same bytes
  } else if (c < 0x4000000) {
    // The lead takes the bits from 24 up, then four six-bit groups follow: 0x200000 gives F8 88 80
    // 80 80.
    out += static_cast<char>(0xF8 | (c >> 24));
    for (int shift = 18; shift >= 0; shift -= 6) out += static_cast<char>(0x80 | ((c >> shift) & 0x3F));
  } else {
    // Only bit 30 goes into the lead, so the value must fit in 31 bits.
    out += static_cast<char>(0xFC | ((c >> 30) & 0x01));
    for (int shift = 24; shift >= 0; shift -= 6) out += static_cast<char>(0x80 | ((c >> shift) & 0x3F));
  }
}

std::string fromWide(const std::wstring& text, char replacement) {
  std::string out;
  for (wchar_t wc : text) {
    // Unsigned, so that a negative wchar_t becomes a large value and is replaced as well.
    const auto c = static_cast<std::uint32_t>(wc);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out += replacement;
    } else {
      appendUtf8(out, static_cast<char32_t>(c));
    }
  }
  return out;
}

}  // namespace tessaband::platform::utf8

#pragma once
// Text conversions used throughout the programs.
//
// THE RULE FOR TEXT: inside a process, text is std::wstring. wchar_t is 32 bits here, so a
// std::wstring holds Unicode code points, one per element, never surrogate pairs. Outside the
// process text has a fixed byte form, and the conversion to it is always explicit:
//   - files, messages, JSON, paths handed to the kernel: UTF-8 (toUtf8 / fromUtf8);
//   - formats defined in UTF-16 (registry string bytes, lengths and orders that are counted in
//     UTF-16 code units, such as the masked length in log lines and the order of data keys):
//     std::u16string (toUtf16 / fromUtf16), utf16Length, compareUtf16 / Utf16Less.
// A code point in D800-DFFF (a lone surrogate that came in through UTF-16) survives the UTF-16
// round trip unchanged but has no UTF-8 form; values above 10FFFF are not characters at all.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace StringUtl {

// Every element up to U+00FF through the C library's tolower in the current C locale; elements
// from U+0100 up are copied unchanged.
std::wstring toLower(std::wstring text);

// Every "\" replaced by "/"; nothing else changes.
std::wstring replaceBackslashesWithSlashes(std::wstring text);

// UTF-8 bytes to text. Empty when the input is empty or is not valid UTF-8 (see decodeUtf8).
std::wstring fromUtf8(const std::string& text);

// The strict UTF-8 decoder, yielding UTF-16 code units.
//   length -1: the text up to and including its terminating NUL (which is decoded and counted).
//   capacity 0: only counts the code units the input yields.
//   otherwise: writes the code units to out when they fit and returns their number; when they do
//   not fit, writes nothing and returns 0.
// Returns 0 with nothing written when text is null, length < -1, out is null with capacity != 0,
// or the input holds any invalid sequence: a stray continuation byte, a lead byte F5-FF, a sequence
// cut short, an overlong form, an encoded surrogate (ED A0..BF xx) or a value above U+10FFFF.
int32_t decodeUtf8(const char* text, int32_t length, char16_t* out, int32_t capacity);

// UTF-8 bytes to text, never failing: every byte that does not start a valid sequence becomes
// U+FFFD. For text of unknown quality that only goes into log lines.
std::wstring fromUtf8Lossy(std::string_view text);

// True when every element is a Unicode scalar value (not D800-DFFF, not above 10FFFF), that is,
// when the text has a UTF-8 form.
bool isValidText(const std::wstring& text);

// Text to UTF-8. tryToUtf8 fails (out unchanged) when an element has no UTF-8 form; toUtf8 then
// gives an empty string; toUtf8Lossy writes U+FFFD for such an element.
bool tryToUtf8(const std::wstring& text, std::string& out);
std::string toUtf8(const std::wstring& text);
std::string toUtf8Lossy(const std::wstring& text);

// Text to UTF-16 code units: elements above FFFF become surrogate pairs, lone surrogates stay
// single units, elements above 10FFFF become U+FFFD.
std::u16string toUtf16(const std::wstring& text);
// UTF-16 code units to text: pairs are combined, a lone surrogate stays one element. Never fails.
std::wstring fromUtf16(const std::u16string& units);
std::wstring fromUtf16(const char16_t* units, std::size_t count);

// The length of the text in UTF-16 code units (2 for each element from 10000 to 10FFFF).
std::size_t utf16Length(const std::wstring& text);

// Compares two texts in the order of their UTF-16 code units (where it differs from code-point
// order: U+E000..U+FFFF sort after supplementary characters). <0, 0 or >0.
int compareUtf16(const std::wstring& a, const std::wstring& b);

// Ordering for maps and sets whose keys sort in UTF-16 code-unit order.
struct Utf16Less {
  bool operator()(const std::wstring& a, const std::wstring& b) const { return compareUtf16(a, b) < 0; }
};

}  // namespace StringUtl

#pragma once
// UTF-8 encoding and strict decoding of code points, for the layer's own text handling (registry
// names, tools). The programs' conversions (wide text, UTF-16) are in common/StringUtl.h and use
// the encoder here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessaband::platform::utf8 {

// Strict decoding: false (out unspecified) for overlong forms, surrogates, values above U+10FFFF,
// stray or missing continuation bytes.
bool decodeUtf8(std::string_view text, std::u32string& out);

// Decodes the one sequence at the start of `text` (strictly, as decodeUtf8): the number of bytes
// it takes, with its code point in `cp`, or 0 when it is invalid or `text` is empty.
std::size_t decodeOne(std::string_view text, char32_t& cp);

// Appends the UTF-8 form of one code point (callers pass scalar values).
void appendUtf8(std::string& out, char32_t cp);

// Appends UTF-8 in its original, unrestricted form (up to 31 bits, up to six bytes): every value,
// a lone surrogate included, maps to bytes of its own, so an escaping built on it stays reversible.
void appendUnrestrictedUtf8(std::string& out, std::uint32_t value);

// The UTF-8 of a text of code points; an element without UTF-8 form (a surrogate, a value above
// U+10FFFF) becomes `replacement`.
std::string fromWide(const std::wstring& text, char replacement = '?');

}  // namespace tessaband::platform::utf8

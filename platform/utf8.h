#pragma once
// UTF-8 encoding and strict decoding of code points, for the layer's own text handling (registry
// names, tools). The programs' conversions (wide text, UTF-16) are in common/StringUtl.h and use
// the encoder here.
#include <string>
#include <string_view>

namespace tessaband::platform::utf8 {

// Strict decoding: false (out unspecified) for overlong forms, surrogates, values above U+10FFFF,
// stray or missing continuation bytes.
bool decodeUtf8(std::string_view text, std::u32string& out);

// Appends the UTF-8 form of one code point (callers pass scalar values).
void appendUtf8(std::string& out, char32_t cp);

}  // namespace tessaband::platform::utf8

#pragma once
// The programs' text helpers (pieces, UTF-8 conversions, wording escapes), beside the shared ones of
// common/StringUtl.h.
#include <string>
#include <vector>

#include "common/StringUtl.h"

namespace StringUtl {

// The pieces between occurrences of `separator` (not empty), left to right; empty pieces between
// two separators stay; the piece after the last separator only when it is not empty; an empty
// text gives no piece.
std::vector<std::wstring> split(const std::wstring& text, const std::wstring& separator);
// The system's narrow code page is UTF-8 here: these are UTF-8 conversions; empty for an empty
// text or a failed conversion.
std::wstring multiByteToWide(const std::string& text);
std::string wideToMultiByte(const std::wstring& text);
// Backslash escapes of wording texts replaced (\" \' \? \\ \a \b \f \n \r \t \v, \x with up to
// three hexadecimal digits, up to three octal digits; any other escaped character stands for itself;
// a final lone backslash is dropped). Works over UTF-16 code units.
std::wstring unescape(const std::wstring& text);

}  // namespace StringUtl

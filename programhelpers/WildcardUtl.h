#pragma once
// Wildcard patterns of the proxy bypass list ("*.zone", "host:8*"), matched against "host:port".
// No function throws.
#include <string>

namespace WildcardUtl {

// True when the whole subject matches the pattern, letters compared without regard to case: "*" is any
// run of characters but a line break, "." is a dot, every other character is itself, and a pattern
// without a ":" matches every port. A pattern that holds a character a regular expression would give a
// meaning of its own (refusedCharacter) matches nothing. Linear time, without a regular expression, so
// that no bypass entry (the user's no_proxy, the desktop's ignore-hosts) can hold a caller up.
bool match(std::wstring subject, std::wstring pattern);

// The first character of the pattern that this matcher does not take: "?", "+", "[", "]", "(", ")",
// "{", "}", "|", "^", "$" or "\", which a regular expression would read as an operator, or a line
// break (line feed, carriage return, U+2028, U+2029); 0 when there is none.
wchar_t refusedCharacter(const std::wstring& pattern);

}  // namespace WildcardUtl

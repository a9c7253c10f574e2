#pragma once
// Wildcard patterns of the proxy bypass list ("*.zone", "host:8*"), matched against "host:port".
// No function throws.
#include <string>

namespace WildcardUtl {

// The pattern as an ECMAScript expression: every "." becomes "\.", then every "*" becomes ".*";
// without a ":" in the result, ":.*" is appended (any port). Every other character is kept as it is.
std::wstring toRegex(std::wstring pattern);

// True when the whole subject matches toRegex(pattern), letters compared without regard to case;
// false when it does not or the expression is not valid.
bool match(std::wstring subject, std::wstring pattern);

}  // namespace WildcardUtl

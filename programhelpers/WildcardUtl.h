#pragma once
// Wildcard patterns of the proxy bypass list ("*.zone", "host:8*"), matched against "host:port".
// No function throws.
#include <string>

namespace WildcardUtl {

// True when the whole subject matches the pattern, letters compared without regard to case: "*" is any
// run of characters, every other character is itself (regular-expression characters included), and a
// pattern without a ":" matches every port. Linear time, without a regular expression, so that no
// bypass entry (the user's no_proxy, the desktop's ignore-hosts) can hold a caller up.
bool match(std::wstring subject, std::wstring pattern);

}  // namespace WildcardUtl

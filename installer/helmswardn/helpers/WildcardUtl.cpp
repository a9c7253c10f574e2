/*
 * Turns wildcard patterns into regular expressions and matches whole subjects against them,
 * answering failures with an empty string or false.
 */
#include "installer/helmswardn/helpers/WildcardUtl.h"

#include <regex>

namespace WildcardUtl {

namespace {

void replaceAll(std::wstring& text, const std::wstring& from, const std::wstring& to) {
  // The search resumes behind the inserted text, because both replacements contain the searched
  // character themselves.
  for (std::size_t pos = text.find(from); pos != std::wstring::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

}  // namespace

std::wstring toRegex(std::wstring pattern) {
  try {
    // Dots go first, or the dot of each ".*" would be escaped too: "*.zone" becomes ".*\.zone:.*".
    replaceAll(pattern, L".", L"\\.");
    replaceAll(pattern, L"*", L".*");
    if (pattern.find(L':') == std::wstring::npos) pattern += L":.*";
    return pattern;
  } catch (...) {
    return std::wstring();
  }
}

bool match(std::wstring subject, std::wstring pattern) {
  try {
    const std::wregex expression(toRegex(pattern),
                                 std::regex_constants::ECMAScript | std::regex_constants::icase);
    return std::regex_match(subject, expression);
  } catch (...) {
    return false;
  }
}

}  // namespace WildcardUtl

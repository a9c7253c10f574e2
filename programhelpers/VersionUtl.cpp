/*
 * Compares dotted version texts and checks their form. Both functions cut the text with
 * StringUtl::split(); compareVersion() then compares the parts as numbers, so 1.10 is newer than
 * 1.9, while isValidVersion() looks at the part count and the digits.
 */
#include "programhelpers/VersionUtl.h"

#include <vector>

#include "programhelpers/MainStringUtl.h"

namespace VersionUtl {

namespace {

// One part as an unsigned 32-bit number; false when it is not one.
bool toNumber(const std::wstring& part, std::uint32_t& out) {
  std::size_t i = 0;
  bool negative = false;
  if (i < part.size() && (part[i] == L'+' || part[i] == L'-')) {
    negative = part[i] == L'-';
    ++i;
  }
  if (i == part.size()) return false;
  std::uint64_t value = 0;
  for (; i < part.size(); ++i) {
    if (part[i] < L'0' || part[i] > L'9') return false;
    value = value * 10 + static_cast<std::uint64_t>(part[i] - L'0');
    // Tested after each digit, so value is at most 0xFFFFFFFF before the next multiplication and
    // the 64-bit arithmetic cannot overflow, however long the part is.
    if (value > 0xFFFFFFFFull) return false;
  }
  std::uint32_t number = static_cast<std::uint32_t>(value);
  // Negation wraps modulo 2^32: "-1" becomes 4294967295 and compares as a large number.
  out = negative ? static_cast<std::uint32_t>(0u - number) : number;
  return true;
}

}  // namespace

int compareVersion(std::wstring first, std::wstring second) {
  try {
    const std::vector<std::wstring> a = StringUtl::split(first, L".");
    const std::vector<std::wstring> b = StringUtl::split(second, L".");
    // Missing parts are not filled with zeros, so "1.2" and "1.2.0" are not comparable. "1.2."
    // does equal "1.2", because split() drops an empty last piece.
    if (a.size() != b.size()) return kNotComparable;
    for (std::size_t i = 0; i < a.size(); ++i) {
      std::uint32_t x = 0, y = 0;
      if (!toNumber(a[i], x) || !toNumber(b[i], y)) return kNotComparable;
      // The first differing part decides, so later parts are then not even checked for being
      // numbers.
      if (x != y) return x > y ? kFirstIsNewer : kFirstIsOlder;
    }
    return kEqual;
  } catch (...) {
    return kNotComparable;
  }
}

bool isValidVersion(std::wstring version, std::uint32_t partCount) {
  try {
    const std::vector<std::wstring> parts = StringUtl::split(version, L".");
    if (parts.size() != partCount) return false;
    for (const auto& part : parts) {
      for (wchar_t c : part) {
        if (c < L'0' || c > L'9') return false;
      }
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace VersionUtl

#pragma once
// Dotted version texts ("1.2.10"): comparison and the shape test. No function throws.
#include <cstdint>
#include <string>

namespace VersionUtl {

// Results of compareVersion.
inline constexpr int kNotComparable = 0;  // part counts differ, or a part is not a number
inline constexpr int kFirstIsNewer = 1;
inline constexpr int kEqual = 2;
inline constexpr int kFirstIsOlder = 3;

// Splits both versions at "." (a final dot adds no part) and compares them part by part from the
// left as unsigned 32-bit numbers. A part is an optional "+" or "-" followed by decimal digits; "-"
// negates in unsigned 32-bit arithmetic (so "-1" equals "4294967295"); an empty part, any other
// character or a value beyond 32 bits makes the versions not comparable. Two versions without any
// part are equal.
int compareVersion(std::wstring first, std::wstring second);

// True exactly when the version split at "." has `partCount` parts and every character of every
// part is an ASCII digit; an empty part has no character and passes.
bool isValidVersion(std::wstring version, std::uint32_t partCount);

}  // namespace VersionUtl

/*
 * Turns the fields of a date and time into text as they stand, without checking their ranges.
 */
#include "common/DateTime.h"

#include <cwchar>

namespace TimeUtl {

std::wstring DateTime::toString() const {
  wchar_t text[64];
  // Widths are minimums: year 987 gets a leading space, month 3 becomes 03.
  std::swprintf(text, sizeof(text) / sizeof(text[0]), L"%4u-%02u-%02u %02u:%02u:%02u",
                static_cast<unsigned>(year), static_cast<unsigned>(month), static_cast<unsigned>(day),
                static_cast<unsigned>(hour), static_cast<unsigned>(minute), static_cast<unsigned>(second));
  return text;
}

}  // namespace TimeUtl

#pragma once
// A calendar date and time of day without time zone, weekday or fractions of a second.
#include <cstdint>
#include <string>

namespace TimeUtl {

struct DateTime {
  std::uint16_t year = 0;   // full year, e.g. 2015
  std::uint16_t month = 1;  // 1-12
  std::uint16_t day = 1;
  std::uint16_t hour = 0;
  std::uint16_t minute = 0;
  std::uint16_t second = 0;

  // "YYYY-MM-DD hh:mm:ss": the year right-aligned in four characters (filled with spaces), every
  // other field two digits, zero-filled. The default record gives "   0-01-01 00:00:00".
  std::wstring toString() const;
};

}  // namespace TimeUtl

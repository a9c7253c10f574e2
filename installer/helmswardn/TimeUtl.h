#pragma once
// Date conversions for the times of files unpacked from zip packages.
#include <cstdint>
#include <ctime>

namespace TimeUtl {

struct DateTime {
  std::uint16_t year;    // full year, e.g. 2015
  std::uint16_t month;   // 1-12
  std::uint16_t day;
  std::uint16_t hour;
  std::uint16_t minute;
  std::uint16_t second;
};

// The fields taken as UTC, as seconds since the epoch.
std::int64_t toTimeT(const DateTime& date);
// The fields taken as local time (summer time decided by the system), rewritten as the UTC fields
// of that instant; returns the same record.
DateTime& localToUtc(DateTime& date);

}  // namespace TimeUtl

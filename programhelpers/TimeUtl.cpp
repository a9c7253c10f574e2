/*
 * Converts date records to epoch seconds, and from local to UTC fields. localToUtc() goes through
 * an absolute instant, so a shift past midnight also carries into the day, month and year.
 */
#include "programhelpers/TimeUtl.h"

#include "platform/calendar.h"

namespace TimeUtl {

namespace {
std::tm toTm(const DateTime& date) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0: June 2024 becomes 124 and 5.
  tm.tm_year = date.year - 1900;
  tm.tm_mon = date.month - 1;
  tm.tm_mday = date.day;
  tm.tm_hour = date.hour;
  tm.tm_min = date.minute;
  tm.tm_sec = date.second;
  tm.tm_isdst = -1;
  return tm;
}
}  // namespace

std::int64_t toTimeT(const DateTime& date) {
  std::tm tm = toTm(date);
  return tessaband::platform::calendar::fromUtc(tm);
}

DateTime& localToUtc(DateTime& date) {
  std::tm local = toTm(date);
  std::int64_t instant = 0;
  std::tm utc{};
  // No field is written until both steps succeed; on failure the record keeps its local time.
  if (!tessaband::platform::calendar::fromLocal(local, instant) ||
      !tessaband::platform::calendar::utcTime(instant, utc))
    return date;
  date.year = static_cast<std::uint16_t>(utc.tm_year + 1900);
  date.month = static_cast<std::uint16_t>(utc.tm_mon + 1);
  date.day = static_cast<std::uint16_t>(utc.tm_mday);
  date.hour = static_cast<std::uint16_t>(utc.tm_hour);
  date.minute = static_cast<std::uint16_t>(utc.tm_min);
  date.second = static_cast<std::uint16_t>(utc.tm_sec);
  return date;
}

}  // namespace TimeUtl

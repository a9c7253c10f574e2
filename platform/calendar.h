#pragma once
// Calendar time: seconds since the epoch broken down in UTC or in the machine's local time zone,
// and back, and a date in the user's short date form.
#include <cstdint>
#include <ctime>
#include <string>

namespace tessaband::platform::calendar {

// The UTC date and time of `seconds` since the epoch; false when it cannot be broken down.
bool utcTime(std::int64_t seconds, std::tm& utc);
// The same in the local time zone.
bool localTime(std::int64_t seconds, std::tm& local);
// The seconds since the epoch of a UTC date and time (out-of-range fields carry over; the weekday
// and the day of the year are filled in).
std::int64_t fromUtc(std::tm& utc);
// The seconds since the epoch of a date and time in the local time zone, into `seconds`: with
// tm_isdst negative the zone's rules decide whether summer time applies; out-of-range fields carry
// over and the fields are rewritten normalised. False (`seconds` untouched) when the instant cannot
// be represented.
bool fromLocal(std::tm& local, std::int64_t& seconds);
// The date in the short date form of the environment's LC_TIME (strftime's "%x"), whether or not
// the program set its locale; the C form when the environment names no usable locale; empty when
// it cannot be formed.
std::string localeDate(const std::tm& date);

}  // namespace tessaband::platform::calendar

/*
 * Converts between epoch seconds and calendar fields through the C library, and formats a date by
 * locale. Both breakdowns clear their output first, so none of the caller's earlier fields remain.
 */
#include "platform/calendar.h"

#include <errno.h>
#include <locale.h>
#include <time.h>

namespace tessaband::platform::calendar {

bool utcTime(std::int64_t seconds, std::tm& utc) {
  utc = std::tm{};
  const std::time_t instant = static_cast<std::time_t>(seconds);
  return ::gmtime_r(&instant, &utc) != nullptr;
}

bool localTime(std::int64_t seconds, std::tm& local) {
  local = std::tm{};
  const std::time_t instant = static_cast<std::time_t>(seconds);
  return ::localtime_r(&instant, &local) != nullptr;
}

std::int64_t fromUtc(std::tm& utc) { return static_cast<std::int64_t>(::timegm(&utc)); }

bool fromLocal(std::tm& local, std::int64_t& seconds) {
  // -1 is also the second before the epoch: only errno tells a failure from it.
  errno = 0;
  // mktime normalises this copy, so `local` changes only on success: 31 April, for example, comes
  // back as 1 May.
  std::tm fields = local;
  const std::time_t instant = ::mktime(&fields);
  if (instant == static_cast<std::time_t>(-1) && errno != 0) return false;
  local = fields;
  seconds = static_cast<std::int64_t>(instant);
  return true;
}

std::string localeDate(const std::tm& date) {
  // A separate locale object leaves the process-wide locale unchanged; it must be freed once the
  // text is formed.
  locale_t locale = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) locale = ::newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) return std::string();
  char buffer[128];
  // A date that does not fit the buffer gives length 0, hence an empty string.
  const std::size_t n = ::strftime_l(buffer, sizeof buffer, "%x", &date, locale);
  ::freelocale(locale);
  return std::string(buffer, n);
}

}  // namespace tessaband::platform::calendar

// Calendar time both ways, in UTC and in the local time zone that TZ names.
#include "platform/calendar.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace calendar = tessaband::platform::calendar;

namespace {

// TZ for the scope, then the process's own again.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) m_saved = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (m_saved)
      ::setenv("TZ", m_saved->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

 private:
  std::optional<std::string> m_saved;
};

std::tm fields(int year, int month, int day, int hour, int minute, int second, int isdst = -1) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = isdst;
  return tm;
}

}  // namespace

TEST(CalendarTest, LocalTimeIsTheZonesAndSummerTimeIsTheZonesRule) {
  const struct {
    const char* zone;
    std::tm local;
    std::int64_t seconds;  // the instant
    int isdst;             // as the zone's rules decide it
  } cases[] = {
      // 2015-06-01 00:00:00 UTC is 1433116800.
      {"UTC0", fields(2015, 6, 1, 0, 0, 0), 1433116800, 0},
      {"JST-9", fields(2015, 6, 1, 9, 0, 0), 1433116800, 0},
      {"JST-9", fields(2015, 1, 1, 3, 30, 15), 1420050615, 0},  // the UTC day and year before
      {"CET-1CEST,M3.5.0,M10.5.0/3", fields(2015, 6, 1, 2, 0, 0), 1433116800, 1},
      {"CET-1CEST,M3.5.0,M10.5.0/3", fields(2015, 1, 1, 1, 0, 0), 1420070400, 0},
      // Out-of-range fields carry over: 1 January 2015 00:00 as 31 December 2014 24:00.
      {"UTC0", fields(2014, 12, 31, 24, 0, 0), 1420070400, 0},
      // The second before the epoch is an instant like any other.
      {"UTC0", fields(1969, 12, 31, 23, 59, 59), -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.seconds));
    TimeZone zone(c.zone);
    std::tm local = c.local;
    std::int64_t seconds = 0;
    ASSERT_TRUE(calendar::fromLocal(local, seconds));
    EXPECT_EQ(seconds, c.seconds);
    EXPECT_EQ(local.tm_isdst, c.isdst);
    // The fields come back normalised, and they are what localTime gives for the instant.
    std::tm back{};
    ASSERT_TRUE(calendar::localTime(seconds, back));
    EXPECT_EQ(back.tm_year, local.tm_year);
    EXPECT_EQ(back.tm_mon, local.tm_mon);
    EXPECT_EQ(back.tm_mday, local.tm_mday);
    EXPECT_EQ(back.tm_hour, local.tm_hour);
    EXPECT_EQ(back.tm_min, local.tm_min);
    EXPECT_EQ(back.tm_sec, local.tm_sec);
  }
}

TEST(CalendarTest, AnInstantBeyondTheCalendarIsRefusedAndLeavesTheFieldsAsTheyWere) {
  TimeZone zone("JST-9");
  std::tm local = fields(2015, 1, 1, 0, 0, 0);
  local.tm_year = INT_MAX;
  local.tm_mon = 24;  // two years after the last year a std::tm holds
  const std::tm given = local;
  std::int64_t seconds = 42;
  EXPECT_FALSE(calendar::fromLocal(local, seconds));
  EXPECT_EQ(seconds, 42);
  EXPECT_EQ(local.tm_year, given.tm_year);
  EXPECT_EQ(local.tm_mon, given.tm_mon);
  std::tm broken{};
  EXPECT_FALSE(calendar::utcTime(INT64_MAX, broken));
  EXPECT_FALSE(calendar::localTime(INT64_MAX, broken));
}

TEST(CalendarTest, UtcBothWays) {
  std::tm utc = fields(2015, 6, 1, 0, 0, 0, 0);
  EXPECT_EQ(calendar::fromUtc(utc), 1433116800);
  EXPECT_EQ(utc.tm_wday, 1);  // a Monday
  std::tm back{};
  ASSERT_TRUE(calendar::utcTime(1433116800, back));
  EXPECT_EQ(back.tm_year, 115);
  EXPECT_EQ(back.tm_mon, 5);
  EXPECT_EQ(back.tm_mday, 1);
  EXPECT_EQ(back.tm_hour, 0);
}

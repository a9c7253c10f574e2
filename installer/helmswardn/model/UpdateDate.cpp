// Update dates: the clock, the JSON text and the short date text.
#include "installer/helmswardn/model/UpdateDate.h"

#include <clocale>
#include <ctime>

#include <nlohmann/json.hpp>

#include "common/BoundedJson.h"
#include "common/Logging.h"
#include "common/StringUtl.h"
#include "platform/calendar.h"
#include "platform/system.h"
#include "programhelpers/JsonUtl.h"

namespace tessaband::helmswardn {

namespace {

// The largest 16-bit value, which is also what -1 becomes in fromJson()'s cast. One such field is
// enough for toDateText() to give no text.
constexpr std::uint16_t kInvalidField = 65535;

// The "%f" form of a whole number, written without the process locale (a comma locale would make
// "14,000000", which is no JSON number).
std::string number(std::uint16_t value) { return std::to_string(value) + ".000000"; }

// 2024 and 2000 are leap years, 1900 is not: centuries count only when divisible by 400.
bool isLeapYear(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, as it indexes the table directly; toDateText() checks it first.
unsigned daysInMonth(unsigned year, unsigned month) {
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::unique_ptr<UpdateDate> UpdateDate::now() {
  try {
    std::tm local{};
    unsigned milliseconds = 0;
    platform::system::localTimeNow(local, milliseconds);
    SystemTime time;
    // std::tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
    time.wYear = static_cast<std::uint16_t>(local.tm_year + 1900);
    time.wMonth = static_cast<std::uint16_t>(local.tm_mon + 1);
    time.wDayOfWeek = static_cast<std::uint16_t>(local.tm_wday);
    time.wDay = static_cast<std::uint16_t>(local.tm_mday);
    time.wHour = static_cast<std::uint16_t>(local.tm_hour);
    time.wMinute = static_cast<std::uint16_t>(local.tm_min);
    // A leap second arrives as 60, which toDateText() would reject, so it is stored as 59.
    time.wSecond = static_cast<std::uint16_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
    time.wMilliseconds = static_cast<std::uint16_t>(milliseconds);
    return std::make_unique<UpdateDate>(time);
  } catch (...) {
    return nullptr;
  }
}

std::unique_ptr<UpdateDate> UpdateDate::fromJsonText(const std::wstring& text) {
  try {
    auto date = std::make_unique<UpdateDate>();
    if (!date->fromJson(text)) return nullptr;
    return date;
  } catch (...) {
    return nullptr;
  }
}

// The keys are written by hand in alphabetical order, and 14 appears as "14.000000".
std::wstring UpdateDate::toJson() const {
  const std::string text =
      "{\"wDay\":" + number(m_time.wDay) + ",\"wDayOfWeek\":" + number(m_time.wDayOfWeek) +
      ",\"wHour\":" + number(m_time.wHour) + ",\"wMilliseconds\":" + number(m_time.wMilliseconds) +
      ",\"wMinute\":" + number(m_time.wMinute) + ",\"wMonth\":" + number(m_time.wMonth) +
      ",\"wSecond\":" + number(m_time.wSecond) + ",\"wYear\":" + number(m_time.wYear) + "}";
  return StringUtl::fromUtf8(text);
}

bool UpdateDate::fromJson(const std::wstring& text) {
  std::string utf8;
  if (!StringUtl::tryToUtf8(text, utf8)) return false;
  const nlohmann::json value = BoundedJson::parse(utf8);
  // The fields are assigned only after this point, so text that does not parse leaves the date
  // unchanged.
  if (value.is_discarded()) return false;
  const auto field = [&value](const char* key) {
    // The cast keeps the low 16 bits: -1 becomes 65535 and 65537 becomes 1. Ranges are not checked
    // here but in toDateText().
    return static_cast<std::uint16_t>(JsonUtl::getIntegerMember(value, key));
  };
  m_time.wYear = field("wYear");
  m_time.wMonth = field("wMonth");
  m_time.wDayOfWeek = field("wDayOfWeek");
  m_time.wDay = field("wDay");
  m_time.wHour = field("wHour");
  m_time.wMinute = field("wMinute");
  m_time.wSecond = field("wSecond");
  m_time.wMilliseconds = field("wMilliseconds");
  return true;
}

std::wstring UpdateDate::toDateText() const {
  const SystemTime& t = m_time;
  for (std::uint16_t f :
       {t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds}) {
    if (f == kInvalidField) return std::wstring();
  }
  // The order matters: the month is tested before daysInMonth() uses it. 29 February passes for
  // 2024 and fails for 2023.
  if (t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 || t.wDay > daysInMonth(t.wYear, t.wMonth) ||
      t.wHour > 23 || t.wMinute > 59 || t.wSecond > 59 || t.wMilliseconds > 999)
    return std::wstring();

  std::tm tm{};
  tm.tm_year = t.wYear - 1900;
  tm.tm_mon = t.wMonth - 1;
  tm.tm_mday = t.wDay;
  // The weekday has no range check above; the remainder keeps it within 0 to 6, so 7 becomes 0,
  // Sunday.
  tm.tm_wday = t.wDayOfWeek % 7;
  tm.tm_hour = t.wHour;
  tm.tm_min = t.wMinute;
  tm.tm_sec = t.wSecond;

  // The environment's LC_TIME, whether or not the program called setlocale.
  const std::string date = platform::calendar::localeDate(tm);
  if (date.empty()) return std::wstring();
  return StringUtl::fromUtf8Lossy(date);
}

}  // namespace tessaband::helmswardn

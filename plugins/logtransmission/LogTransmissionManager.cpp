/*
 * Plans when logs are to be sent, records how the last attempt went, and answers from both whether
 * a transmission may start now. Plan and outcome live in registry values, so the methods work
 * together through what is stored. calcNextTransmissionDate writes the planned time,
 * isTransmissionImmediately compares it with local time, and isTransmissionPossible adds the
 * outcome that saveLogTransmissionResult left. Exceptions in these methods are logged and end as
 * false, so a caller cannot tell a failure from a plain no.
 */
#include "plugins/logtransmission/LogTransmissionManager.h"

#include <exception>
#include <stdexcept>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/random/mersenne_twister.hpp>
#include <boost/random/uniform_int_distribution.hpp>

#include "common/CommonDirectory.h"
#include "common/Logging.h"
#include "common/StringUtl.h"
#include "platform/system.h"
#include "plugins/logtransmission/shared/log_transmission_defs.h"

namespace tessaband::lidra {

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

namespace {

// A stored text with one terminating NUL removed.
std::wstring withoutTrailingNul(std::wstring text) {
  if (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

// std::tm counts years from 1900 and months from 0, so tm_year 125 with tm_mon 2 becomes March
// 2025. An impossible day makes gr::date throw, which callers must be ready to catch.
pt::ptime toPtime(const std::tm& t) {
  return pt::ptime(
      gr::date(static_cast<unsigned short>(t.tm_year + 1900), static_cast<unsigned short>(t.tm_mon + 1),
               static_cast<unsigned short>(t.tm_mday)),
      pt::hours(t.tm_hour) + pt::minutes(t.tm_min) + pt::seconds(t.tm_sec));
}

// Throws for a text that is not a date and time (or names a day its month lacks).
pt::ptime parseDateTime(const std::wstring& text) {
  std::string utf8;
  if (!StringUtl::tryToUtf8(text, utf8)) throw std::invalid_argument("not a text");
  const pt::ptime value = pt::time_from_string(utf8);
  if (value.is_special()) throw std::invalid_argument("not a date");
  return value;
}

// Yields text such as 2025-Mar-20 14:30:00, a form that time_from_string in parseDateTime reads
// back, so a stored date survives the round trip.
std::wstring formatDateTime(const pt::ptime& value) {
  return StringUtl::fromUtf8(pt::to_simple_string(value));
}

}  // namespace

LogTransmissionManager::LogTransmissionManager(std::shared_ptr<RegistryUtl> registry, ScheduleClock clock)
    : m_registry(std::move(registry)), m_clock(std::move(clock)) {}

LogTransmissionManager::~LogTransmissionManager() = default;

std::shared_ptr<LogTransmissionManager> LogTransmissionManager::create(ScheduleClock clock) {
  try {
    auto registry = std::make_shared<RegistryUtl>(std::wstring(kPluginName));
    return std::make_shared<LogTransmissionManager>(registry, std::move(clock));
  } catch (...) {
    TB_LOG_ERROR(L"LogTransmissionManager::create() is failed.");
    return nullptr;
  }
}

bool LogTransmissionManager::localNow(std::tm& local) const {
  if (m_clock.localNow) return m_clock.localNow(local);
  unsigned milliseconds = 0;
  platform::system::localTimeNow(local, milliseconds);
  return true;
}

// A missing value, another type or fewer than four bytes all read as 0, the same as a stored 0;
// existRegistryKey is the way to tell a missing value apart. The lowest byte comes first: 01 02 00
// 00 gives 513.
std::uint32_t LogTransmissionManager::readDword(const wchar_t* name) const {
  std::uint32_t type = RegistryUtl::REG_NONE;
  std::vector<std::uint8_t> bytes;
  if (!m_registry->get(name, type, bytes) || type != RegistryUtl::REG_DWORD || bytes.size() < 4) return 0;
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

bool LogTransmissionManager::writeDword(const wchar_t* name, std::uint32_t value) const {
  const std::vector<std::uint8_t> bytes{
      static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
      static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  return m_registry->set(name, RegistryUtl::REG_DWORD, bytes);
}

// Stores UTF-16 with the low byte of each unit first and adds no terminating NUL, so "A" becomes
// 41 00. The shifts fix the byte order whatever the machine's own is.
bool LogTransmissionManager::writeString(const wchar_t* name, const std::wstring& text) const {
  const std::u16string units = StringUtl::toUtf16(text);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(units.size() * 2);
  for (const char16_t unit : units) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return m_registry->set(name, RegistryUtl::REG_SZ, bytes);
}

bool LogTransmissionManager::isLogTransmissionParticipate() {
  try {
    return readDword(registry_value::participate) != 0;
  } catch (...) {
    TB_LOG_ERROR(L"Unknown Exception.");
    return false;
  }
}

// True means that the read did not throw, not that a value exists: a missing one gives true with
// installType 0. existTessabandInstallTypeRegistry answers the other question.
bool LogTransmissionManager::getTessabandInstallType(std::uint32_t& installType) {
  try {
    installType = readDword(registry_value::install_type);
    return true;
  } catch (...) {
    TB_LOG_ERROR(L"Unknown Exception.");
    return false;
  }
}

bool LogTransmissionManager::getLastTransmissionTime(std::wstring& text) {
  try {
    text = m_registry->getString(registry_value::last_date);
    return !text.empty();
  } catch (...) {
    TB_LOG_ERROR(L"Unknown Exception.");
    return false;
  }
}

bool LogTransmissionManager::getLastTransmissionResult() {
  try {
    return readDword(registry_value::last_result) != 0;
  } catch (...) {
    TB_LOG_ERROR(L"Unknown Exception.");
    return false;
  }
}

bool LogTransmissionManager::saveLogTransmissionParticipate(bool participate) {
  try {
    return writeDword(registry_value::participate, participate ? 1 : 0);
  } catch (...) {
    TB_LOG_ERROR(L"Unknown Exception.");
    return false;
  }
}

bool LogTransmissionManager::saveTessabandInstallType(std::uint32_t installType) {
  try {
    return writeDword(registry_value::install_type, installType);
  } catch (...) {
    TB_LOG_ERROR(L"RegistryUtl::set is failed.");
    return false;
  }
}

bool LogTransmissionManager::existTessabandInstallTypeRegistry() {
  try {
    return m_registry->existRegistryKey(registry_value::install_type);
  } catch (...) {
    TB_LOG_ERROR(L"RegistryUtl::existRegistryKey is failed.");
    return false;
  }
}

bool LogTransmissionManager::existCDInstallRegistry() {
  try {
    return m_registry->existRegistryKey(registry_value::cd_install);
  } catch (...) {
    TB_LOG_ERROR(L"RegistryUtl::existRegistryKey is failed.");
    return false;
  }
}

std::uint32_t LogTransmissionManager::getCDInstallRegistry() {
  try {
    return readDword(registry_value::cd_install);
  } catch (...) {
    TB_LOG_ERROR(L"RegistryUtl::get is failed.");
    return 0;
  }
}

bool LogTransmissionManager::removeCDInstallRegistry() {
  try {
    if (!m_registry->existRegistryKey(registry_value::cd_install)) return false;
    return m_registry->deleteValue(registry_value::cd_install);
  } catch (...) {
    TB_LOG_ERROR(L"RegistryUtl::remove is failed.");
    return false;
  }
}

bool LogTransmissionManager::saveLogTransmissionResult(bool success) {
  try {
    // The outcome is written before the date, so if the clock or the second write fails, the new
    // outcome stands beside the earlier date.
    if (!writeDword(registry_value::last_result, success ? 1 : 0)) return false;
    std::tm now{};
    if (!localNow(now)) return false;
    return writeString(registry_value::last_date, formatDateTime(toPtime(now)));
  } catch (...) {
    TB_LOG_ERROR(L"Unknown Exception.");
    return false;
  }
}

bool LogTransmissionManager::generateGUID() {
  try {
    const std::wstring id = UuidUtl::createUuidString();
    if (id.empty()) return false;
    return writeString(registry_value::guid, id);
  } catch (...) {
    TB_LOG_ERROR(L"Unknown Exception.");
    return false;
  }
}

std::wstring LogTransmissionManager::getGUID() {
  try {
    return withoutTrailingNul(m_registry->getString(registry_value::guid));
  } catch (...) {
    TB_LOG_ERROR(L"Unknown Exception.");
    return std::wstring();
  }
}

// The three draws share one engine, so their order is part of the result: a seed gives the same
// day, hour and minute again only while that order is kept. Both bounds are inclusive, which gives
// 09:00 to 16:59 and a day up to 26, present in every month.
LogTransmissionManager::Draw LogTransmissionManager::drawTransmissionTime(std::uint32_t seed) {
  boost::random::mt19937 engine(seed);
  Draw draw;
  draw.day = boost::random::uniform_int_distribution<int>(1, 26)(engine);
  draw.hour = boost::random::uniform_int_distribution<int>(9, 16)(engine);
  draw.minute = boost::random::uniform_int_distribution<int>(0, 59)(engine);
  return draw;
}

// A planned time still ahead is kept, so repeated calls do not shift it. A passed one moves to the
// month after today's, not after its own: 2025-Jan-20 14:30 seen on 2025-Mar-05 becomes
// 2025-Apr-20 14:30. Ask isTransmissionImmediately first, since this call replaces the passed date
// that it looks for.
bool LogTransmissionManager::calcNextTransmissionDate() {
  try {
    std::tm local{};
    if (!localNow(local)) return false;
    const pt::ptime now = toPtime(local);
    const gr::date today = now.date();
    // Without the strip, a value holding a lone NUL would not count as empty and would go to the
    // parser instead of a fresh draw.
    const std::wstring stored = withoutTrailingNul(m_registry->getString(registry_value::next_date));
    pt::ptime candidate;
    if (stored.empty()) {
      const std::uint32_t seed =
          m_clock.seed ? m_clock.seed() : static_cast<std::uint32_t>(std::time(nullptr));
      const Draw draw = drawTransmissionTime(seed);
      // The drawn day may already lie behind today; the code below then moves it on, so a draw of
      // day 3 made on March 10 ends as April 3.
      candidate = pt::ptime(gr::date(today.year(), today.month(), static_cast<unsigned short>(draw.day)),
                            pt::hours(draw.hour) + pt::minutes(draw.minute));
    } else {
      candidate = parseDateTime(stored);
    }
    if (now < candidate) return writeString(registry_value::next_date, formatDateTime(candidate));
    // Passed, or exactly now: the same day and time in the month after the current one. A day that
    // month lacks cannot be made; the stored value then stays.
    int year = today.year();
    int month = today.month() + 1;
    if (month > 12) {
      month = 1;
      ++year;
    }
    const pt::time_duration time = candidate.time_of_day();
    const pt::ptime next(gr::date(static_cast<unsigned short>(year), static_cast<unsigned short>(month),
                                  candidate.date().day()),
                         pt::hours(time.hours()) + pt::minutes(time.minutes()));
    return writeString(registry_value::next_date, formatDateTime(next));
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"calcNextTransmissionDate throw Exception. " << logging::widen(e.what()));
    return false;
  } catch (...) {
    TB_LOG_ERROR(L"calcNextTransmissionDate throw Exception.");
    return false;
  }
}

bool LogTransmissionManager::isTransmissionImmediately() {
  try {
    if (!isLogTransmissionParticipate()) return false;
    const std::wstring stored = withoutTrailingNul(m_registry->getString(registry_value::next_date));
    if (stored.empty()) {
      TB_LOG_ERROR(L"next_transmission_date_and_time is empty.");
      return false;
    }
    const pt::ptime next = parseDateTime(stored);
    std::tm local{};
    if (!localNow(local)) return false;
    // Strict: in the very second of the planned time the answer is still false.
    return next < toPtime(local);
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"isTransmissionImmediately throw Exception. " << logging::widen(e.what()));
    return false;
  } catch (...) {
    TB_LOG_ERROR(L"isTransmissionImmediately throw Exception.");
    return false;
  }
}

bool LogTransmissionManager::isTransmissionPossible() {
  try {
    std::wstring last;
    // After a failed attempt the calendar day alone decides: one that failed at 23:50 on March 10
    // may be repeated from midnight on, and the planned date is not consulted. With no stored
    // date, or after a success, control falls through to the plan.
    if (getLastTransmissionTime(last) && !getLastTransmissionResult()) {
      const gr::date lastDay = parseDateTime(last).date();
      std::tm local{};
      if (!localNow(local)) return false;
      return toPtime(local).date() >= lastDay + gr::days(1);
    }
    if (!isTransmissionImmediately()) return false;
    std::tm local{};
    if (!localNow(local)) return false;
    // Sunday is 0 and Saturday 6. A time that passes on a weekend is not lost, because the stored
    // date stays in the past until it is recalculated: due on Saturday 2025-Mar-15, it can still
    // give true on Monday.
    const int weekday = toPtime(local).date().day_of_week().as_number();
    return weekday != 0 && weekday != 6;
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"isTransmissionPossible throw Exception. " << logging::widen(e.what()));
    return false;
  } catch (...) {
    TB_LOG_ERROR(L"isTransmissionPossible throw Exception.");
    return false;
  }
}

}  // namespace tessaband::lidra

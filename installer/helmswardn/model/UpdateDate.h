#pragma once
// The date of an install or update: the eight 16-bit fields of a SYSTEMTIME, taken from the local
// clock, kept in the registry as a JSON text and shown as the locale's short date.
#include <cstdint>
#include <memory>
#include <string>

namespace tessaband::helmswardn {

struct SystemTime {
  std::uint16_t wYear = 0;
  std::uint16_t wMonth = 0;
  std::uint16_t wDayOfWeek = 0;  // 0 is Sunday
  std::uint16_t wDay = 0;
  std::uint16_t wHour = 0;
  std::uint16_t wMinute = 0;
  std::uint16_t wSecond = 0;
  std::uint16_t wMilliseconds = 0;
};

class UpdateDate {
 public:
  UpdateDate() = default;
  explicit UpdateDate(const SystemTime& time) : m_time(time) {}
  virtual ~UpdateDate() = default;

  // The local time now; null when the clock cannot be read.
  static std::unique_ptr<UpdateDate> now();
  // A date read from the JSON text; null when the text does not parse.
  static std::unique_ptr<UpdateDate> fromJsonText(const std::wstring& text);

  // {"wDay":14.000000,...,"wYear":2026.000000}: the members in byte order of their names, each
  // number as "%f" prints it, no blanks.
  std::wstring toJson() const;
  // Fills the fields from the text; false (fields unchanged) when it does not parse. A member that
  // is missing or not a whole number, or a top level that is not an object, gives 65535.
  bool fromJson(const std::wstring& text);
  // The short date ("%x") in the LC_TIME locale of the environment; empty for a date that is not
  // valid (month outside 1 to 12, a day beyond its month, a 65535 field).
  std::wstring toDateText() const;

  const SystemTime& time() const { return m_time; }

 private:
  SystemTime m_time;
};

}  // namespace tessaband::helmswardn

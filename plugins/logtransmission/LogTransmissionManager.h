#pragma once
// The log-transmission plug-in's state in its registry key (HKLM
// "Software\MARVU\MarvuKivaloModules\mtesslog\" with a closing backslash): the consent, the
// install type, the installation id, the next transmission date and the outcome of the last
// attempt, with the rules of the monthly schedule.
//
// Dates are local times in Boost's simple text form ("2025-Mar-07 09:05:00"). A transmission day,
// hour and minute are drawn once (day 1 to 26, 9:00 to 16:59) and then kept, one month after
// another. Every operation catches what it throws, logs it as "[Error]" and answers false, 0 or an
// empty text.
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "common/RegistryUtl.h"

namespace tessaband::lidra {

// Where the schedule takes the time from.
struct ScheduleClock {
  // The current local time (whole seconds); false when it cannot be had. Empty: the machine's.
  std::function<bool(std::tm& local)> localNow;
  // The seed of a new draw; empty: the calendar time in seconds (time()).
  std::function<std::uint32_t()> seed;
};

namespace registry_value {
inline constexpr const wchar_t participate[] = L"participate";
inline constexpr const wchar_t install_type[] = L"tessaband_install_type";
inline constexpr const wchar_t cd_install[] = L"cdinstall";
inline constexpr const wchar_t guid[] = L"guid";
inline constexpr const wchar_t next_date[] = L"next_transmission_date_and_time";
inline constexpr const wchar_t last_date[] = L"last_transmission_date_and_time";
inline constexpr const wchar_t last_result[] = L"last_transmission_result";
}  // namespace registry_value

class LogTransmissionManager {
 public:
  LogTransmissionManager(std::shared_ptr<RegistryUtl> registry, ScheduleClock clock);
  virtual ~LogTransmissionManager();

  // The manager of the plug-in's key; empty on failure.
  static std::shared_ptr<LogTransmissionManager> create(ScheduleClock clock = ScheduleClock());

  bool isLogTransmissionParticipate();
  bool getTessabandInstallType(std::uint32_t& installType);
  bool getLastTransmissionTime(std::wstring& text);
  bool getLastTransmissionResult();
  bool saveLogTransmissionParticipate(bool participate);
  bool saveTessabandInstallType(std::uint32_t installType);
  bool existTessabandInstallTypeRegistry();
  bool existCDInstallRegistry();
  std::uint32_t getCDInstallRegistry();
  bool removeCDInstallRegistry();
  // Writes the result (1 or 0), then the attempt's local time.
  bool saveLogTransmissionResult(bool success);
  bool generateGUID();
  std::wstring getGUID();
  // Keeps a date that lies ahead, moves a passed one into the month after the current one, draws
  // one in the current month when none is stored.
  bool calcNextTransmissionDate();
  // The stored date lies strictly before now (and consent is given).
  bool isTransmissionImmediately();
  // After a failed attempt: from the next calendar day on. Otherwise: the date has passed and
  // today is Monday to Friday.
  bool isTransmissionPossible();

  // The draw of a new transmission day (1-26), hour (9-16) and minute (0-59) from a seed.
  struct Draw {
    int day = 0;
    int hour = 0;
    int minute = 0;
  };
  static Draw drawTransmissionTime(std::uint32_t seed);

 private:
  bool localNow(std::tm& local) const;
  std::uint32_t readDword(const wchar_t* name) const;
  bool writeDword(const wchar_t* name, std::uint32_t value) const;
  bool writeString(const wchar_t* name, const std::wstring& text) const;

  std::shared_ptr<RegistryUtl> m_registry;
  ScheduleClock m_clock;
};

}  // namespace tessaband::lidra

// The transmission schedule and state in the registry, on a machine of its own per test with the
// clock and the seed of the draw set by the test.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/RegistryUtl.h"
#include "common/StringUtl.h"
#include "platform/calendar.h"
#include "platform/registry.h"
#include "plugins/logtransmission/LogTransmissionManager.h"
#include "plugins/logtransmission/ModelAPI.h"
#include "testsupport/log_capture.h"
#include "testsupport/machine_root.h"

namespace lidra = tessaband::lidra;
namespace reg = tessaband::platform::registry;
using tessaband::RegistryUtl;
using tessaband::test::LogCapture;
using Draw = lidra::LogTransmissionManager::Draw;

namespace {

const auto* const kLogs =
    ::testing::AddGlobalTestEnvironment(new tessaband::test::LogCaptureEnvironment(L"mtesslog"));

// The tests read and write this key through the registry store directly, not through RegistryUtl,
// so they see the bytes as stored and can plant values that the manager itself would not write.
constexpr const char kKeyPath[] = "Software\\MARVU\\MarvuKivaloModules\\mtesslog\\";

// Takes the year and month as people write them and shifts them to what std::tm counts: 2025 and 6
// become 125 and 5. The -1 leaves the question of daylight saving time open. The day of the year
// is not filled in and stays 0.
std::tm at(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  std::tm copy = t;
  // The conversion works on a copy because it may change other fields too; only the weekday is
  // taken over. The weekend rule of the schedule depends on it.
  tessaband::platform::calendar::fromUtc(copy);  // fills in the weekday
  t.tm_wday = copy.tm_wday;
  return t;
}

// A seed whose draw gives the day (found by trying; the golden draws pin the engine itself).
std::uint32_t seedForDay(int day) {
  // Tries the seeds in order and returns the first that fits, so the same day gives the same seed
  // in each run. If none fits, the failure is recorded but the test goes on with 0, which is a
  // usable seed as well.
  for (std::uint32_t seed = 1; seed < 100000; ++seed)
    if (lidra::LogTransmissionManager::drawTransmissionTime(seed).day == day) return seed;
  ADD_FAILURE() << "no seed for day " << day;
  return 0;
}

// Pads to two digits as the stored times have them: 9 gives "09", 10 stays "10". Meant for 0 to
// 99.
std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Gives each test a manager over a registry of its own. The clock functions read the fixture's
// members through this, so a test may change now, clockWorks or seed at any time after SetUp and
// the next call of the manager sees it. The machine is created before the manager and declared
// first, so it is also destroyed after it.
class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine = std::make_unique<tessaband::test::MachineRoot>();
    lidra::ScheduleClock clock;
    clock.localNow = [this](std::tm& local) {
      // A clock that fails leaves the caller's time untouched and reports only false.
      if (!clockWorks) return false;
      local = now;
      return true;
    };
    clock.seed = [this] { return seed; };
    manager = std::make_shared<lidra::LogTransmissionManager>(
        std::make_shared<RegistryUtl>(std::wstring(L"mtesslog")), clock);
  }

  static void putString(const char* name, const std::wstring& text) {
    const std::u16string units = StringUtl::toUtf16(text);
    std::vector<std::uint8_t> bytes;
    // Writes UTF-16 with the low byte first and adds no terminating NUL. A test that wants one
    // puts it into the text itself.
    for (char16_t u : units) {
      bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    ASSERT_EQ(reg::Store(reg::Hive::LocalMachine).setValue(kKeyPath, name, reg::REG_SZ, bytes),
              reg::Status::Ok);
  }
  // Type and bytes are stored as given and need not match, which lets a test plant short or
  // mistyped values.
  static void putRaw(const char* name, std::uint32_t type, std::vector<std::uint8_t> bytes) {
    ASSERT_EQ(reg::Store(reg::Hive::LocalMachine).setValue(kKeyPath, name, type, bytes), reg::Status::Ok);
  }
  static void putDword(const char* name, std::uint32_t value) {
    // Lowest byte first, so 0x01020304 is stored as 4, 3, 2, 1.
    putRaw(name, reg::REG_DWORD,
           {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)});
  }
  static std::optional<reg::Value> raw(const char* name) {
    reg::Value value;
    // Any status other than Ok gives nullopt, so an empty result does not by itself prove that the
    // value is missing.
    if (reg::Store(reg::Hive::LocalMachine).getValue(kKeyPath, name, value) != reg::Status::Ok)
      return std::nullopt;
    return value;
  }
  // A REG_SZ value as UTF-8, checked to be UTF-16LE without a terminating NUL.
  static std::string text(const char* name) {
    const auto value = raw(name);
    // A marker instead of an empty string, so that a missing value and a stored empty one differ
    // in a failed comparison.
    if (!value) return "<missing>";
    EXPECT_EQ(value->type, reg::REG_SZ);
    EXPECT_EQ(value->data.size() % 2, 0u);
    std::u16string units;
    // Joins two bytes to one unit, low byte first. The bound skips a single byte left at the end,
    // which the check above has already reported.
    for (std::size_t i = 0; i + 1 < value->data.size(); i += 2)
      units.push_back(static_cast<char16_t>(value->data[i] | (value->data[i + 1] << 8)));
    EXPECT_TRUE(units.empty() || units.back() != u'\0');
    return StringUtl::toUtf8(StringUtl::fromUtf16(units));
  }

  std::unique_ptr<tessaband::test::MachineRoot> machine;
  std::shared_ptr<lidra::LogTransmissionManager> manager;
  // A Friday at noon. Tests that do not set the time rely on it, for example for a drawn day 22
  // still being ahead.
  std::tm now = at(2025, 6, 20, 12, 0);
  bool clockWorks = true;
  std::uint32_t seed = 5489;
};

// The exact values hold the generator, the order of the draws and their ranges in place: a change
// to one of these would give installations other dates for the same seed.
TEST(ScheduleDraw, GoldenDraws) {
  const Draw a = lidra::LogTransmissionManager::drawTransmissionTime(5489);
  EXPECT_EQ(a.day, 22);
  EXPECT_EQ(a.hour, 10);
  EXPECT_EQ(a.minute, 54);
  const Draw b = lidra::LogTransmissionManager::drawTransmissionTime(0);
  EXPECT_EQ(b.day, 15);
  EXPECT_EQ(b.hour, 13);
  EXPECT_EQ(b.minute, 42);
  // The day ends at 26, so a drawn date exists in every month, February included, and moving it to
  // the next month cannot fail.
  for (std::uint32_t s = 0; s < 2000; ++s) {
    const Draw d = lidra::LogTransmissionManager::drawTransmissionTime(s);
    ASSERT_TRUE(d.day >= 1 && d.day <= 26 && d.hour >= 9 && d.hour <= 16 && d.minute >= 0 && d.minute <= 59);
  }
}

// calcNextTransmissionDate: what is stored afterwards.
struct NextDateCase {
  const char* name;
  std::tm now;
  const char* stored;  // nullptr: none
  int drawnDay;        // the seed's day when nothing is stored
  // The expected value; for a drawn date "%Y-%b-%d" with the drawn time appended.
  const char* expected;
  // False goes with a stored text that is left as it was, because it cannot be read or because the
  // new date would not exist.
  bool result;
};

TEST_F(ScheduleTest, NextTransmissionDateTable) {
  // A passed date keeps its day, hour and minute and moves to the month after the current one, not
  // the month after its own: 10 March seen on 20 June becomes 10 July. Its seconds become 00. From
  // 31 May the move would lead to 31 June, which does not exist, so the value stays and the answer
  // is false. In December the year goes up as well.
  const NextDateCase cases[] = {
      {"drawn day 3 on the 20th goes to next month", at(2025, 6, 20, 12, 0), nullptr, 3, "2025-Jul-03", true},
      {"drawn day 25 on the 20th stays in this month", at(2025, 6, 20, 12, 0), nullptr, 25, "2025-Jun-25",
       true},
      {"31 December goes to January", at(2025, 12, 31, 12, 0), nullptr, 3, "2026-Jan-03", true},
      {"drawn day 3 on 20 November goes to December", at(2025, 11, 20, 12, 0), nullptr, 3, "2025-Dec-03",
       true},
      {"passed in November goes to December of the same year", at(2025, 11, 20, 12, 0),
       "2025-Nov-10 10:30:00", 0, "2025-Dec-10 10:30:00", true},
      {"passed three months ago", at(2025, 6, 20, 12, 0), "2025-Mar-10 10:30:00", 0, "2025-Jul-10 10:30:00",
       true},
      {"ahead is kept", at(2025, 6, 20, 12, 0), "2025-Jun-25 10:30:00", 0, "2025-Jun-25 10:30:00", true},
      {"equal to now counts as passed", at(2025, 6, 25, 10, 30), "2025-Jun-25 10:30:00", 0,
       "2025-Jul-25 10:30:00", true},
      {"day 31 before a 30-day month stays", at(2025, 5, 31, 12, 0), "2025-May-31 10:00:00", 0,
       "2025-May-31 10:00:00", false},
      {"numeric month without seconds", at(2025, 6, 20, 12, 0), "2025-03-10 10:30", 0, "2025-Jul-10 10:30:00",
       true},
      {"passed seconds are dropped", at(2025, 6, 20, 12, 0), "2025-Jun-01 10:30:45", 0,
       "2025-Jul-01 10:30:00", true},
      {"unreadable stays", at(2025, 6, 20, 12, 0), "next tuesday", 0, "next tuesday", false},
      {"no such day stays", at(2025, 6, 20, 12, 0), "2025-Feb-30 10:00:00", 0, "2025-Feb-30 10:00:00", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one registry, so the value of the row before must go first; otherwise a row
    // with nothing stored would find a date and draw none.
    reg::Store(reg::Hive::LocalMachine).deleteValue(kKeyPath, "next_transmission_date_and_time");
    if (c.stored) putString("next_transmission_date_and_time", StringUtl::fromUtf8(c.stored));
    now = c.now;
    std::string expected = c.expected;
    if (!c.stored) {
      // The row fixes only the day. Hour and minute come from the same seed that the manager is
      // about to use, so the expected text is completed from that draw.
      seed = seedForDay(c.drawnDay);
      const Draw d = lidra::LogTransmissionManager::drawTransmissionTime(seed);
      expected += " " + two(d.hour) + ":" + two(d.minute) + ":00";
    }
    EXPECT_EQ(manager->calcNextTransmissionDate(), c.result);
    EXPECT_EQ(text("next_transmission_date_and_time"), expected);
  }
}

TEST_F(ScheduleTest, DateAheadIsKeptTwiceInARow) {
  seed = 5489;  // day 22, 10:54
  ASSERT_TRUE(manager->calcNextTransmissionDate());
  // Day 22 is after the current 20 June, so the drawn date stays in this month.
  EXPECT_EQ(text("next_transmission_date_and_time"), "2025-Jun-22 10:54:00");
  ASSERT_TRUE(manager->calcNextTransmissionDate());
  ASSERT_TRUE(manager->calcNextTransmissionDate());
  EXPECT_EQ(text("next_transmission_date_and_time"), "2025-Jun-22 10:54:00");
}

TEST_F(ScheduleTest, StoredDateWithTrailingNulIsRead) {
  putString("next_transmission_date_and_time", std::wstring(L"2025-Mar-10 10:30:00") + L'\0');
  putDword("participate", 1);
  // Asked before the next date is calculated: that call moves the date to July, after which
  // nothing would be overdue. The rewritten value no longer has the NUL, which text() checks.
  EXPECT_TRUE(manager->isTransmissionImmediately());
  EXPECT_TRUE(manager->calcNextTransmissionDate());
  EXPECT_EQ(text("next_transmission_date_and_time"), "2025-Jul-10 10:30:00");
}

TEST_F(ScheduleTest, NoLocalTimeAnswersFalseAndWritesNothing) {
  clockWorks = false;
  EXPECT_FALSE(manager->calcNextTransmissionDate());
  EXPECT_FALSE(raw("next_transmission_date_and_time"));
  // With consent and a passed date a working clock would give true, so the false below comes from
  // the clock alone.
  putDword("participate", 1);
  putString("next_transmission_date_and_time", L"2025-Mar-10 10:30:00");
  EXPECT_FALSE(manager->isTransmissionImmediately());
  EXPECT_FALSE(manager->saveLogTransmissionResult(true));
}

TEST_F(ScheduleTest, ImmediatelyNeedsConsentAndADate) {
  putString("next_transmission_date_and_time", L"2025-Jun-01 10:00:00");
  EXPECT_FALSE(manager->isTransmissionImmediately()) << "no consent";
  putDword("participate", 1);
  EXPECT_TRUE(manager->isTransmissionImmediately());
  // The two methods treat the same moment differently: here the date must lie before now, while
  // calcNextTransmissionDate already counts a date equal to now as passed and moves it on.
  now = at(2025, 6, 1, 10, 0);
  EXPECT_FALSE(manager->isTransmissionImmediately()) << "exactly now is not yet before now";
  reg::Store(reg::Hive::LocalMachine).deleteValue(kKeyPath, "next_transmission_date_and_time");
  // Set after the deletion, so the log text searched below comes from the next call and not from
  // the earlier ones.
  const auto mark = LogCapture::mark();
  EXPECT_FALSE(manager->isTransmissionImmediately());
  EXPECT_NE(LogCapture::since(mark).find("[Error]"), std::string::npos);
  EXPECT_NE(LogCapture::since(mark).find("next_transmission_date_and_time is empty."), std::string::npos);
  putString("next_transmission_date_and_time", L"garbage");
  EXPECT_FALSE(manager->isTransmissionImmediately());
  EXPECT_EQ(text("next_transmission_date_and_time"), "garbage") << "an unreadable date holds the schedule";
}

// isTransmissionPossible at several moments.
struct PossibleCase {
  const char* name;
  std::tm now;
  bool expected;
};

// After a failure the calendar day decides, not a span of 24 hours, and the weekend does not
// matter. The failure was at 23:59:00 on the 20th: thirty seconds later the answer is still no,
// but at 00:00 on Saturday, one minute after the failure, it is yes.
TEST_F(ScheduleTest, AfterAFailureAt2359TheNextDayAnyWeekday) {
  putDword("participate", 1);
  putString("next_transmission_date_and_time", L"2025-Jun-20 10:00:00");
  putString("last_transmission_date_and_time", L"2025-Jun-20 23:59:00");
  putDword("last_transmission_result", 0);
  const PossibleCase cases[] = {
      {"same day", at(2025, 6, 20, 23, 59, 30), false},
      {"midnight, Saturday", at(2025, 6, 21, 0, 0), true},
      {"Sunday", at(2025, 6, 22, 15, 0), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now = c.now;
    EXPECT_EQ(manager->isTransmissionPossible(), c.expected);
  }
  // A last time without a result counts as a failure too.
  reg::Store(reg::Hive::LocalMachine).deleteValue(kKeyPath, "last_transmission_result");
  now = at(2025, 6, 22, 15, 0);
  EXPECT_TRUE(manager->isTransmissionPossible());
  // An unreadable last time after a failure holds the schedule.
  putString("last_transmission_date_and_time", L"yesterday");
  EXPECT_FALSE(manager->isTransmissionPossible());
}

// After a success the date itself counts, and the weekend holds it back: due on Saturday at 10:00,
// it is refused at 11:00 that day and on Sunday, and allowed from Monday 00:00. The Friday row is
// refused because the date is still ahead.
TEST_F(ScheduleTest, ASaturdayDateWaitsForMonday) {
  putDword("participate", 1);
  putString("next_transmission_date_and_time", L"2025-Jun-21 10:00:00");  // a Saturday
  putString("last_transmission_date_and_time", L"2025-May-21 10:00:00");
  putDword("last_transmission_result", 1);
  const PossibleCase cases[] = {
      {"Friday before", at(2025, 6, 20, 12, 0), false},
      {"Saturday after the time", at(2025, 6, 21, 11, 0), false},
      {"Sunday", at(2025, 6, 22, 11, 0), false},
      {"Monday", at(2025, 6, 23, 0, 0), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now = c.now;
    EXPECT_EQ(manager->isTransmissionPossible(), c.expected);
  }
  // The time is still the Monday of the last row, where the answer was yes, so the missing consent
  // alone turns it to no.
  reg::Store(reg::Hive::LocalMachine).deleteValue(kKeyPath, "participate");
  EXPECT_FALSE(manager->isTransmissionPossible()) << "no consent";
}

TEST_F(ScheduleTest, ResultAndTimeAreWritten) {
  // Day, hour, minute and second below ten show that the stored text pads them with zeros. Unlike
  // the next date, the last time keeps its seconds.
  now = at(2025, 3, 7, 9, 5, 7);
  ASSERT_TRUE(manager->saveLogTransmissionResult(true));
  EXPECT_EQ(text("last_transmission_date_and_time"), "2025-Mar-07 09:05:07");
  auto result = raw("last_transmission_result");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->type, reg::REG_DWORD);
  EXPECT_EQ(result->data, (std::vector<std::uint8_t>{1, 0, 0, 0}));
  // The second result replaces the first: a failure is stored as 0, not by removing the value.
  ASSERT_TRUE(manager->saveLogTransmissionResult(false));
  EXPECT_EQ(raw("last_transmission_result")->data, (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST_F(ScheduleTest, RegistryValueBytes) {
  ASSERT_TRUE(manager->saveLogTransmissionParticipate(true));
  auto participate = raw("participate");
  ASSERT_TRUE(participate);
  EXPECT_EQ(participate->type, reg::REG_DWORD);
  EXPECT_EQ(participate->data, (std::vector<std::uint8_t>{1, 0, 0, 0}));
  EXPECT_TRUE(manager->isLogTransmissionParticipate());

  // Short or mistyped DWORDs read as 0.
  putRaw("participate", reg::REG_DWORD, {1, 0});
  EXPECT_FALSE(manager->isLogTransmissionParticipate());
  putRaw("participate", reg::REG_SZ, {1, 0, 0, 0});
  EXPECT_FALSE(manager->isLogTransmissionParticipate());
  // The first four bytes make 256 and the fifth is ignored. Consent is thus any number other than
  // 0, not just 1.
  putRaw("participate", reg::REG_DWORD, {0, 1, 0, 0, 9});
  EXPECT_TRUE(manager->isLogTransmissionParticipate());

  // The installation id: a UUID as UTF-16LE without NUL; a stored NUL is dropped on reading.
  ASSERT_TRUE(manager->generateGUID());
  const std::string id = text("guid");
  // 32 hexadecimal digits and four hyphens.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(StringUtl::toUtf8(manager->getGUID()), id);
  ASSERT_TRUE(manager->generateGUID());
  EXPECT_NE(text("guid"), id) << "a new id replaces the stored one";
  putString("guid", std::wstring(L"0123-abcd") + L'\0');
  // Reading does not check the form: a stored text that is no UUID comes back as it is, apart from
  // the NUL.
  EXPECT_EQ(manager->getGUID(), L"0123-abcd");

  // Starts at a value that is not the expected one, to show that the call really writes 0. Nothing
  // is stored yet, and the answer is still true, so a caller cannot tell a missing type from a
  // stored 0 by it.
  std::uint32_t type = 99;
  EXPECT_TRUE(manager->getTessabandInstallType(type));
  EXPECT_EQ(type, 0u);
  ASSERT_TRUE(manager->saveTessabandInstallType(0x01020304));
  EXPECT_EQ(raw("tessaband_install_type")->data, (std::vector<std::uint8_t>{4, 3, 2, 1}));
}

TEST_F(ScheduleTest, ExistenceTestCreatesNoKey) {
  // A name that has no key yet. Neither building the object nor asking for a value may create it.
  const RegistryUtl other(std::wstring(L"mtesslog_probe"));
  EXPECT_FALSE(other.existRegistryKey(L"anything"));
  EXPECT_FALSE(
      reg::Store(reg::Hive::LocalMachine).keyExists("Software\\MARVU\\MarvuKivaloModules\\mtesslog_probe"));
  EXPECT_FALSE(manager->existCDInstallRegistry());
  putRaw("cdinstall", reg::REG_NONE, {});
  EXPECT_TRUE(manager->existCDInstallRegistry()) << "a value of any type exists";
}

TEST_F(ScheduleTest, CdInstallValueIsUsedOnceAndTheFirstTypeStays) {
  // Storing the install type needs only the manager, so the model gets no package builder.
  auto model = std::make_shared<lidra::ModelAPI>(nullptr, manager);
  putDword("cdinstall", 1);
  // The pending value wins over the argument: 1 is stored although 0 was passed.
  EXPECT_TRUE(model->saveTessabandInstallType(0));
  EXPECT_EQ(raw("tessaband_install_type")->data, (std::vector<std::uint8_t>{1, 0, 0, 0}));
  EXPECT_FALSE(raw("cdinstall")) << "used once";
  // The stored 1 stays and the answer is true all the same, so true does not mean that the passed
  // type was written.
  EXPECT_TRUE(model->saveTessabandInstallType(2));
  EXPECT_EQ(raw("tessaband_install_type")->data, (std::vector<std::uint8_t>{1, 0, 0, 0}));
  // A pending value is deleted also when a type is stored already.
  putDword("cdinstall", 2);
  EXPECT_TRUE(model->saveTessabandInstallType(0));
  EXPECT_FALSE(raw("cdinstall"));
  EXPECT_EQ(raw("tessaband_install_type")->data, (std::vector<std::uint8_t>{1, 0, 0, 0}));
  EXPECT_FALSE(manager->removeCDInstallRegistry()) << "nothing to remove";
}

// The null builder must end in a logged error and the answer false instead of an exception that
// reaches the caller.
TEST_F(ScheduleTest, ModelWithoutPackageBuilderLogsAndAnswersFalse) {
  auto model = std::make_shared<lidra::ModelAPI>(nullptr, manager);
  std::wstring path;
  const auto mark = LogCapture::mark();
  EXPECT_FALSE(model->createLogTransmissionFile(path));
  EXPECT_FALSE(model->deleteLogTransmissionFile());
  const std::string log = LogCapture::since(mark);
  EXPECT_NE(log.find("m_log_transmission_data->createLogTransmissionFile() throw exception."),
            std::string::npos)
      << log;
}

}  // namespace

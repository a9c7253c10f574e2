// Update dates: the JSON text and its reading, the clock, and the short date text.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/StringUtl.h"
#include "installer/helmswardn/model/UpdateDate.h"
#include "testsupport/machine_root.h"

namespace {

using tessaband::helmswardn::SystemTime;
using tessaband::helmswardn::UpdateDate;

// Written out by hand to match monday(): the members stand in alphabetical order and each number
// has six decimals. The tests compare it byte for byte, so a change of order, spacing or decimals
// in toJson() shows up here.
const char kGolden[] =
    R"({"wDay":14.000000,"wDayOfWeek":1.000000,"wHour":16.000000,"wMilliseconds":250.000000,)"
    R"("wMinute":48.000000,"wMonth":12.000000,"wSecond":5.000000,"wYear":2026.000000})";

// 14 December 2026 is a Monday, and wDayOfWeek counts from Sunday as 0, hence 1. The values must
// stay in step with kGolden.
SystemTime monday() {
  SystemTime t;
  t.wYear = 2026;
  t.wMonth = 12;
  t.wDayOfWeek = 1;
  t.wDay = 14;
  t.wHour = 16;
  t.wMinute = 48;
  t.wSecond = 5;
  t.wMilliseconds = 250;
  return t;
}

// The short date in the C.UTF-8 locale, whatever the test's environment says.
class CLocale {
 public:
  CLocale() {
    const char* old = std::getenv("LC_ALL");
    m_had = old != nullptr;
    // The text is copied because the setenv that follows may invalidate the pointer getenv
    // returned.
    if (m_had) m_old = old;
    ::setenv("LC_ALL", "C.UTF-8", 1);
  }
  ~CLocale() {
    if (m_had) {
      ::setenv("LC_ALL", m_old.c_str(), 1);
    } else {
      ::unsetenv("LC_ALL");
    }
  }

 private:
  // Keeps an unset LC_ALL apart from an empty one, so that the destructor removes the variable
  // instead of setting it to "".
  bool m_had = false;
  std::string m_old;
};

TEST(UpdateDateTest, WritesTheGoldenTextAndReadsItBack) {
  const UpdateDate date(monday());
  EXPECT_EQ(StringUtl::toUtf8(date.toJson()), kGolden);

  const auto back = UpdateDate::fromJsonText(StringUtl::fromUtf8(kGolden));
  ASSERT_TRUE(back);
  const SystemTime& t = back->time();
  EXPECT_EQ(t.wYear, 2026);
  EXPECT_EQ(t.wMonth, 12);
  EXPECT_EQ(t.wDayOfWeek, 1);
  EXPECT_EQ(t.wDay, 14);
  EXPECT_EQ(t.wHour, 16);
  EXPECT_EQ(t.wMinute, 48);
  EXPECT_EQ(t.wSecond, 5);
  EXPECT_EQ(t.wMilliseconds, 250);
  EXPECT_EQ(back->toJson(), date.toJson());
}

TEST(UpdateDateTest, TheTextIsTheSameUnderACommaLocale) {
  // A German locale of the test's own, compiled into a temporary folder (LOCPATH), so that no
  // locale of the host is needed or changed.
  tessaband::test::MachineRoot machine;
  const std::string folder = (machine.path() / "locale").string();
  const std::string target = folder + "/de_DE.UTF-8";
  std::filesystem::create_directories(folder);
  const auto made = tessaband::test::runProcess({"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", target});
  // The compiled file decides, not localedef's exit status, so a run that only warned still
  // counts.
  if (!std::filesystem::exists(target + "/LC_NUMERIC"))
    GTEST_SKIP() << "localedef or the de_DE locale source is missing: " << made.output;
  ::setenv("LOCPATH", folder.c_str(), 1);
  // Copied at once, since the next setlocale call may overwrite the string this pointer refers to.
  const std::string old = std::setlocale(LC_NUMERIC, nullptr);
  const char* set = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  ASSERT_NE(set, nullptr);
  // Without a comma in force the rest would pass while proving nothing.
  ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");
  const UpdateDate date(monday());
  const std::string text = StringUtl::toUtf8(date.toJson());
  const auto back = UpdateDate::fromJsonText(date.toJson());
  // Both conversions are done by now. The process-wide locale goes back before the remaining
  // checks, so a failing one cannot leave the comma to later tests.
  std::setlocale(LC_NUMERIC, old.c_str());
  ::unsetenv("LOCPATH");
  EXPECT_EQ(text, kGolden);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->time().wMilliseconds, 250);
}

TEST(UpdateDateTest, TextThatIsNotJsonGivesNullAndLeavesAFilledDateAlone) {
  // "{} trailing" begins with a complete object, so the reader has to look at the whole text and
  // not stop at the first value.
  for (const char* text : {"", "not json", "{\"wYear\":", "{} trailing"}) {
    EXPECT_FALSE(UpdateDate::fromJsonText(StringUtl::fromUtf8(text))) << text;
    UpdateDate date(monday());
    EXPECT_FALSE(date.fromJson(StringUtl::fromUtf8(text))) << text;
    EXPECT_EQ(StringUtl::toUtf8(date.toJson()), kGolden) << text;
  }
}

TEST(UpdateDateTest, MissingOrWrongMembersReadAs65535AndGiveNoDateText) {
  const CLocale locale;
  struct Case {
    const char* text;
    std::uint16_t year;
    std::uint16_t month;
  };
  // A number in quotes is not converted and 12.5 is not rounded: both read as 65535, like a
  // missing member. The array is valid JSON without any members, so it still gives a date, with
  // every member missing.
  const Case cases[] = {
      {R"({"wMonth":12,"wDay":14})", 65535, 12},
      {R"({"wYear":"2026","wMonth":12,"wDay":14})", 65535, 12},
      {R"({"wYear":2026,"wMonth":12.5,"wDay":14})", 2026, 65535},
      {R"([1,2,3])", 65535, 65535},
  };
  for (const auto& c : cases) {
    const auto date = UpdateDate::fromJsonText(StringUtl::fromUtf8(c.text));
    ASSERT_TRUE(date) << c.text;
    EXPECT_EQ(date->time().wYear, c.year) << c.text;
    EXPECT_EQ(date->time().wMonth, c.month) << c.text;
    EXPECT_EQ(date->toDateText(), L"") << c.text;
  }
}

TEST(UpdateDateTest, ShortDateFollowsTheEnvironmentLocaleAndRefusesInvalidDates) {
  const CLocale locale;
  EXPECT_EQ(UpdateDate(monday()).toDateText(), L"12/14/26");

  struct Case {
    std::uint16_t year, month, day;
    const wchar_t* text;
  };
  const Case cases[] = {
      {2024, 2, 29, L"02/29/24"}, {2026, 1, 1, L"01/01/26"}, {2026, 2, 29, L""}, {2026, 4, 31, L""},
      {2026, 13, 1, L""},         {2026, 0, 1, L""},         {2026, 12, 0, L""}, {1900, 2, 29, L""},
  };
  // Only year, month and day change; wDayOfWeek stays 1. 29 February 2024 was a Thursday and still
  // gets its text, so the weekday is not checked against the date.
  for (const auto& c : cases) {
    SystemTime t = monday();
    t.wYear = c.year;
    t.wMonth = c.month;
    t.wDay = c.day;
    EXPECT_EQ(UpdateDate(t).toDateText(), c.text) << c.year << "-" << c.month << "-" << c.day;
  }
  SystemTime t = monday();
  // The text shows no time, yet a time member out of range is enough to refuse it.
  t.wMilliseconds = 65535;
  EXPECT_EQ(UpdateDate(t).toDateText(), L"");
}

TEST(UpdateDateTest, NowIsAValidLocalDate) {
  const auto date = UpdateDate::now();
  ASSERT_TRUE(date);
  const SystemTime& t = date->time();
  EXPECT_GE(t.wYear, 2020);
  EXPECT_LE(t.wDayOfWeek, 6);
  EXPECT_LE(t.wMilliseconds, 999);
  const CLocale locale;
  EXPECT_FALSE(date->toDateText().empty());
  const auto back = UpdateDate::fromJsonText(date->toJson());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->toJson(), date->toJson());
}

}  // namespace

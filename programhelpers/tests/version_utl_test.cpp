// Version comparison, wildcard matching, software ids and the about text without a version block.
#include <gtest/gtest.h>

#include "programhelpers/SoftwareId.h"
#include "programhelpers/VersionInfoUtl.h"
#include "programhelpers/VersionUtl.h"
#include "programhelpers/WildcardUtl.h"
#include "testsupport/log_capture.h"

namespace {
const auto* const kLogs =
    ::testing::AddGlobalTestEnvironment(new tessaband::test::LogCaptureEnvironment(L"swidtest"));
}  // namespace

using tessaband::test::LogCapture;

TEST(VersionUtlTest, CompareVersionTable) {
  const struct {
    const wchar_t* first;
    const wchar_t* second;
    int expected;
  } cases[] = {
      {L"1.2.10", L"1.2.9", 1},
      {L"1.2.9", L"1.2.10", 3},
      {L"1.02", L"1.2", 2},
      {L"1.2", L"1.2.0", 0},
      {L"1.a", L"1.2", 0},
      {L"1.2.", L"1.2", 2},       // the final dot adds no part
      {L"", L"", 2},              // no parts on either side
      {L"4294967295", L"-1", 2},  // "-1" wraps to the same unsigned value
      {L"4294967296", L"0", 0},   // beyond 32 bits
      {L"+7.1", L"7.1", 2},
      {L"1..2", L"1.0.2", 0},        // an empty part is no number
      {L"0.4294967295", L"0.1", 1},  // compared unsigned
      {L"-", L"0", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VersionUtl::compareVersion(c.first, c.second), c.expected) << c.first << L" vs " << c.second;
}

TEST(VersionUtlTest, IsValidVersionTable) {
  const struct {
    const wchar_t* version;
    std::uint32_t parts;
    bool expected;
  } cases[] = {
      {L"1.2.3.4", 4, true},   {L"1.2.3", 4, false}, {L"1..3.4", 4, true},  // the empty part passes
      {L"1.+2.3.4", 4, false}, {L"", 0, true},       {L"1.2.3.4.", 4, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VersionUtl::isValidVersion(c.version, c.parts), c.expected) << c.version;
}

TEST(WildcardUtlTest, MatchTable) {
  const struct {
    const wchar_t* subject;
    const wchar_t* pattern;
    bool expected;
  } cases[] = {
      {L"host.zone:8080", L"*.zone", true},
      {L"host.zone:8080", L"*.ZONE", true},  // letters without regard to case
      {L"zone:80", L"*.zone", false},        // the dot before zone is required
      {L"host:8080", L"host:80", false},     // the whole subject must match
      {L"host:8080", L"host:8*", true},
      {L"hostxzone:1", L"host.zone", false},  // "." is a literal dot
      {L"anything:1", L"[", false},           // a character like any other
      {L"[:1", L"[", true},
      {L"a+b:1", L"a+b", true},  // regular-expression characters are themselves
      {L"aab:1", L"a+b", false},
      {L"x{99999999999999999999}:1", L"x{99999999999999999999}", true},
      {L"anything:1", L"*", true},
      {L"aXbYc:80", L"a*b*c", true},
      {L"ab:80", L"a*b*c", false},
      {L"aa:1", L"a*a", true},
      {L"a:1", L"a*a", false},  // the pieces around a star do not overlap
      {L"abcabd:1", L"*ab*d", true},
      {L"abcabd:1", L"**ab**d**", true},
      {L"host:8080", L"h*t:8*0", true},
      {L"host:8080", L"h*t:8*1", false},
      {L"\u00c9t\u00e9.zone:1", L"*.ZONE", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WildcardUtl::match(c.subject, c.pattern), c.expected) << c.subject << L" ~ " << c.pattern;
  // Many stars against a long host end at once (a backtracking matcher takes exponential time).
  const std::wstring longHost(100000, L'a');
  EXPECT_FALSE(WildcardUtl::match(longHost + L":80", L"************q"));
  EXPECT_FALSE(WildcardUtl::match(longHost + L":80", std::wstring(20000, L'*') + L"q"));
  EXPECT_FALSE(WildcardUtl::match(longHost + L":80", L"*" + std::wstring(5000, L'a') + L"b*"));
  EXPECT_TRUE(WildcardUtl::match(longHost + L":80", std::wstring(20000, L'*') + L"a:80"));
}

TEST(SoftwareIdTest, IdsByDestinationAndArchitecture) {
  LogCapture::enable(L"swidtest");
  const struct {
    const char* architecture;
    const wchar_t* destination;
    const wchar_t* expected;
  } cases[] = {
      {"x86_64", L"dom", L"0000000000010002"},
      {"i686", L"dom", L"0000000000010001"},
      {"x86_64", L"exp", L"0000000000010012"},
      {"aarch64", L"exp", L"0000000000010011"},
  };
  for (const auto& c : cases) {
    const tessaband::SoftwareId::ArchitectureSource architecture = [&] {
      return std::string(c.architecture);
    };
    std::wstring id;
    EXPECT_TRUE(tessaband::SoftwareId::get(c.destination, id, architecture)) << c.architecture;
    EXPECT_EQ(id, c.expected) << c.architecture;
  }

  const std::size_t mark = LogCapture::mark();
  std::wstring untouched = L"keep";
  EXPECT_FALSE(tessaband::SoftwareId::get(L"DOM", untouched));
  EXPECT_FALSE(tessaband::SoftwareId::get(L"", untouched));
  EXPECT_EQ(untouched, L"keep");
  const std::string log = LogCapture::since(mark);
  EXPECT_EQ(tessaband::test::countOf(log, "[Error][swidtest]"), 1u) << log;
  EXPECT_NE(log.find("[tessaband::SoftwareId::get() in SoftwareId.cpp, line "), std::string::npos) << log;
  EXPECT_NE(log.find("]destination=DOM\n"), std::string::npos) << log;
}

TEST(VersionInfoUtlTest, VersionTextWithoutVersionBlock) {
  // This program embeds no version block: the version and copyright lines stay empty.
  EXPECT_EQ(VersionInfoUtl::createVersionText(L"Tessaband Manager", L"MIT"),
            L"Tessaband Manager\n\n\n\n\nMIT");  // six lines
}

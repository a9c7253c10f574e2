// Version comparison, wildcard matching, software ids and the about text without a version block.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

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
      {L"anything:1", L"[", false},  // an operator of a regular expression: the entry matches nothing
      {L"[:1", L"[", false},
      {L"a+b:1", L"a+b", false},
      {L"aab:1", L"a+b", false},
      {L"b:1", L"a?b", false},
      {L"x{99999999999999999999}:1", L"x{99999999999999999999}", false},
      {L"a\nb:1", L"a*b", false},  // "*" takes no line break
      {L"ab:1\r", L"ab", false},
      {L"a\u2028b:1", L"*", false},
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

// Against the regular expression the entry stands for ("." a dot, "*" any run of characters but a
// line break, ":.*" added without a port, whole subject, letters without regard to case, an invalid
// expression matching nothing): every pattern of up to three characters over letters, digits, the
// wildcard's own characters, some operators and a line feed, on subjects with and without those
// characters (the C++ library's ECMAScript engine takes U+2028 and U+2029 for ordinary characters, so
// they are left out here). A pattern the matcher takes answers as the expression does; one it refuses holds
// an operator or a line break and matches nothing.
TEST(WildcardUtlTest, TakenPatternsAnswerAsTheirRegularExpressionAndTheRestMatchNothing) {
  const std::wstring alphabet = L"aB.*:8?+[(|\n";
  std::vector<std::wstring> patterns = {L""};
  for (std::size_t length = 1, from = 0; length <= 3; ++length) {
    const std::size_t to = patterns.size();
    for (std::size_t i = from; i < to; ++i)
      for (wchar_t c : alphabet) patterns.push_back(patterns[i] + c);
    from = to;
  }
  const std::vector<std::wstring> subjects = {L"a:80",   L"ab:80", L"A.b:8", L"aab:1",  L"b:8",  L"a.b:88",
                                              L"a\nb:8", L"a\n:8", L"\n:8",  L"a\rb:8", L":8",   L"a:",
                                              L"a?:8",   L"[:8",   L"(:8",   L"|:8",    L"a+b:8"};
  std::size_t taken = 0;
  for (const std::wstring& pattern : patterns) {
    const bool refused = WildcardUtl::refusedCharacter(pattern) != 0;
    std::wstring expression;
    for (wchar_t c : pattern) expression += c == L'.' ? L"\\." : c == L'*' ? L".*" : std::wstring(1, c);
    if (pattern.find(L':') == std::wstring::npos) expression += L":.*";
    std::optional<std::wregex> regex;
    try {
      regex.emplace(expression, std::regex::ECMAScript | std::regex::icase);
    } catch (const std::regex_error&) {
    }
    if (!refused) ++taken;
    for (const std::wstring& subject : subjects) {
      const bool matched = WildcardUtl::match(subject, pattern);
      if (refused) {
        EXPECT_FALSE(matched) << subject << L" ~ " << pattern;
      } else {
        EXPECT_EQ(matched, regex && std::regex_match(subject, *regex)) << subject << L" ~ " << pattern;
      }
    }
  }
  EXPECT_GT(taken, 200u);
  for (const wchar_t* refusing : {L"?", L"+", L"[", L"]", L"(", L")", L"{", L"}", L"|", L"^", L"$", L"\\",
                                  L"\n", L"\r", L"\u2028", L"\u2029"})
    EXPECT_EQ(WildcardUtl::refusedCharacter(std::wstring(L"*.a") + refusing + L"b"), refusing[0]) << refusing;
  EXPECT_EQ(WildcardUtl::refusedCharacter(L"*.example.com:8*"), 0);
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

/*
 * Checks that command lines split into words by the Windows quoting rules, and that quoting an
 * argument is the inverse of splitting. Lines and arguments, mostly wide strings and a few narrow
 * ones, go through the split, quote and join functions. Results are compared as whole lists, so a
 * lost or added empty word fails too.
 */
#include "platform/cmdline.h"

#include <gtest/gtest.h>

using tessaband::platform::joinCommandLine;
using tessaband::platform::quoteArgument;
using tessaband::platform::splitCommandLine;
using tessaband::platform::splitCommandLineWithProgram;

namespace {

// An empty words list means no word at all; a line of two quotes gives a list holding one empty
// word instead.
struct SplitCase {
  const wchar_t* line;
  std::vector<std::wstring> words;
};

TEST(CommandLine, SplitsByTheWindowsRules) {
  const SplitCase cases[] = {
      {L"", {}},
      {L"   \t ", {}},
      {L"a b\tc", {L"a", L"b", L"c"}},
      {L"  lead  trail  ", {L"lead", L"trail"}},
      {L"\"a b\" c", {L"a b", L"c"}},
      {L"\"\"", {L""}},
      {L"a \"\" b", {L"a", L"", L"b"}},
      {L"x\"y z\"w", {L"xy zw"}},
      {L"a\\b c\\\\d", {L"a\\b", L"c\\\\d"}},  // backslashes without a quote are literal
      {L"a\\\"b", {L"a\"b"}},                  // 1 backslash + quote: literal quote
      {L"a\\\\\"b c\"", {L"a\\b c"}},          // 2 backslashes + quote: one backslash, quote opens
      {L"a\\\\\\\"b", {L"a\\\"b"}},            // 3 backslashes + quote
      {L"\"a\\\\\" b", {L"a\\", L"b"}},        // quoted part ending in an escaped backslash
      {L"\"a\"\"b\" c", {L"a\"b", L"c"}},      // doubled quote inside quotes
      {L"\"unterminated part", {L"unterminated part"}},
      {L"-l install --path \"C:\\Program Files\\x\\\\\"",
       {L"-l", L"install", L"--path", L"C:\\Program Files\\x\\"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(splitCommandLine(std::wstring(c.line)), c.words) << "line: " << c.line;
}

TEST(CommandLine, ProgramWordKeepsItsBackslashes) {
  // In the program word a backslash never escapes a quote, so the quote after the last backslash
  // ends the word. In the last word the ordinary rules apply again and the escaped quote is kept.
  EXPECT_EQ(splitCommandLineWithProgram(std::wstring(L"\"C:\\Program Files\\\" -x \"a\\\"b\"")),
            (std::vector<std::wstring>{L"C:\\Program Files\\", L"-x", L"a\"b"}));
  EXPECT_EQ(splitCommandLineWithProgram(std::wstring(L"/usr/bin/prog")),
            (std::vector<std::wstring>{L"/usr/bin/prog"}));
  EXPECT_EQ(splitCommandLineWithProgram(std::string("\"/opt/my prog/a\" b")),
            (std::vector<std::string>{"/opt/my prog/a", "b"}));
}

TEST(CommandLine, QuotingRoundTrips) {
  const std::vector<std::wstring> arguments = {
      L"plain",
      L"",
      L"with blank",
      L"tab\there",
      L"quote\"inside",
      L"\"",
      L"trailing\\",
      L"both \\",
      L"\\\"",
      L"a\\\\\"b",
      L"new\nline",
      L"\\\\server\\share",
      L"\u00e9t\u00e9 \u65e5\u672c",
  };
  for (const auto& a : arguments) {
    EXPECT_EQ(splitCommandLine(quoteArgument(a)), std::vector<std::wstring>{a}) << "argument: " << a;
  }
  // Joined, the arguments must also keep their borders: the empty one survives only if it is
  // quoted.
  EXPECT_EQ(splitCommandLine(joinCommandLine(arguments)), arguments);
  EXPECT_EQ(quoteArgument(std::wstring(L"C:\\plain\\path")), L"C:\\plain\\path");  // nothing to quote
  // The closing quote follows the backslash, so it is doubled to stay literal.
  EXPECT_EQ(quoteArgument(std::string("a b\\")), "\"a b\\\\\"");
}

}  // namespace

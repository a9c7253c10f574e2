// The command lines with which the service starts plug-in programs.
#include <gtest/gtest.h>

#include "service/PluginProcess.h"

using tessaband::helmswardk::PluginProcess;

TEST(PluginCommandLine, QuotedPathOptionsAndMode) {
  struct Case {
    const wchar_t* options;
    const wchar_t* mode;
    // The path comes already quoted and one space follows it whatever the options are, so empty
    // options leave two spaces before -l, and options with a leading space, as in " -v 1.2", leave
    // two before -v.
    const wchar_t* expected;
  } cases[] = {
      {L"--log /x", L"install", L"\"/opt/p/p\" --log /x -l install"},
      {L"", L"install", L"\"/opt/p/p\"  -l install"},
      {L" -v 1.2", L"update", L"\"/opt/p/p\"  -v 1.2 -l update"},
      {L"", L"start_limited_communication", L"\"/opt/p/p\"  -l start_limited_communication"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PluginProcess::commandLine(L"\"/opt/p/p\"", c.options, c.mode), c.expected);
}

// The interface-language checks write their trace lines: a program of its own, so that file
// logging is on from its first line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "common/CommonDirectory.h"
#include "common/Logging.h"
#include "common/StringUtl.h"
#include "common/UILanguage.h"
#include "testsupport/log_capture.h"

namespace {

TEST(UILanguageLogTest, RightToLeftCheckIsTracedInAndOut) {
  tessaband::test::LogCapture::enable(L"uilanglog");
  for (const char* lang : {"he_IL.UTF-8", "ja_JP.UTF-8"}) {
    ::setenv("LANGUAGE", lang, 1);
    UILanguage::isRTLLayoutLang();
  }
  ::unsetenv("LANGUAGE");
  const std::string text = tessaband::test::LogCapture::text();
  const std::regex in(
      R"(\[Info\][^\n]*\[[^\n]*isRTLLayoutLang\(\) in UILanguage\.cpp, line \d+\]Trace::In\n)");
  const std::regex out(
      R"(\[Info\][^\n]*\[[^\n]*isRTLLayoutLang\(\) in UILanguage\.cpp, line \d+\]Trace::Out\n)");
  auto count = [&](const std::regex& r) {
    return std::distance(std::sregex_iterator(text.begin(), text.end(), r), std::sregex_iterator());
  };
  EXPECT_EQ(count(in), 2) << text;
  EXPECT_EQ(count(out), 2) << text;
}

}  // namespace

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
#include "testsupport/machine_root.h"

namespace {

std::string logText(const std::wstring& program) {
  tessaband::ApplicationData data(program);
  std::string all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(StringUtl::toUtf8(data.getPath()), ec)) {
    if (entry.path().extension() != ".log") continue;
    std::ifstream file(entry.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  return all;
}

TEST(UILanguageLogTest, RightToLeftCheckIsTracedInAndOut) {
  tessaband::test::MachineRoot machine;
  const std::wstring program = L"uilanglog";
  tessaband::logging::setProgramName(program);
  tessaband::CommonDirectory root;
  std::ofstream(StringUtl::toUtf8(root.getPath()) + "logsetting.json") << R"({"output_type":"file"})";
  for (const char* lang : {"he_IL.UTF-8", "ja_JP.UTF-8"}) {
    ::setenv("LANGUAGE", lang, 1);
    UILanguage::isRTLLayoutLang();
  }
  ::unsetenv("LANGUAGE");
  const std::string text = logText(program);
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

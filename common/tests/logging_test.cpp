// The log writer's pieces inside one process: line layout, time stamps, function names, masking,
// the settings reader and the sinks. Whole processes that log are in logging_e2e_test.cpp.
#include "common/Logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/StringUtl.h"
#include "testsupport/machine_root.h"
#include "testsupport/regex.h"

namespace tl = tessaband::logging;

namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::wstring wide(const std::filesystem::path& path) { return StringUtl::fromUtf8(path.string()); }

}  // namespace

namespace tessaband::helmswardk {
std::wstring nameOfThisFunction() { return tl::detail::functionName(__PRETTY_FUNCTION__); }
struct Router {
  std::wstring member(int) const { return tl::detail::functionName(__PRETTY_FUNCTION__); }
  std::wstring inLambda() {
    auto f = [](int) { return tl::detail::functionName(__PRETTY_FUNCTION__); };
    return f(1);
  }
};
}  // namespace tessaband::helmswardk

TEST(LoggingFunctionName, StripsReturnTypeParametersAndBindings) {
  struct Case {
    const char* pretty;
    const wchar_t* name;
  };
  const Case cases[] = {
      {"void tessaband::msg_queue::SenderImpl::send(const Message&)",
       L"tessaband::msg_queue::SenderImpl::send"},
      {"ns::{anonymous}::A::A()", L"ns::{anonymous}::A::A"},
      {"ns::{anonymous}::A::~A()", L"ns::{anonymous}::A::~A"},
      {"const std::map<int, int>& ns::A::m(int, const char*) const", L"ns::A::m"},
      {"ns::A::operator bool() const", L"ns::A::operator bool"},
      {"ns::A::operator std::string() const", L"ns::A::operator std::string"},
      {"bool ns::A::operator()(int)", L"ns::A::operator()"},
      {"bool ns::A::operator<(const ns::A&) const", L"ns::A::operator<"},
      {"ns::A& ns::A::operator<<(int)", L"ns::A::operator<<"},
      {"static T ns::A::t(T) [with T = std::__cxx11::basic_string<char>]", L"ns::A::t"},
      {"ns::A::lam()::<lambda(int)>", L"ns::A::lam::<lambda>"},
      {"ns::A::lam()::<lambda(int)>::<lambda()>", L"ns::A::lam::<lambda>::<lambda>"},
      {"ns::A::lam()::<lambda(auto:1)> [with auto:1 = int]", L"ns::A::lam::<lambda>"},
      {"void ns::A::local()::L::g(int)", L"ns::A::local::L::g"},
      // clang's spelling of the same entities
      {"void ns::(anonymous namespace)::A::f(int)", L"ns::{anonymous}::A::f"},
      {"auto ns::A::lam()::(anonymous class)::operator()(int) const", L"ns::A::lam::<lambda>"},
      {"static void (* ns::A::fp(int))(int)", L"ns::A::fp"},
      {"long long unsigned int ns::B<T>::g() [with T = int]", L"ns::B<T>::g"},
      {"void ns::B<std::map<int, long> >::f()", L"ns::B<std::map<int, long> >::f"},
      {"int main()", L"main"},
      {"main()::<lambda()>", L"main::<lambda>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tl::detail::functionName(c.pretty), c.name) << c.pretty;
  }
  // What the compiler really gives.
  EXPECT_EQ(tessaband::helmswardk::nameOfThisFunction(), L"tessaband::helmswardk::nameOfThisFunction");
  EXPECT_EQ(tessaband::helmswardk::Router().member(1), L"tessaband::helmswardk::Router::member");
  EXPECT_EQ(tessaband::helmswardk::Router().inLambda(), L"tessaband::helmswardk::Router::inLambda::<lambda>");
}

TEST(LoggingTimeStamp, FixedWidthFields) {
  struct Case {
    int year, month, day, hour, minute, second;
    unsigned ms;
    const wchar_t* text;
  };
  const Case cases[] = {
      {2026, 1, 31, 9, 5, 7, 42, L"2026-01-31 09-05-07-042"},
      {2026, 3, 4, 0, 0, 0, 7, L"2026-03-04 00-00-00-007"},
      {1999, 12, 31, 23, 59, 59, 999, L"1999-12-31 23-59-59-999"},
      {2030, 10, 10, 10, 10, 10, 0, L"2030-10-10 10-10-10-000"},
  };
  for (const auto& c : cases) {
    std::tm t{};
    t.tm_year = c.year - 1900;
    t.tm_mon = c.month - 1;
    t.tm_mday = c.day;
    t.tm_hour = c.hour;
    t.tm_min = c.minute;
    t.tm_sec = c.second;
    EXPECT_EQ(tl::formatTimeStamp(t, c.ms), c.text);
  }
  const std::wstring now = tl::formatTimeStamp();
  EXPECT_EQ(now.size(), 23u);
  EXPECT_TRUE(std::regex_match(StringUtl::toUtf8(now), std::regex(R"(\d{4}-\d\d-\d\d \d\d-\d\d-\d\d-\d{3})")))
      << StringUtl::toUtf8(now);
}

TEST(LoggingLine, LayoutOfTheTraceExample) {
  const std::string ids =
      "\\[pid=" + std::to_string(::getpid()) + ", tid=" + std::to_string(::gettid()) + "\\]";
  const std::string stamp = R"(\[\d{4}-\d\d-\d\d \d\d-\d\d-\d\d-\d{3}\])";

  tl::setProgramName(L"");
  const std::string unnamed = StringUtl::toUtf8(tl::formatLogLine(tl::kErrorTag, L"f", L"x.cpp", 7, L"m"));
  EXPECT_TRUE(std::regex_match(
      unnamed, std::regex(R"(\[Error\]\[\])" + stamp + ids + R"(\[f\(\) in x\.cpp, line 7\]m\n)")))
      << unnamed;

  tl::setProgramName(L"mtesskrn");
  struct Case {
    std::wstring file;
    const char* shown;
  };
  const Case cases[] = {
      {L"/work/src/service/ServiceMain.cpp", "ServiceMain\\.cpp"},
      {L"C:\\src\\service\\ServiceMain.cpp", "ServiceMain\\.cpp"},
      {L"ServiceMain.cpp", "ServiceMain\\.cpp"},
  };
  for (const auto& c : cases) {
    const std::string line = StringUtl::toUtf8(
        tl::formatLogLine(tl::kInfoTag, L"tessaband::helmswardk::ServiceMain", c.file, 19, tl::kTraceIn));
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[Info\]\[mtesskrn\])" + stamp + ids +
                                                  R"(\[tessaband::helmswardk::ServiceMain\(\) in )" +
                                                  c.shown + R"(, line 19\]Trace::In\n)")))
        << line;
  }
  tl::setProgramName(L"");
}

TEST(LoggingMask, FirstCharacterStarsAndUtf16Length) {
  const wchar_t smile = wchar_t(0x1F600);
  struct Case {
    std::wstring text;
    std::wstring masked;
  };
  const Case cases[] = {
      {L"john", L"j***(4)"},
      {L"a", L"a(1)"},
      {L"", L"(0)"},
      {std::wstring(1, smile), std::wstring(1, smile) + L"(2)"},
      {std::wstring(1, smile) + L"bc", std::wstring(1, smile) + L"**(4)"},
      {L"b" + std::wstring(1, smile), L"b*(3)"},
      {std::wstring(L"jo\0hn", 5), L"j*(5)"},
      {std::wstring(L"\0ab", 3), L"(3)"},
      {std::wstring(1, wchar_t(0xD800)) + L"x", std::wstring(1, wchar_t(0xD800)) + L"*(2)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tl::toMaskedString(c.text), c.masked) << StringUtl::toUtf8Lossy(c.text);
  }
}

TEST(LoggingSettings, OutputTypeFromTheFile) {
  tessaband::test::MachineRoot machine;
  const auto path = machine.path() / "logsetting.json";
  using T = tl::LogSettingFile;
  struct Case {
    const char* name;
    const char* content;  // null: no file
    bool loaded;
    T::OutputType type;
  };
  const Case cases[] = {
      {"file", R"({"output_type":"file"})", true, T::OUTPUT_FILE},
      {"debug view", "{ \"other\": 1,\n  \"output_type\": \"debug_view\" }\n", true, T::OUTPUT_DEBUG_VIEW},
      {"capitals", R"({"output_type":"FILE"})", true, T::OUTPUT_NONE},
      {"number", R"({"output_type":0})", true, T::OUTPUT_NONE},
      {"no key", R"({"type":"file"})", true, T::OUTPUT_NONE},
      {"array", "[]", true, T::OUTPUT_NONE},
      {"string root", R"("file")", true, T::OUTPUT_NONE},
      {"empty", "", false, T::OUTPUT_NONE},
      {"blanks", " \n", false, T::OUTPUT_NONE},
      {"byte-order mark", "\xEF\xBB\xBF{\"output_type\":\"file\"}", false, T::OUTPUT_NONE},
      {"broken", R"({"output_type":"file")", false, T::OUTPUT_NONE},
      {"comment", "{\"output_type\":\"file\"} // on", false, T::OUTPUT_NONE},
      {"invalid UTF-8", "{\"output_type\":\"fi\xC0\x80le\"}", false, T::OUTPUT_NONE},
      {"missing", nullptr, false, T::OUTPUT_NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    if (c.content) writeFile(path, c.content);
    T settings;
    settings.load(wide(path));
    EXPECT_EQ(settings.isLoaded(), c.loaded);
    EXPECT_EQ(settings.getOutputType(), c.type);
  }

  // The name must match exactly, letter case included.
  std::filesystem::remove(path);
  writeFile(machine.path() / "LogSetting.json", R"({"output_type":"file"})");
  T settings;
  settings.load(wide(path));
  EXPECT_FALSE(settings.isLoaded());
}

TEST(LoggingSinks, KindForEachOutputType) {
  auto debug = tl::createLogSink(tl::LogSettingFile::OUTPUT_DEBUG_VIEW);
  EXPECT_NE(dynamic_cast<tl::DebugView*>(debug.get()), nullptr);
  auto none = tl::createLogSink(tl::LogSettingFile::OUTPUT_NONE);
  EXPECT_NE(dynamic_cast<tl::NullLogFile*>(none.get()), nullptr);
  auto other = tl::createLogSink(static_cast<tl::LogSettingFile::OutputType>(7));
  EXPECT_NE(dynamic_cast<tl::NullLogFile*>(other.get()), nullptr);
}

TEST(LoggingLogFile, WritesUtf8ToANewFileAndDropsLinesWithoutUtf8Form) {
  tessaband::test::MachineRoot machine;
  const auto path = machine.path() / "x.log";
  {
    auto file = tl::LogFile::create(wide(path));
    ASSERT_NE(file, nullptr);
    file->write(L"one \u00e9 \U0001F600\n");
    file->write(L"bad " + std::wstring(1, wchar_t(0xDC00)) + L"\n");
    file->write(L"worse " + std::wstring(1, wchar_t(0x110000)) + L"\n");
    file->write(L"two\n");
  }
  EXPECT_EQ(readFile(path), "one \xC3\xA9 \xF0\x9F\x98\x80\ntwo\n");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  EXPECT_EQ(tl::LogFile::create(L""), nullptr);
  EXPECT_EQ(tl::LogFile::create(wide(machine.path() / "no" / "such" / "x.log")), nullptr);
}

// Whatever holds the name already (a file, a FIFO, a link) is never opened: the next free name
// with a suffix is made instead, and opening never blocks.
TEST(LoggingLogFile, ATakenNameGivesTheNextFreeName) {
  tessaband::test::MachineRoot machine;
  const auto target = machine.path() / "target";
  writeFile(target, "");
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> plant;
  };
  const Case cases[] = {
      {"file", [](const std::filesystem::path& p) { writeFile(p, "kept\n"); }},
      {"fifo", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }},
      {"link", [&](const std::filesystem::path& p) { std::filesystem::create_symlink(target, p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto planted = machine.path() / (std::string(c.what) + ".log");
    const auto next = machine.path() / (std::string(c.what) + "_1.log");
    c.plant(planted);
    auto file = tl::LogFile::create(wide(planted));
    ASSERT_NE(file, nullptr);
    file->write(L"line\n");
    EXPECT_EQ(readFile(next), "line\n");
  }
  EXPECT_EQ(readFile(machine.path() / "file.log"), "kept\n");
  EXPECT_EQ(readFile(target), "");
}

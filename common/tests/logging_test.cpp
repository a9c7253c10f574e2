// The log writer's pieces inside one process: line layout, time stamps, function names, masking,
// the settings reader and the sinks. Whole processes that log are in logging_e2e_test.cpp.
#include "common/Logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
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

namespace {

namespace fs = std::filesystem;

// A program's log folder of the test's machine, in the given owner and mode.
fs::path logFolder(const tessaband::test::MachineRoot& machine, uid_t owner, unsigned mode) {
  const fs::path folder = machine.path() / "prog";
  fs::create_directory(folder);
  EXPECT_EQ(::chown(folder.c_str(), owner, owner), 0);
  EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
  return folder;
}

// A file of `bytes` bytes, of the owner, last written `age` ago.
void plantFile(const fs::path& file, std::size_t bytes, uid_t owner, std::chrono::hours age) {
  writeFile(file, std::string(bytes, 'o'));
  EXPECT_EQ(::chown(file.c_str(), owner, owner), 0);
  fs::last_write_time(file, fs::file_time_type::clock::now() - age);
}

// The program's log files in the folder, and what they hold together.
std::vector<fs::path> logFilesOf(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("prog_", 0) == 0 && e.path().extension() == ".log") out.push_back(e.path());
  }
  return out;
}

std::uint64_t bytesOf(const std::vector<fs::path>& files) {
  std::uint64_t total = 0;
  for (const auto& f : files) total += fs::file_size(f);
  return total;
}

// Line n of the flood: 100 bytes with its number.
std::wstring floodLine(int n) {
  std::wstring number = std::to_wstring(n);
  return L"line " + std::wstring(8 - number.size(), L'0') + number + L" " + std::wstring(85, L'.') + L"\n";
}

constexpr tl::LogBound kSmallBound{16 * 1024, 4 * 1024};

}  // namespace

// One writer floods its log: it goes on in new files, and the account's oldest files of the
// program go first, so that they never take more than the bound; what stays is whole lines, the
// newest, none twice. Files of other names and other programs stay.
TEST(LoggingLogBound, AFloodGoesOnInNewFilesAndTheOldestGoFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files their owners";
  tessaband::test::MachineRoot machine;
  const fs::path folder = logFolder(machine, 0, 0755);
  for (int i = 0; i < 4; ++i)
    plantFile(folder / ("prog_old" + std::to_string(i) + ".log"), 3000, 0, std::chrono::hours(10 - i));
  plantFile(folder / "other_old.log", 50000, 0, std::chrono::hours(20));
  plantFile(folder / "prog_notes.txt", 50000, 0, std::chrono::hours(20));
  auto log = tl::LogFile::create(wide(folder) + L"/", L"prog", kSmallBound);
  ASSERT_NE(log, nullptr);
  EXPECT_FALSE(fs::exists(folder / "prog_old0.log")) << "the oldest made room for the first file";
  constexpr int kLines = 2000;
  for (int n = 0; n < kLines; ++n) {
    log->write(floodLine(n));
    ASSERT_LE(bytesOf(logFilesOf(folder)), kSmallBound.folderBytes) << "after line " << n;
  }
  log.reset();
  EXPECT_TRUE(fs::exists(folder / "other_old.log"));
  EXPECT_TRUE(fs::exists(folder / "prog_notes.txt"));
  std::vector<int> kept;
  for (const auto& f : logFilesOf(folder)) {
    const std::string text = readFile(f);
    EXPECT_FALSE(text.rfind("ooo", 0) == 0) << "a planted file outlived the flood: " << f;
    ASSERT_EQ(text.size() % 100, 0u) << f;
    for (std::size_t at = 0; at < text.size(); at += 100) kept.push_back(std::stoi(text.substr(at + 5, 8)));
    EXPECT_LE(text.size(), kSmallBound.fileBytes) << f;
  }
  std::sort(kept.begin(), kept.end());
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back(), kLines - 1);
  // The files before the one written last, each full but for a line.
  EXPECT_GE(kept.size(),
            (kSmallBound.folderBytes / kSmallBound.fileBytes - 1) * (kSmallBound.fileBytes / 100));
  for (std::size_t i = 1; i < kept.size(); ++i) ASSERT_EQ(kept[i], kept[i - 1] + 1) << "a gap or a twin";
}

// Line n of writer w: 100 bytes with both numbers.
std::wstring writerLine(int w, int n) {
  std::wstring number = std::to_wstring(n);
  return L"w" + std::to_wstring(w) + L" " + std::wstring(8 - number.size(), L'0') + number + L" " +
         std::wstring(87, L'.') + L"\n";
}

// A writer that logs rarely beside one that floods the same folder: the rare writer's file, however
// long ago it was last written, is never removed while it is written (its later lines would go
// with it), and older files go in its place; all of it stays within the bound.
TEST(LoggingLogBound, AFileThatARunningWriterWritesIsNeverRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files their owners";
  tessaband::test::MachineRoot machine;
  const fs::path folder = logFolder(machine, 0, 0755);
  auto rare = tl::LogFile::create(wide(folder), L"prog", kSmallBound);
  ASSERT_NE(rare, nullptr);
  int rareLines = 0;
  for (; rareLines < 30; ++rareLines) rare->write(writerLine(0, rareLines));
  const std::vector<fs::path> first = logFilesOf(folder);
  ASSERT_EQ(first.size(), 1u);
  const fs::path rareFile = first[0];
  auto flood = tl::LogFile::create(wide(folder), L"prog", kSmallBound);
  ASSERT_NE(flood, nullptr);
  for (int n = 0; n < 2000; ++n) {
    flood->write(writerLine(1, n));
    if (n % 250 == 0) {
      rare->write(writerLine(0, rareLines++));
      // Last written long ago: the oldest file of the folder.
      fs::last_write_time(rareFile, fs::file_time_type::clock::now() - std::chrono::hours(10));
    }
    ASSERT_TRUE(fs::exists(rareFile)) << "removed while written, after line " << n;
    ASSERT_LE(bytesOf(logFilesOf(folder)), kSmallBound.folderBytes + kSmallBound.fileBytes)
        << "after line " << n;
  }
  std::wstring expected;
  for (int n = 0; n < rareLines; ++n) expected += writerLine(0, n);
  EXPECT_EQ(readFile(rareFile), StringUtl::toUtf8(expected));
  // Once it is no longer written, it goes as the oldest.
  rare.reset();
  for (int n = 2000; n < 2200; ++n) flood->write(writerLine(1, n));
  EXPECT_FALSE(fs::exists(rareFile));
}

// Several writers of the program at once, each with its own file: every line kept is whole and
// written once, and what is kept of each writer is all its lines from some line on to its last.
TEST(LoggingLogBound, SeveralWritersAtOnceKeepWholeLinesAndNoGap) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files their owners";
  tessaband::test::MachineRoot machine;
  const fs::path folder = logFolder(machine, 0, 0755);
  constexpr int kWriters = 4, kLines = 1500;
  std::vector<std::unique_ptr<tl::LogFile>> logs;
  for (int w = 0; w < kWriters; ++w) {
    logs.push_back(tl::LogFile::create(wide(folder), L"prog", kSmallBound));
    ASSERT_NE(logs.back(), nullptr);
  }
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int n = 0; n < kLines; ++n) logs[w]->write(writerLine(w, n));
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(bytesOf(logFilesOf(folder)), kSmallBound.folderBytes + kWriters * kSmallBound.fileBytes);
  std::vector<std::vector<int>> kept(kWriters);
  for (const auto& f : logFilesOf(folder)) {
    const std::string text = readFile(f);
    ASSERT_EQ(text.size() % 100, 0u) << "a torn line in " << f;
    for (std::size_t at = 0; at < text.size(); at += 100) {
      ASSERT_EQ(text[at], 'w') << f;
      ASSERT_EQ(text[at + 99], '\n') << f;
      kept[static_cast<std::size_t>(text[at + 1] - '0')].push_back(std::stoi(text.substr(at + 3, 8)));
    }
  }
  for (int w = 0; w < kWriters; ++w) {
    SCOPED_TRACE(w);
    auto& lines = kept[static_cast<std::size_t>(w)];
    std::sort(lines.begin(), lines.end());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), kLines - 1) << "its last line";
    for (std::size_t i = 1; i < lines.size(); ++i) ASSERT_EQ(lines[i], lines[i - 1] + 1) << "a gap or a twin";
  }
}

// In a folder where every account adds names, root's writers of the program find their files
// whatever another account planted beside them: 120,000 names like the program's logs hide none of
// root's earlier files from the bound, which removes the oldest of them as ever.
TEST(LoggingLogBound, NamesPlantedInASharedFolderHideNoneOfRootsFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files their owners";
  tessaband::test::MachineRoot machine;
  const fs::path folder = logFolder(machine, 0, 01777);
  // Ten runs of the program, each with a file of 30 lines, the first the oldest.
  const tl::LogBound roomy{64 * 1024, 4 * 1024};
  std::vector<fs::path> runs;
  for (int run = 0; run < 10; ++run) {
    const std::vector<fs::path> before = logFilesOf(folder);
    auto log = tl::LogFile::create(wide(folder), L"prog", roomy);
    ASSERT_NE(log, nullptr);
    for (int n = 0; n < 30; ++n) log->write(writerLine(run, n));
    for (const auto& f : logFilesOf(folder))
      if (std::find(before.begin(), before.end(), f) == before.end()) runs.push_back(f);
  }
  ASSERT_EQ(runs.size(), 10u);
  for (std::size_t run = 0; run < runs.size(); ++run)
    fs::last_write_time(runs[run], fs::file_time_type::clock::now() - std::chrono::hours(20 - run));
  // Another account's names, like the program's logs (links to a few files outside: the folder's
  // listing is what counts).
  for (int target = 0; target < 3; ++target) {
    const fs::path outside = machine.path() / ("planted" + std::to_string(target));
    writeFile(outside, "x");
    for (int i = 0; i < 40000; ++i)
      ASSERT_EQ(::link(outside.c_str(), (folder / ("prog_2026-01-01 00-00-0" + std::to_string(target) + "-" +
                                                   std::to_string(i) + ".log"))
                                            .c_str()),
                0);
  }
  // The next run's bound keeps the old files and a new file within 12 KiB: of the ten old files of
  // 3,000 bytes, the two newest.
  auto log = tl::LogFile::create(wide(folder), L"prog", tl::LogBound{12 * 1024, 4 * 1024});
  ASSERT_NE(log, nullptr);
  std::vector<std::size_t> kept;
  for (std::size_t run = 0; run < runs.size(); ++run)
    if (fs::exists(runs[run])) kept.push_back(run);
  EXPECT_EQ(kept, (std::vector<std::size_t>{8, 9}));
}

// What the writer removes: only its own account's regular files of the program (of one link), and
// only in a folder where no other account can remove or replace them. Another account's files,
// links, hard links and folders of the names stay, and so does everything in a folder another
// account can change.
TEST(LoggingLogBound, OnlyTheWritersOwnFilesGoAndOnlyWhereNoOtherAccountChangesTheFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files their owners";
  constexpr uid_t kOther = 4242;
  struct Case {
    const char* name;
    uid_t folderOwner;
    unsigned mode;
    bool removes;
  };
  const Case cases[] = {
      {"root's folder", 0, 0755, true},
      {"the shared sticky folder", 0, 01777, true},
      {"a folder every account writes", 0, 0777, false},
      {"another account's folder", kOther, 0755, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tessaband::test::MachineRoot machine;
    const fs::path folder = logFolder(machine, c.folderOwner, c.mode);
    const fs::path elsewhere = machine.path() / "elsewhere.log";
    plantFile(elsewhere, 20000, 0, std::chrono::hours(30));
    plantFile(folder / "prog_own.log", 20000, 0, std::chrono::hours(20));
    plantFile(folder / "prog_other.log", 20000, kOther, std::chrono::hours(30));
    fs::create_symlink(elsewhere, folder / "prog_link.log");
    fs::create_hard_link(elsewhere, folder / "prog_hard.log");
    fs::create_directory(folder / "prog_dir.log");
    auto log = tl::LogFile::create(wide(folder), L"prog", kSmallBound);
    ASSERT_NE(log, nullptr);
    for (int n = 0; n < 200; ++n) log->write(floodLine(n));
    EXPECT_EQ(fs::exists(folder / "prog_own.log"), !c.removes);
    EXPECT_EQ(fs::file_size(folder / "prog_other.log"), 20000u);
    EXPECT_TRUE(fs::is_symlink(folder / "prog_link.log"));
    EXPECT_TRUE(fs::is_directory(folder / "prog_dir.log"));
    EXPECT_EQ(fs::file_size(elsewhere), 20000u);
    EXPECT_TRUE(fs::exists(folder / "prog_hard.log"));
    // The writer still goes on in new files past a file's part of the bound.
    std::size_t made = 0;
    for (const auto& f : logFilesOf(folder)) made += std::isdigit(f.filename().string()[5]) ? 1 : 0;
    EXPECT_GE(made, 200 * 100 / kSmallBound.fileBytes);
  }
}

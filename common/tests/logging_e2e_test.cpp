// Whole processes that log: the sink chosen by logsetting.json, one log file per process start,
// whole lines from many threads, and no sink without a usable shared data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/CommonDirectory.h"
#include "common/LockedFile.h"
#include "common/StringUtl.h"
#include "testsupport/machine_root.h"
#include "testsupport/regex.h"

namespace fs = std::filesystem;

namespace {

const std::string kTool = std::string(TB_TOOLS_DIR) + "/log_writer";
// Together 16 x 40 = 640 worker lines; the tool's main adds three more to a log file, which makes
// 643.
constexpr int kThreads = 16;
constexpr int kLines = 40;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Callers write into the result at once without making the folder, so they rely on it being there
// after the call. A MachineRoot has to be alive first, for the path to lie inside the test's own
// machine.
fs::path sharedRoot() {
  const std::wstring root = tessaband::CommonDirectory(L"").getPath();
  EXPECT_FALSE(root.empty());
  return fs::path(StringUtl::toUtf8(root));
}

fs::path programFolder(const std::wstring& program) {
  const std::wstring folder = tessaband::ApplicationData(program).getPath();
  EXPECT_FALSE(folder.empty());
  return fs::path(StringUtl::toUtf8(folder));
}

// The error code makes a missing folder an empty list instead of an exception. Sorting is needed
// because directory order is unspecified.
std::vector<fs::path> logFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".log") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Text after the last line feed is not added as a line. For "a\nb\n" start ends at 4, the size;
  // for "a\nb" it stays at 2 of 3 and the check below fails.
  for (std::size_t pos; (pos = text.find('\n', start)) != std::string::npos; start = pos + 1)
    lines.push_back(text.substr(start, pos - start));
  EXPECT_EQ(start, text.size()) << "the text ends with a line feed";
  return lines;
}

// Groups: 1 tag, 2 program, 3 process id, 4 thread id, 5 function, 6 source line, 7 message. The
// callers pick by these numbers, so a new group must not shift them. Being static, the expression
// is compiled once.
const std::regex& lineLayout() {
  static const std::regex layout(
      R"(\[(Info|Error)\]\[([^\]]*)\]\[\d{4}-\d\d-\d\d \d\d-\d\d-\d\d-\d{3}\]\[pid=(\d+), tid=(\d+)\])"
      R"(\[(.+)\(\) in log_writer\.cpp, line (\d+)\](.*))");
  return layout;
}

// Checks every line written by one run of the tool with kThreads x kLines.
void checkToolLines(const std::string& text, const std::string& program) {
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.substr(0, 3), "\xEF\xBB\xBF") << "no byte-order mark";
  EXPECT_EQ(text.find('\r'), std::string::npos) << "a single line feed ends each line";
  // An empty result is taken as a failed conversion, which holds because the text itself was found
  // non-empty above.
  EXPECT_FALSE(StringUtl::fromUtf8(text).empty()) << "valid UTF-8";

  const std::vector<std::string> lines = splitLines(text);
  // Must stop here on a wrong count: the tail index below subtracts 3 from an unsigned size and
  // would wrap for a shorter list.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines + 3));
  std::set<std::string> pids, tids, workerLines;
  // A worker's message has 120 dots and a closing bar, so a line that was cut or mixed with
  // another thread's no longer matches.
  const std::regex worker(R"(thread=(\d+) line=(\d+) \.{120}\|)");
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, lineLayout())) << line;
    EXPECT_EQ(m[2].str(), program);
    pids.insert(m[3]);
    const std::string message = m[7];
    if (std::regex_match(message, worker)) {
      EXPECT_EQ(m[1].str(), "Info");
      EXPECT_EQ(m[5].str(), "{anonymous}::logLines");
      tids.insert(m[4]);
      // The set refuses a message it already holds. With the final count of 640 different messages
      // this shows that no worker line is missing or doubled.
      EXPECT_TRUE(workerLines.insert(message).second) << "twice: " << message;
    }
  }
  EXPECT_EQ(pids.size(), 1u);
  // More than one, not exactly 16, because the system may give the id of a finished thread to a
  // later one.
  EXPECT_GT(tids.size(), 1u);
  EXPECT_EQ(workerLines.size(), static_cast<std::size_t>(kThreads * kLines));

  const std::size_t tail = lines.size() - 3;
  // The pattern is a raw string, so the regex itself turns the escapes into the UTF-8 bytes of
  // U+00E9 and U+1F600.
  EXPECT_TRUE(std::regex_search(
      lines[tail],
      std::regex(R"(\[main\(\) in log_writer\.cpp, line \d+\]mixed \xC3\xA9 \xF0\x9F\x98\x80 end$)")))
      << lines[tail];
  EXPECT_TRUE(std::regex_search(
      lines[tail + 1], std::regex(R"(^\[Info\].*\[main\(\) in log_writer\.cpp, line \d+\]Trace::In$)")))
      << lines[tail + 1];
  EXPECT_TRUE(std::regex_search(lines[tail + 2], std::regex(R"(^\[Info\].*\]Trace::Out finished$)")))
      << lines[tail + 2];
  // The tool logs this line too, but the file sink drops it; that is why main adds three lines
  // here and four in the debug view.
  EXPECT_EQ(text.find("unpaired"), std::string::npos) << "a line without UTF-8 form is dropped";
}

tessaband::test::ProcessResult runTool(const std::string& program, int threads, int lines,
                                       const std::vector<std::string>& extra = {}) {
  // The three positional arguments come first, and the extra options follow them.
  std::vector<std::string> argv = {kTool, program, std::to_string(threads), std::to_string(lines)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return tessaband::test::runProcess(argv);
}

}  // namespace

TEST(LoggingProcess, OneWholeLogFilePerProcessStart) {
  tessaband::test::MachineRoot machine;
  writeFile(sharedRoot() / "logsetting.json", R"({"output_type":"file"})");

  for (int run = 0; run < 2; ++run) {
    const auto result = runTool("mtesskrn", kThreads, kLines);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // With the file sink nothing of the log may show up in the tool's own output.
    EXPECT_EQ(result.output, "done\n");
  }
  const auto files = logFiles(programFolder(L"mtesskrn"));
  ASSERT_EQ(files.size(), 2u);
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    EXPECT_TRUE(std::regex_match(file.filename().string(),
                                 std::regex(R"(mtesskrn_\d{4}-\d\d-\d\d \d\d-\d\d-\d\d-\d{3}\.log)")));
    checkToolLines(readFile(file), "mtesskrn");
    // lstat does not follow links, so a link in place of the log file would show its own mode and
    // fail the check.
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);  // root's lines for root alone
  }
  struct stat folder {};
  ASSERT_EQ(::lstat(programFolder(L"mtesskrn").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0755u);  // made by the program itself: root's own folder
}

TEST(LoggingProcess, SettingsChooseTheSink) {
  struct Case {
    const char* name;
    const char* content;  // null: no settings file
    bool file;
    bool debugView;
  };
  // The value has to match exactly in type and letter case. Whatever does not give a known output
  // type leaves logging off, while the tool still ends normally.
  const Case cases[] = {
      {"file", R"({"output_type":"file"})", true, false},
      {"debug_view", R"({"output_type":"debug_view"})", false, true},
      {"capitals", R"({"output_type":"FILE"})", false, false},
      {"number", R"({"output_type":1})", false, false},
      {"array", "[]", false, false},
      {"empty", "", false, false},
      {"byte-order mark", "\xEF\xBB\xBF{\"output_type\":\"file\"}", false, false},
      {"missing", nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine for each case, so that settings and log files of the case before cannot count
    // here.
    tessaband::test::MachineRoot machine;
    // An empty string still writes a file of no bytes; a null pointer leaves the file out.
    if (c.content) writeFile(sharedRoot() / "logsetting.json", c.content);
    const auto result = runTool("mtessdly", 2, 3);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(logFiles(programFolder(L"mtessdly")).size(), c.file ? 1u : 0u);
    if (c.debugView) {
      // Needed before the substr calls, whose size minus 5 would wrap on shorter output.
      ASSERT_GE(result.output.size(), 5u);
      EXPECT_EQ(result.output.substr(result.output.size() - 5), "done\n");
      // Cuts off the 5 characters of "done\n", so that just log lines are left to split.
      const auto lines = splitLines(result.output.substr(0, result.output.size() - 5));
      // Standard error also takes the line without UTF-8 form, with U+FFFD in its place.
      EXPECT_EQ(lines.size(), 2u * 3u + 4u);
      for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, lineLayout())) << line;
      EXPECT_NE(result.output.find("]unpaired \xEF\xBF\xBD surrogate\n"), std::string::npos);
    } else {
      EXPECT_EQ(result.output, "done\n");
    }
  }
}

TEST(LoggingProcess, FirstCallCreatesTheMissingSharedFolder) {
  tessaband::test::MachineRoot machine;
  // Nothing of the shared data folder exists yet.
  ASSERT_TRUE(fs::is_empty(machine.path()));
  const auto result = runTool("mtessntf", 1, 1);
  ASSERT_EQ(result.exitCode, 0) << result.output;
  const fs::path root = sharedRoot();
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_TRUE(fs::is_empty(root)) << "logging off: no program folder, no file";
}

TEST(LoggingProcess, NoSinkWithoutTheSharedFolderAndNeverTheCurrentDirectory) {
  tessaband::test::MachineRoot machine;
  writeFile(sharedRoot() / "logsetting.json", R"({"output_type":"file"})");
  // Made before the folder is parked, so that it moves away and comes back with the rest.
  programFolder(L"mtessman");
  // Make the common application-data folder unusable: a plain file stands in its place.
  const fs::path known = sharedRoot().parent_path().parent_path();
  const fs::path parked = known.string() + ".parked";
  // The rename keeps the settings file and the program folder together, and the tool later brings
  // both back by the reverse move.
  fs::rename(known, parked);
  // With a plain file there no path below it can be opened or made, not even by root, whom
  // permission bits would not stop.
  writeFile(known, "");
  // A settings file in the working directory that must not be used.
  const fs::path work = machine.path() / "work";
  fs::create_directory(work);
  writeFile(work / "logsetting.json", R"({"output_type":"file"})");

  // The tool logs one line while the folder is unusable, then puts it back and logs on: every
  // later call tries again and finds the folder.
  const auto result =
      runTool("mtessman", 4, 5, {"--chdir", work.string(), "--restore", parked.string(), known.string()});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, "done\n");

  std::vector<std::string> inWork;
  for (const auto& entry : fs::directory_iterator(work)) inWork.push_back(entry.path().filename());
  // The planted settings file is still alone, so no log file went to the working directory.
  EXPECT_EQ(inWork, std::vector<std::string>{"logsetting.json"});

  const auto files = logFiles(programFolder(L"mtessman"));
  ASSERT_EQ(files.size(), 1u);
  const std::string text = readFile(files[0]);
  EXPECT_EQ(text.find("before restore"), std::string::npos) << "that line had no sink";
  // 4 x 5 worker lines and main's three give 23; the line logged before the restore is not among
  // them.
  EXPECT_EQ(splitLines(text).size(), 4u * 5u + 3u);
}

TEST(LoggingProcess, FirstCallWaitsForTheSettingsGuard) {
  tessaband::test::MachineRoot machine;
  const fs::path settings = sharedRoot() / "logsetting.json";
  writeFile(settings, R"({"output_type":"file"})");
  const fs::path folder = programFolder(L"mtesslog");

  // Takes the bare path of the settings file. Creating the mutex is separate from owning it, hence
  // the wait() below.
  auto guard = LockedFile::createGlobalMutex(StringUtl::fromUtf8(settings.string()));
  ASSERT_NE(guard, nullptr);
  ASSERT_EQ(guard->wait(), tessaband::platform::MutexWaitResult::Acquired);
  // runTool returns when the tool has ended, so it needs its own thread while this one holds the
  // guard.
  auto run = std::async(std::launch::async, [] { return runTool("mtesslog", 1, 2); });
  // While the guard is held the tool neither finishes nor gives up on its settings.
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_TRUE(logFiles(folder).empty());
  // Has to come before run.get(): the tool waits for the guard and the test for the tool, so the
  // other order would never end.
  guard->release();
  const auto result = run.get();
  ASSERT_EQ(result.exitCode, 0) << result.output;
  const auto files = logFiles(folder);
  ASSERT_EQ(files.size(), 1u);
  // 1 x 2 worker lines and main's three: the wait for the guard delayed the first line but lost
  // none.
  EXPECT_EQ(splitLines(readFile(files[0])).size(), 2u + 3u);
}

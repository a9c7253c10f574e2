// The one reader of plugin.json over the files a broken install or a disk error can leave in its
// place: each bad one is refused at once, without blocking or reading without bound, with a line
// that names it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "common/plugin_json.h"
#include "testsupport/log_capture.h"
#include "testsupport/machine_root.h"

namespace fs = std::filesystem;
using tessaband::PluginJsonRead;
using tessaband::test::LogCapture;

namespace {

// Registration happens while static objects are initialized, before main runs any test. GoogleTest
// takes ownership of the environment, so nothing here deletes it.
const auto* const kLogs =
    ::testing::AddGlobalTestEnvironment(new tessaband::test::LogCaptureEnvironment(L"pjtest"));

TEST(PluginJson, ReadsARegularFileAndRefusesEveryOtherKindWithALineNamingIt) {
  tessaband::test::MachineRoot machine;
  const fs::path folder = machine.path() / "prog";
  fs::create_directories(folder);
  const fs::path good = folder / "good.json";
  // The temporary stream closes at the end of this statement, so the text is on disk before a row
  // copies the file or links to it.
  std::ofstream(good) << R"({"plugin_name":"mtessman"})";
  // A null line also demands that the read logs no error at all, which holds for the missing file
  // as well as for the good one.
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> make;
    PluginJsonRead read;
    const char* line;  // in the error line after the path; null: none
  } rows[] = {
      {"regular", [&](const fs::path& p) { fs::copy_file(good, p); }, PluginJsonRead::ok, nullptr},
      {"missing", [](const fs::path&) {}, PluginJsonRead::not_found, nullptr},
      {"link to a good file", [&](const fs::path& p) { fs::create_symlink(good, p); },
       PluginJsonRead::invalid, "not a regular file"},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       PluginJsonRead::invalid, "not a regular file"},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, PluginJsonRead::invalid,
       "not a regular file"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, PluginJsonRead::invalid,
       "not a regular file"},
      {"too large",
       [](const fs::path& p) {
         std::ofstream out(p);
         // The value alone fills the limit and the 8 characters around it push the file past. The
         // JSON is well formed, so size is the one reason to refuse it.
         out << "{\"a\":\"" << std::string(tessaband::kMaxPluginJsonBytes, 'x') << "\"}";
       },
       PluginJsonRead::invalid, "is larger than"},
      {"empty", [](const fs::path& p) { std::ofstream{p}; }, PluginJsonRead::invalid, "is no JSON object"},
      {"truncated", [](const fs::path& p) { std::ofstream(p) << R"({"plugin_name":)"; },
       PluginJsonRead::invalid, "is no JSON object"},
      {"array", [](const fs::path& p) { std::ofstream(p) << "[1]"; }, PluginJsonRead::invalid,
       "is no JSON object"},
      {"nested 100,000 levels",
       [](const fs::path& p) {
         // The brackets balance, so a parser without a depth limit would find nothing wrong here.
         std::ofstream(p) << "{\"a\": " << std::string(100000, '[') << std::string(100000, ']') << "}";
       },
       PluginJsonRead::invalid, "is nested deeper than 256 levels"},
      {"an object, a NUL and more",
       [](const fs::path& p) {
         using namespace std::string_literals;
         // The s suffix keeps the literal's full length. As a plain C string it would end at the
         // NUL, leaving a valid object in the file and nothing to refuse.
         std::ofstream(p) << "{\"plugin_name\":\"mtessman\"}\0{\"x\": ["s;
       },
       PluginJsonRead::invalid, "is no JSON object"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh name for each row, from plugin1.json on, because mkfifo and create_symlink fail on a
    // path that exists.
    const fs::path file = folder / ("plugin" + std::to_string(++n) + ".json");
    row.make(file);
    // Taken right before the read, so the text checked below comes from this row and not from an
    // earlier refusal.
    const std::size_t mark = LogCapture::mark();
    nlohmann::json root;
    // The FIFO has no writer: a reader that opened it in blocking mode would hang here instead of
    // failing an expectation.
    EXPECT_EQ(tessaband::readPluginJson(file.wstring(), root), row.read);
    const std::string log = LogCapture::since(mark);
    if (row.line) {
      EXPECT_NE(log.find(file.string() + " is refused: "), std::string::npos) << log;
      EXPECT_NE(log.find(row.line), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("[Error]"), std::string::npos) << log;
    }
    if (row.read == PluginJsonRead::ok) {
      EXPECT_EQ(root["plugin_name"], "mtessman");
    }
  }
}

}  // namespace

// The shipped wording as a new user sees it: the show tool, with the wording folder that the build
// puts beside it, run in a clean environment that sets only the user's locale.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/machine_root.h"

namespace fs = std::filesystem;

namespace {

class WordingShowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A copy of the program and its wording, so that a plugin.json can be put beside it.
    fs::create_directories(app / "wording");
    fs::copy_file(fs::path(TB_TOOLS_DIR) / "wordingshow", app / "wordingshow");
    fs::copy(fs::path(TB_TOOLS_DIR) / "wording", app / "wording", fs::copy_options::recursive);
  }

  // "id" -> text from the tool's lines (and "language" -> the chosen language).
  std::map<std::string, std::string> show(const std::string& lang) {
    auto result = tessaband::test::runProcess({"/usr/bin/env", "-i", "LANG=" + lang,
                                               "TESSABAND_ROOT=" + machine.path().string(),
                                               (app / "wordingshow").string()});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::map<std::string, std::string> lines;
    std::istringstream in(result.output);
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) lines[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return lines;
  }

  tessaband::test::MachineRoot machine;
  fs::path app = machine.path() / "app";
};

TEST_F(WordingShowTest, LanguageOfTheUser) {
  struct Case {
    const char* lang;
    const char* language;
    const char* caption;  // not_admin_error_caption
  };
  const Case cases[] = {
      {"ja_JP.UTF-8", "japanese", "管理者権限が必要です"},
      {"ar_SA.UTF-8", "arabic", "يلزم امتلاك صلاحيات المسؤول"},
      {"C", "english", "Administrator rights required"},
      {"fr_FR.UTF-8", "english", "Administrator rights required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    auto lines = show(c.lang);
    EXPECT_EQ(lines["language"], c.language);
    EXPECT_EQ(lines["not_admin_error_caption"], c.caption);
    // The product name is put into the texts; no placeholder is left.
    EXPECT_NE(lines["not_admin_error_text"].find("Tessaband Manager"), std::string::npos);
    EXPECT_EQ(lines["not_admin_error_text"].find('$'), std::string::npos);
  }
}

TEST_F(WordingShowTest, ProductNameFollowsTheDestination) {
  EXPECT_EQ(show("C")["$manager"], "Tessaband Manager");
  std::ofstream(app / "plugin.json") << R"({"plugin_name": "wordingshow", "destination": "dom"})";
  EXPECT_EQ(show("C")["$manager"], "MARVU Tessaband Manager");
}

}  // namespace

// A test program writes its machines and screenshots into the build tree that holds it, also when
// that tree was copied or moved away from the one it was built in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testsupport/build_tree.h"
#include "testsupport/machine_root.h"

namespace fs = std::filesystem;

namespace {

const fs::path kTool = fs::path(TB_TOOLS_DIR) / "build_tree_paths";

// The value of the line "<key> <value>" of the output.
std::string valueOf(const std::string& output, const std::string& key) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
  }
  return std::string();
}

bool below(const std::string& path, const fs::path& top) {
  const std::string prefix = top.string() + "/";
  return path.rfind(prefix, 0) == 0;
}

}  // namespace

TEST(BuildTree, TheTreeThatRunsTheProgramIsTheOneItWritesInto) {
  tessaband::test::MachineRoot machine;
  const fs::path canonicalBuild = fs::canonical(TB_BINARY_DIR);
  const fs::path copied = machine.path() / "copied";
  struct Case {
    const char* what;
    fs::path program;
    fs::path tree;
  };
  // A copy of the tree: its cache file and the tool in its place below it.
  const fs::path relative = fs::relative(kTool, TB_BINARY_DIR);
  fs::create_directories((copied / relative).parent_path());
  std::ofstream(copied / "CMakeCache.txt") << "# a copied build tree\n";
  fs::copy_file(kTool, copied / relative);
  const Case cases[] = {
      {"the tree it was built in", kTool, canonicalBuild},
      {"a copied tree", copied / relative, copied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = tessaband::test::runProcess({c.program.string()});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_TRUE(below(valueOf(result.output, "machine"), c.tree / "m")) << result.output;
    EXPECT_EQ(valueOf(result.output, "screenshots"), (c.tree / "gui-screenshots").string()) << result.output;
  }
  EXPECT_EQ(fs::canonical(tessaband::test::buildTree()), canonicalBuild);
}

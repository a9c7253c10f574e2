// The install tree: the stand-in goes into modules/mtessaxb/ with the install component "demo" and
// never with the product's own install.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "testsupport/machine_root.h"

namespace fs = std::filesystem;

namespace {

tessaband::test::ProcessResult install(const fs::path& prefix, const char* component) {
  std::vector<std::string> argv{TB_CMAKE_COMMAND, "--install", TB_BINARY_DIR, "--prefix", prefix.string()};
  if (component) argv.insert(argv.end(), {"--component", component});
  return tessaband::test::runProcess(argv);
}

TEST(StandinInstallTest, MtessaxbIsStagedOnlyByTheDemoComponent) {
  tessaband::test::MachineRoot machine;
  const fs::path demo = machine.path() / "demo";
  auto result = install(demo, "demo");
  ASSERT_EQ(result.exitCode, 0) << result.output;
  const fs::path module = demo / "modules" / "mtessaxb";
  ASSERT_TRUE(fs::is_regular_file(module / "mtessaxb"));
  EXPECT_NE(fs::status(module / "mtessaxb").permissions() & fs::perms::owner_exec, fs::perms::none);
  std::ifstream pluginJson(module / "plugin.json");
  EXPECT_EQ(nlohmann::json::parse(pluginJson, nullptr, false).value("plugin_name", ""), "mtessaxb");
  EXPECT_TRUE(fs::is_regular_file(module / "README.md"));

  const fs::path product = machine.path() / "product";
  result = install(product, nullptr);
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_TRUE(fs::is_regular_file(product / "service" / "mtesskrn"));
  EXPECT_FALSE(fs::exists(product / "modules" / "mtessaxb"));
}

}  // namespace

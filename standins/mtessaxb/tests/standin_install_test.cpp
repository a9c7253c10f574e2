// The install tree: the stand-in goes into modules/mtessaxb/ with the install
// component "demo" and never with the product's own install; the demo's program
// list replaces the product's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport/machine_root.h"

namespace fs = std::filesystem;

namespace {

tessaband::test::ProcessResult install(const fs::path& prefix, const char* component) {
  std::vector<std::string> argv{TB_CMAKE_COMMAND, "--install", TB_BINARY_DIR, "--prefix", prefix.string()};
  if (component) argv.insert(argv.end(), {"--component", component});
  return tessaband::test::runProcess(argv);
}

// The modules of every program of the staged mtessman's list, in order.
std::vector<std::string> modules(const fs::path& prefix) {
  std::ifstream in(prefix / "mtessman" / "plugin.json");
  const auto json = nlohmann::json::parse(in, nullptr, false);
  std::vector<std::string> names;
  if (!json.is_object()) return names;
  for (const auto& program : json.value("program_list", nlohmann::json::array()))
    for (const auto& module : program.value("module_list", nlohmann::json::array()))
      names.push_back(module.value("name", ""));
  return names;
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
  const std::vector<std::string> productModules{"mtessman", "mtessntf", "mtessdly", "mtesslog"};
  EXPECT_EQ(modules(product), productModules);
  // Each listed module is a staged plug-in that an install can register: its
  // plugin.json names it, its version and its program.
  std::ifstream productJson(product / "mtessman" / "plugin.json");
  const auto list = nlohmann::json::parse(productJson, nullptr, false);
  ASSERT_TRUE(list.is_object());
  for (const auto& program : list["program_list"]) {
    for (const auto& module : program["module_list"]) {
      const std::string name = module.value("name", "");
      SCOPED_TRACE(name);
      const fs::path folder = product / "mtessman" / module.value("path", "");
      std::ifstream in(folder / "plugin.json");
      const auto plugin = nlohmann::json::parse(in, nullptr, false);
      ASSERT_TRUE(plugin.is_object());
      EXPECT_EQ(plugin.value("plugin_name", ""), name);
      EXPECT_EQ(plugin.value("version", ""), module.value("version", "-"));
      const fs::path executable = folder / plugin.value("executable_name", "-");
      EXPECT_TRUE(fs::is_regular_file(executable)) << executable;
      EXPECT_NE(fs::status(executable).permissions() & fs::perms::owner_exec, fs::perms::none);
    }
  }

  // The main job stages the demo over the product: its list replaces the
  // product's, whatever the two files' times.
  result = install(product, "demo");
  ASSERT_EQ(result.exitCode, 0) << result.output;
  std::vector<std::string> demoModules = productModules;
  demoModules.insert(demoModules.end(), {"mtessaxb", "tumbedemo"});
  EXPECT_EQ(modules(product), demoModules);
}

}  // namespace

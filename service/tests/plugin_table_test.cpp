// Whether a plug-in keeps one instance for the machine, and whether its service-account instance
// serves root alone, are the plug-in table's own values, written from its plugin.json; a table
// written before a value existed reads as a per-user plug-in that any account may reach.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/RegistryUtl.h"
#include "service/MessageRouter.h"
#include "service/Plugin.h"
#include "service/PluginManagerManipulator.h"
#include "testsupport/machine_root.h"

using namespace tessaband::helmswardk;
using tessaband::RegistryUtl;

namespace {

class PluginTable : public ::testing::Test {
 protected:
  void SetUp() override {
    router = MessageRouter::create(manipulator);
    ASSERT_TRUE(router);
  }
  void TearDown() override {
    if (router) router->shutdown();
  }

  // A stored row as an older service left it, with the value when one is given.
  void storeRow(const std::wstring& name, std::optional<std::vector<std::uint8_t>> value,
                std::uint32_t type = RegistryUtl::REG_DWORD,
                const wchar_t* valueName = L"one_instance_per_machine") {
    RegistryUtl key = Plugin::getRegistryKey(name);
    ASSERT_TRUE(key.set(L"path", RegistryUtl::REG_SZ, {'/', 0, 'x', 0}));
    ASSERT_TRUE(key.set(L"version", RegistryUtl::REG_SZ, {'1', 0}));
    if (value) {
      ASSERT_TRUE(key.set(valueName, type, *value));
    }
  }

  std::unique_ptr<Plugin> load(const std::wstring& name) {
    return Plugin::create(
        name, L"", router, [](const std::shared_ptr<MessageDestination>&) {}, false);
  }

  tessaband::test::MachineRoot root;
  std::shared_ptr<PluginManagerManipulator> manipulator = std::make_shared<PluginManagerManipulator>(nullptr);
  std::shared_ptr<MessageRouter> router;
};

TEST_F(PluginTable, TheStoredValueSaysWhetherOneInstanceServesTheMachine) {
  struct Case {
    const wchar_t* name;
    std::optional<std::vector<std::uint8_t>> value;
    std::uint32_t type;
    bool one;
  };
  const std::vector<Case> cases = {
      {L"tbnovalue", std::nullopt, RegistryUtl::REG_DWORD, false},
      {L"tbone", std::vector<std::uint8_t>{1, 0, 0, 0}, RegistryUtl::REG_DWORD, true},
      {L"tbperuser", std::vector<std::uint8_t>{0, 0, 0, 0}, RegistryUtl::REG_DWORD, false},
      {L"tbshort", std::vector<std::uint8_t>{1}, RegistryUtl::REG_DWORD, false},
      {L"tbtext", std::vector<std::uint8_t>{'1', 0}, RegistryUtl::REG_SZ, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << std::string(c.name, c.name + wcslen(c.name)));
    ASSERT_NO_FATAL_FAILURE(storeRow(c.name, c.value, c.type));
    auto record = load(c.name);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->flags().oneInstancePerMachine, c.one);
    // Stored again, the row keeps what it says.
    record->serialize();
    auto again = load(c.name);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->flags().oneInstancePerMachine, c.one);
  }
}

// The stored value decides, not the plug-in's name: the main program's row written before the
// value existed serves any account until the program is installed again with its plugin.json.
TEST_F(PluginTable, TheStoredValueSaysWhetherTheServiceAccountsInstanceServesRootAlone) {
  struct Case {
    const wchar_t* name;
    std::optional<std::vector<std::uint8_t>> value;
    bool rootOnly;
  };
  const std::vector<Case> cases = {
      {L"mtessman", std::nullopt, false},
      {L"tbrootonly", std::vector<std::uint8_t>{1, 0, 0, 0}, true},
      {L"tbanyone", std::vector<std::uint8_t>{0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << std::string(c.name, c.name + wcslen(c.name)));
    ASSERT_NO_FATAL_FAILURE(storeRow(c.name, c.value, RegistryUtl::REG_DWORD, L"serves_root_only"));
    auto record = load(c.name);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->flags().servesRootOnly, c.rootOnly);
    EXPECT_FALSE(record->flags().oneInstancePerMachine);
    record->serialize();
    auto again = load(c.name);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->flags().servesRootOnly, c.rootOnly);
  }
}

// An install takes the flags of the plug-in's plugin.json into the table. The install tree is the
// build tree above this test program, whose folders pass the install checks only when root's.
TEST_F(PluginTable, AnInstallStoresTheFlagsOfThePluginJson) {
  if (::geteuid() != 0) GTEST_SKIP() << "the install tree's checks need root's folders";
  struct Case {
    const char* name;
    const char* members;
    bool one;
    bool rootOnly;
  };
  const std::vector<Case> cases = {
      {"tbinstnone", "", false, false},
      {"tbinstone", R"(, "one_instance_per_machine": true)", true, false},
      {"tbinstroot", R"(, "serves_root_only": true)", false, true},
      {"tbinstboth", R"(, "one_instance_per_machine": true, "serves_root_only": true)", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path folder = root.path() / "opt" / c.name;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "plugin.json")
        << R"({"plugin_name": ")" << c.name << R"(", "version": "1.0")" << c.members << "}";
    std::ofstream(folder / c.name) << "#!/bin/sh\n";
    std::filesystem::permissions(folder / c.name, static_cast<std::filesystem::perms>(0755));
    const std::wstring name(c.name, c.name + std::strlen(c.name));
    auto record = Plugin::create(
        name, folder.wstring(), router, [](const std::shared_ptr<MessageDestination>&) {}, true);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->flags().oneInstancePerMachine, c.one);
    EXPECT_EQ(record->flags().servesRootOnly, c.rootOnly);
    auto again = load(name);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->flags().oneInstancePerMachine, c.one);
    EXPECT_EQ(again->flags().servesRootOnly, c.rootOnly);
  }
}

// An update over a row written before the flags existed stores them from the plug-in's plugin.json,
// as an install does.
TEST_F(PluginTable, AnUpdateStoresTheFlagsOfThePluginJson) {
  const std::filesystem::path folder = root.path() / "opt" / "tbupdated";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "plugin.json")
      << R"({"plugin_name": "tbupdated", "version": "2.0", "one_instance_per_machine": true,
            "serves_root_only": true})";
  RegistryUtl key = Plugin::getRegistryKey(L"tbupdated");
  const std::string path = "\"" + (folder / "tbupdated").string() + "\"";
  std::vector<std::uint8_t> utf16;
  for (char c : path) utf16.insert(utf16.end(), {static_cast<std::uint8_t>(c), 0});
  ASSERT_TRUE(key.set(L"path", RegistryUtl::REG_SZ, utf16));
  ASSERT_TRUE(key.set(L"version", RegistryUtl::REG_SZ, {'1', 0}));
  auto record = load(L"tbupdated");
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->flags().servesRootOnly);
  EXPECT_FALSE(record->flags().oneInstancePerMachine);
  record->updateVersion();
  EXPECT_TRUE(record->flags().servesRootOnly);
  EXPECT_TRUE(record->flags().oneInstancePerMachine);
  auto again = load(L"tbupdated");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->version(), L"2.0");
  EXPECT_TRUE(again->flags().servesRootOnly);
  EXPECT_TRUE(again->flags().oneInstancePerMachine);
}

}  // namespace

// Whether a plug-in keeps one instance for the machine is the plug-in table's own value, written
// from its plugin.json; a table written before the value existed reads as a per-user plug-in.
#include <gtest/gtest.h>

#include <cstdint>
#include <cwchar>
#include <memory>
#include <optional>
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
  void storeRow(const std::wstring& name, std::optional<std::vector<std::uint8_t>> oneInstance,
                std::uint32_t type = RegistryUtl::REG_DWORD) {
    RegistryUtl key = Plugin::getRegistryKey(name);
    ASSERT_TRUE(key.set(L"path", RegistryUtl::REG_SZ, {'/', 0, 'x', 0}));
    ASSERT_TRUE(key.set(L"version", RegistryUtl::REG_SZ, {'1', 0}));
    if (oneInstance) {
      ASSERT_TRUE(key.set(L"one_instance_per_machine", type, *oneInstance));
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
    EXPECT_EQ(record->keepsOneInstancePerMachine(), c.one);
    // Stored again, the row keeps what it says.
    record->serialize();
    auto again = load(c.name);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->keepsOneInstancePerMachine(), c.one);
  }
}

}  // namespace

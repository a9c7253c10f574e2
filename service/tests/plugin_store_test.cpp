// The plug-in record's registry writes on a full disk: a write that does not reach the store fails
// the request with 5000, never a Complete for something not stored.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "common/RegistryUtl.h"
#include "messaging/MessageError.h"
#include "service/MessageRouter.h"
#include "service/Plugin.h"
#include "service/PluginManagerManipulator.h"
#include "testsupport/machine_root.h"

using namespace tessaband::helmswardk;
namespace fs = std::filesystem;

namespace {

// The machine's registry store on a small file system of its own, which the test fills.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    m_store = root.path() / "registry";
    fs::create_directories(m_store);
    if (::mount("tbfull", m_store.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m,mode=0755") != 0)
      GTEST_SKIP() << "no small file system can be mounted here: " << std::strerror(errno);
    m_mounted = true;
    router = MessageRouter::create(manipulator);
    ASSERT_TRUE(router);
  }
  void TearDown() override {
    if (router) router->shutdown();
    if (m_mounted) ::umount2(m_store.c_str(), MNT_DETACH);
  }

  std::unique_ptr<Plugin> record(const std::wstring& name) {
    return Plugin::create(
        name, L"", router, [](const std::shared_ptr<MessageDestination>&) {}, false);
  }

  // Fills the file system up to its last block.
  void fill() {
    std::ofstream out(m_store / "filler", std::ios::binary);
    std::string block(4096, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
  }

  tessaband::test::MachineRoot root;
  std::shared_ptr<PluginManagerManipulator> manipulator = std::make_shared<PluginManagerManipulator>(nullptr);
  std::shared_ptr<MessageRouter> router;
  fs::path m_store;
  bool m_mounted = false;
};

TEST_F(FullDisk, AnAutorunChangeThatIsNotStoredFailsWith5000) {
  auto plugin = record(L"tbfull");
  ASSERT_TRUE(plugin);
  fill();
  // The store may still take a change or two into pages it holds already; then it is full.
  std::optional<std::uint16_t> code;
  for (int i = 0; i < 64 && !code; ++i) {
    try {
      if (i % 2 == 0)
        plugin->reserveAutoRun();
      else
        plugin->cancelAutoRun();
    } catch (const tessaband::plugin::MessageError& e) {
      code = e.getCode();
    }
  }
  ASSERT_TRUE(code.has_value()) << "every change was answered as stored";
  EXPECT_EQ(*code, 5000);
}

TEST_F(FullDisk, APluginRecordThatIsNotStoredFailsWith5000) {
  auto plugin = record(L"tbfull");
  ASSERT_TRUE(plugin);
  fill();
  try {
    plugin->serialize();
    ADD_FAILURE() << "no error";
  } catch (const tessaband::plugin::MessageError& e) {
    EXPECT_EQ(e.getCode(), 5000);
  }
}

}  // namespace

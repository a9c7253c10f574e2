// The parts of the download-module requests that need no other process.
#include <gtest/gtest.h>

#include <clocale>
#include <fstream>
#include <locale>

#include "common/StringUtl.h"
#include "installer/helmswardn/sorvo/SorvoAPI.h"
#include "pluginframework/PluginFramework.h"
#include "programhelpers/ModuleUtl.h"
#include "testsupport/machine_root.h"
#include "testsupport/test_users.h"

#include <unistd.h>

#include <filesystem>

namespace sorvo = tessaband::sorvo;

namespace {

// Byte counts as mebibytes, with a decimal point also where the process locale uses a comma.
TEST(SorvoApiTest, MebibyteTextsHaveOneDecimalWhateverTheLocale) {
  struct Row {
    std::int64_t bytes;
    const wchar_t* text;
  };
  const Row rows[] = {{0, L"0.0"},         {1048576, L"1.0"}, {1572864, L"1.5"},
                      {10485760, L"10.0"}, {2621440, L"2.5"}, {104857, L"0.1"}};
  std::locale previous;
  bool german = false;
  try {
    std::locale::global(std::locale("de_DE.UTF-8"));
    german = true;
  } catch (const std::runtime_error&) {
  }
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  for (const auto& row : rows) EXPECT_EQ(sorvo::toMebibyteText(row.bytes), row.text) << row.bytes;
  std::setlocale(LC_NUMERIC, "C");
  if (german) std::locale::global(previous);
}

TEST(SorvoApiTest, ServerTypeComesFromTheCustomizationFile) {
  tessaband::test::MachineRoot machine;
  EXPECT_EQ(sorvo::getServerType(), "product_env");  // no file
  struct Row {
    const char* content;
    const char* type;
  };
  const Row rows[] = {
      {R"({"server_type": "stub_local"})", "stub_local"},
      {R"({"server_type": " Stub_Local "})", " Stub_Local "},
      {R"({"server_type": 3})", "product_env"},
      {R"(["stub_local"])", "product_env"},
      {"not json", "product_env"},
      {"", "product_env"},
  };
  const std::string path = StringUtl::toUtf8(ModuleUtl::getCustomizationJsonPath());
  ASSERT_FALSE(path.empty());
  for (const auto& row : rows) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << row.content;
    EXPECT_EQ(sorvo::getServerType(), row.type) << row.content;
  }
}

// The module's data folder is open to every account: a file another account planted there picks no
// server for root or for a third account, and neither does a link or a huge file; the planter's own
// file counts for the planter alone.
TEST(SorvoApiTest, PlantedCustomizationFilesChangeNothing) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  tessaband::test::MachineRoot machine;
  const auto planter = tessaband::test::ensureTestUser("tbset_plant");
  const auto other = tessaband::test::ensureTestUser("tbset_other");
  const std::string path = StringUtl::toUtf8(ModuleUtl::getCustomizationJsonPath());
  ASSERT_FALSE(path.empty());
  const auto serverTypeAs = [](const tessaband::test::TestUser& user) {
    return tessaband::test::runAs(user, [] { return sorvo::getServerType() == "stub_local" ? 1 : 0; });
  };
  const std::string stub = R"({"server_type": "stub_local"})";
  // Planted by an account in the shared folder.
  ASSERT_EQ(tessaband::test::runAs(planter,
                                   [&] {
                                     std::ofstream(path, std::ios::binary) << stub;
                                     return std::filesystem::exists(path) ? 0 : 1;
                                   }),
            0);
  EXPECT_EQ(sorvo::getServerType(), "product_env");
  EXPECT_EQ(serverTypeAs(other), 0);
  EXPECT_EQ(serverTypeAs(planter), 1);
  std::filesystem::remove(path);
  // A link to a file of root's, a huge sparse file of root's: neither is read.
  const std::string elsewhere = (machine.path() / "elsewhere.json").string();
  std::ofstream(elsewhere, std::ios::binary) << stub;
  std::filesystem::create_symlink(elsewhere, path);
  EXPECT_EQ(sorvo::getServerType(), "product_env");
  std::filesystem::remove(path);
  std::ofstream(path, std::ios::binary) << stub;
  std::filesystem::resize_file(path, 3ull << 30);
  EXPECT_EQ(sorvo::getServerType(), "product_env");
  std::filesystem::remove(path);
  // Root's own file counts for every account.
  std::ofstream(path, std::ios::binary) << stub;
  EXPECT_EQ(sorvo::getServerType(), "stub_local");
  EXPECT_EQ(serverTypeAs(other), 1);
}

// The stand-alone framework cannot send: the request passes its error on and sends nothing.
TEST(SorvoApiTest, StandAloneFrameworkErrorPassesToTheCaller) {
  tessaband::test::MachineRoot machine;
  tessaband::plugin::NullPluginFrameworkForN framework;
  std::uint16_t status = 7;
  sorvo::HTTPErrorDetails details;
  EXPECT_THROW(sorvo::RefreshRequest::request(framework, status, details, nullptr),
               tessaband::plugin::PluginFrameworkForN::Error);
  EXPECT_EQ(status, 7);
}

}  // namespace

// What another account may plant in "_temp/" before a root uninstall: links to a file and to a
// folder outside the product's folders, a FIFO and a folder of its own. The uninstall removes the
// links and the FIFO without following or opening them, leaves the account's folder as it is, and
// succeeds: what another account keeps there is not root's to remove.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "common/CommonDirectory.h"
#include "common/StringUtl.h"
#include "installer/helmswardn/commands/UninstallCommand.h"
#include "installer/helmswardn/model/tests/engine_doubles.h"
#include "installer/helmswardn/model/tests/fake_framework.h"
#include "testsupport/log_capture.h"
#include "testsupport/machine_root.h"
#include "testsupport/test_users.h"

namespace {

namespace fs = std::filesystem;
namespace hw = tessaband::helmswardn;
using tessaband::test::LogCapture;

const auto* const g_logs =
    ::testing::AddGlobalTestEnvironment(new tessaband::test::LogCaptureEnvironment(L"uninstalltempsecurity"));

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(UninstallTempSecurityTest, PlantedEntriesNeitherLeadOutsideNorLoseTheAccountsFolder) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  const auto planter = tessaband::test::ensureTestUser("tbcmd_temp");
  tessaband::test::MachineRoot machine;
  const fs::path outside = machine.path() / "outside";
  fs::create_directories(outside / "folder");
  std::ofstream(outside / "file.txt") << "root's file";
  std::ofstream(outside / "folder" / "kept.txt") << "root's folder";
  const fs::path temp = StringUtl::toUtf8(tessaband::TempStorage(L"").getPath());
  ASSERT_FALSE(temp.empty());

  ASSERT_EQ(tessaband::test::runAs(planter,
                                   [&] {
                                     std::error_code ec;
                                     fs::create_symlink(outside / "file.txt", temp / "file_link", ec);
                                     if (ec) return 1;
                                     fs::create_directory_symlink(outside / "folder", temp / "folder_link",
                                                                  ec);
                                     if (ec) return 2;
                                     if (::mkfifo((temp / "fifo").c_str(), 0666) != 0) return 3;
                                     fs::create_directory(temp / "mine", ec);
                                     if (ec) return 4;
                                     std::ofstream(temp / "mine" / "data.txt") << "the account's";
                                     return 0;
                                   }),
            0);

  tessaband::test::EngineDoubles doubles;
  auto model = doubles.createModel(new tessaband::test::FakeFramework());
  ASSERT_TRUE(model);
  const std::size_t mark = LogCapture::mark();
  hw::UninstallCommand command(model);
  auto details = hw::error::ErrorDetails::noError();
  EXPECT_TRUE(command.execute(details));
  EXPECT_EQ(tessaband::test::countOf(LogCapture::since(mark), "TempStorage::remove() is failed"), 0u);

  // The targets are intact, the account's folder stays with its file, the planted links and the
  // FIFO went.
  EXPECT_EQ(readText(outside / "file.txt"), "root's file");
  EXPECT_EQ(readText(outside / "folder" / "kept.txt"), "root's folder");
  EXPECT_EQ(readText(temp / "mine" / "data.txt"), "the account's");
  struct stat st {};
  ASSERT_EQ(::lstat((temp / "mine").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, planter.uid);
  EXPECT_FALSE(present(temp / "file_link"));
  EXPECT_FALSE(present(temp / "folder_link"));
  EXPECT_FALSE(present(temp / "fifo"));
}

}  // namespace

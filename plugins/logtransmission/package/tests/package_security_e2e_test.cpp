// The log package holds other accounts' private logs: its folder and every file the build leaves
// there are the builder's alone, and another local account reads none of them.
#include <gtest/gtest.h>

#include "platform/host_facts.h"
#include "platform/registry.h"
#include "plugins/logtransmission/package/LogTransmissionData.h"
#include "plugins/logtransmission/package/tests/lidra_test_util.h"
#include "testsupport/intruder.h"
#include "testsupport/machine_root.h"

using namespace lidra_test;
using namespace tessaband::lidra;
namespace reg = tessaband::platform::registry;

namespace {

TEST(PackageSecurityTest, ThePackageAndItsFilesAreTheBuildersAlone) {
  tessaband::test::MachineRoot machine;
  logToStandardError(machine.path());
  const fs::path home = machine.path() / "home";
  ASSERT_EQ(reg::setString(reg::Hive::LocalMachine, tessaband::platform::host::kPlatformSettingsKey,
                           tessaband::platform::host::kProfilesFolderValue, home.string()),
            reg::Status::Ok);
  // A user's private log in the store-app folder and a driver log.
  const fs::path userLog = home /
                           "UserA/AppData/Local/Packages/VendorMARVUDriverUtility_x/LocalState/MARVU_DRV/"
                           "PrinterA/mlog/a.json";
  writeFile(userLog, "private");
  fs::permissions(userLog, fs::perms::owner_read | fs::perms::owner_write);
  writeFile(machine.path() / "ProgramData" / "MARVU_DRV" / "gui" / "log" / "x" / "b.json", "driver log");

  std::wstring path;
  ASSERT_TRUE(LogTransmissionData().createLogTransmissionFile(L"id", 0, path));
  const fs::path folder = machine.path() / "ProgramData" / "MARVU_TSB" / "_temp" / "mtesslog";
  EXPECT_EQ(fs::symlink_status(folder).permissions(), fs::perms::owner_all);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 4u);  // the package, both archives and information.json
  for (const auto& file : files)
    EXPECT_EQ(fs::symlink_status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write) << file;

  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "another account's read needs root";
  tessaband::test::Intruder intruder("tbtest_intr");
  for (const auto& file : files) EXPECT_EQ(intruder.run({"try-read", file.string()}), 0) << file;
  // Even with the folder opened to it, the files stay closed.
  fs::permissions(folder, fs::perms(0755));
  for (const auto& file : files) EXPECT_EQ(intruder.run({"try-read", file.string()}), 0) << file;
}

}  // namespace

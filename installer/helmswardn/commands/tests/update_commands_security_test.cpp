// What another local account cannot do to the automatic-update commands: switch the automatic
// update on or fake a pending update (the product key is root's), or block root's framed commands
// with an object of its own under the mutex name.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/CommonDirectory.h"
#include "common/NamedMutex.h"
#include "common/StringUtl.h"
#include "installer/helmswardn/commands/CommandFrames.h"
#include "installer/helmswardn/commands/UpdateCommands.h"
#include "installer/helmswardn/model/Repository.h"
#include "installer/helmswardn/model/tests/engine_doubles.h"
#include "installer/helmswardn/model/tests/fake_framework.h"
#include "testsupport/intruder.h"
#include "testsupport/log_capture.h"
#include "testsupport/machine_root.h"
#include "testsupport/poll.h"
#include "testsupport/test_users.h"

namespace {

namespace fs = std::filesystem;
namespace hw = tessaband::helmswardn;
using hw::Repository;
using hw::error::ErrorDetails;
using tessaband::test::narrow;

constexpr char kAccount[] = "tbcmd_other";
const std::string kCtl = std::string(TB_BINARY_DIR) + "/platform/platformctl";
// The key that the command-line attempts aim at. It has to be the one behind
// Repository::create(L"mtessman"), or their refusal would say nothing about the values that the
// test reads back.
const std::string kProductKey = "HKLM\\Software\\MARVU\\MarvuKivaloModules\\mtessman";

class UpdateCommandsSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs; the pointers are
    // null then and resetting them does nothing.
    if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
    tessaband::test::LogCapture::enable(L"commandssecuritytest");
    // The machine root is made before the account and the repository are used, and TearDown drops
    // the model and the intruder before it.
    machine = std::make_unique<tessaband::test::MachineRoot>();
    intruder = std::make_unique<tessaband::test::Intruder>(kAccount);
    repository = Repository::create(L"mtessman");
    ASSERT_TRUE(repository);
    // The repository is the real one and the other parts are doubles. The journal of the doubles
    // therefore shows calls to those parts, while registry effects have to be read through the
    // repository.
    model = hw::ModelAPI::create(new tessaband::test::FakeFramework(), doubles.programs, doubles.service,
                                 doubles.updater, doubles.installer, doubles.notifier, repository,
                                 doubles.wording);
    ASSERT_TRUE(model);
  }
  void TearDown() override {
    model.reset();
    intruder.reset();
    machine.reset();
  }

  std::unique_ptr<tessaband::test::MachineRoot> machine;
  std::unique_ptr<tessaband::test::Intruder> intruder;
  tessaband::test::EngineDoubles doubles;
  std::shared_ptr<Repository> repository;
  std::shared_ptr<hw::ModelAPI> model;
};

TEST_F(UpdateCommandsSecurityTest, AnotherAccountCannotSwitchOnTheAutomaticUpdateNorFakeAPendingOne) {
  ASSERT_TRUE(repository->writeAutoUpdateSetting(hw::kAutoUpdateSettingManual));
  ASSERT_TRUE(repository->writeNotLaunchedSinceLastUpdated());
  // The result has one bit for each write that succeeded, so 5 would mean that the setting and the
  // notification setting got through. 99 lies outside the range 0 to 7 and tells a repository that
  // could not be made from a successful write.
  const int written = tessaband::test::runAs(intruder->user(), [] {
    auto own = Repository::create(L"mtessman");
    if (!own) return 99;
    int bits = 0;
    bits |= own->writeAutoUpdateSetting(hw::kAutoUpdateSettingAuto) ? 1 : 0;
    bits |= own->writeExistUpdate() ? 2 : 0;
    // The account sees no value to delete; root's stays (checked below).
    own->deleteNotLaunchedSinceLastUpdated();
    bits |= own->writeUpdatableDriversNotificationSetting(hw::kUpdatableDriversNotificationNotify) ? 4 : 0;
    return bits;
  });
  EXPECT_EQ(written, 0);
  // The same kind of writes, this time through the command-line tool and so without the
  // repository's own code. Failures are counted, and 2 means that both calls were refused.
  const int ctl = tessaband::test::runAs(intruder->user(), [] {
    int failures = 0;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{kCtl, "registry", "set", kProductKey, "auto_update_setting", "--type",
                                   "REG_SZ", "update_settings_auto_update"},
          std::vector<std::string>{kCtl, "registry", "set", kProductKey, "exist_update", "--type",
                                   "REG_DWORD", "1"}})
      failures += tessaband::test::runProcess(args).exitCode != 0 ? 1 : 0;
    return failures;
  });
  EXPECT_EQ(ctl, 2);

  // Root reads back what it wrote at the start: the setting is still manual, no pending update has
  // appeared, and the mark that the account tried to delete is still there.
  EXPECT_EQ(model->getAutoUpdateSetting(), hw::kAutoUpdateSettingManual);
  EXPECT_FALSE(repository->readExistUpdate());
  EXPECT_TRUE(repository->readNotLaunchedSinceLastUpdated());
  // Root's resume finds nothing pending and does nothing.
  hw::ResumeAutoUpdateCommand resume(model);
  ErrorDetails details = ErrorDetails::unspecifiedError();
  // With the manual setting a pending update would make the resume return true, so false together
  // with code "0" shows that no flag was found and that this is not an error.
  EXPECT_FALSE(resume.execute(details));
  EXPECT_EQ(details.code().text(), L"0");
  EXPECT_EQ(doubles.journal->changes(), std::vector<std::string>{});
}

TEST_F(UpdateCommandsSecurityTest, AnotherAccountsObjectOfTheMutexNameDoesNotBlockRootsCommands) {
  // The ready file goes into the temporary folder, so the storage is asked for its path first; an
  // empty path would leave no place for the file.
  ASSERT_NE(tessaband::TempStorage(L"").getPath(), L"");
  const fs::path ready =
      fs::path(narrow(tessaband::CommonDirectory(L"").getPath())) / "_temp" / "cmd_hold_ready";
  const pid_t holder = intruder->start({"hold", narrow(hw::kAutoUpdatingMutexName), ready.string()});
  // The command may start only once the other account holds its object. Without this wait it could
  // finish first, and the test would pass without having met the object.
  ASSERT_TRUE(tessaband::test::waitForFile(ready.string()));

  // With the manual setting the command succeeds without downloading or notifying, so the object
  // under the mutex name is the one obstacle this test puts in its way.
  ASSERT_TRUE(repository->writeAutoUpdateSetting(hw::kAutoUpdateSettingManual));
  auto newer = tessaband::sorvo::SoftInfo::parseList(nlohmann::json::array(
      {{{"basic_soft_info",
         {{"software_id", narrow(tessaband::test::kDoublesSoftwareId)}, {"version", "9.0.0.0"}}}}}));
  hw::HandleAutoUpdateCheckCommand handle(model, newer);
  ErrorDetails details = ErrorDetails::unspecifiedError();
  EXPECT_TRUE(handle.execute(details));
  EXPECT_EQ(details.code().text(), L"0");
  // The holder is stopped after the checks, so its object exists during the whole command.
  tessaband::test::Intruder::stop(holder);
}

}  // namespace

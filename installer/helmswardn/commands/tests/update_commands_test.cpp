// The update commands over the engine doubles: for each command one table of setting and flags in,
// and result, code, details, registry after and the journal of calls out.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/CommonDirectory.h"
#include "flowui/UIConstants.h"
#include "installer/helmswardn/commands/CommandFrames.h"
#include "installer/helmswardn/commands/UpdateCommands.h"
#include "installer/helmswardn/model/tests/engine_doubles.h"
#include "installer/helmswardn/model/tests/fake_framework.h"
#include "installer/helmswardn/model/tests/model_fixture.h"
#include "testsupport/log_capture.h"
#include "testsupport/machine_root.h"

namespace {

namespace hw = tessaband::helmswardn;
using hw::Repository;
using hw::error::ErrorDetails;
using tessaband::sorvo::SoftInfo;
using tessaband::test::EngineDoubles;
using tessaband::test::FakeFramework;
using tessaband::test::InstallerAnswer;
using tessaband::test::kDoublesSoftwareId;
using tessaband::test::narrow;
using Journal = std::vector<std::string>;

// Goes through the real parser with a list of one record, so the tests get their objects the way
// parsed data yields them. at(0) throws if the parser returns an empty list.
std::shared_ptr<SoftInfo> softInfo(const std::wstring& id, const std::wstring& version) {
  nlohmann::json list = nlohmann::json::array();
  list.push_back({{"basic_soft_info", {{"software_id", narrow(id)}, {"version", narrow(version)}}}});
  return SoftInfo::parseList(list).at(0);
}

// What a command leaves behind: its return value and the code and text of its details. False with
// "0" means that there was nothing to do, while false with another code is an error.
struct Outcome {
  bool result;
  std::wstring code;
  std::wstring details;
};

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tessaband::test::LogCapture::enable(L"commandstest");
    // The machine root has to stand before fresh() builds the model and before setupPath() asks
    // for the temporary folder. It stays the same across later calls of fresh(), so a path worked
    // out before a loop holds for its cases.
    machine = std::make_unique<tessaband::test::MachineRoot>();
    fresh();
  }
  void TearDown() override {
    // The lock does not belong to the fixture and would outlive it. If a command throws out of a
    // case that took the lock, this release keeps it from reaching the next test.
    tessaband::flowui::releaseDialogShownLock();
    model.reset();
    machine.reset();
  }
  // A new model over new doubles.
  void fresh() {
    // The old model goes first, because it owns the old framework and works with the old doubles.
    // From here until the new assignment the framework pointer must not be used.
    model.reset();
    doubles = std::make_unique<EngineDoubles>();
    framework = new FakeFramework();
    model = doubles->createModel(framework);
    ASSERT_TRUE(model);
    // Taken last, so that log lines of earlier cases and of the setup are not counted in the new
    // case.
    mark = tessaband::test::LogCapture::mark();
  }
  void dialogShown(bool shown) {
    if (shown)
      tessaband::flowui::takeDialogShownLock();
    else
      tessaband::flowui::releaseDialogShownLock();
  }
  Outcome run(hw::CommandIF& command) {
    // Starts with code 1000, so an expected "0" is met only if the command sets it.
    ErrorDetails details = ErrorDetails::unspecifiedError();
    const bool result = command.execute(details);
    return {result, details.code().text(), details.details()};
  }
  std::size_t linesWith(const std::string& text) const {
    return tessaband::test::countOf(tessaband::test::LogCapture::since(mark), text);
  }
  // Worked out from the temporary storage and not written as a fixed text, because the folder
  // depends on the machine root.
  std::string setupPath() const {
    return narrow(tessaband::TempStorage(L"mtessman").getPath()) + "installer/setup.exe";
  }
  // The order matters: the pending flag is deleted after the download and before the installer is
  // run. The rows that update silently therefore end with the flag missing.
  Journal silentUpdate() const {
    return {"updater.downloadTessabandInstaller " + setupPath(), "repository.deleteExistUpdate",
            "installer.runSilently " + setupPath()};
  }

  std::unique_ptr<tessaband::test::MachineRoot> machine;
  std::unique_ptr<EngineDoubles> doubles;
  FakeFramework* framework = nullptr;  // owned by the model
  std::shared_ptr<hw::ModelAPI> model;
  std::size_t mark = 0;
};

// Compares narrowed texts, so that a mismatch is printed readably.
void expectOutcome(const Outcome& got, const Outcome& want) {
  EXPECT_EQ(got.result, want.result);
  EXPECT_EQ(narrow(got.code), narrow(want.code));
  EXPECT_EQ(narrow(got.details), narrow(want.details));
}

// The first journal is taken by value, so the shared pieces of the tables can be joined repeatedly
// without changing.
Journal concat(Journal a, const Journal& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(CommandsTest, HandleAutoUpdateCheck) {
  const std::wstring id = kDoublesSoftwareId;
  const Journal deleteNotLaunched = {"repository.deleteNotLaunchedSinceLastUpdated"};
  const Journal markPending = {"repository.writeExistUpdate 1"};
  // A row gives the setting, the records and the dialog state, then what must follow. In the two
  // "After" columns "-" stands for a missing value. The not-launched value is set to 1 before each
  // run, so "-" there means that the command deleted it.
  struct Case {
    std::string name;
    std::wstring setting;  // empty: missing
    std::vector<std::shared_ptr<SoftInfo>> list;
    bool dialog;
    Outcome outcome;
    std::string notLaunchedAfter;
    std::string existUpdateAfter;
    Journal changes;
    std::vector<std::string> frameworkCalls;
    std::size_t infoLines;
  };
  const Journal silent = silentUpdate();
  const std::vector<Case> cases = {
      {"empty list", hw::kAutoUpdateSettingAuto, {}, false, {false, L"0", L""}, "1", "-", {}, {}, 0},
      {"other ids only",
       hw::kAutoUpdateSettingAuto,
       {softInfo(L"OTHER", L"9.0.0.0"), nullptr},
       false,
       {false, L"0", L""},
       "1",
       "-",
       {},
       {},
       0},
      {"manual, newer",
       hw::kAutoUpdateSettingManual,
       {nullptr, softInfo(id, L"2.0.0.0")},
       false,
       {true, L"0", L""},
       "-",
       "-",
       deleteNotLaunched,
       {},
       0},
      {"notify while the dialog is shown",
       hw::kAutoUpdateSettingNotify,
       {softInfo(id, L"2.0.0.0")},
       true,
       {false, L"0", L""},
       "-",
       "1",
       concat(deleteNotLaunched, markPending),
       {"reserveAutoRun"},
       1},
      {"notify, dialog free",
       hw::kAutoUpdateSettingNotify,
       {softInfo(id, L"2.0.0.0")},
       false,
       {true, L"0", L""},
       "-",
       "-",
       concat(deleteNotLaunched,
              concat(markPending, {"notifier.notifyExistUpdate", "repository.deleteExistUpdate"})),
       {"cancelAutoRun"},
       0},
      {"automatic, dialog free",
       hw::kAutoUpdateSettingAuto,
       {softInfo(id, L"2.0.0.0")},
       false,
       {true, L"0", L""},
       "-",
       "-",
       concat(deleteNotLaunched, concat(markPending, silent)),
       {"cancelAutoRun"},
       0},
      {"two records, the later older",
       hw::kAutoUpdateSettingManual,
       {softInfo(id, L"2.0.0.0"), softInfo(id, L"0.9.0.0")},
       false,
       {false, L"0", L""},
       "1",
       "-",
       {},
       {},
       0},
      {"two records, the later newer",
       hw::kAutoUpdateSettingManual,
       {softInfo(id, L"0.9.0.0"), softInfo(id, L"2.0.0.0")},
       false,
       {true, L"0", L""},
       "-",
       "-",
       deleteNotLaunched,
       {},
       0},
      {"unknown setting",
       L"update_settings_sometimes",
       {softInfo(id, L"2.0.0.0")},
       false,
       {false, L"1000", L"unknown auto update setting"},
       "-",
       "-",
       deleteNotLaunched,
       {},
       0},
      {"missing setting",
       L"",
       {softInfo(id, L"2.0.0.0")},
       false,
       {false, L"1000", L"unknown auto update setting"},
       "-",
       "-",
       deleteNotLaunched,
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // An empty setting is not written at all, so this case covers a missing value. It has to end
    // exactly like an unknown one.
    if (!c.setting.empty()) doubles->repository->setText(Repository::kAutoUpdateSetting, c.setting);
    doubles->repository->setNumber(Repository::kNotLaunchedSinceLastUpdated, 1);
    // The dialog state is set after fresh() and released straight after the run, so that it cannot
    // leak into the next row.
    dialogShown(c.dialog);
    hw::HandleAutoUpdateCheckCommand command(model, c.list);
    expectOutcome(run(command), c.outcome);
    dialogShown(false);
    EXPECT_EQ(doubles->repository->value(Repository::kNotLaunchedSinceLastUpdated), c.notLaunchedAfter);
    EXPECT_EQ(doubles->repository->value(Repository::kExistUpdate), c.existUpdateAfter);
    // Setting values directly on the double leaves nothing in this list: the empty-list row
    // expects no changes although both values were set.
    EXPECT_EQ(doubles->journal->changes(), c.changes);
    EXPECT_EQ(framework->requests(), c.frameworkCalls);
    EXPECT_EQ(linesWith("auto update is not available because dialog is launched."), c.infoLines);
    // This command reports an unknown setting through its details alone. ResumeAutoUpdate differs,
    // as its table expects one error line for the same case.
    EXPECT_EQ(linesWith("[Error]"), 0u);
  }
}

TEST_F(CommandsTest, ResumeAutoUpdate) {
  struct Case {
    std::string name;
    std::wstring setting;
    int existUpdate;  // -1: missing
    bool dialog;
    Outcome outcome;
    std::string existUpdateAfter;
    Journal changes;
    std::vector<std::string> frameworkCalls;
    std::size_t infoLines;
    std::size_t errorLines;
  };
  const Journal silent = silentUpdate();
  // With the dialog shown the flag is written again although it is already 1, so the journal has
  // an entry while the value looks unchanged.
  const Journal pendingAgain = {"repository.writeExistUpdate 1"};
  // The flag comes before the setting: with exist_update 0 even the setting "bogus" and a shown
  // dialog give code "0" and no error line. With the flag at 1, manual returns true whatever the
  // dialog does and leaves the flag alone. An unknown setting fails with 1000 and keeps the flag,
  // so the update stays pending.
  const std::vector<Case> cases = {
      {"nothing pending", hw::kAutoUpdateSettingAuto, -1, false, {false, L"0", L""}, "-", {}, {}, 0, 0},
      {"exist_update 0", L"bogus", 0, true, {false, L"0", L""}, "0", {}, {}, 0, 0},
      {"automatic, free",
       hw::kAutoUpdateSettingAuto,
       1,
       false,
       {true, L"0", L""},
       "-",
       silent,
       {"cancelAutoRun"},
       0,
       0},
      {"automatic, dialog",
       hw::kAutoUpdateSettingAuto,
       1,
       true,
       {false, L"0", L""},
       "1",
       pendingAgain,
       {"reserveAutoRun"},
       1,
       0},
      {"notify, free",
       hw::kAutoUpdateSettingNotify,
       1,
       false,
       {true, L"0", L""},
       "-",
       {"notifier.notifyExistUpdate", "repository.deleteExistUpdate"},
       {"cancelAutoRun"},
       0,
       0},
      {"notify, dialog",
       hw::kAutoUpdateSettingNotify,
       1,
       true,
       {false, L"0", L""},
       "1",
       pendingAgain,
       {"reserveAutoRun"},
       1,
       0},
      {"manual, free", hw::kAutoUpdateSettingManual, 1, false, {true, L"0", L""}, "1", {}, {}, 0, 0},
      {"manual, dialog", hw::kAutoUpdateSettingManual, 1, true, {true, L"0", L""}, "1", {}, {}, 0, 0},
      {"unknown", L"bogus", 1, false, {false, L"1000", L"unknown auto update setting"}, "1", {}, {}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    doubles->repository->setText(Repository::kAutoUpdateSetting, c.setting);
    // Missing and 0 are separate rows, because the double shows them differently afterwards, as
    // "-" and "0". The command treats both as nothing pending.
    if (c.existUpdate >= 0) doubles->repository->setNumber(Repository::kExistUpdate, c.existUpdate);
    dialogShown(c.dialog);
    hw::ResumeAutoUpdateCommand command(model);
    expectOutcome(run(command), c.outcome);
    dialogShown(false);
    EXPECT_EQ(doubles->repository->value(Repository::kExistUpdate), c.existUpdateAfter);
    EXPECT_EQ(doubles->journal->changes(), c.changes);
    EXPECT_EQ(framework->requests(), c.frameworkCalls);
    EXPECT_EQ(linesWith("auto update is not available because dialog is launched."), c.infoLines);
    EXPECT_EQ(linesWith("[Error]"), c.errorLines);
    // Nothing pending: the setting is read but never compared (nothing follows the flag's read).
    if (c.existUpdate != 1) {
      // entries() holds reads as well as changes, in order, so this comparison also fixes that the
      // setting is read before the flag.
      EXPECT_EQ(doubles->journal->entries(),
                (Journal{"repository.readAutoUpdateSetting", "repository.readExistUpdate"}));
    }
  }
}

TEST_F(CommandsTest, CheckUpdate) {
  // This error is turned into an answer: a server that demands a newer client means that an update
  // exists, so the command returns true with code "0" although there is no record.
  const ErrorDetails needsNewer(hw::error::Code(L"3001"), hw::error::message::server_is_need_update_version(),
                                L"426", L"");
  // Stands for the errors that are passed on. The caller gets its code 3002 and its last text, "no
  // route".
  const ErrorDetails cannotConnect(hw::error::Code(L"3002"), hw::error::message::cant_connect_network(),
                                   L"12029", L"no route");
  struct Case {
    std::string name;
    std::shared_ptr<SoftInfo> info;
    ErrorDetails details;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"newer", softInfo(kDoublesSoftwareId, L"1.0.0.1"), ErrorDetails::noError(), {true, L"0", L""}},
      {"equal", softInfo(kDoublesSoftwareId, L"1.0.0.0"), ErrorDetails::noError(), {false, L"0", L""}},
      {"older", softInfo(kDoublesSoftwareId, L"0.9.9.9"), ErrorDetails::noError(), {false, L"0", L""}},
      {"no record", nullptr, ErrorDetails::noError(), {false, L"0", L""}},
      {"server needs a newer client", nullptr, needsNewer, {true, L"0", L""}},
      {"another error",
       softInfo(kDoublesSoftwareId, L"2.0.0.0"),
       cannotConnect,
       {false, L"3002", L"no route"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    doubles->updater->updateInfoPair = {c.info, nullptr};
    doubles->updater->updateInfoDetails = c.details;
    hw::CheckUpdateCommand command(model);
    expectOutcome(run(command), c.outcome);
    // One download and nothing else: the check neither changes a registry value nor starts an
    // update, whatever the answer is.
    EXPECT_EQ(doubles->journal->changes(), Journal{"updater.downloadUpdateInfo"});
  }
}

TEST_F(CommandsTest, NotifyDoneAutoUpdate) {
  for (const bool notified : {true, false}) {
    SCOPED_TRACE(notified);
    fresh();
    doubles->notifier->doneUpdateResult = notified;
    hw::NotifyDoneAutoUpdateCommand command(model);
    // The notifier's refusal carries no reason, so it becomes code 1000 with empty details and one
    // error line in the log.
    expectOutcome(run(command), notified ? Outcome{true, L"0", L""} : Outcome{false, L"1000", L""});
    EXPECT_EQ(doubles->journal->changes(), Journal{"notifier.notifyDoneUpdate"});
    EXPECT_EQ(linesWith("[Error]"), notified ? 0u : 1u);
  }
}

TEST_F(CommandsTest, UpdatableDriverCheckWithAnotherSettingAsksNoOne) {
  // An empty text, the value against notifying and a text that merely resembles a valid setting
  // are treated alike: false with code "0", which is no error, and neither the doubles nor the
  // framework are asked for anything.
  for (const std::wstring setting :
       {L"", L"updatable_drivers_notification_setting_donot_notify", L"notify"}) {
    SCOPED_TRACE(narrow(setting));
    fresh();
    doubles->repository->setText(Repository::kUpdatableDriversNotificationSetting, setting);
    hw::UpdatableDriverCheckCommand command(model);
    expectOutcome(run(command), {false, L"0", L""});
    EXPECT_EQ(doubles->journal->changes(), Journal{});
    EXPECT_EQ(framework->requests(), std::vector<std::string>{});
  }
}

TEST_F(CommandsTest, AnExceptionBecomesUnspecifiedErrorWithOneLine) {
  // A part that throws: the update check's double throws from inside the model.
  doubles->updater->whileDownloading = [] { throw std::runtime_error("boom"); };
  hw::CheckUpdateCommand check(model);
  // The exception must not leave execute. It comes out as code 1000, and its text "boom" is not
  // passed on in the details.
  expectOutcome(run(check), {false, L"1000", L""});
  EXPECT_EQ(linesWith("[Error]"), 1u);
  // The log has to name the command's method, so that the one error line can be traced to the
  // command that failed.
  EXPECT_EQ(linesWith("tessaband::helmswardn::CheckUpdateCommand::execute"), 1u);
}

TEST_F(CommandsTest, AfterTheHandOverTheCommandsFailWithoutReachingTheFramework) {
  // The framework now belongs to this local, which keeps it alive to the end of the test, and the
  // model is left without one.
  auto taken = model->takePluginFramework();
  ASSERT_TRUE(taken);
  // The double would report success, so the failure expected below can only come from the missing
  // framework. The empty journal confirms that the notifier was not reached.
  doubles->notifier->doneUpdateResult = true;
  hw::NotifyDoneAutoUpdateCommand notify(model);
  expectOutcome(run(notify), {false, L"1000", L""});
  EXPECT_EQ(doubles->journal->changes(), Journal{});
}

}  // namespace

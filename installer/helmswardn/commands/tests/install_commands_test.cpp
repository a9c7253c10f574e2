// The install, uninstall and stop commands over the engine doubles. The install's requests to the
// log-transmission plug-in and the download module leave through a framework connected to the
// service stand-in; the stop and uninstall run over the fake framework, whose destruction joins
// the doubles' journal.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "installer/helmswardn/commands/InstallCommand.h"
#include "installer/helmswardn/commands/StopCommand.h"
#include "installer/helmswardn/commands/UninstallCommand.h"
#include "installer/helmswardn/model/ProgramManager.h"
#include "installer/helmswardn/model/tests/engine_doubles.h"
#include "installer/helmswardn/model/tests/fake_framework.h"
#include "installer/helmswardn/sorvo/shared/download_module_defs.h"
#include "plugins/logtransmission/shared/log_transmission_defs.h"
#include "testsupport/framework_fixture.h"
#include "testsupport/log_capture.h"

namespace {

namespace hw = tessaband::helmswardn;
using hw::Repository;
using hw::error::ErrorDetails;
using tessaband::plugin::PluginFrameworkForN;
using tessaband::test::acceptReply;
using tessaband::test::completeReply;
using tessaband::test::EngineDoubles;
using tessaband::test::errorReply;
using tessaband::test::FakeFramework;
using tessaband::test::LogCapture;
using tessaband::test::Message;
using Journal = std::vector<std::string>;

// Drives the commands through their outcomes with tables of cases, each naming the doubles that
// fail and the settings, requests, journal steps and log lines expected afterwards. A case starts
// by tearing down the fixture, replacing the doubles and setting up again, so no state passes from
// one to the next. The doubles have to be prepared before the command runs, and the model takes
// over the framework as soon as it is made. Results come back through one helper that pairs the
// command's return value with its error code.
const auto* const g_environment = tessaband::test::addFrameworkEnvironment(L"installcommandstest");

const std::wstring kParticipate = std::wstring(tessaband::lidra::resource::participate) + L"/";
const std::wstring kInstallType = std::wstring(tessaband::lidra::resource::install_type) + L"/";
const std::wstring kDriverCheck = std::wstring(tessaband::sorvo::resource::notify_driver_update_check) + L"/";

struct Outcome {
  bool result;
  std::string code;
};

// The details start as no error, so a "1000" seen by a test was put there by the command. The code
// is narrowed so that it can be compared with plain strings.
Outcome run(hw::CommandIF& command) {
  ErrorDetails details = ErrorDetails::noError();
  const bool result = command.execute(details);
  return {result, tessaband::test::narrow(details.code().text())};
}

// Goes through the framework's own option parser, so the command receives the same kind of map as
// from a command line.
boost::program_options::variables_map switches(const std::vector<std::string>& words) {
  return PluginFrameworkForN::parseProgramOptions(words);
}

// Leaves the model to each test, since the doubles or the program manager are chosen first. The
// consent request has no ready answer here for the same reason: each test registers its own.
class InstallCommandTest : public tessaband::test::ConnectedFrameworkTest<PluginFrameworkForN> {
 protected:
  InstallCommandTest() : ConnectedFrameworkTest("tbinstallcmd", std::chrono::milliseconds(5000)) {}
  // Also called by the tests for every case, together with TearDown(), so the two must stay
  // repeatable as a pair.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(connect({}));
    service->autoAnswer(Message::METHOD_POST, kInstallType, {acceptReply, completeReply});
    for (const auto method : {Message::METHOD_POST, Message::METHOD_DELETE})
      service->autoAnswer(method, kDriverCheck, {acceptReply, completeReply});
  }
  void TearDown() override {
    // Dropped before the base class ends the connection, because the model holds the connected
    // framework.
    model.reset();
    ConnectedFrameworkTest::TearDown();
  }
  // The model over the doubles and the connected framework, or over `programs` in their place.
  void makeModel(std::shared_ptr<hw::ProgramManager> programs = nullptr) {
    // The model gets the raw pointer and becomes its owner; the fixture lets go only once the
    // model is known to exist. Afterwards framework.get() is null, so whatever else needs the
    // framework has to be built before this call.
    model = hw::ModelAPI::create(framework.get(), programs ? programs : doubles.programs, doubles.service,
                                 doubles.updater, doubles.installer, doubles.notifier, doubles.repository,
                                 doubles.wording);
    ASSERT_TRUE(model);
    static_cast<void>(framework.release());
  }
  // The request of the resource that reached the stand-in (all of them have: the command waits
  // for each answer).
  std::optional<Message> sent(const std::wstring& resource) {
    // Looks for a POST only, and a zero wait is enough. An empty result therefore means that the
    // command sent none.
    return service->nextRequest(Message::METHOD_POST, resource, std::chrono::milliseconds(0));
  }

  EngineDoubles doubles;
  std::shared_ptr<hw::ModelAPI> model;
};

TEST_F(InstallCommandTest, InstallsSetsTheFirstSettingsAndTellsHowItWasInstalled) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    bool consentCompletes;
    bool consent;                 // sent to the log-transmission plug-in
    std::string logSettingAfter;  // "-": not written
    int installType;
    std::string driverSettingAfter;
  };
  // The install type is 0 without a switch, 1 for --cdinstall and 2 for
  // --installedbydriverinstaller, even when --cdinstall is given as well. A consent that the
  // plug-in answers with an error leaves its setting unwritten, but the installation still
  // succeeds.
  const Case cases[] = {
      {"plain install",
       {"--install"},
       true,
       false,
       "0",
       0,
       "updatable_drivers_notification_setting_donot_notify"},
      {"consent not taken by the plug-in",
       {"--install", "--logtransmission"},
       false,
       true,
       "-",
       0,
       "updatable_drivers_notification_setting_donot_notify"},
      {"consent and driver notification",
       {"--install", "--logtransmission", "--updatabledriversnotification"},
       true,
       true,
       "1",
       0,
       "updatable_drivers_notification_setting_notify"},
      {"from CD",
       {"--install", "--cdinstall"},
       true,
       false,
       "0",
       1,
       "updatable_drivers_notification_setting_donot_notify"},
      {"by a driver installer from CD",
       {"--install", "--installedbydriverinstaller", "--cdinstall"},
       true,
       false,
       "0",
       2,
       "updatable_drivers_notification_setting_donot_notify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The test framework has already run SetUp() once, so the first pass takes that fixture down
    // and each later pass takes down that of the case before. The doubles are replaced in between,
    // while no model uses them.
    TearDown();
    doubles = EngineDoubles();
    ASSERT_NO_FATAL_FAILURE(SetUp());
    // An error in place of the completion makes the plug-in turn the consent down after accepting
    // the request.
    service->autoAnswer(Message::METHOD_POST, kParticipate,
                        {acceptReply, c.consentCompletes ? completeReply : errorReply(L"mtesslog", 1)});
    ASSERT_NO_FATAL_FAILURE(makeModel());
    hw::InstallCommand command(model, switches(c.words));
    const Outcome outcome = run(command);
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.code, "0");
    const auto& repository = *doubles.repository;
    // Manual updating is the first setting whatever the switches say.
    EXPECT_EQ(repository.value(Repository::kAutoUpdateSetting), "update_settings_manual_update");
    EXPECT_EQ(repository.value(Repository::kLogTransmissionSetting), c.logSettingAfter);
    EXPECT_EQ(repository.value(Repository::kUpdatableDriversNotificationSetting), c.driverSettingAfter);
    EXPECT_EQ(repository.value(Repository::kInstallResult), "1");
    // The consent request goes out in every case: without --logtransmission it carries false, and
    // the setting becomes "0" rather than staying missing.
    const auto consent = sent(kParticipate);
    ASSERT_TRUE(consent);
    EXPECT_EQ(consent->getBooleanData(tessaband::lidra::data_key::participate), c.consent);
    const auto type = sent(kInstallType);
    ASSERT_TRUE(type);
    EXPECT_EQ(type->getIntegerData(tessaband::lidra::data_key::install_type), c.installType);
  }
}

// A failure found by the command is recorded as install_result "0", while an exception skips even
// that and leaves "-". In all cases the settings stay unwritten and no consent or install-type
// request leaves.
TEST_F(InstallCommandTest, FailedInstallationWritesOnlyItsResult) {
  struct Case {
    const char* name;
    // Has no effect when emptyProgramManager is set, because the real manager then takes the place
    // of this double.
    bool programsInstall;
    bool emptyProgramManager;  // a real manager without programs
    const char* failingWrite;
    bool throwingWrite;
    std::string installResultAfter;
  };
  const Case cases[] = {
      {"program installation fails", false, false, nullptr, false, "0"},
      {"no programs to install", true, true, nullptr, false, "0"},
      {"the setting cannot be written", true, false, "writeAutoUpdateSetting", false, "0"},
      {"an exception", true, false, nullptr, true, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    doubles = EngineDoubles();
    ASSERT_NO_FATAL_FAILURE(SetUp());
    service->autoAnswer(Message::METHOD_POST, kParticipate, {acceptReply, completeReply});
    doubles.programs->installResult = c.programsInstall;
    if (c.failingWrite) doubles.repository->failing.insert(c.failingWrite);
    if (c.throwingWrite) doubles.repository->throwing.insert("writeAutoUpdateSetting");
    std::shared_ptr<hw::ProgramManager> empty;
    // Built before makeModel(), which releases the framework from the fixture and would leave a
    // null pointer to pass here.
    if (c.emptyProgramManager)
      empty = hw::ProgramManager::create(framework.get(), {}, doubles.repository, L"1.0.0.0", false);
    ASSERT_NO_FATAL_FAILURE(makeModel(empty));
    // Taken after the setup, so that only lines logged from here on are counted.
    const std::size_t mark = LogCapture::mark();
    // The consent is asked for on purpose: its missing request below then shows that the command
    // stopped before that step, not that there was nothing to send.
    hw::InstallCommand command(model, switches({"--install", "--logtransmission"}));
    const Outcome outcome = run(command);
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.code, "1000");
    // One line for each failed run, whether the cause was a result or an exception.
    EXPECT_EQ(tessaband::test::countOf(LogCapture::since(mark), "--InternalError--*/"), 1u);
    const auto& repository = *doubles.repository;
    EXPECT_EQ(repository.value(Repository::kInstallResult), c.installResultAfter);
    EXPECT_FALSE(repository.has(Repository::kAutoUpdateSetting));
    EXPECT_FALSE(repository.has(Repository::kLogTransmissionSetting));
    EXPECT_FALSE(sent(kParticipate));
    EXPECT_FALSE(sent(kInstallType));
  }
}

// Watches the order of the steps in one journal. The fake framework writes "~framework" there when
// it is destroyed, which places its end among the calls of the programs, the service and the
// repository.
class StopAndUninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine = std::make_unique<tessaband::test::MachineRoot>();
    auto* framework = new FakeFramework();
    // The lambda keeps its own copy of the journal pointer, so it does not depend on the doubles
    // object, which the tests replace between cases.
    framework->onDestroyed = [journal = doubles.journal] { journal->add("~framework"); };
    model = doubles.createModel(framework);
    ASSERT_TRUE(model);
    // Set last, so that linesWith() counts only what is logged after the setup.
    mark = LogCapture::mark();
  }
  void TearDown() override {
    // Destroys the framework too if no command has done so, while the machine root still exists.
    model.reset();
    machine.reset();
  }
  std::size_t linesWith(const std::string& text) const {
    return tessaband::test::countOf(LogCapture::since(mark), text);
  }
  // The journal's steps of the commands: the programs, the framework, the service, the registry.
  Journal steps() const {
    // The uninstall and registry steps are in the filter for the stop command as well, so a stop
    // that went too far would show up.
    return doubles.journal->only({"programs.stop", "programs.uninstall", "~framework", "service.stop",
                                  "service.uninstall", "repository.removeAllRegistry"});
  }

  std::unique_ptr<tessaband::test::MachineRoot> machine;
  EngineDoubles doubles;
  std::shared_ptr<hw::ModelAPI> model;
  std::size_t mark = 0;
};

// Every step is tried whatever the others gave, each failure has its own line, and the framework
// ends after the programs and before the service.
TEST_F(StopAndUninstallTest, UninstallTriesEveryStep) {
  struct Case {
    const char* name;
    // Each entry is translated below into a flag or a failing operation of a double; an unknown
    // name would change nothing.
    std::vector<const char*> failing;  // "programs.stop", "programs.uninstall", "service.stop", ...
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"all succeed", {}, {}},
      {"programs cannot be stopped", {"programs.stop"}, {"stopProgram() is failed"}},
      {"every step fails",
       {"programs.stop", "programs.uninstall", "service.stop", "service.uninstall", "removeAllRegistry"},
       {"stopProgram() is failed", "uninstallProgram() is failed", "stopService() is failed",
        "uninstallService() is failed", "removeAllRegistry() is failed"}},
      {"the service is gone",
       {"service.stop", "service.uninstall"},
       {"stopService() is failed", "uninstallService() is failed"}},
  };
  // Holds every line that is looked for, so a case also proves which ones are absent. The
  // TempStorage line belongs to no case and must not appear in any.
  const std::vector<std::string> allLines = {
      "stopProgram() is failed",      "uninstallProgram() is failed",  "stopService() is failed",
      "uninstallService() is failed", "removeAllRegistry() is failed", "TempStorage::remove() is failed"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    doubles = EngineDoubles();
    ASSERT_NO_FATAL_FAILURE(SetUp());
    // The loop variable is a std::string, so the comparisons below look at the text and not at the
    // addresses of the literals.
    for (const std::string failing : c.failing) {
      if (failing == "programs.stop") doubles.programs->stopResult = false;
      if (failing == "programs.uninstall") doubles.programs->uninstallResult = false;
      if (failing == "service.stop") doubles.service->stopResult = false;
      if (failing == "service.uninstall") doubles.service->uninstallResult = false;
      if (failing == "removeAllRegistry") doubles.repository->failing.insert("removeAllRegistry");
    }
    hw::UninstallCommand command(model);
    const Outcome outcome = run(command);
    EXPECT_EQ(outcome.result, c.failing.empty());
    EXPECT_EQ(outcome.code, c.failing.empty() ? "0" : "1000");
    // The same for every case: a failed step neither skips nor moves the ones after it.
    const Journal expected = {"programs.stop", "programs.uninstall", "~framework",
                              "service.stop",  "service.uninstall",  "repository.removeAllRegistry"};
    EXPECT_EQ(steps(), expected);
    // The model itself outlives the command, but it has given its framework away.
    EXPECT_EQ(model->heldPluginFramework(), nullptr);
    for (const auto& line : allLines) {
      const bool wanted = std::find(c.lines.begin(), c.lines.end(), line) != c.lines.end();
      EXPECT_EQ(linesWith(line), wanted ? 1u : 0u) << line;
    }
    // However many steps fail, the error is reported once: five failed steps give five lines of
    // their own and a single one of these.
    EXPECT_EQ(linesWith("--InternalError--*/"), c.failing.empty() ? 0u : 1u);
  }
}

// Success needs both parts: with the programs failing and the service stopping, the result is
// false with "1000", and only the line about the programs is logged.
TEST_F(StopAndUninstallTest, StopStopsTheServiceEvenWhenTheProgramsCannotBeStopped) {
  struct Case {
    const char* name;
    bool programsStop;
    bool serviceStop;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"both stop", true, true, {}},
      {"programs cannot be stopped", false, true, {"stopProgram() is failed"}},
      {"the service cannot be stopped", true, false, {"stopService() is failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    doubles = EngineDoubles();
    ASSERT_NO_FATAL_FAILURE(SetUp());
    doubles.programs->stopResult = c.programsStop;
    doubles.service->stopResult = c.serviceStop;
    hw::StopCommand command(model);
    const bool ok = c.programsStop && c.serviceStop;
    const Outcome outcome = run(command);
    EXPECT_EQ(outcome.result, ok);
    EXPECT_EQ(outcome.code, ok ? "0" : "1000");
    // Identical for all three cases; the framework ends between the two stops even when the
    // programs could not be stopped.
    EXPECT_EQ(steps(), (Journal{"programs.stop", "~framework", "service.stop"}));
    for (const std::string line : {"stopProgram() is failed", "stopService() is failed"}) {
      const bool wanted = std::find(c.lines.begin(), c.lines.end(), line) != c.lines.end();
      EXPECT_EQ(linesWith(line), wanted ? 1u : 0u) << line;
    }
  }
}

// After the hand-over nothing of the command reaches the framework: a second run with the same
// model finds no framework, so the programs count as not stopped, and the service is still asked.
TEST_F(StopAndUninstallTest, NothingReachesTheFrameworkAfterTheHandOver) {
  hw::StopCommand first(model);
  EXPECT_TRUE(run(first).result);
  // Removes the steps of the first run, so that the comparison at the end sees the second one
  // alone.
  doubles.journal->clear();
  hw::StopCommand second(model);
  EXPECT_FALSE(run(second).result);
  // Neither "programs.stop" nor a second "~framework" may appear here.
  EXPECT_EQ(steps(), (Journal{"service.stop"}));
}

}  // namespace

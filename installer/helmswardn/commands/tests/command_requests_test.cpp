// The commands whose requests leave the process, through a framework connected to the service
// stand-in: the update command (its consent, install-type and driver-check requests) and the
// updatable-driver check.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "installer/helmswardn/commands/UpdateCommands.h"
#include "installer/helmswardn/model/tests/engine_doubles.h"
#include "pluginframework/PluginFramework.h"
#include "testsupport/fake_service.h"
#include "testsupport/framework_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace hw = tessaband::helmswardn;
using hw::Repository;
using hw::error::ErrorDetails;
using tessaband::plugin::Message;
using tessaband::plugin::MessageResponse;
using tessaband::plugin::PluginFrameworkForN;
using tessaband::test::acceptReply;
using tessaband::test::completeReply;
using tessaband::test::errorReply;
using tessaband::test::FakeService;
using Journal = std::vector<std::string>;

const auto* const g_environment = tessaband::test::addFrameworkEnvironment(L"commandrequeststest");

constexpr wchar_t kParticipate[] = L"/log_transmission_participate/";
constexpr wchar_t kInstallType[] = L"/resource_log_transmission_tessaband_install_type/";
constexpr wchar_t kDriverCheck[] = L"/soft/info/notify_driver_update_check/";
constexpr wchar_t kGaskoCheck[] = L"/notify_updatable_driver_check/result/";

class CommandRequestsTest : public tessaband::test::ConnectedFrameworkTest<PluginFrameworkForN> {
 protected:
  CommandRequestsTest() : ConnectedFrameworkTest("tbcmdreq", std::chrono::milliseconds(5000)) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(connect({"-l", "start_from_k"}));
    doubles = std::make_unique<tessaband::test::EngineDoubles>();
    model = doubles->createModel(framework.get());
    ASSERT_TRUE(model);
    // The model owns the framework from here on, so the fixture gives up its pointer; otherwise
    // both would destroy it. This comes after the check above, so a framework that no model took
    // stays with the fixture.
    framework.release();
    // The driver check is a POST when notification is wanted and a DELETE when it is not, so both
    // need an answer.
    for (const auto method : {Message::METHOD_POST, Message::METHOD_DELETE})
      service->autoAnswer(method, kDriverCheck, {acceptReply, completeReply});
    service->autoAnswer(Message::METHOD_POST, kParticipate, {acceptReply, completeReply});
    service->autoAnswer(Message::METHOD_POST, kInstallType, {acceptReply, completeReply});
  }
  void TearDown() override {
    // The model goes first because it holds the framework, which is connected to the service that
    // the base class then takes down.
    model.reset();
    ConnectedFrameworkTest::TearDown();
  }
  // The request already received, if any (every request of a command has its answer when the
  // command returns).
  std::optional<Message> received(Message::Method method, const wchar_t* resource) {
    // A request that is read is gone, so reading every resource in each case keeps the next one
    // clean: case 4 posts its consent, and case 5 still expects -1.
    return service->nextRequest(method, resource, 0ms);
  }

  std::unique_ptr<tessaband::test::EngineDoubles> doubles;
  std::shared_ptr<hw::ModelAPI> model;
};

TEST_F(CommandRequestsTest, Update) {
  // "-" means that the repository holds no such value. The defaults describe an update that runs
  // and succeeds, so a case sets only what differs from that.
  struct Case {
    std::string name;
    std::vector<std::string> options;
    bool required = true;
    bool serviceUpdates = true;
    bool installs = true;
    bool consentStored = false;  // log_transmission_setting exists (as 1) before
    bool driverStored = false;   // updatable_drivers_notification_setting exists before
    bool consentRefused = false;
    std::string throwing;  // a repository operation that throws
    // Out.
    bool result = true;
    std::wstring code = L"0";
    std::string updateResult = "1";
    std::string notLaunched = "1";
    std::string existUpdate = "-";
    int participate = -1;  // -1: no request; else the flag sent
    // 0 with neither switch, 1 for --cdinstall, 2 for --installedbydriverinstaller, which also
    // wins when both are given.
    int installType = -1;  // -1: no request
    int driverCheck = -1;  // -1: no request; 1 POST; 0 DELETE
    std::string consentAfter = "-";
    std::string driverAfter = "-";
    Journal engine;  // the calls of the service and the programs
  };
  const std::string notify = "updatable_drivers_notification_setting_notify";
  const std::string doNotNotify = "updatable_drivers_notification_setting_donot_notify";
  std::vector<Case> cases(9);
  // Nothing to update is a success with update_result "1", but the exist-update flag keeps the 1
  // set before the run, and no request leaves.
  cases[0].name = "no update required";
  cases[0].required = false;
  cases[0].notLaunched = "-";
  cases[0].existUpdate = "1";
  // The service comes first, and its failure ends the command: the journal must not show
  // programs.install.
  cases[1].name = "the service update fails";
  cases[1].serviceUpdates = false;
  cases[1].result = false;
  cases[1].code = L"1000";
  cases[1].updateResult = "0";
  cases[1].notLaunched = "-";
  cases[1].existUpdate = "1";
  cases[1].engine = {"service.update"};
  cases[2].name = "the install fails";
  cases[2].installs = false;
  cases[2].result = false;
  cases[2].code = L"1000";
  cases[2].updateResult = "0";
  cases[2].notLaunched = "-";
  cases[2].existUpdate = "1";
  cases[2].engine = {"service.update", "programs.install"};
  cases[3].name = "both succeed, nothing stored, no option";
  cases[3].participate = 0;
  cases[3].installType = 0;
  cases[3].driverCheck = 0;
  cases[3].consentAfter = "0";
  cases[3].driverAfter = doNotNotify;
  cases[4].name = "both succeed, consent and notification asked, from CD";
  cases[4].options = {"--logtransmission", "--updatabledriversnotification", "--cdinstall"};
  cases[4].participate = 1;
  cases[4].installType = 1;
  cases[4].driverCheck = 1;
  cases[4].consentAfter = "1";
  cases[4].driverAfter = notify;
  // A stored setting is neither asked for again nor overwritten: despite --logtransmission there
  // is no consent request, and no driver check is sent either. Only the install type goes out.
  cases[5].name = "the driver installer wins over the CD; stored settings stay";
  cases[5].options = {"--cdinstall", "--installedbydriverinstaller", "--logtransmission"};
  cases[5].consentStored = true;
  cases[5].driverStored = true;
  cases[5].installType = 2;
  cases[5].consentAfter = "1";
  cases[5].driverAfter = doNotNotify;
  // The request is sent with the flag 1, but the error reply keeps the setting from being written.
  // The update as a whole still succeeds with code "0".
  cases[6].name = "the consent refused: the setting stays missing";
  cases[6].options = {"--logtransmission"};
  cases[6].consentRefused = true;
  cases[6].participate = 1;
  cases[6].installType = 0;
  cases[6].driverCheck = 0;
  cases[6].driverAfter = doNotNotify;
  // The throw comes after both engine calls, so the journal is that of a full update, yet no
  // request follows and the exist-update flag stays.
  cases[7].name = "an exception: update_result not written";
  cases[7].throwing = "writeNotLaunchedSinceLastUpdated";
  cases[7].result = false;
  cases[7].code = L"1000";
  cases[7].updateResult = "-";
  cases[7].notLaunched = "-";
  cases[7].existUpdate = "1";
  cases[8] = cases[3];
  cases[8].name = "both succeed, notification asked, no consent";
  cases[8].options = {"--updatabledriversnotification"};
  cases[8].driverCheck = 1;
  cases[8].driverAfter = notify;
  for (auto& c : cases) {
    // Fills in the full journal for cases 3 to 8. Case 0 is left empty because it requires no
    // update, and cases 1 and 2 have set their own.
    if (c.engine.empty() && c.required && c.serviceUpdates && c.installs)
      c.engine = {"service.update", "programs.install"};
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& repository = *doubles->repository;
    // All cases share one repository, so settings and throwing operations of the previous case
    // must go before this one is prepared.
    repository.removeAllRegistry();
    repository.setNumber(Repository::kExistUpdate, 1);
    if (c.consentStored) repository.setNumber(Repository::kLogTransmissionSetting, 1);
    if (c.driverStored)
      repository.setText(Repository::kUpdatableDriversNotificationSetting,
                         L"updatable_drivers_notification_setting_donot_notify");
    repository.throwing.clear();
    if (!c.throwing.empty()) repository.throwing.insert(c.throwing);
    doubles->programs->updateRequired = c.required;
    doubles->programs->installResult = c.installs;
    doubles->service->updateResult = c.serviceUpdates;
    // Registered again for every case, so that the error reply of case 6 does not reach case 8,
    // which needs its consent request completed.
    service->autoAnswer(Message::METHOD_POST, kParticipate,
                        {acceptReply, c.consentRefused ? errorReply(L"jp.test.lidra", 1000) : completeReply});
    doubles->journal->clear();
    std::vector<std::string> args = {"--update"};
    args.insert(args.end(), c.options.begin(), c.options.end());

    hw::UpdateCommand command(model, PluginFrameworkForN::parseProgramOptions(args));
    // Starts as an unspecified error, so that a "0" afterwards has to come from the command.
    ErrorDetails details = ErrorDetails::unspecifiedError();
    EXPECT_EQ(command.execute(details), c.result);
    EXPECT_EQ(details.code().text(), c.code);

    EXPECT_EQ(repository.value(Repository::kUpdateResult), c.updateResult);
    EXPECT_EQ(repository.value(Repository::kNotLaunchedSinceLastUpdated), c.notLaunched);
    EXPECT_EQ(repository.value(Repository::kExistUpdate), c.existUpdate);
    EXPECT_EQ(repository.value(Repository::kLogTransmissionSetting), c.consentAfter);
    EXPECT_EQ(tessaband::test::narrow(repository.readUpdatableDriversNotificationSetting()),
              c.driverAfter == "-" ? "" : c.driverAfter);
    // The "service." filter lets any service call through, so an unexpected one would break the
    // comparison too.
    EXPECT_EQ(doubles->journal->only({"service.", "programs.install"}), c.engine);

    const auto participate = received(Message::METHOD_POST, kParticipate);
    EXPECT_EQ(participate ? int(participate->getBooleanData(L"log_transmission_participate")) : -1,
              c.participate);
    const auto installType = received(Message::METHOD_POST, kInstallType);
    EXPECT_EQ(installType ? int(installType->getIntegerData(L"tessaband_install_type")) : -1, c.installType);
    const bool posted = received(Message::METHOD_POST, kDriverCheck).has_value();
    const bool deleted = received(Message::METHOD_DELETE, kDriverCheck).has_value();
    EXPECT_EQ(posted ? 1 : deleted ? 0 : -1, c.driverCheck);
    // Needed because the conditional above looks at the POST first and would hide a DELETE sent
    // besides it.
    EXPECT_FALSE(posted && deleted);
  }
}

TEST_F(CommandRequestsTest, UpdatableDriverCheckAsksTheModuleAndAnnouncesWhatItFound) {
  for (const bool found : {true, false}) {
    SCOPED_TRACE(found);
    doubles->repository->setText(Repository::kUpdatableDriversNotificationSetting,
                                 hw::kUpdatableDriversNotificationNotify);
    doubles->journal->clear();
    // execute() blocks until its request is answered, and the answer comes from this thread, so
    // the command needs a thread of its own. If an assertion below leaves the test early, the
    // future's destructor still waits for the command to end.
    auto run = std::async(std::launch::async, [&] {
      hw::UpdatableDriverCheckCommand command(model);
      ErrorDetails details = ErrorDetails::unspecifiedError();
      const bool result = command.execute(details);
      return std::make_pair(result, details.code().text());
    });
    const auto request = service->nextRequest(Message::METHOD_POST, kGaskoCheck);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->to().plugin(), L"mtessaxa");
    // The request carries the key as false; the completing answer returns the finding under the
    // same key.
    EXPECT_FALSE(request->getBooleanData(L"key_exist_updatable_driver"));
    ASSERT_TRUE(FakeService::answer(*request, MessageResponse::createAccept()));
    ASSERT_TRUE(FakeService::answer(*request, MessageResponse::createComplete(), [&](Message& m) {
      m.setBooleanData(L"key_exist_updatable_driver", found);
      m.setIntegerData(L"key_processid", 4321);
    }));
    const auto outcome = run.get();
    // Finding no driver gives false without being an error: the code is "0" either way.
    EXPECT_EQ(outcome.first, found);
    EXPECT_EQ(outcome.second, L"0");
    // The process id of the answer, 4321, must arrive at the notifier, and without a driver
    // nothing may change at all.
    EXPECT_EQ(doubles->journal->changes(),
              found ? Journal{"notifier.notifyUpdatableDriver 4321"} : Journal{});
  }
}

}  // namespace

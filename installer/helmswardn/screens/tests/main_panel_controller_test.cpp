// The main dialog's OK and its answers: the switch test, the (un)registration of the automatic
// update check on the worker, the settings written, the error screens, and the dialog kept usable
// while the worker runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/StringUtl.h"
#include "installer/helmswardn/model/tests/test_requests.h"
#include "installer/helmswardn/screens/MainPanelController.h"
#include "installer/helmswardn/screens/tests/screens_fixture.h"
#include "messaging/Message.h"
#include "pluginframework/PluginFramework.h"
#include "testsupport/framework_fixture.h"

namespace tessaband::helmswardn {
namespace {

using flowui::SingleSelectListModel;
using flowui::UIEvent;
using test::Journal;
using test::makeEvent;
using Entries = std::vector<std::string>;

// Drives the main dialog's button panel controller with the test thread in the place of the GUI
// thread. PRE_SHOW fixes the update mode in force, and OK compares it with the mode then chosen.
// Work for the engine runs on a worker that reports with notifyControllerChange; the test answers
// with CONTROLLER_NOTIFICATION, after which the request to close or to open an error screen is on
// record. The results are read from the notification, the engine's journal and the view models.
const wchar_t* const kPanel = L"maindialog_button_panel";
// Has to match the recorder's text exactly, since the tests both wait for this entry and filter it
// out.
const std::wstring kWorkerDone = L"notifyControllerChange(maindialog_button_panel)";
const std::wstring kClose = L"requestClosePopup(maindialog_button_panel,maindialog_button_panel)";
// The same three texts serve as values of the mode model and as the value written to the
// repository.
const std::wstring kManual = L"update_settings_manual_update";
const std::wstring kNotify = L"update_settings_auto_update_notify";
const std::wstring kAuto = L"update_settings_auto_update";

// The first value becomes the initial choice, so the list must not be empty.
std::shared_ptr<SingleSelectListModel> choiceModel(const std::wstring& name,
                                                   const std::vector<std::wstring>& values) {
  std::vector<SingleSelectListModel::Choice> choices;
  for (const auto& v : values) choices.push_back({v, nullptr});
  return std::make_shared<SingleSelectListModel>(name, values.front(), choices, nullptr);
}

// The main dialog's models as the screen declaration makes them.
void addMainDialogModels(flowui::ViewModelContainer& models, bool modeIsChoice = true) {
  // The plain string model takes any text, so a test can put in a mode that is none of the three
  // known ones.
  if (modeIsChoice)
    models.addModel(choiceModel(L"update_settings_update_mode_selector", {kManual, kNotify, kAuto}));
  else
    models.addModel(std::make_shared<flowui::StringModel>(L"update_settings_update_mode_selector", kManual,
                                                          true, 0, nullptr));
  models.addModel(choiceModel(L"updatable_drivers_notification_update_mode_selector",
                              {L"updatable_drivers_notification_setting_donot_notify",
                               L"updatable_drivers_notification_setting_notify"}));
  models.addModel(choiceModel(
      L"log_transmission_participation_selector",
      {L"log_transmission_participation_not_participate", L"log_transmission_participation_participate"}));
  models.addModel(choiceModel(L"main_closing", {L"closing_button_enabled", L"closing_button_disabled"}));
}

std::wstring errorParameter(const std::wstring& message, const std::wstring& code) {
  return L"set_autoupdate_setting_fail\\" + message + L"\\" + code +
         L"\\set_autoupdate_setting_cancel_message\\";
}

// Holds one controller over the main dialog's models, plus helpers that play a user's step
// together with the worker's reply.
class MainPanelTest : public test::ScreenTest {
 protected:
  void SetUp() override {
    // A fatal failure inside the base SetUp only returns from that function; the macro makes this
    // one stop as well, before it uses what was not created.
    ASSERT_NO_FATAL_FAILURE(ScreenTest::SetUp());
    // The flag is read here, so a derived fixture has to set it in its constructor.
    addMainDialogModels(*models, modeIsChoice);
    makeController();
  }
  void makeController() {
    controller = MainPanelController::create(kPanel, models, engine->model, {});
    ASSERT_TRUE(controller);
    ASSERT_TRUE(controller->setNotification(notification));
  }

  void set(const wchar_t* model, const std::wstring& value) { ASSERT_TRUE(models->setString(model, value)); }
  std::wstring value(const wchar_t* model) const {
    std::wstring v;
    models->getString(model, v);
    return v;
  }
  // The controller handles the event on the calling thread, before this returns.
  void send(const std::wstring& item, std::uint32_t type) {
    controller->receiveUIEvent(makeEvent(item, type));
  }
  // Shows the panel with `initial`, then chooses `chosen`.
  void show(const std::wstring& initial, const std::wstring& chosen) {
    set(L"update_settings_update_mode_selector", initial);
    // The order is the point: PRE_SHOW must come between the two settings, as it is here that the
    // controller learns the mode in force. With both set before it, OK would see no change.
    send(kPanel, UIEvent::PRE_SHOW);
    set(L"update_settings_update_mode_selector", chosen);
  }
  // Plays the GUI thread: waits for the worker's notification and delivers it.
  void finishWorker() {
    // Waits for the worker's own entry, so the delivery below cannot come before the worker has
    // reported.
    ASSERT_TRUE(notification->waitFor(kWorkerDone));
    send(kPanel, UIEvent::CONTROLLER_NOTIFICATION);
  }
  // The answer, its worker (when it starts one) and the requests to the dialog controller since.
  Journal answer(const std::wstring& item, std::uint32_t type = UIEvent::VALUE) {
    // Entries of earlier steps would otherwise mix with this answer, and an old worker notice
    // would satisfy the wait too early.
    notification->clear();
    send(item, type);
    // Can be asked right after the event because the controller marks itself as applying before
    // the event returns. Answers that start no worker skip the wait.
    if (controller->isApplying()) finishWorker();
    Journal requests = notification->requests();
    // The worker's notice is left out so that expectations name only the requests about dialogs,
    // whether or not a worker ran.
    requests.erase(std::remove(requests.begin(), requests.end(), kWorkerDone), requests.end());
    return requests;
  }
  Journal ok() { return answer(L"main_ok_btn", UIEvent::CLICK); }
  // The engine's calls and writes.
  Entries engineChanges() const { return engine->journal->only({"updater.", "repository.write"}); }

  // Selects the kind of mode model that SetUp creates.
  bool modeIsChoice = true;
  std::shared_ptr<MainPanelController> controller;
};

TEST_F(MainPanelTest, SwitchTable) {
  struct Case {
    std::wstring initial;
    std::wstring chosen;
    const char* call;  // nullptr: the download module is not asked
  };
  // All nine pairs of old and new mode. Only a step between manual and one of the two automatic
  // modes calls the download module; notify and auto share the registration, so a change between
  // them is just written.
  const Case cases[] = {
      {kManual, kManual, nullptr},
      {kManual, kNotify, "updater.registerAutoUpdateCheck"},
      {kManual, kAuto, "updater.registerAutoUpdateCheck"},
      {kNotify, kManual, "updater.unregisterAutoUpdateCheck"},
      {kNotify, kNotify, nullptr},
      {kNotify, kAuto, nullptr},
      {kAuto, kManual, "updater.unregisterAutoUpdateCheck"},
      {kAuto, kNotify, nullptr},
      {kAuto, kAuto, nullptr},
  };
  engine->updater->registeredVersion = L"1.0.0.0";  // not newer than the product
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << StringUtl::toUtf8(c.initial) << " -> " << StringUtl::toUtf8(c.chosen));
    // The engine lives through all nine rounds, so each round has to start with an empty journal.
    engine->journal->clear();
    show(c.initial, c.chosen);
    EXPECT_EQ(ok(), Journal{kClose});
    Entries expected;
    // The call comes before the write: the new mode is stored only after the (un)registration has
    // gone through.
    if (c.call) expected.push_back(c.call);
    expected.push_back("repository.writeAutoUpdateSetting " + StringUtl::toUtf8(c.chosen));
    // The fake framework refuses the driver and log-transmission requests: those settings stay,
    // and the dialog closes all the same.
    EXPECT_EQ(engineChanges(), expected);
    // The closing buttons must be usable again after every round.
    EXPECT_EQ(value(L"main_closing"), L"closing_button_enabled");
  }
  EXPECT_TRUE(engine->framework->calls().empty());  // no autorun reserved
}

TEST_F(MainPanelTest, RegistrationFindingANewerProductReservesTheAutorun) {
  engine->updater->registeredVersion = L"2.0.0.0";  // the product is 1.0.0.0
  show(kManual, kAuto);
  EXPECT_EQ(ok(), Journal{kClose});
  EXPECT_EQ(engine->framework->requests(), std::vector<std::string>{"reserveAutoRun"});
  // The order is fixed: the registration, then the note that an update exists, then the chosen
  // mode.
  EXPECT_EQ(engineChanges(), (Entries{"updater.registerAutoUpdateCheck", "repository.writeExistUpdate 1",
                                      "repository.writeAutoUpdateSetting update_settings_auto_update"}));
}

// Goes through three kinds of error in both directions. The error details decide the screen: a
// proxy that wants credentials opens the proxy dialog, a failed connection the dialog with a
// retry, and everything else the one without.
TEST_F(MainPanelTest, FailuresOpenTheirErrorScreenAndWriteNothing) {
  struct Case {
    bool registering;
    error::ErrorDetails details;
    std::wstring screen;
  };
  const auto proxy =
      error::ErrorDetails(error::Code(L"407"), error::message::proxy_authentication_required(), L"407", L"");
  const auto network =
      error::ErrorDetails(error::Code(L"12029"), error::message::cant_connect_network(), L"1", L"");
  const auto other = error::ErrorDetails::unspecifiedError();
  const Case cases[] = {
      {true, proxy, L"proxy_authentication_dialog"}, {true, network, L"try_again_error"},
      {true, other, L"cant_try_again_error"},        {false, proxy, L"proxy_authentication_dialog"},
      {false, network, L"try_again_error"},          {false, other, L"cant_try_again_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.registering ? "register " : "unregister ")
                                    << StringUtl::toUtf8(c.screen));
    engine->journal->clear();
    // Both directions are set to fail alike; which of them is called depends only on the modes
    // chosen below.
    engine->updater->registerCode = result::code::set_autoupdate_setting_fail();
    engine->updater->unregisterCode = result::code::set_autoupdate_setting_fail();
    engine->updater->registerDetails = c.details;
    engine->updater->unregisterDetails = c.details;
    // Manual to notify registers, auto to manual unregisters.
    c.registering ? show(kManual, kNotify) : show(kAuto, kManual);
    // The message id and the code text come from the same details the engine double returned, so
    // the error reaches the dialog's parameter unchanged.
    EXPECT_EQ(ok(), Journal{L"requestTransition(maindialog_button_panel," + c.screen + L"," +
                            errorParameter(c.details.message().id(), c.details.code().text()) + L")"});
    // The call is the only entry, so the stored mode is still the old one after a failure.
    EXPECT_EQ(engineChanges(), Entries{c.registering ? "updater.registerAutoUpdateCheck"
                                                     : "updater.unregisterAutoUpdateCheck"});
    EXPECT_EQ(value(L"main_closing"), L"closing_button_enabled");
  }
}

TEST_F(MainPanelTest, UnregistrationFailingWithoutMessageShowsAnError) {
  // The result code says failure while the details say no error. The code decides, and the missing
  // error is replaced by unspecified_error with code 1000, so the dialog never opens without a
  // message.
  engine->updater->unregisterCode = result::code::set_autoupdate_setting_fail();
  engine->updater->unregisterDetails = error::ErrorDetails::noError();
  show(kNotify, kManual);
  EXPECT_EQ(ok(), Journal{L"requestTransition(maindialog_button_panel,cant_try_again_error," +
                          errorParameter(L"unspecified_error", L"1000") + L")"});
  EXPECT_EQ(engineChanges(), Entries{"updater.unregisterAutoUpdateCheck"});
}

// Both a retry and an OK in the proxy dialog come back to this controller as answers, and both
// have to resume the change that failed.
TEST_F(MainPanelTest, RetryAnswersRepeatTheRegistrationAndApply) {
  for (const wchar_t* retry : {L"try_again_error_retry", L"proxy_authentication_ok"}) {
    SCOPED_TRACE(testing::Message() << StringUtl::toUtf8(retry));
    engine->journal->clear();
    engine->updater->registerCode = result::code::set_autoupdate_setting_fail();
    engine->updater->registerDetails =
        error::ErrorDetails(error::Code(L"12029"), error::message::cant_connect_network(), L"1", L"");
    // Not newer than the installed product, so no entry about an existing update joins the list
    // expected below.
    engine->updater->registeredVersion = L"1.0.0.0";
    show(kManual, kAuto);
    ASSERT_EQ(ok().size(), 1u);  // the retry dialog
    // The dialog answers once the network is back; the registration runs again without the switch
    // test and the settings follow.
    engine->updater->registerCode = result::code::succes();
    // Goes with the changed result code: leftover details would still describe the earlier network
    // error.
    engine->updater->registerDetails.reset();
    EXPECT_EQ(answer(retry), Journal{kClose});
    // The journal has run since before the first OK, so the first registration is the failed one
    // and the second the retry. The single write follows the success.
    EXPECT_EQ(engineChanges(), (Entries{"updater.registerAutoUpdateCheck", "updater.registerAutoUpdateCheck",
                                        "repository.writeAutoUpdateSetting update_settings_auto_update"}));
  }
}

// Giving up in any of the three error dialogs drops the credentials from the shared setting, so a
// later attempt does not use them again.
TEST_F(MainPanelTest, CancelAnswersForgetTheProxyCredentials) {
  for (const wchar_t* cancel :
       {L"proxy_authentication_cancel", L"try_again_error_cancel", L"cant_try_again_error_ok"}) {
    SCOPED_TRACE(testing::Message() << StringUtl::toUtf8(cancel));
    engine->journal->clear();
    engine->proxySetting->setUserId(L"someone");
    engine->proxySetting->setPassword(L"secret");
    // An empty list means no closing request either.
    EXPECT_TRUE(answer(cancel).empty());  // the main dialog stays
    EXPECT_EQ(engine->proxySetting->getUserId(), L"");
    EXPECT_EQ(engine->proxySetting->getPassword(), L"");
    EXPECT_TRUE(engineChanges().empty());
  }
}

// The chosen mode differs from the one shown, so something would be there to apply; neither the
// window's closing nor a completed installer download may apply it.
TEST_F(MainPanelTest, ClosingAppliesNothing) {
  show(kManual, kAuto);
  EXPECT_EQ(answer(kPanel, UIEvent::CLOSING), Journal{kClose});
  EXPECT_EQ(answer(L"download_installer_completed"), Journal{kClose});
  EXPECT_TRUE(engineChanges().empty());
}

class MainPanelUnknownModeTest : public MainPanelTest {
 protected:
  // The constructor runs before SetUp, which reads the flag when it creates the models.
  MainPanelUnknownModeTest() { modeIsChoice = false; }
};

// A mode outside the three known ones must not be taken for any of them: nothing is called or
// written, and the dialog stays open with its buttons enabled.
TEST_F(MainPanelUnknownModeTest, UnknownModeIsLoggedAndChangesNothing) {
  show(kManual, L"update_settings_sometimes");
  EXPECT_TRUE(ok().empty());
  // The bracket and the line end tie the match to a whole message, and the count shows that it is
  // logged once.
  EXPECT_EQ(tessaband::test::countOf(logs(), "]unknown auto update setting\n"), 1u);
  EXPECT_TRUE(engineChanges().empty());
  EXPECT_EQ(value(L"main_closing"), L"closing_button_enabled");
}

TEST_F(MainPanelTest, WorkerKeepsTheDialogResponsive) {
  test::Gate release;
  // The hook runs inside the engine's call on the worker, so the gate holds the worker in the
  // middle of the registration for as long as the test needs.
  engine->journal->hook = [&](const std::string& entry) {
    if (entry == "updater.registerAutoUpdateCheck") release.wait();
  };
  show(kManual, kAuto);
  send(L"main_ok_btn", UIEvent::CLICK);
  // Taken at once: the closing buttons are off before the event returns, and the GUI thread is free.
  EXPECT_TRUE(controller->isApplying());
  EXPECT_EQ(value(L"main_closing"), L"closing_button_disabled");
  while (!release.entered()) std::this_thread::yield();
  // A second OK, a retry and closing are ignored meanwhile.
  send(L"main_ok_btn", UIEvent::CLICK);
  send(L"try_again_error_retry", UIEvent::VALUE);
  send(kPanel, UIEvent::CLOSING);
  // Even the closing event sends nothing while the worker runs.
  EXPECT_TRUE(notification->requests().empty());

  release.open();
  ASSERT_NO_FATAL_FAILURE(finishWorker());
  EXPECT_FALSE(controller->isApplying());
  EXPECT_EQ(value(L"main_closing"), L"closing_button_enabled");
  // The events were sent directly and not through answer(), so the worker's notice is still in the
  // list and shows that the closing request comes after it.
  EXPECT_EQ(notification->requests(), (Journal{kWorkerDone, kClose}));
  // A count of one proves that the second OK and the retry were dropped and not queued for later.
  EXPECT_EQ(engine->journal->count("updater.registerAutoUpdateCheck"), 1u);
  // The hook refers to the local gate, and the engine outlives this function, so the hook has to
  // go first.
  engine->journal->hook = nullptr;
}

// Destroying the controller during a job must wait for the job, since the worker still uses what
// the controller holds.
TEST_F(MainPanelTest, DestructionWaitsForTheWorker) {
  test::Gate release;
  engine->journal->hook = [&](const std::string& entry) {
    if (entry == "updater.registerAutoUpdateCheck") release.wait();
  };
  show(kManual, kAuto);
  send(L"main_ok_btn", UIEvent::CLICK);
  while (!release.entered()) std::this_thread::yield();
  // The gate has to be opened from another thread, because reset() blocks this one. The short
  // delay lets the destruction begin while the worker is still held.
  auto opener = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.open();
  });
  controller.reset();  // returns only once the worker has ended
  // The setting is written although no notification was ever delivered, so the write belongs to
  // the worker and an accepted OK is not lost when the dialog goes.
  EXPECT_EQ(engine->journal->count("repository.writeAutoUpdateSetting update_settings_auto_update"), 1u);
  opener.get();
  engine->journal->hook = nullptr;
}

// Every other argument is valid, so the missing model alone prevents the creation.
TEST_F(MainPanelTest, NoControllerWithoutModelFacade) {
  EXPECT_FALSE(MainPanelController::create(kPanel, models, nullptr, {}));
}

// With a framework that reaches the service stand-in, the download module and the log-transmission
// plug-in take the two settings, and both are written.
class MainPanelConnectedTest : public tessaband::test::ConnectedFrameworkTest<plugin::PluginFrameworkForN> {
 protected:
  MainPanelConnectedTest() : ConnectedFrameworkTest("tbmainpanel", std::chrono::milliseconds(2000)) {}
  void SetUp() override {
    tessaband::test::LogCapture::enable(L"screenstest");
    machine = std::make_unique<tessaband::test::MachineRoot>();
    ASSERT_NO_FATAL_FAILURE(connect({}));
  }
  void TearDown() override {
    // The reverse of SetUp: the connection ends before the machine root it was made over goes
    // away.
    ConnectedFrameworkTest::TearDown();
    machine.reset();
  }
  std::unique_ptr<tessaband::test::MachineRoot> machine;
};

TEST_F(MainPanelConnectedTest, AcceptedSettingsAreWritten) {
  using tessaband::test::acceptReply;
  using tessaband::test::completeReply;
  // The answers are arranged before OK is sent, because the worker's requests arrive while the
  // test thread only waits. Each request gets an accepting reply and then a completing one.
  service->autoAnswer(plugin::Message::METHOD_POST, L"/soft/info/notify_driver_update_check/",
                      {acceptReply, completeReply});
  service->autoAnswer(plugin::Message::METHOD_POST, L"/log_transmission_participate/",
                      {acceptReply, completeReply});
  tessaband::test::EngineDoubles doubles;
  // release() gives the connected framework over to the model, so the fixture no longer owns it.
  auto model = doubles.createModel(framework.release());
  ASSERT_TRUE(model);
  auto models = std::make_shared<flowui::ViewModelContainer>();
  addMainDialogModels(*models);
  // The worker and the test thread both use this recorder, hence the locked kind.
  auto notification = std::make_shared<test::LockedNotification>();
  auto controller = MainPanelController::create(kPanel, models, model, {});
  ASSERT_TRUE(controller && controller->setNotification(notification));

  // Set before PRE_SHOW and not changed afterwards, so the update mode needs no switch here and
  // the two other settings are the ones under test.
  models->setString(L"update_settings_update_mode_selector", kNotify);
  controller->receiveUIEvent(makeEvent(kPanel, UIEvent::PRE_SHOW));
  models->setString(L"updatable_drivers_notification_update_mode_selector",
                    L"updatable_drivers_notification_setting_notify");
  models->setString(L"log_transmission_participation_selector",
                    L"log_transmission_participation_participate");
  controller->receiveUIEvent(makeEvent(L"main_ok_btn", UIEvent::CLICK));
  ASSERT_TRUE(notification->waitFor(kWorkerDone));
  controller->receiveUIEvent(makeEvent(kPanel, UIEvent::CONTROLLER_NOTIFICATION));
  EXPECT_EQ(notification->requests(), (Journal{kWorkerDone, kClose}));
  // All three settings are written in this order. In the switch table above, where the framework
  // refuses the requests, only the first of them appears.
  EXPECT_EQ(
      doubles.journal->only({"repository.write"}),
      (Entries{
          "repository.writeAutoUpdateSetting update_settings_auto_update_notify",
          "repository.writeUpdatableDriversNotificationSetting updatable_drivers_notification_setting_notify",
          "repository.writeLogTransmissionSetting 1"}));
  // The controller goes first, as its end waits for its worker, which may still need the model.
  controller.reset();
  model.reset();
}

}  // namespace
}  // namespace tessaband::helmswardn

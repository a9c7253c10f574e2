// The model facade over the engine doubles: building it, the setting reads, the shared proxy
// setting, the silent self-update, the update-available notification, the framework hand-over and
// the order in which the model lets go of its parts.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/CommonDirectory.h"
#include "common/StringUtl.h"
#include "installer/helmswardn/model/ModelAPI.h"
#include "installer/helmswardn/model/tests/engine_doubles.h"
#include "installer/helmswardn/model/tests/fake_framework.h"
#include "installer/helmswardn/model/tests/model_fixture.h"
#include "testsupport/log_capture.h"
#include "testsupport/machine_root.h"

namespace {

using tessaband::helmswardn::ModelAPI;
using tessaband::helmswardn::ProxySetting;
using tessaband::helmswardn::Repository;
using tessaband::helmswardn::error::ErrorDetails;
using tessaband::pandrelo::ProxyAuthInfo;
using tessaband::test::EngineDoubles;
using tessaband::test::FakeFramework;
using tessaband::test::InstallerAnswer;
using tessaband::test::narrow;

// Exercises ModelAPI over engine doubles and a FakeFramework, which stand in for the programs,
// service, updater, installer, notifier and repository. The doubles write to one shared journal,
// which gives the order of their calls, while requests to the framework are kept in the
// framework's own list. SetUp hands the framework to the model, so the raw pointer and the calls
// function are usable only while the model, or whoever took the framework from it, keeps it alive.
class ModelApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tessaband::test::LogCapture::enable(L"modelapitest");
    machine = std::make_unique<tessaband::test::MachineRoot>();
    framework = new FakeFramework();
    // The journal is captured on its own, without the fixture, so the framework's destructor can
    // still write its entry wherever the framework ends up.
    framework->onDestroyed = [journal = doubles.journal] { journal->add("~framework"); };
    calls = [fw = framework] { return fw->requests(); };
    model = doubles.createModel(framework);
    ASSERT_TRUE(model);
    // Taken last, so that log lines written while the model was being built are not counted by the
    // tests.
    mark = tessaband::test::LogCapture::mark();
  }
  void TearDown() override {
    // Deletes the framework too, unless a test took it, while the machine root still exists.
    model.reset();
    machine.reset();
  }
  std::vector<std::string> logs() const { return tessaband::test::logMessagesSince(mark); }
  // Counts from the end of SetUp, so a test interested in one operation has to compare the count
  // before and after it.
  std::size_t errorLines() const {
    return tessaband::test::countOf(tessaband::test::LogCapture::since(mark), "[Error]");
  }
  std::string setupPath() const {
    return narrow(tessaband::TempStorage(L"mtessman").getPath()) + "installer/setup.exe";
  }

  std::unique_ptr<tessaband::test::MachineRoot> machine;
  EngineDoubles doubles;
  FakeFramework* framework = nullptr;  // owned by the model
  std::function<std::vector<std::string>()> calls;
  std::shared_ptr<ModelAPI> model;
  std::size_t mark = 0;
};

TEST(ModelApiCreateTest, RefusesEachMissingPartAndLeavesTheFrameworkWithTheCaller) {
  // Values 0 to 7 each replace one argument of create with null; 8 replaces none and is the case
  // that must succeed.
  for (int missing = 0; missing <= 8; ++missing) {
    SCOPED_TRACE("missing part " + std::to_string(missing));
    EngineDoubles d;
    // Declared before the framework and the model, so it outlives both and the callback's
    // reference stays valid.
    bool destroyed = false;
    auto framework = std::make_unique<FakeFramework>();
    framework->onDestroyed = [&destroyed] { destroyed = true; };
    auto model =
        ModelAPI::create(missing == 0 ? nullptr : framework.get(), missing == 1 ? nullptr : d.programs,
                         missing == 2 ? nullptr : d.service, missing == 3 ? nullptr : d.updater,
                         missing == 4 ? nullptr : d.installer, missing == 5 ? nullptr : d.notifier,
                         missing == 6 ? nullptr : d.repository, missing == 7 ? nullptr : d.wording);
    if (missing == 8) {
      ASSERT_TRUE(model);
      // Releasing the unique_ptr leaves the model as the only owner; otherwise the reset below
      // would be followed by a second deletion.
      EXPECT_EQ(model->heldPluginFramework(), framework.release());
      model.reset();
      EXPECT_TRUE(destroyed);
    } else {
      EXPECT_FALSE(model);
      EXPECT_FALSE(destroyed);
      // The flag turns true only at this reset, which shows that a refused create neither deleted
      // the framework nor kept it.
      framework.reset();
      EXPECT_TRUE(destroyed);
    }
  }
}

TEST_F(ModelApiTest, SettingReadsDropOneTrailingNul) {
  struct Case {
    std::wstring stored;
    std::wstring read;
  };
  // The lengths are explicit because a wstring built from a bare literal stops at the first NUL.
  // The text has 27 characters, so 28 includes one NUL and 29 two; reading the 29 gives back 28,
  // with one NUL still at the end.
  const std::vector<Case> cases = {
      {L"", L""},
      {L"update_settings_manual_update", L"update_settings_manual_update"},
      {std::wstring(L"update_settings_auto_update\0", 28), L"update_settings_auto_update"},
      {std::wstring(L"update_settings_auto_update\0\0", 29),
       std::wstring(L"update_settings_auto_update\0", 28)},
      {std::wstring(L"\0", 1), L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.stored) + "/" + std::to_string(c.stored.size()));
    // Both settings get the same stored text, since both getters must trim it in the same way.
    doubles.repository->setText(Repository::kAutoUpdateSetting, c.stored);
    doubles.repository->setText(Repository::kUpdatableDriversNotificationSetting, c.stored);
    EXPECT_EQ(model->getAutoUpdateSetting(), c.read);
    EXPECT_EQ(model->getUpdatableDriversNotificationSetting(), c.read);
  }
}

TEST_F(ModelApiTest, ClearedProxySettingIsSeenByEveryHolder) {
  auto setting = model->getProxySetting();
  // Compares the pointers: the model must hand out the very object the doubles hold, not an equal
  // copy.
  ASSERT_EQ(setting, doubles.proxySetting);
  // Every field and flag is given a value that differs from the cleared state, so a field that
  // clearing forgets would show below.
  ASSERT_TRUE(setting->set(L"http://proxy:8080", std::make_shared<ProxyAuthInfo>(L"u", L"id", L"pw", true)));
  setting->setUserIdGiven(true);
  setting->setPasswordGiven(true);
  model->clearProxySetting();
  // The setting is read back through the doubles, the model and the updater, so replacing the
  // object in one place instead of emptying the shared one would fail.
  for (const auto& holder :
       {doubles.proxySetting, model->getProxySetting(), doubles.updater->getProxySetting()}) {
    EXPECT_EQ(holder->getProxyUrl(), L"");
    EXPECT_EQ(holder->getUserId(), L"");
    EXPECT_EQ(holder->getPassword(), L"");
    EXPECT_FALSE(holder->isRegistration());
    EXPECT_FALSE(holder->isUserIdGiven());
    EXPECT_FALSE(holder->isPasswordGiven());
  }
}

// Walks the update through its outcomes. A 407 leads to a question to the notifier and, if
// credentials come back, to another download; any other error or a declined question ends the run
// with the pending update untouched.
TEST_F(ModelApiTest, SilentUpdate) {
  const std::wstring url = L"http://proxy.model.test:3128";
  const auto creds = [](const std::wstring& id, const std::wstring& pw) {
    return std::make_shared<ProxyAuthInfo>(L"logon", id, pw, false);
  };
  struct Case {
    std::string name;
    std::vector<InstallerAnswer> downloads;
    std::vector<std::shared_ptr<ProxyAuthInfo>> proxyAnswers;
    // What the installer double answers when the setup is handed over. A failed launch makes the
    // result false, but the reservation and the flag are gone by then, hence launched is true in
    // that case.
    bool launchResult;
    bool result;
    std::size_t questions;
    bool launched;  // reservation cancelled, exist_update deleted, setup handed over
  };
  // In the case with two 407 answers, download one fails and question one gives the first
  // credentials, download two fails and question two gives the second, and download three
  // succeeds: three downloads, two questions. A null answer stands for a declined question.
  const std::vector<Case> cases = {
      {"success", {InstallerAnswer::succeeded()}, {}, true, true, 0, true},
      {"another error", {InstallerAnswer::sorvoError(503, L"unavailable")}, {}, true, false, 0, false},
      {"success without setup", {InstallerAnswer::withoutSetup()}, {}, true, false, 0, false},
      {"407, credentials twice, then success",
       {InstallerAnswer::sorvoError(407, url), InstallerAnswer::sorvoError(407, url),
        InstallerAnswer::succeeded()},
       {creds(L"first", L"Pw-One"), creds(L"second", L"Pw-Two")},
       true,
       true,
       2,
       true},
      {"407 declined", {InstallerAnswer::sorvoError(407, url)}, {nullptr}, true, false, 1, false},
      {"unpacking failure",
       {InstallerAnswer::codeError(tessaband::helmswardn::error::code::unspecified(), L"unknown exception")},
       {},
       true,
       false,
       0,
       false},
      {"failed launch", {InstallerAnswer::succeeded()}, {}, false, false, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A setup file left by an earlier case would let the case without a setup pass as a complete
    // download.
    std::filesystem::remove(setupPath());
    // Credentials accepted in one case would otherwise be present at the first download of the
    // next. It comes before the journal is cleared, so it leaves no trace in the entries examined
    // below.
    model->clearProxySetting();
    doubles.journal->clear();
    doubles.repository->setNumber(Repository::kExistUpdate, 1);
    doubles.updater->installerAnswers.assign(c.downloads.begin(), c.downloads.end());
    doubles.updater->credentialsSeen.clear();
    doubles.notifier->proxyAnswers.assign(c.proxyAnswers.begin(), c.proxyAnswers.end());
    doubles.notifier->proxyQuestions.clear();
    doubles.installer->runSilentlyResult = c.launchResult;
    // The framework's list of requests keeps growing across the cases, so the new ones are found
    // by position.
    const std::size_t callsBefore = calls().size();

    EXPECT_EQ(model->updateTessabandSilently(), c.result);

    // The count equals the number of prepared answers, so each was used and no further download
    // was tried.
    EXPECT_EQ(doubles.journal->count("updater.downloadTessabandInstaller " + setupPath()),
              c.downloads.size());
    EXPECT_EQ(doubles.notifier->proxyQuestions.size(), c.questions);
    const auto after = calls();
    const std::vector<std::string> cancels(after.begin() + static_cast<std::ptrdiff_t>(callsBefore),
                                           after.end());
    // Compares the whole list of new requests, so an unlaunched update must not send a reservation
    // request either.
    EXPECT_EQ(cancels, c.launched ? std::vector<std::string>{"cancelAutoRun"} : std::vector<std::string>{});
    // The double shows a missing value as a dash; a kept flag still reads 1.
    EXPECT_EQ(doubles.repository->value(Repository::kExistUpdate), c.launched ? "-" : "1");
    EXPECT_EQ(doubles.journal->count("installer.runSilently " + setupPath()), c.launched ? 1u : 0u);
    if (c.launched) {
      // The hand-over comes after the reservation's cancellation and the deletion.
      const auto order = doubles.journal->only({"repository.deleteExistUpdate", "installer.runSilently"});
      // The filter keeps journal order, so with the deletion in front the setup was not started
      // before the flag was gone.
      EXPECT_EQ(order.front(), "repository.deleteExistUpdate");
    }
  }
}

// Follows the credentials through two refusals: what the notifier answers must be in the shared
// setting by the next download, and the next question must carry the user id that just failed.
TEST_F(ModelApiTest, SilentUpdateGivesTheNextDownloadTheNewCredentialsAndAsksWithTheLastOnes) {
  const std::wstring url = L"http://proxy.model.test:3128";
  doubles.updater->installerAnswers = {InstallerAnswer::sorvoError(407, url),
                                       InstallerAnswer::sorvoError(407, url), InstallerAnswer::succeeded()};
  doubles.notifier->proxyAnswers = {std::make_shared<ProxyAuthInfo>(L"logon", L"first", L"Pw-One-7", true),
                                    std::make_shared<ProxyAuthInfo>(L"logon", L"second", L"Pw-Two-7", false)};
  ASSERT_TRUE(model->updateTessabandSilently());

  ASSERT_EQ(doubles.updater->credentialsSeen.size(), 3u);
  // The first attempt goes out with an empty id and password, because nothing has been asked yet.
  EXPECT_EQ(doubles.updater->credentialsSeen[0], std::make_pair(std::wstring(), std::wstring()));
  EXPECT_EQ(doubles.updater->credentialsSeen[1],
            std::make_pair(std::wstring(L"first"), std::wstring(L"Pw-One-7")));
  EXPECT_EQ(doubles.updater->credentialsSeen[2],
            std::make_pair(std::wstring(L"second"), std::wstring(L"Pw-Two-7")));
  ASSERT_EQ(doubles.notifier->proxyQuestions.size(), 2u);
  EXPECT_EQ(doubles.notifier->proxyQuestions[0].proxyUrl, url);
  EXPECT_TRUE(doubles.notifier->proxyQuestions[0].firstTry);
  // Only the first question is marked as a first try; the second comes after the credentials of
  // the first were refused.
  EXPECT_FALSE(doubles.notifier->proxyQuestions[1].firstTry);
  EXPECT_EQ(doubles.notifier->proxyQuestions[1].lastUserId, L"first");
  EXPECT_EQ(doubles.proxySetting->getProxyUrl(), url);
  // The first answer had registration set and the second did not, so false shows that the later
  // answer replaced the earlier one.
  EXPECT_FALSE(doubles.proxySetting->isRegistration());

  // Neither password reaches a log line or the journal.
  const std::string all = tessaband::test::LogCapture::text();
  for (const char* pw : {"Pw-One-7", "Pw-Two-7"}) {
    EXPECT_EQ(all.find(pw), std::string::npos) << pw;
    for (const auto& e : doubles.journal->entries()) EXPECT_EQ(e.find(pw), std::string::npos) << e;
  }
}

// Shown by the notifier: the reservation is cancelled and the flag deleted. Not shown (the notifier
// cannot be reached): the update stays pending, its flag kept and the reservation asked for.
TEST_F(ModelApiTest, NotifyUpdateAvailableCancelsTheReservationDeletesTheFlagOnlyOnceShown) {
  for (const bool notifierAnswer : {true, false}) {
    SCOPED_TRACE(notifierAnswer);
    doubles.journal->clear();
    doubles.repository->setNumber(Repository::kExistUpdate, 1);
    doubles.notifier->existUpdateResult = notifierAnswer;
    const std::size_t before = calls().size();
    EXPECT_EQ(model->notifyUpdateAvailable(), notifierAnswer);
    // One request in either outcome, so the last entry of the list is the one this call made.
    EXPECT_EQ(calls().size(), before + 1);
    EXPECT_EQ(calls().back(), notifierAnswer ? "cancelAutoRun" : "reserveAutoRun");
    EXPECT_EQ(doubles.repository->value(Repository::kExistUpdate), notifierAnswer ? "-" : "1");
    // The notifier is asked before the flag is deleted; in the other order a failed notification
    // would lose the pending update.
    EXPECT_EQ(doubles.journal->changes(),
              notifierAnswer
                  ? (std::vector<std::string>{"notifier.notifyExistUpdate", "repository.deleteExistUpdate"})
                  : std::vector<std::string>{"notifier.notifyExistUpdate"});
  }
}

TEST_F(ModelApiTest, ReserveAutorunAsksTheServiceWithoutWaiting) {
  // The request is recorded but its callback is held back, so a reserveAutorun that waited for the
  // answer would not return. The fake framework runs the held callback when it is destroyed.
  framework->answerFor = [](const FakeFramework::Call&) { return FakeFramework::Answer::Silent; };
  model->reserveAutorun();
  EXPECT_EQ(calls(), std::vector<std::string>{"reserveAutoRun"});
}

TEST_F(ModelApiTest, ForwardsTheSimpleQuestions) {
  EXPECT_EQ(model->getSoftwareId(), tessaband::test::kDoublesSoftwareId);
  EXPECT_EQ(model->getWordingDirectoryPath(L"/x/ext_info/ubek.json"), L"/x/ext_info/wording/");
  std::wstring version;
  ErrorDetails details = ErrorDetails::unspecifiedError();
  EXPECT_TRUE(model->registerAutoUpdateCheck(version, details).isSuccess());
  EXPECT_EQ(version, L"2.0.0.0");
  EXPECT_TRUE(model->unregisterAutoUpdateCheck(details).isSuccess());
  tessaband::helmswardn::SoftInfoResult pair;
  EXPECT_TRUE(model->downloadUpdateInfo(pair, details).isSuccess());
  model->getUpdatedProgramList();
  model->getAvailableProgramList();
  // The calls must reach the doubles in the order made above, each one once, with the path passed
  // on unchanged.
  EXPECT_EQ(doubles.journal->only({"updater.", "programs."}),
            (std::vector<std::string>{"updater.getWordingDirectoryPath /x/ext_info/ubek.json",
                                      "updater.registerAutoUpdateCheck", "updater.unregisterAutoUpdateCheck",
                                      "updater.downloadUpdateInfo", "programs.getUpdatedProgramList",
                                      "programs.getAvailableProgramList"}));
}

TEST_F(ModelApiTest, AfterTheHandOverEveryFrameworkOperationFailsAtOnceWithOneErrorLine) {
  auto taken = model->takePluginFramework();
  // The taker gets the same object that SetUp created, and a second take finds nothing left.
  ASSERT_EQ(taken.get(), framework);
  EXPECT_FALSE(model->takePluginFramework());
  // Compared again after the loop: none of the operations may reach the framework, although it is
  // still alive in the taker's hands.
  const std::size_t before = framework->calls().size();
  doubles.journal->clear();

  struct Case {
    std::string name;
    std::function<bool()> run;  // true when the operation answered its failure
  };
  std::wstring version;
  tessaband::helmswardn::SoftInfoResult pair;
  // The details start as no error, so the code 1000 can only come from the failed call. An
  // operation without a result is judged by what it left unstored, or, for reserveAutorun, by its
  // log line alone. The callback given to withPluginFramework fails the test if it runs.
  const std::vector<Case> cases = {
      {"downloadUpdateInfo",
       [&] {
         ErrorDetails d = ErrorDetails::noError();
         return !model->downloadUpdateInfo(pair, d).isSuccess() && d.code().text() == L"1000";
       }},
      {"downloadTessabandInstaller",
       [&] {
         ErrorDetails d = ErrorDetails::noError();
         return !model->downloadTessabandInstaller(L"/x/setup.exe", d).isSuccess() &&
                d.code().text() == L"1000";
       }},
      {"registerAutoUpdateCheck",
       [&] {
         ErrorDetails d = ErrorDetails::noError();
         return !model->registerAutoUpdateCheck(version, d).isSuccess() && d.code().text() == L"1000";
       }},
      {"unregisterAutoUpdateCheck",
       [&] {
         ErrorDetails d = ErrorDetails::noError();
         return !model->unregisterAutoUpdateCheck(d).isSuccess() && d.code().text() == L"1000";
       }},
      {"updateTessabandSilently", [&] { return !model->updateTessabandSilently(); }},
      {"notifyUpdateAvailable", [&] { return !model->notifyUpdateAvailable(); }},
      {"reserveAutorun",
       [&] {
         model->reserveAutorun();
         return true;
       }},
      {"setUpdatableDriversNotificationSetting",
       [&] {
         model->setUpdatableDriversNotificationSetting(true);
         return !doubles.repository->has(Repository::kUpdatableDriversNotificationSetting);
       }},
      {"setLogTransmissionSetting",
       [&] {
         model->setLogTransmissionSetting(true);
         return !doubles.repository->has(Repository::kLogTransmissionSetting);
       }},
      {"withPluginFramework", [&] { return !model->withPluginFramework([](auto&) { ADD_FAILURE(); }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t lines = errorLines();
    EXPECT_TRUE(c.run());
    // Exactly one error line: a silent failure and one reported at two levels are both wrong.
    EXPECT_EQ(errorLines(), lines + 1);
  }
  EXPECT_EQ(framework->calls().size(), before);
  // Neither the repository nor the notifier may have been changed or asked by the failed
  // operations.
  EXPECT_EQ(doubles.journal->changes(), std::vector<std::string>{});
  // The model deletes nothing more: the framework lives on with its taker.
  model.reset();
  EXPECT_EQ(doubles.journal->count("~framework"), 0u);
  // Runs the framework's destructor, which writes the one journal entry expected next.
  taken.reset();
  EXPECT_EQ(doubles.journal->count("~framework"), 1u);
}

// Two threads prove the order without sleeping: one is held inside a download, the other asks for
// the framework meanwhile, and the journal tells which finished first.
TEST_F(ModelApiTest, HandOverWaitsUntilTheRunningUpdateCheckHasEnded) {
  std::mutex m;
  std::condition_variable cv;
  bool inside = false;
  bool release = false;
  // Runs on the checking thread in the middle of the download. It reports that it is inside, then
  // waits, giving up the mutex, until the test allows it to go on.
  doubles.updater->whileDownloading = [&] {
    std::unique_lock<std::mutex> lock(m);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    doubles.journal->add("check ends");
  };
  auto check = std::async(std::launch::async, [&] {
    tessaband::helmswardn::SoftInfoResult pair;
    ErrorDetails d = ErrorDetails::unspecifiedError();
    return model->downloadUpdateInfo(pair, d).isSuccess();
  });
  {
    // Waiting here ensures the check is already under way; a hand-over that came first would make
    // it fail instead.
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return inside; });
  }
  bool handing = false;
  auto handOver = std::async(std::launch::async, [&] {
    {
      std::lock_guard<std::mutex> lock(m);
      // Set just before the framework is asked for, so the check is not released until the second
      // thread has reached that point.
      handing = true;
    }
    cv.notify_all();
    auto taken = model->takePluginFramework();
    doubles.journal->add("handed over");
    return taken;
  });
  // The hand-over cannot finish while the check is inside the framework: it needs the check's end,
  // which comes only after the release below; the journal shows the order.
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return handing; });
    // Changed under the mutex that the waiting hook uses, so the wake-up cannot slip between its
    // test of the condition and its wait.
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(check.get());
  auto taken = handOver.get();
  EXPECT_TRUE(taken);
  // A take that did not wait could write its entry ahead of the other, or return while the check
  // was still using the framework.
  EXPECT_EQ(doubles.journal->only({"check ends", "handed over"}),
            (std::vector<std::string>{"check ends", "handed over"}));
}

TEST_F(ModelApiTest, ReleasesTheSevenPartsInOrderThenTheFramework) {
  // The doubles drop their own references first, so the model holds the last ones and its reset
  // really destroys the parts.
  doubles.releaseAll();
  model.reset();
  // Only destructor entries start with a tilde. The framework must come last, so that no listed
  // part is destroyed after it.
  EXPECT_EQ(doubles.journal->only({"~"}),
            (std::vector<std::string>{"~programs", "~service", "~updater", "~installer", "~notifier",
                                      "~repository", "~framework"}));
}

}  // namespace

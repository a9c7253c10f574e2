// The three request screens over scripted requests: the update check from the main dialog and at
// start (splash), and the installer download. The test thread plays the GUI thread and the
// request thread: it steps the request and hands the controller the notifications the journal
// shows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "flowui/UIEvent.h"
#include "installer/helmswardn/model/Repository.h"
#include "installer/helmswardn/screens/ChangeScreenInfo.h"
#include "installer/helmswardn/screens/CheckUpdateControllers.h"
#include "installer/helmswardn/screens/DownloadInstallerPanelController.h"
#include "installer/helmswardn/screens/common/ProgramListGrids.h"
#include "installer/helmswardn/screens/tests/screens_fixture.h"
#include "wording/LangDBManager.h"

namespace tessaband::helmswardn {
namespace {

namespace fs = std::filesystem;
using flowui::UIEvent;
using tessaband::test::ScriptedRequest;
using test::makeEvent;
using Lines = std::vector<std::wstring>;

// Goes through the real list parser instead of filling a SoftInfo by hand, so the record has to
// keep the nested shape with basic_soft_info. The version is the one field that the tests vary.
std::shared_ptr<sorvo::SoftInfo> softInfo(const std::string& version) {
  nlohmann::json list = nlohmann::json::array();
  list.push_back({{"basic_soft_info", {{"software_id", "TB-SOFT-0001"}, {"version", version}}}});
  return sorvo::SoftInfo::parseList(list).at(0);
}

// The two halves of a check result. Without a package the second is null, which the "no package"
// outcome expects to end in an error although the version is newer.
SoftInfoResult offer(const std::string& version, bool withPackage = true) {
  return {softInfo(version), withPackage ? std::make_shared<sorvo::SoftExtInfo>() : nullptr};
}

// Builds the expected parameter with the same class that supplies the dialog's data, so the tests
// don't depend on how toString joins the four fields. The code may carry a cause, as in "1002:
// wording/en.json: No space left on device".
std::wstring errorText(const std::wstring& result, const std::wstring& message, const std::wstring& code,
                       const std::wstring& cancel) {
  return SubDialogEventData(result, message, code, cancel).toString();
}

// A container that notes, when the updatable list is filled, what the wording then says.
class SpyContainer : public flowui::ViewModelContainer {
 public:
  std::function<void()> onListLookup;
  bool getModel(const std::wstring& name, std::shared_ptr<flowui::ViewModel>& model) const override {
    // Runs before the lookup itself, so it sees the state just before the list can be filled. It
    // fires for any caller, including rows() below, so a test must read what the hook noted before
    // it counts rows.
    if (name == L"updatable_program_list" && onListLookup) onListLookup();
    return ViewModelContainer::getModel(name, model);
  }
};

class NetworkScreensTest : public test::ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    // One container under two pointers: spy gives access to the hook, models is what the
    // controllers receive. The swap has to come before the models are added, or they would land in
    // the container being replaced.
    spy = std::make_shared<SpyContainer>();
    models = spy;
    for (const wchar_t* name :
         {L"check_update_closing", L"launch_program_closing", L"download_installer_closing"}) {
      // The closing button starts enabled; the tests later read the name of the selected choice
      // through value().
      models->addModel(std::make_shared<flowui::SingleSelectListModel>(
          name, L"closing_button_enabled",
          std::vector<flowui::SingleSelectListModel::Choice>{{L"closing_button_enabled", nullptr},
                                                             {L"closing_button_disabled", nullptr}},
          nullptr));
    }
    for (const wchar_t* name :
         {L"check_update_progress_message", L"check_update_progress_bar", L"launch_program_progress_message",
          L"launch_program_progress_bar", L"download_installer_progress_message",
          L"download_installer_progress_submessage", L"download_installer_progress_bar",
          L"download_installer_progress_percent", L"downloaded_mbytes", L"download_mbytes"}) {
      models->addModel(std::make_shared<flowui::StringModel>(name, L"", true, 0, nullptr));
    }
    // This panel description serves to put the updatable list into the shared container, where
    // rows() finds it again by name.
    flowui::PanelInfo list(flowui::ID(L"updatable_program"), models, nullptr, LangDB::create({}, {}));
    appendUpdatableProgramList(list);
  }

  template <typename T>
  std::shared_ptr<T> show(const std::wstring& panel) {
    // create gives null when it refuses its arguments. The expectation above the early return
    // records that, and the caller gets null instead of a crash on the event below.
    auto controller = T::create(panel, models, engine->model, {});
    EXPECT_TRUE(controller && controller->setNotification(notification));
    if (!controller) return nullptr;
    // Stored before the event goes out, because deliver and deliverLater build the expected
    // journal entry from the panel name and send to this controller.
    m_panel = panel;
    m_controller = controller;
    controller->receiveUIEvent(makeEvent(panel, UIEvent::POST_SHOW));
    return controller;
  }
  // The newest request of the current engine, so after a retry it is the second one. It is null
  // while no check or download has been started, which the splash test after an update relies on.
  std::shared_ptr<ScriptedRequest> request() { return engine->updater->lastRequest(); }
  // The model notification the request's change posted, as the GUI thread delivers it.
  void deliver() {
    ASSERT_TRUE(notification->waitFor(L"notifyModelChange(" + m_panel + L")"));
    // Cleared before the event is handled, so changes() afterwards shows what this delivery
    // caused, and the next wait cannot be satisfied by an old entry.
    notification->clear();
    m_controller->receiveUIEvent(makeEvent(m_panel, UIEvent::MODEL_NOTIFICATION));
  }
  // The delayed controller notification of a finished request.
  void deliverLater() {
    // The journal is not cleared here, unlike in deliver. The entry waited for stays in it, and
    // changes() filters it out.
    ASSERT_TRUE(notification->waitFor(L"notifyControllerChange(" + m_panel + L")"));
    m_controller->receiveUIEvent(makeEvent(m_panel, UIEvent::CONTROLLER_NOTIFICATION));
  }
  Lines changes() const {
    Lines out;
    for (const auto& e : notification->requests()) {
      // A test for the prefix: rfind from position 0 can match at the start alone. So
      // notifyControllerChange(check_update) is dropped and requestTransition(...) is kept.
      if (e.rfind(L"notify", 0) != 0) out.push_back(e);
    }
    return out;
  }
  std::wstring value(const std::wstring& name) const {
    std::wstring text;
    models->getString(name, text);
    return text;
  }
  // Gives 0 both for an empty list and for a model that is missing or of another type. The lookup
  // also runs the spy's hook.
  std::size_t rows() const {
    std::shared_ptr<flowui::ViewModel> model;
    if (!models->getModel(L"updatable_program_list", model)) return 0;
    auto table = std::dynamic_pointer_cast<flowui::ModelTableModel>(model);
    return table ? table->getRows().size() : 0;
  }

  std::shared_ptr<SpyContainer> spy;
  std::wstring m_panel;
  std::shared_ptr<flowui::PanelController> m_controller;
};

// How a check ends, on both screens.
struct Outcome {
  const char* what;
  // Sets up the doubles where the outcome needs it, then completes or fails the request. The
  // controller learns of it at the next deliver, so the doubles may be changed up to that point.
  std::function<void(tessaband::test::EngineDoubles&, ScriptedRequest&)> end;
  bool later;           // the change waits for the controller notification
  Lines checkChanges;   // "check_update"
  Lines splashChanges;  // "launch_program"
};

// Built at the first call and not at program start, so the errorText calls in it run inside a
// test.
const std::vector<Outcome>& outcomes() {
  static const std::vector<Outcome> table = {
      {"up to date",
       [](auto&, ScriptedRequest& r) { r.complete(offer("1.0.0.0")); },
       true,
       {L"requestClosePopupAndTransition(check_update,latest_tessaband,)"},
       {L"requestClosePopup(launch_program,launch_program)"}},
      {"older offer",
       [](auto&, ScriptedRequest& r) { r.complete(offer("0.9.0.0")); },
       true,
       {L"requestClosePopupAndTransition(check_update,latest_tessaband,)"},
       {L"requestClosePopup(launch_program,launch_program)"}},
      {"newer product",
       [](auto& d, ScriptedRequest& r) {
         d.programs->updatable = {
             std::make_shared<ProgramInfo>(L"prog_a", L"1.0", L"", L"desc_a", L"2.0", 1)};
         r.complete(offer("2.0.0.0"));
       },
       true,
       {L"requestClosePopupAndTransition(check_update,updatable_program,)"},
       {L"requestClosePopupAndTransition(launch_program,updatable_program,)"}},
      {"no package",
       [](auto&, ScriptedRequest& r) { r.complete(offer("2.0.0.0", false)); },
       false,
       {L"requestTransition(check_update,cant_try_again_error," +
        errorText(L"check_update_fail", L"unspecified_error", L"1000", L"check_update_cancel_message") +
        L")"},
       {L"requestTransition(launch_program,cant_try_again_error," +
        errorText(L"check_update_fail", L"unspecified_error", L"1000", L"check_update_cancel_message") +
        L")"}},
      {"extraction failed",
       [](auto& d, ScriptedRequest& r) {
         // The request itself completes well; the failure comes from the extraction that follows.
         // The dialog gets the code 1002, while the detail "bad zip" does not appear in its text.
         d.updater->extractCode = result::code::check_update_fail();
         d.updater->extractDetails = error::ErrorDetails(error::code::extract_zip_failed(), L"bad zip");
         r.complete(offer("2.0.0.0"));
       },
       false,
       {L"requestTransition(check_update,cant_try_again_error," +
        errorText(L"check_update_fail", L"unspecified_error", L"1002", L"check_update_cancel_message") +
        L")"},
       {L"requestTransition(launch_program,cant_try_again_error," +
        errorText(L"check_update_fail", L"unspecified_error", L"1002", L"check_update_cancel_message") +
        L")"}},
      // What made it fail stands beside the code.
      {"extraction failed on a full disk",
       [](auto& d, ScriptedRequest& r) {
         d.updater->extractCode = result::code::check_update_fail();
         d.updater->extractDetails = error::ErrorDetails(error::code::extract_zip_failed(), L"bad zip")
                                         .withCause(L"wording/en.json: No space left on device");
         r.complete(offer("2.0.0.0"));
       },
       false,
       {L"requestTransition(check_update,cant_try_again_error," +
        errorText(L"check_update_fail", L"unspecified_error",
                  L"1002: wording/en.json: No space left on device", L"check_update_cancel_message") +
        L")"},
       {L"requestTransition(launch_program,cant_try_again_error," +
        errorText(L"check_update_fail", L"unspecified_error",
                  L"1002: wording/en.json: No space left on device", L"check_update_cancel_message") +
        L")"}},
      {"forced update",
       [](auto&, ScriptedRequest& r) {
         // The message decides the screen here, not the codes: the network error below has the
         // same result code and the same error code 1000 but leads to try_again_error.
         r.fail(result::code::check_update_fail(),
                error::ErrorDetails(error::code::unspecified(),
                                    error::message::server_is_need_update_version(), L"", L""));
       },
       false,
       // The second request comes while the first is pending: the dialog controller refuses it.
       {L"requestClosePopupAndTransition(check_update,forcibly_update_program,)",
        L"requestTransition(check_update,cant_try_again_error," +
            errorText(L"check_update_fail", L"server_is_need_update_version", L"1000",
                      L"check_update_cancel_message") +
            L")"},
       {L"requestClosePopupAndTransition(launch_program,forcibly_update_program,)",
        L"requestTransition(launch_program,cant_try_again_error," +
            errorText(L"check_update_fail", L"server_is_need_update_version", L"1000",
                      L"check_update_cancel_message") +
            L")"}},
      {"network error",
       [](auto&, ScriptedRequest& r) {
         r.fail(result::code::check_update_fail(),
                error::ErrorDetails(error::code::unspecified(), error::message::cant_connect_network(), L"",
                                    L""));
       },
       false,
       {L"requestTransition(check_update,try_again_error," +
        errorText(L"check_update_fail", L"cant_connect_network", L"1000", L"check_update_cancel_message") +
        L")"},
       {L"requestTransition(launch_program,try_again_error," +
        errorText(L"check_update_fail", L"cant_connect_network", L"1000", L"check_update_cancel_message") +
        L")"}},
  };
  return table;
}

TEST_F(NetworkScreensTest, CheckOutcomesOnBothScreens) {
  for (const auto& o : outcomes()) {
    for (const bool splash : {false, true}) {
      SCOPED_TRACE(std::string(o.what) + (splash ? " (splash)" : " (check)"));
      // A fresh engine for each round, so the updatable programs or the extraction failure set by
      // one outcome do not reach the next.
      auto engine2 = std::make_unique<test::ScreenEngine>();
      std::swap(engine, engine2);
      notification->clear();
      if (splash) {
        show<LaunchSplashPanelController>(L"launch_program");
      } else {
        show<CheckUpdatePanelController>(L"check_update");
      }
      ASSERT_TRUE(request());
      request()->start();
      // The start's own notification is delivered first. Otherwise the next deliver could take
      // that entry for the one that the ending posts.
      deliver();
      o.end(*engine, *request());
      deliver();
      if (o.later) {
        // After a success the change must still be pending: the model notification alone moves no
        // screen. Errors skip this wait and show their dialog at once.
        EXPECT_TRUE(changes().empty());
        deliverLater();
      }
      EXPECT_EQ(changes(), splash ? o.splashChanges : o.checkChanges);
      const std::wstring prefix = splash ? L"launch_program" : L"check_update";
      if (o.later) {
        // While the change is pending the bar is full and the closing button is disabled.
        EXPECT_EQ(value(prefix + L"_closing"), L"closing_button_disabled");
        EXPECT_EQ(value(prefix + L"_progress_bar"), L"100");
      }
      // The controller goes before the engine it was created with: after the swap engine2 holds
      // that engine and destroys it at the end of the round.
      m_controller.reset();
      std::swap(engine, engine2);
    }
  }
}

TEST_F(NetworkScreensTest, TheOverlayComesOnlyOnSuccessAndBeforeTheFill) {
  const fs::path installed = machine->path() / "wording";
  const fs::path info = machine->path() / "ext_info";
  fs::create_directories(installed);
  fs::create_directories(info / "wording");
  // The same key, prog_a, stands in the installed and in the package wording with different texts,
  // so a lookup tells which of the two is in force.
  std::ofstream(installed / "wording.json") << R"({"default": "english", "locales": []})";
  std::ofstream(installed / "english.json") << R"({"prog_a": "Installed wording"})";
  std::ofstream(info / "wording" / "english.json") << R"({"prog_a": "Package wording"})";
  auto wording = LangDBManager::createLangDBManager(nullptr, installed.wstring());
  ASSERT_TRUE(wording);
  engine->model->m_lang_db_manager = wording;
  // The test writes no ubek.json; what counts is the folder the path names, since the package's
  // wording folder stands beside it.
  engine->updater->extractedPath = (info / "ubek.json").wstring();
  engine->programs->updatable = {std::make_shared<ProgramInfo>(L"prog_a", L"1.0", L"", L"desc_a", L"2.0", 0)};
  std::wstring atFill;
  // The lambda refers to locals of this test, so the list must not be looked up once the body has
  // returned.
  spy->onListLookup = [&] { atFill = wording->getLangDB()->lookup(L"prog_a", {}); };

  // A failed extraction lays nothing over the wording.
  engine->updater->extractCode = result::code::check_update_fail();
  show<CheckUpdatePanelController>(L"check_update");
  request()->start();
  deliver();
  request()->complete(offer("2.0.0.0"));
  deliver();
  EXPECT_EQ(wording->getLangDB()->lookup(L"prog_a", {}), L"Installed wording");
  // The failed extraction left the list empty as well. This lookup runs the hook and sets atFill
  // to the installed wording, which the later fill has to overwrite.
  EXPECT_EQ(rows(), 0u);

  engine->updater->extractCode = result::code::succes();
  notification->clear();
  // The retry goes to the same controller and makes a second request, which request() returns from
  // here on. The extraction code was changed before it, so this round succeeds.
  m_controller->receiveUIEvent(makeEvent(L"try_again_error_retry", UIEvent::VALUE));
  request()->start();
  deliver();
  request()->complete(offer("2.0.0.0"));
  deliver();
  // Has to stand before the rows() call, whose own lookup would set atFill again and hide what the
  // wording said at the fill.
  EXPECT_EQ(atFill, L"Package wording");
  EXPECT_EQ(rows(), 1u);
  deliverLater();
  EXPECT_EQ(changes(), Lines{L"requestClosePopupAndTransition(check_update,updatable_program,)"});
}

TEST_F(NetworkScreensTest, CheckWithoutUsableResultReportsTheMissingInformation) {
  auto controller = show<CheckUpdatePanelController>(L"check_update");
  // A record of another type holds no update information.
  ScriptedRequest other([] {}, std::wstring(), result::code::check_update_fail());
  other.start();
  other.complete(std::wstring(L"not a pair"));
  notification->clear();
  // The change passed in is the one meant for a good result. Since the record cannot be read as an
  // offer, the error dialog with code 1004 takes its place.
  controller->checkUpdatableProgramList(
      other.receiver(), ChangeScreenInfo(L"latest_tessaband", ChangeScreenInfo::ClosePopupAndTransition));
  EXPECT_EQ(changes(), Lines{L"requestTransition(check_update,cant_try_again_error," +
                             errorText(L"check_update_fail", L"unspecified_error", L"1004",
                                       L"check_update_cancel_message") +
                             L")"});
  EXPECT_NE(logs().find("code\t\t= 1004"), std::string::npos) << logs();
}

TEST_F(NetworkScreensTest, CheckCancelAndInterruption) {
  show<CheckUpdatePanelController>(L"check_update");
  request()->start();
  deliver();
  m_controller->receiveUIEvent(makeEvent(L"check_update", UIEvent::CLOSING));
  // The pause takes effect inside the event, before anything is delivered. The cancel dialog
  // follows with the notification that the pause posted.
  EXPECT_EQ(request()->status(), ASYNC_STATUS_PAUSED);
  deliver();
  EXPECT_EQ(changes(), Lines{L"requestTransition(check_update,cancel_dialog,check_update_cancel_message)"});
  notification->clear();
  m_controller->receiveUIEvent(makeEvent(L"cancel_yes", UIEvent::VALUE));
  EXPECT_EQ(request()->status(), ASYNC_STATUS_INTERRUPTED);
  deliver();
  // The result is empty after an interruption, unlike the closing of the splash after a check,
  // which passes the panel's name.
  EXPECT_EQ(changes(), Lines{L"requestClosePopup(check_update,)"});
}

TEST_F(NetworkScreensTest, SplashProgressRunsFromTenToAHundred) {
  show<LaunchSplashPanelController>(L"launch_program");
  // The bar stands at 10 as soon as the splash is shown, before the check reports anything.
  EXPECT_EQ(value(L"launch_program_progress_bar"), L"10");
  request()->start();
  deliver();
  // The check's 0 to 100 is laid over the remaining 90 points and rounded down: 50 gives 10 + 45 =
  // 55, 1 gives 10.9 and shows 10, 99 gives 99.1 and shows 99.
  const std::vector<std::pair<std::uint32_t, std::wstring>> cases = {
      {0, L"10"}, {1, L"10"}, {50, L"55"}, {99, L"99"}, {100, L"100"}};
  for (const auto& [percent, shown] : cases) {
    request()->progress(percent);
    deliver();
    EXPECT_EQ(value(L"launch_program_progress_bar"), shown) << percent;
    EXPECT_EQ(value(L"launch_program_progress_message"), L"launch_program_progress_message_check_update");
  }
}

TEST_F(NetworkScreensTest, SplashAfterAnUpdateShowsTheResultListWithoutACheck) {
  // Set before the splash is shown, because the showing decides whether a check runs. It also
  // removes the number, as checked below.
  engine->repository->setNumber(Repository::kNotLaunchedSinceLastUpdated, 1);
  show<LaunchSplashPanelController>(L"launch_program");
  EXPECT_FALSE(request()) << "no check runs";
  EXPECT_EQ(value(L"launch_program_progress_bar"), L"100");
  EXPECT_EQ(value(L"launch_program_closing"), L"closing_button_disabled");
  EXPECT_FALSE(engine->repository->has(Repository::kNotLaunchedSinceLastUpdated));
  // Without a request there is no model notification to deliver, yet the change still arrives
  // through the delayed controller notification.
  deliverLater();
  EXPECT_EQ(changes(), Lines{L"requestClosePopupAndTransition(launch_program,updated_program,)"});
  // A later showing of the splash starts nothing.
  m_controller->receiveUIEvent(makeEvent(L"launch_program", UIEvent::POST_SHOW));
  EXPECT_FALSE(request());
}

TEST_F(NetworkScreensTest, SplashStartsOnceAndTheCheckClearsTheProxyCredentials) {
  engine->proxySetting->setUserId(L"old");
  engine->proxySetting->setUserIdGiven(true);
  show<LaunchSplashPanelController>(L"launch_program");
  // The old user id is gone as soon as the check has been created, before the request is started.
  EXPECT_EQ(engine->proxySetting->getUserId(), L"");
  EXPECT_FALSE(engine->proxySetting->isUserIdGiven());
  request()->start();
  deliver();
  request()->fail(
      result::code::check_update_fail(),
      error::ErrorDetails(error::code::unspecified(), error::message::cant_connect_network(), L"", L""));
  deliver();
  // The failed request is over at this point, so it is not a running request that holds the second
  // check back. The base screen alone would start again here; the splash does not.
  m_controller->receiveUIEvent(makeEvent(L"launch_program", UIEvent::POST_SHOW));
  EXPECT_EQ(engine->updater->requests().size(), 1u) << "a second showing starts no second check";
  m_controller->receiveUIEvent(makeEvent(L"try_again_error_retry", UIEvent::VALUE));
  EXPECT_EQ(engine->updater->requests().size(), 2u) << "the retry does";
}

// ---- the download ----

TEST_F(NetworkScreensTest, DownloadPhases) {
  show<DownloadInstallerPanelController>(L"download_installer");
  EXPECT_EQ(value(L"download_installer_progress_percent"), L"download_installer_progress_percent");
  request()->start();
  deliver();
  struct Phase {
    std::uint32_t percent;
    std::wstring message;
    std::wstring submessage;
    std::wstring downloaded;
    std::wstring total;
  };
  // The values stand on both sides of the limits: 20 is still getinfo and 21 already getfile, 99
  // is still getfile and 100 is extractfile. The order matters, since the last phase expects the
  // sizes 12.1 and 12.3 left by the one before.
  const std::vector<Phase> phases = {
      {20, L"download_installer_progress_message_getinfo", L"", L"", L""},
      {21, L"download_installer_progress_message_getfile", L"download_installer_progress_submessage", L"0.5",
       L"12.3"},
      {99, L"download_installer_progress_message_getfile", L"download_installer_progress_submessage", L"12.1",
       L"12.3"},
      {100, L"download_installer_progress_message_extractfile", L"", L"12.1", L"12.3"},
  };
  for (const auto& p : phases) {
    const bool middle = !p.submessage.empty();
    // Sizes are sent in the middle phases alone; the others send empty strings, which must not
    // overwrite the sizes shown.
    request()->progress(p.percent, middle ? p.downloaded : L"", middle ? p.total : L"");
    deliver();
    EXPECT_EQ(value(L"download_installer_progress_bar"), std::to_wstring(p.percent));
    EXPECT_EQ(value(L"download_installer_progress_message"), p.message) << p.percent;
    EXPECT_EQ(value(L"download_installer_progress_submessage"), p.submessage) << p.percent;
    // Outside the download the sizes keep what they showed.
    EXPECT_EQ(value(L"downloaded_mbytes"), p.downloaded) << p.percent;
    EXPECT_EQ(value(L"download_mbytes"), p.total) << p.percent;
  }
}

TEST_F(NetworkScreensTest, DownloadCompletion) {
  struct Case {
    const char* what;
    std::wstring path;
    bool launches;
    Lines changes;
    const char* line;  // in the error block of the log
  };
  const std::vector<Case> cases = {
      {"launched",
       L"/opt/tessaband/_temp/installer/setup.exe",
       true,
       {L"requestClosePopup(download_installer,download_installer_completed)"},
       nullptr},
      {"not launched",
       L"/opt/tessaband/_temp/installer/setup.exe",
       false,
       {L"requestTransition(download_installer,cant_try_again_error," +
        errorText(L"launch_installer_fail", L"unspecified_error", L"1007",
                  L"download_installer_cancel_message") +
        L")"},
       "code\t\t= 1007"},
      {"no path",
       L"",
       true,
       {L"requestTransition(download_installer,cant_try_again_error," +
        errorText(L"launch_installer_fail", L"unspecified_error", L"1004",
                  L"download_installer_cancel_message") +
        L")"},
       "code\t\t= 1004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto engine2 = std::make_unique<test::ScreenEngine>();
    std::swap(engine, engine2);
    // Taken anew for each case, so the error block of an earlier case cannot satisfy the search
    // below.
    const std::size_t mark = tessaband::test::LogCapture::mark();
    // Decides what the installer double reports when it is run, so it has to be set before the
    // completion is delivered.
    engine->installer->runResult = c.launches;
    show<DownloadInstallerPanelController>(L"download_installer");
    request()->start();
    deliver();
    request()->complete(c.path);
    deliver();
    EXPECT_EQ(value(L"download_installer_progress_bar"), L"100");
    EXPECT_EQ(value(L"download_installer_closing"), L"closing_button_disabled");
    // With a path the installer is run exactly once, even when the launch then fails. With an
    // empty path it is not run at all and the case ends with code 1004 instead of 1007.
    EXPECT_EQ(engine->journal->count("installer.run " + StringUtl::toUtf8(c.path)), c.path.empty() ? 0u : 1u);
    // Here a failed launch also waits for the controller notification, whereas the errors after an
    // update check appear at once.
    EXPECT_TRUE(changes().empty());
    deliverLater();
    EXPECT_EQ(changes(), c.changes);
    const std::string logged = tessaband::test::LogCapture::since(mark);
    if (c.line) {
      EXPECT_NE(logged.find(c.line), std::string::npos) << logged;
      EXPECT_NE(logged.find("[Error]"), std::string::npos) << logged;
    }
    // Released before the swap, because the engine it was created with ends together with engine2
    // at the close of the round.
    m_controller.reset();
    std::swap(engine, engine2);
    notification->clear();
  }
}

TEST_F(NetworkScreensTest, DownloadCancelAndErrors) {
  show<DownloadInstallerPanelController>(L"download_installer");
  request()->start();
  deliver();
  m_controller->receiveUIEvent(makeEvent(L"download_installer", UIEvent::CLOSING));
  deliver();
  EXPECT_EQ(changes(),
            Lines{L"requestTransition(download_installer,cancel_dialog,download_installer_cancel_message)"});
  notification->clear();
  m_controller->receiveUIEvent(makeEvent(L"cancel_no", UIEvent::VALUE));
  EXPECT_EQ(request()->status(), ASYNC_STATUS_RUNNING);
  // Takes the notification of the resume out of the journal, so that the next deliver waits for
  // the one the failure posts.
  deliver();
  // The message selects the proxy dialog, although the error code is the same 1000 as for other
  // unspecified errors.
  request()->fail(result::code::download_installer_fail(),
                  error::ErrorDetails(error::code::unspecified(),
                                      error::message::proxy_authentication_required(), L"", L""));
  deliver();
  EXPECT_EQ(changes(), Lines{L"requestTransition(download_installer,proxy_authentication_dialog," +
                             errorText(L"download_installer_fail", L"proxy_authentication_required", L"1000",
                                       L"download_installer_cancel_message") +
                             L")"});
  notification->clear();
  m_controller->receiveUIEvent(makeEvent(L"proxy_authentication_cancel", UIEvent::VALUE));
  // Refusing the proxy dialog closes the panel with its own name as the result.
  EXPECT_EQ(changes(), Lines{L"requestClosePopup(download_installer,download_installer)"});
}

TEST_F(NetworkScreensTest, NoControllerWithoutModelApi) {
  // The container is valid here, so the null third argument alone makes create return null. show()
  // passes the engine's model in that place.
  EXPECT_FALSE(CheckUpdatePanelController::create(L"check_update", models, nullptr, {}));
  EXPECT_FALSE(LaunchSplashPanelController::create(L"launch_program", models, nullptr, {}));
  EXPECT_FALSE(DownloadInstallerPanelController::create(L"download_installer", models, nullptr, {}));
}

}  // namespace
}  // namespace tessaband::helmswardn

// The network-access base over a small test screen whose request the test plays by hand: the status
// dispatch, the delayed screen change, pausing on closing, the dialog answers and the log lines.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/InstanceTiming.h"
#include "installer/helmswardn/model/tests/engine_doubles.h"
#include "installer/helmswardn/screens/NetworkAccessPanelController.h"
#include "installer/helmswardn/screens/tests/screens_fixture.h"
#include "testsupport/log_capture.h"

namespace tessaband::helmswardn {
namespace {

using flowui::UIEvent;
using test::Journal;
using test::makeEvent;

// GoogleTest takes ownership of the environment and sets it up before the first test. The static
// initialiser registers it before main can run the tests; the pointer itself just lets the call
// stand at namespace scope.
const auto* const kLogs =
    ::testing::AddGlobalTestEnvironment(new tessaband::test::LogCaptureEnvironment(L"netscreen"));

const wchar_t* const kPanel = L"net";
// The journal records calls as text, so these strings must match its entries letter for letter.
// deliverModelNotifications counts the first; the delay tests count or wait for the second.
const std::wstring kModelChange = L"notifyModelChange(net)";
const std::wstring kControllerChange = L"notifyControllerChange(net)";

// Journals every hook into `hooks` (test thread only) and runs its requests as scripted requests
// with a text result.
class TestScreen : public NetworkAccessPanelController {
 public:
  TestScreen(std::shared_ptr<flowui::ViewModelContainer> models, std::wstring closeResult)
      : NetworkAccessPanelController(kPanel, std::move(models), nullptr, {}, std::move(closeResult)) {}

  void onStart() override {
    hooks.push_back(L"onStart");
    // Starting from here makes the first POST_SHOW leave two hooks in order, onStart then
    // startRequest. A retry from an error dialog leaves startRequest alone, which is how the tests
    // tell the two ways in apart.
    startRequest();
  }
  void onProgress(const AsyncProgress progress) override {
    hooks.push_back(L"onProgress(" + progress.getProgressText() + L")");
  }
  void onCompleted(const std::shared_ptr<RequestResponseReceiver> receiver) override {
    std::wstring value;
    receiver->getInfo()->getResult(value);
    hooks.push_back(L"onCompleted(" + value + L")");
    // The base applies this change at a later CONTROLLER_NOTIFICATION. nextChange may be null, as
    // in the tests that look at the delay alone; the delayed notification is still posted then.
    m_pendingScreenChange = nextChange;
  }
  void onPaused() override { hooks.push_back(L"onPaused"); }
  void onInterrupted() override { hooks.push_back(L"onInterrupted"); }
  void onError(const result::Code code, const error::ErrorDetails details) override {
    hooks.push_back(L"onError(" + code.text() + L"," + details.code().text() + L")");
  }
  void startRequest() override {
    hooks.push_back(L"startRequest");
    // The notifier ties the request to this screen: its status changes reach the journal as
    // notifyModelChange(net). The vector keeps ended requests alive, so a test can still read
    // their status after the base has emptied its own two fields.
    requests.push_back(std::make_shared<tessaband::test::ScriptedRequest>(
        getModelChangeNotifier(), std::wstring(), result::code::check_update_fail()));
    m_manipulator = requests.back()->manipulator();
    m_responseReceiver = requests.back()->receiver();
  }

  // A paused request still counts as one. After completion, interruption or an error the base has
  // emptied the fields and this is false.
  bool hasRequest() const { return m_manipulator && m_responseReceiver; }
  // A reference, because a std::future cannot be copied and the base goes on using it. Waiting
  // needs a valid future, so a test completes a request first.
  std::future<void>& delayTask() { return m_delayTask; }

  std::vector<std::wstring> hooks;
  std::vector<std::shared_ptr<tessaband::test::ScriptedRequest>> requests;
  std::shared_ptr<ChangeScreenInfo> nextChange;
};

class NetworkAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    screen = std::make_shared<TestScreen>(models, L"close_result");
    ASSERT_TRUE(screen->setNotification(notification));
    // Taken last, so that logs() leaves out whatever earlier tests and the set-up wrote.
    mark = tessaband::test::LogCapture::mark();
  }

  // For a dialog answer the item holds the answer, such as cancel_yes, in place of the panel name.
  // An event can itself change the request's status, as CLOSING does by pausing it, so the
  // notifications that follow are delivered before returning.
  void send(std::uint32_t type, const std::wstring& item = kPanel) {
    screen->receiveUIEvent(makeEvent(item, type));
    deliverModelNotifications();
  }
  // Plays the GUI thread: one model notification for every one the request has sent.
  void deliverModelNotifications() {
    for (;;) {
      // Read afresh in each round, because handling one notification may post another. With two
      // entries sent and one delivered, one more event goes out and the next round returns.
      const Journal entries = notification->entries();
      const auto sent = static_cast<std::size_t>(std::count(entries.begin(), entries.end(), kModelChange));
      if (delivered >= sent) return;
      ++delivered;
      screen->receiveUIEvent(makeEvent(kPanel, UIEvent::MODEL_NOTIFICATION));
    }
  }
  // A step of the request on a thread of its own, as the request thread makes it, then its
  // notifications.
  void onRequestThread(const std::function<void(tessaband::test::ScriptedRequest&)>& step) {
    ASSERT_FALSE(screen->requests.empty());
    auto request = screen->requests.back();
    // The join ends the whole step before anything is delivered. The hooks are then called from
    // the test thread, so their vector needs no lock.
    std::thread([&] { step(*request); }).join();
    deliverModelNotifications();
  }
  // The screen shown and its request running.
  void showAndRun() {
    send(UIEvent::POST_SHOW);
    // The start posts a notification whose delivery adds onProgress(0) to the hooks. Tests that
    // compare hooks afterwards expect that entry or clear the list first.
    onRequestThread([](auto& r) { EXPECT_TRUE(r.start()); });
  }
  // Forgets the journal, and with it the notifications delivered.
  void clearJournal() {
    notification->clear();
    // Both must be reset together: with an empty journal and delivered still at 1, the next
    // notification would count as one sent and would not be handed over.
    delivered = 0;
  }
  std::size_t countOf(const std::wstring& entry) const {
    const Journal entries = notification->entries();
    return static_cast<std::size_t>(std::count(entries.begin(), entries.end(), entry));
  }
  std::string logs() const { return tessaband::test::LogCapture::since(mark); }

  std::shared_ptr<flowui::ViewModelContainer> models = std::make_shared<flowui::ViewModelContainer>();
  std::shared_ptr<test::LockedNotification> notification = std::make_shared<test::LockedNotification>();
  std::shared_ptr<TestScreen> screen;
  std::size_t delivered = 0;
  std::size_t mark = 0;
};

using Hooks = std::vector<std::wstring>;

TEST_F(NetworkAccessTest, StatusDispatch) {
  // Status 0: a notification before the request has started changes nothing.
  send(UIEvent::POST_SHOW);
  EXPECT_EQ(screen->hooks, (Hooks{L"onStart", L"startRequest"}));
  screen->receiveUIEvent(makeEvent(kPanel, UIEvent::MODEL_NOTIFICATION));
  EXPECT_EQ(screen->hooks.size(), 2u);
  EXPECT_TRUE(screen->hasRequest());

  // Each case: a started request, then one step, then its notification.
  struct Case {
    const char* name;
    std::function<void(tessaband::test::ScriptedRequest&)> step;
    std::wstring hook;
    bool keepsRequest;
  };
  const Case cases[] = {
      {"running", [](auto& r) { EXPECT_TRUE(r.progress(40)); }, L"onProgress(40)", true},
      {"paused", [](auto& r) { EXPECT_TRUE(r.manipulator()->pause()); }, L"onPaused", true},
      {"completed", [](auto& r) { EXPECT_TRUE(r.complete(std::wstring(L"value"))); }, L"onCompleted(value)",
       false},
      {"interrupted", [](auto& r) { EXPECT_TRUE(r.manipulator()->interrupt()); }, L"onInterrupted", false},
      {"error",
       [](auto& r) {
         EXPECT_TRUE(r.fail(result::code::download_installer_fail(),
                            error::ErrorDetails(error::Code(L"1004"), L"detail")));
       },
       L"onError(download_installer_fail,1004)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case uses the request started above. Later cases find none, because the round
    // before completed its request or interrupted it at the end, so the panel is shown again.
    if (!screen->hasRequest()) send(UIEvent::POST_SHOW);
    onRequestThread([](auto& r) { EXPECT_TRUE(r.start()); });
    // Cleared after the start, so the comparison sees the step's own hook and not onStart,
    // startRequest and onProgress(0).
    screen->hooks.clear();
    onRequestThread(c.step);
    EXPECT_EQ(screen->hooks, Hooks{c.hook});
    EXPECT_EQ(screen->hasRequest(), c.keepsRequest);
    if (c.keepsRequest) {
      // The next case needs a new request: end this one.
      onRequestThread([](auto& r) { r.manipulator()->interrupt(); });
      EXPECT_FALSE(screen->hasRequest());
    }
  }
  // The completed case started a delay task; its late notification is let in before the test ends.
  screen->delayTask().wait();
}

TEST_F(NetworkAccessTest, PostShowDuringARequestStartsNoSecond) {
  showAndRun();
  send(UIEvent::POST_SHOW);
  EXPECT_EQ(screen->requests.size(), 1u);
  EXPECT_EQ(screen->hooks, (Hooks{L"onStart", L"startRequest", L"onProgress(0)"}));
}

TEST_F(NetworkAccessTest, PendingChangeFollowsTheCompletionAfterTheDelay) {
  // Set before the completion, because onCompleted copies it into the pending change at that
  // moment.
  screen->nextChange =
      std::make_shared<ChangeScreenInfo>(L"updatable_program", ChangeScreenInfo::ClosePopupAndTransition);
  showAndRun();
  clearJournal();
  // Read before the completion, so the measured span covers the whole delay. Read afterwards, it
  // could come out shorter than the delay and fail a correct run.
  const auto completed = std::chrono::steady_clock::now();
  onRequestThread([](auto& r) { EXPECT_TRUE(r.complete(std::wstring(L"v"))); });
  // The completion asked for a view update (the full bar) and nothing else yet.
  EXPECT_EQ(notification->requests(), Journal{kModelChange});
  // requests() leaves view updates out, as the comparison above shows, so this one is counted
  // among the full entries.
  EXPECT_GE(countOf(L"requestViewUpdate(net)"), 1u);

  ASSERT_TRUE(notification->waitFor(kControllerChange));
  EXPECT_GE(std::chrono::steady_clock::now() - completed, tessaband::timing_key::kNetworkScreenDelay.product);
  // The journal entry is just a record; the screen changes when the event is handed over. The last
  // field of the expected request is empty because nextChange was built without a parameter.
  send(UIEvent::CONTROLLER_NOTIFICATION);
  EXPECT_EQ(notification->requests(), (Journal{kModelChange, kControllerChange,
                                               L"requestClosePopupAndTransition(net,updatable_program,)"}));

  // The change was forgotten: a second notification changes nothing.
  send(UIEvent::CONTROLLER_NOTIFICATION);
  EXPECT_EQ(notification->requests().size(), 3u);
}

TEST_F(NetworkAccessTest, SecondCompletionWaitsForTheFirstDelayTask) {
  showAndRun();
  const auto first = std::chrono::steady_clock::now();
  onRequestThread([](auto& r) { EXPECT_TRUE(r.complete(std::wstring(L"1"))); });
  send(UIEvent::POST_SHOW);  // the screen shown again starts the next request
  ASSERT_EQ(screen->requests.size(), 2u);
  onRequestThread([](auto& r) { EXPECT_TRUE(r.start() && r.complete(std::wstring(L"2"))); });
  // The second completion waited for the first task before starting its own.
  EXPECT_EQ(countOf(kControllerChange), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - first, tessaband::timing_key::kNetworkScreenDelay.product);
  screen->delayTask().wait();
  EXPECT_EQ(countOf(kControllerChange), 2u);
}

TEST_F(NetworkAccessTest, ClosingPausesTheRunningRequestOnly) {
  send(UIEvent::CLOSING);
  EXPECT_TRUE(screen->hooks.empty());
  EXPECT_TRUE(notification->requests().empty());

  showAndRun();
  screen->hooks.clear();
  send(UIEvent::CLOSING);  // the pause's notification comes from this (the GUI) thread
  EXPECT_EQ(screen->requests.back()->status(), ASYNC_STATUS_PAUSED);
  EXPECT_EQ(screen->hooks, Hooks{L"onPaused"});
  EXPECT_EQ(notification->requests(), (Journal{kModelChange, kModelChange}));  // started, paused
}

TEST_F(NetworkAccessTest, CancelAnswersInterruptOrResume) {
  showAndRun();
  send(UIEvent::CLOSING);
  screen->hooks.clear();
  // This answer resumes the paused request. The notification that follows reports the progress it
  // stopped at, still 0.
  send(UIEvent::VALUE, L"cancel_no");
  EXPECT_EQ(screen->requests.back()->status(), ASYNC_STATUS_RUNNING);
  EXPECT_EQ(screen->hooks, Hooks{L"onProgress(0)"});

  send(UIEvent::CLOSING);
  screen->hooks.clear();
  send(UIEvent::VALUE, L"cancel_yes");
  // Read through the test's own list of requests, since the base has let go of the interrupted
  // one.
  EXPECT_EQ(screen->requests.back()->status(), ASYNC_STATUS_INTERRUPTED);
  EXPECT_EQ(screen->hooks, Hooks{L"onInterrupted"});
  EXPECT_FALSE(screen->hasRequest());

  // Without a request both answers do nothing.
  screen->hooks.clear();
  send(UIEvent::VALUE, L"cancel_yes");
  send(UIEvent::VALUE, L"cancel_no");
  EXPECT_TRUE(screen->hooks.empty());
}

TEST_F(NetworkAccessTest, ErrorDialogAnswers) {
  struct Case {
    const wchar_t* answer;
    bool startsRequest;  // else closes the screen with its close result
  };
  const Case cases[] = {
      {L"try_again_error_retry", true},        {L"proxy_authentication_ok", true},
      {L"try_again_error_cancel", false},      {L"cant_try_again_error_ok", false},
      {L"proxy_authentication_cancel", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.answer);
    // A retry answer leaves a fresh request behind, which the next case then fails. After a
    // closing answer there is none, so the panel is shown again.
    if (!screen->hasRequest()) send(UIEvent::POST_SHOW);
    onRequestThread([](auto& r) {
      r.start();
      EXPECT_TRUE(r.fail(result::code::check_update_fail(), error::ErrorDetails::unspecifiedError()));
    });
    ASSERT_FALSE(screen->hasRequest());
    // Counted after the failure, so an increase of one can come from the answer alone.
    const std::size_t requestsBefore = screen->requests.size();
    clearJournal();
    screen->hooks.clear();
    send(UIEvent::VALUE, c.answer);
    if (c.startsRequest) {
      // The request fields were emptied at the error, so a new request starts.
      EXPECT_EQ(screen->hooks, Hooks{L"startRequest"});
      EXPECT_EQ(screen->requests.size(), requestsBefore + 1);
      EXPECT_TRUE(screen->hasRequest());
    } else {
      EXPECT_TRUE(screen->hooks.empty());
      EXPECT_EQ(notification->requests(), Journal{L"requestClosePopup(net,close_result)"});
    }
  }
}

TEST_F(NetworkAccessTest, ApplyScreenChangeByKind) {
  struct Case {
    std::shared_ptr<ChangeScreenInfo> change;
    Journal requests;
  };
  // The expected entries show which fields a kind uses: both transitions pass the name and the
  // parameter, while ClosePopup drops "ignored". Kind 3 matches none of them and makes no request,
  // and neither does a null change.
  const Case cases[] = {
      {std::make_shared<ChangeScreenInfo>(L"try_again_error", ChangeScreenInfo::Transition, L"p\\"),
       {L"requestTransition(net,try_again_error,p\\)"}},
      {std::make_shared<ChangeScreenInfo>(L"updatable_program", ChangeScreenInfo::ClosePopupAndTransition,
                                          L"x"),
       {L"requestClosePopupAndTransition(net,updatable_program,x)"}},
      {std::make_shared<ChangeScreenInfo>(L"launch_program", ChangeScreenInfo::ClosePopup, L"ignored"),
       {L"requestClosePopup(net,launch_program)"}},
      {std::make_shared<ChangeScreenInfo>(L"anything", 3u), {}},
      {nullptr, {}},
  };
  for (const auto& c : cases) {
    notification->clear();
    screen->applyScreenChange(c.change);
    EXPECT_EQ(notification->requests(), c.requests);
  }
}

TEST_F(NetworkAccessTest, LogsStatusAndErrorBlock) {
  showAndRun();
  onRequestThread([](auto& r) { r.progress(30); });
  onRequestThread([](auto& r) {
    r.fail(result::code::check_update_fail(),
           error::ErrorDetails(error::Code(L"12029"), error::message::cant_connect_network(), L"1",
                               L"no route"));
  });
  const std::string text = logs();
  // A delivered notification logs the status it found: the start and progress(30) give two lines
  // with 1, the failure one line with 5.
  EXPECT_EQ(tessaband::test::countOf(text, "]status=1\n"), 2u);
  EXPECT_EQ(tessaband::test::countOf(text, "]status=5\n"), 1u);
  const auto block = text.find("/*--InternalError--");
  ASSERT_NE(block, std::string::npos);
  EXPECT_NE(text.rfind("[Error]", block), std::string::npos);
  // Searching from the start of the block keeps an earlier log line from matching.
  EXPECT_NE(text.find("code\t\t= 12029", block), std::string::npos);
  EXPECT_NE(text.find("message\t\t= cant_connect_network", block), std::string::npos);
}

TEST_F(NetworkAccessTest, DestructionWaitsForTheDelayTask) {
  showAndRun();
  onRequestThread([](auto& r) { EXPECT_TRUE(r.complete(std::wstring(L"v"))); });
  EXPECT_EQ(countOf(kControllerChange), 0u);
  const std::weak_ptr<TestScreen> weak = screen;
  // The fixture holds the sole reference, so the destructor runs here and blocks until the delay
  // is over. If the task held a reference of its own, the weak pointer would not have expired. The
  // notification belongs to the fixture and can still be read afterwards.
  screen.reset();
  EXPECT_TRUE(weak.expired());
  // The task had ended (and sent its notification) before the controller was gone.
  EXPECT_EQ(countOf(kControllerChange), 1u);
}

}  // namespace
}  // namespace tessaband::helmswardn

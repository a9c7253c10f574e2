// The request handlers against a scripted GUI side: what each request is answered, in which order,
// what reaches the GUI side, who is served, and that the typed password leaves only encrypted. The
// application's own checks and its bounded wait for the GUI loop, without a display.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/StringUtl.h"
#include "messaging/MessageError.h"
#include "messaging/MessageResponse.h"
#include "messaging/ResponseSender.h"
#include "plugins/notifier/Application.h"
#include "plugins/notifier/NotifierGui.h"
#include "plugins/notifier/NotifierHandlers.h"
#include "plugins/notifier/ProxyDialog.h"
#include "plugins/notifier/TaskBarIcon.h"
#include "plugins/notifier/TaskBarIconFactory.h"
#include "plugins/notifier/shared/notifier_defs.h"
#include "testsupport/framework_fixture.h"
#include "testsupport/log_capture.h"

using namespace tessaband::pandrelo;
using tessaband::plugin::Message;
using tessaband::plugin::MessageActor;
using tessaband::plugin::MessageError;
using tessaband::plugin::MessageResponse;
using tessaband::test::LogCapture;

namespace {

// The call runs during static initialization, before any test body; the pointer itself is not read
// again.
const auto* const g_environment = tessaband::test::addFrameworkEnvironment(L"notifierhandlertest");

// One name serves as the notifier's own user, the default sender and the logon user, so a case is
// foreign only when it names somebody else.
constexpr wchar_t kOwnUser[] = L"alice";
// An unusual text, so finding it in the log means that the password itself was written there and
// not some ordinary word.
constexpr wchar_t kTypedPassword[] = L"pw-Typed-7731";

// Keeps every answer of one request.
class RecordingSender : public tessaband::plugin::ResponseSender {
 public:
  // The base gets no channel: the overrides below store the answers instead of sending them.
  RecordingSender() : ResponseSender(nullptr) {}
  bool sendAccept(Message& answer) override { return keep(answer, MessageResponse::createAccept()); }
  bool sendProgress(Message& answer, std::uint8_t value) override {
    return keep(answer, MessageResponse::createProgress(value));
  }
  bool sendComplete(Message& answer) override { return keep(answer, MessageResponse::createComplete()); }
  bool sendError(Message& answer, const MessageError& error) override {
    return keep(answer, MessageResponse::createError(error));
  }
  std::vector<Message> answers;

 private:
  // Attaches the response to the handler's own message and stores a copy, so the order of the
  // entries is the order of sending. It always reports success, so these tests do not cover a send
  // that fails.
  bool keep(Message& answer, std::shared_ptr<MessageResponse> response) {
    answer.setResponse(std::move(response));
    answers.push_back(answer);
    return true;
  }
};

// The GUI side as the test scripts it.
class ScriptedGui : public NotifierGuiIF {
 public:
  // False stands for a GUI loop that does not come up; the handlers must then answer code 2
  // without showing anything.
  bool loopRuns = true;
  std::optional<MessageError> refusal;  // thrown by the show operations
  bool confirmed = true;
  // Independent of the confirmation, so a dialog that was confirmed but delivered no credentials
  // can be scripted too.
  bool withCredentials = true;
  // Counted only after the refusal check, so zero means that the operation was either refused or
  // not reached.
  int icons = 0, needProxy = 0, dialogs = 0;
  std::shared_ptr<TaskBarIconFactory> lastIconFactory;

  bool waitForMainLoop() override { return loopRuns; }
  void showNotificationIcon(const std::shared_ptr<TaskBarIconFactory>& factory) override {
    if (refusal) throw *refusal;
    ++icons;
    // Kept so that a test can look at the request copy the handler put into the factory.
    lastIconFactory = factory;
  }
  bool showNeedProxyIconAndDialog(const std::shared_ptr<TaskBarIconFactory>& iconFactory,
                                  const std::shared_ptr<ProxyDialogAppInfoFactory>&,
                                  std::shared_ptr<ProxyAuthInfo>& credentials) override {
    if (refusal) throw *refusal;
    ++needProxy;
    lastIconFactory = iconFactory;
    return answer(credentials);
  }
  bool showProxyDialog(const std::shared_ptr<ProxyDialogAppInfoFactory>&,
                       std::shared_ptr<ProxyAuthInfo>& credentials) override {
    if (refusal) throw *refusal;
    ++dialogs;
    return answer(credentials);
  }

 private:
  // Without credentials the caller's pointer stays as it was, so the handler sees whatever it
  // passed in. The result is the user's confirmation and says nothing about the pointer.
  bool answer(std::shared_ptr<ProxyAuthInfo>& credentials) {
    if (withCredentials)
      credentials = std::make_shared<ProxyAuthInfo>(kOwnUser, L"proxyuser", kTypedPassword, true);
    return confirmed;
  }
};

// The first actor is the receiver and the second the sender; the sender's user is what the
// handlers compare with their own user.
Message request(const std::wstring& resourcePath, const std::wstring& fromUser = kOwnUser) {
  return Message(MessageActor(L"mtessntf", kOwnUser), MessageActor(L"mtessman", fromUser), L"req-1",
                 Message::METHOD_POST, resourcePath);
}

// A complete notification: type 0 is an existing update and event 0 the execution of a process.
// The type stays 0 for the driver resource as well, which the scripted GUI does not look at. The
// process id 77 is looked up again in the factory's request.
Message notification(const std::wstring& resourcePath = resource::update) {
  Message m = request(resourcePath);
  m.setIntegerData(key::notification_type, 0);
  m.setIntegerData(key::notification_event, 0);
  m.setStringData(key::executable_file_path, L"/opt/x/mtessman");
  m.setStringData(key::arguments, L"");
  m.setIntegerData(key::processid, 77);
  return m;
}

// A proxy request with its five keys, less those named in the drop list. For example, dropping
// key::proxy_url leaves the other four in place, so a test can attribute the error to that one
// key.
Message proxyRequest(bool firstTry, const std::vector<std::wstring>& drop = {}) {
  Message m = request(resource::proxy);
  auto set = [&](const wchar_t* k, auto apply) {
    // The list holds std::wstring, so keys are compared by their text and not by pointer.
    if (std::find(drop.begin(), drop.end(), k) == drop.end()) apply(k);
  };
  set(key::proxy_url, [&](const wchar_t* k) { m.setStringData(k, L"http://proxy.example:8080"); });
  set(key::proxy_auth_first_try, [&](const wchar_t* k) { m.setBooleanData(k, firstTry); });
  set(key::last_proxy_user_id, [&](const wchar_t* k) { m.setStringData(k, L"last"); });
  set(key::last_need_proxy_registration, [&](const wchar_t* k) { m.setBooleanData(k, false); });
  set(key::proxy_request_function,
      [&](const wchar_t* k) { m.setStringData(k, proxy_request_function_auto_update); });
  return m;
}

// One handler run with its own GUI script and recorder, so counters and answers start fresh in
// each case. The context points at the gui member of the same object, so a Request must not be
// copied or moved.
struct Request {
  ScriptedGui gui;
  NotifierContext context;
  RecordingSender sender;
  Request() {
    context.gui = &gui;
    context.ownUser = kOwnUser;
    context.logonUserName = kOwnUser;
    // Reversing gives a predictable result that does not contain the typed text, so the log search
    // for the password cannot be triggered by the encrypted value.
    context.encrypt = [](const std::wstring& text) {
      return L"enc(" + std::wstring(text.rbegin(), text.rend()) + L")";
    };
  }
  // Accept first, then exactly one final answer; the final one.
  Message final() {
    EXPECT_EQ(sender.answers.size(), 2u);
    // ASSERT cannot be used in a function that returns a value, so the failed count is recorded
    // above and this return keeps the indexing below within bounds.
    if (sender.answers.size() != 2u) return request(L"/none/");
    EXPECT_EQ(sender.answers[0].getResponse()->getType(), MessageResponse::TYPE_ACCEPT);
    return sender.answers[1];
  }
};

// Checks code, text and domain together. The ASSERT leaves only this helper, not the calling test.
void expectError(const Message& answer, std::uint16_t code, const std::wstring& details) {
  ASSERT_EQ(answer.getResponse()->getType(), MessageResponse::TYPE_ERROR);
  // The static cast is valid only because the type was checked just before.
  const auto& error =
      std::static_pointer_cast<tessaband::plugin::MessageResponseError>(answer.getResponse())->getError();
  EXPECT_EQ(error.getCode(), code);
  EXPECT_EQ(error.getDetails(), details);
  EXPECT_EQ(error.getDomain(), errorDomain());
}

TEST(NotifierHandlers, NotificationRequestsAreHandedToTheGuiOrAnsweredWithTheirError) {
  struct Case {
    const char* name;
    std::wstring resource;
    std::wstring from;
    bool loopRuns;
    std::optional<MessageError> refusal;
    std::uint16_t code;  // 0: Complete
    std::wstring details;
  };
  // Codes and texts are written out instead of taken from the error constants, so changing a
  // constant that callers depend on fails here.
  const Case cases[] = {
      {"update", resource::update, kOwnUser, true, std::nullopt, 0, L""},
      {"driver", resource::updatabledriver, kOwnUser, true, std::nullopt, 0, L""},
      {"no loop", resource::update, kOwnUser, false, std::nullopt, 2, L"gui_mainloop_not_started_error"},
      {"shown", resource::update, kOwnUser, true, MessageError(errorDomain(), 3, L"gui_already_launched"), 3,
       L"gui_already_launched"},
      {"no dialog", resource::updatabledriver, kOwnUser, true,
       MessageError(errorDomain(), 6, L"m_dummy_dialog is Null"), 6, L"m_dummy_dialog is Null"},
      {"foreign", resource::update, L"mallory", true, std::nullopt, 65535, L"unspecified_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request run;
    run.gui.loopRuns = c.loopRuns;
    run.gui.refusal = c.refusal;
    Message m = notification(c.resource);
    // Sender and resource are given at construction, so the message is built anew. The new one has
    // no data yet, and the loop below copies it key by key.
    m = Message(m.to(), MessageActor(L"mtessman", c.from), m.requestId(), Message::METHOD_POST, c.resource);
    for (const auto& k : notification().getDataKeys()) {
      const Message full = notification();
      // A notification holds only strings and integers; a key of another kind would need its own
      // branch here.
      if (full.getDataType(k) == Message::DATA_STRING)
        m.setStringData(k, full.getStringData(k));
      else
        m.setIntegerData(k, full.getIntegerData(k));
    }
    // Taken before the handler runs, so lines logged by earlier cases cannot satisfy the searches
    // below.
    const std::size_t mark = LogCapture::mark();
    if (c.resource == resource::update)
      handleNotificationUpdateRequest(run.context, m, run.sender);
    else
      handleNotificationUpdatableDriverRequest(run.context, m, run.sender);
    const Message answer = run.final();
    if (c.code == 0) {
      EXPECT_EQ(answer.getResponse()->getType(), MessageResponse::TYPE_COMPLETE);
      // Must stop the test on failure: without a shown icon lastIconFactory is null and the next
      // lines would dereference it.
      ASSERT_EQ(run.gui.icons, 1);
      EXPECT_EQ(run.gui.lastIconFactory->getRequest().resource(), c.resource);
      EXPECT_EQ(run.gui.lastIconFactory->getRequest().getIntegerData(key::processid), 77);
    } else {
      expectError(answer, c.code, c.details);
      EXPECT_EQ(run.gui.icons, 0);
      EXPECT_NE(LogCapture::since(mark).find("code:" + std::to_string(c.code)), std::string::npos);
    }
    const std::string log = LogCapture::since(mark);
    // Both trace lines are expected on every path, errors included. The driver cases need this
    // same text: "updatabledriver" does not contain "update", so its own name would not match.
    EXPECT_NE(log.find("Trace::In Receive: POST/resource_notification_update"), std::string::npos);
    EXPECT_NE(log.find("Trace::Out Receive: POST/resource_notification_update"), std::string::npos);
  }
}

// The sender must be the own user, and a process_owner, when present, must name that user too.
// Neither one makes up for the other: bob naming alice is refused just like alice naming bob.
TEST(NotifierHandlers, OnlyTheOwnUsersRequestsAreServed) {
  struct Case {
    const char* name;
    std::wstring from;
    // Without a value the key is left out of the message altogether, which differs from an empty
    // owner.
    std::optional<std::wstring> owner;
    bool served;
  };
  const Case cases[] = {
      {"own", kOwnUser, std::nullopt, true},
      {"own naming itself", kOwnUser, std::wstring(kOwnUser), true},
      {"own naming another", kOwnUser, std::wstring(L"bob"), false},
      {"another", L"bob", std::nullopt, false},
      {"another naming the own", L"bob", std::wstring(kOwnUser), false},
      {"nobody", L"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request run;
    // A repeated ask goes straight to the dialog, which is why a served case counts one dialog and
    // no need-proxy icon.
    Message m = proxyRequest(false);
    Message sent(m.to(), MessageActor(L"mtessman", c.from), m.requestId(), Message::METHOD_POST,
                 resource::proxy);
    for (const auto& k : m.getDataKeys()) {
      if (m.getDataType(k) == Message::DATA_STRING)
        sent.setStringData(k, m.getStringData(k));
      else
        sent.setBooleanData(k, m.getBooleanData(k));
    }
    if (c.owner) sent.setStringData(L"process_owner", *c.owner);
    handleNotificationProxyRequest(run.context, sent, run.sender);
    const Message answer = run.final();
    if (c.served) {
      EXPECT_EQ(answer.getResponse()->getType(), MessageResponse::TYPE_COMPLETE);
      EXPECT_EQ(run.gui.dialogs, 1);
    } else {
      expectError(answer, 65535, L"unspecified_error");
      // The sum covers both ways to the user, so a refused request may reach neither.
      EXPECT_EQ(run.gui.dialogs + run.gui.needProxy, 0);
    }
  }
}

// The first try goes through the need-proxy icon and a repeated ask opens the dialog directly; the
// reply has to be the same for both.
TEST(NotifierHandlers, ProxyRequestReturnsTheTypedCredentialsWithThePasswordEncrypted) {
  for (const bool firstTry : {true, false}) {
    SCOPED_TRACE(firstTry ? "first try" : "repeated ask");
    Request run;
    const std::size_t mark = LogCapture::mark();
    handleNotificationProxyRequest(run.context, proxyRequest(firstTry), run.sender);
    const Message answer = run.final();
    ASSERT_EQ(answer.getResponse()->getType(), MessageResponse::TYPE_COMPLETE);
    EXPECT_EQ(run.gui.needProxy, firstTry ? 1 : 0);
    EXPECT_EQ(run.gui.dialogs, firstTry ? 0 : 1);
    if (firstTry) {
      EXPECT_EQ(run.gui.lastIconFactory->getRequest().resource(), resource::proxy);
    }
    EXPECT_EQ(answer.getStringData(key::result_logonusename), kOwnUser);
    EXPECT_EQ(answer.getStringData(key::result_proxy_user_id), L"proxyuser");
    EXPECT_EQ(answer.getStringData(key::result_proxy_encrypted_password), L"enc(1377-depyT-wp)");
    EXPECT_TRUE(answer.getBooleanData(key::result_need_proxy_registration));
    const std::string log = LogCapture::since(mark);
    EXPECT_EQ(log.find(StringUtl::toUtf8(kTypedPassword)), std::string::npos) << "the password is logged";
    // The harmless values are still logged, booleans as 1 or 0, so the missing password is not
    // merely the result of an empty log.
    EXPECT_NE(log.find(std::string("key_proxy_auth_first_try=") + (firstTry ? "1" : "0")), std::string::npos);
    EXPECT_NE(log.find("key_result_need_proxy_registration=1"), std::string::npos);
  }
}

TEST(NotifierHandlers, ProxyRequestErrors) {
  struct Case {
    const char* name;
    Message message;
    bool confirmed;
    bool withCredentials;
    std::optional<MessageError> refusal;
    std::uint16_t code;
    std::wstring details;
  };
  // The key is present but holds a string instead of a boolean. That must end in the unspecified
  // error 65535, not in the missing-key code 1.
  Message wrongKind = proxyRequest(true, {key::proxy_auth_first_try});
  wrongKind.setStringData(key::proxy_auth_first_try, L"true");
  std::vector<Case> cases = {
      {"cancelled", proxyRequest(true), false, false, std::nullopt, 4, L"get_proxy_error"},
      {"no credentials", proxyRequest(false), true, false, std::nullopt, 4, L"get_proxy_error"},
      {"dialog up", proxyRequest(false), true, true, MessageError(errorDomain(), 3, L"gui_already_launched"),
       3, L"gui_already_launched"},
      {"wrong kind", wrongKind, true, true, std::nullopt, 65535, L"unspecified_error"},
  };
  // Adds one case per key with only that key missing, so each of the five is shown to be required
  // by itself. The GUI would confirm with credentials, so the error can only come from the key
  // check.
  for (const wchar_t* k : {key::proxy_url, key::proxy_auth_first_try, key::last_proxy_user_id,
                           key::last_need_proxy_registration, key::proxy_request_function})
    cases.push_back({"missing key", proxyRequest(true, {k}), true, true, std::nullopt, 1,
                     L"request_key_not_exists_error"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request run;
    run.gui.confirmed = c.confirmed;
    run.gui.withCredentials = c.withCredentials;
    run.gui.refusal = c.refusal;
    handleNotificationProxyRequest(run.context, c.message, run.sender);
    expectError(run.final(), c.code, c.details);
  }
}

// The application's own refusals and its wait for the GUI loop, which never runs here.
TEST(NotifierApplication, ChecksAndBoundedLoopWait) {
  // Nothing starts the loop here, so the wait can end only at its limit; the small values keep the
  // test quick.
  Application app(nullptr, nullptr, Application::LoopWait{3, std::chrono::milliseconds(10)});
  EXPECT_FALSE(app.waitForMainLoop());
  // Turns a thrown MessageError into a comparable pair. A call that throws nothing gives code 0
  // and an empty text, which matches none of the expectations below.
  const auto code = [](auto call) {
    try {
      call();
    } catch (const MessageError& e) {
      return std::make_pair(e.getCode(), e.getDetails());
    }
    return std::make_pair(std::uint16_t(0), std::wstring());
  };
  auto icon = std::make_shared<TaskBarIconFactory>(request(resource::proxy), nullptr);
  auto dialog = std::make_shared<ProxyDialogAppInfoFactory>(nullptr, L"u", true, L"a", L"", false);
  std::shared_ptr<ProxyAuthInfo> credentials;
  using P = std::pair<std::uint16_t, std::wstring>;
  // Each call has at most one null factory, so the text shows which check refused it. With valid
  // factories the call gets as far as the dummy dialog, which does not exist because the
  // application was never initialized.
  EXPECT_EQ(code([&] { app.showNotificationIcon(nullptr); }), P(6, L"factory is Null"));
  EXPECT_EQ(code([&] { app.showNotificationIcon(icon); }), P(6, L"m_dummy_dialog is Null"));
  EXPECT_EQ(code([&] { app.showNeedProxyIconAndDialog(nullptr, dialog, credentials); }),
            P(6, L"icon_factory is Null"));
  EXPECT_EQ(code([&] { app.showNeedProxyIconAndDialog(icon, nullptr, credentials); }),
            P(6, L"dialog_factory is Null"));
  EXPECT_EQ(code([&] { app.showNeedProxyIconAndDialog(icon, dialog, credentials); }),
            P(6, L"m_dummy_dialog is Null"));
  EXPECT_EQ(code([&] { app.showProxyDialog(nullptr, credentials); }), P(6, L"dialog_factory is Null"));
  EXPECT_EQ(code([&] { app.showProxyDialog(dialog, credentials); }), P(6, L"m_dummy_dialog is Null"));
  // Ending a loop that never ran must not make it count as running.
  app.markMainLoopEnded();
  EXPECT_FALSE(app.waitForMainLoop());
}

}  // namespace

// The error, cancel and proxy dialogs' controllers over a recording dialog controller: what each
// shows from its parameter, which answer each button and closing gives, and what the proxy
// dialog leaves in the engine's shared proxy setting.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "flowui/UIEvent.h"
#include "flowui/tests/recorders.h"
#include "installer/helmswardn/model/ModelAPI.h"
#include "installer/helmswardn/model/ProxySetting.h"
#include "installer/helmswardn/screens/ChangeScreenInfo.h"
#include "installer/helmswardn/screens/ErrorDialogControllers.h"
#include "installer/helmswardn/screens/tests/screens_fixture.h"

namespace tessaband::helmswardn {
namespace {

using flowui::UIEvent;
using Journal = flowui::test::Journal;
using test::makeEvent;

// The tests build the dialog controllers, connect them to a recording notification, feed them UI
// events and read back two things: the view models a controller filled and the requests it sent.
// PRE_SHOW comes first where texts matter, since its parameter supplies them; VALUE then carries
// an answer and CLOSING the window's own close. The proxy tests also watch the ProxySetting taken
// from the engine model. It outlives one showing of the dialog, and a user id already given there
// selects the second message instead of the first.
std::shared_ptr<flowui::Constraint> noRule() { return std::make_shared<flowui::NullConstraint>(); }

// The fields are, in order, the message, the details, the error code and the question to ask when
// the dialog is abandoned. The first three come back in the shown texts, the fourth in the request
// that opens cancel_dialog.
const std::wstring kCheckFailure =
    SubDialogEventData(L"check_update_fail", L"cant_connect_network", L"1000", L"check_update_cancel_message")
        .toString();

class ErrorDialogControllersTest : public test::ScreenTest {
 protected:
  // A refused creation is passed on as null and is not connected, so a caller has to test the
  // pointer before it sends events.
  template <typename T>
  std::shared_ptr<T> make(const std::wstring& id) {
    auto controller = T::create(id, models, engine->model, {});
    if (controller) connect(*controller);
    return controller;
  }
  void connect(flowui::PanelController& controller) { EXPECT_TRUE(controller.setNotification(notification)); }
  // Returned by value, so a later clear() of the notification does not change a journal already
  // taken.
  Journal requests() const { return notification->requests(); }

  // The text starts empty, and that is what comes back when getString writes nothing.
  std::wstring value(const std::wstring& name) const {
    std::wstring text;
    models->getString(name, text);
    return text;
  }
};

// The models are there and only the engine model is null, so it is this argument that makes each
// create function give no controller.
TEST_F(ErrorDialogControllersTest, NoControllerWithoutModelApi) {
  EXPECT_FALSE(TryAgainErrorPanelController::create(L"try_again_error", models, nullptr, {}));
  EXPECT_FALSE(CantTryAgainErrorPanelController::create(L"cant_try_again_error", models, nullptr, {}));
  EXPECT_FALSE(CancelPanelController::create(L"cancel_dialog", models, nullptr, {}));
  EXPECT_FALSE(ProxyAuthPanelController::create(L"proxy_authentication_dialog", models, nullptr, {}));
}

TEST_F(ErrorDialogControllersTest, ErrorDialogsShowTheParameter) {
  struct Case {
    std::wstring dialog;
    std::wstring parameter;
    std::vector<std::wstring> shown;  // message, details, code
  };
  // The same parameter is given to both dialogs, which shows that they take it apart alike. A
  // parameter without the four fields still has to work: the whole text becomes the message, and
  // details and code become empty.
  const std::vector<Case> cases = {
      {L"try_again_error", kCheckFailure, {L"check_update_fail", L"cant_connect_network", L"1000"}},
      {L"cant_try_again_error", kCheckFailure, {L"check_update_fail", L"cant_connect_network", L"1000"}},
      // Not an error text: the fields come as they stand, and the lookup shows the ids.
      {L"try_again_error", L"plain text", {L"plain text", L"", L""}},
      {L"cant_try_again_error", L"", {L"", L"", L""}},
  };
  for (const auto& c : cases) {
    // The seed text "old" is one that no row expects, so an expected empty text proves that the
    // controller wrote it and did not merely leave the model alone.
    for (const wchar_t* suffix : {L"_message", L"_details", L"_error_code"}) {
      models->addModel(std::make_shared<flowui::StringModel>(c.dialog + suffix, L"old", true, 0, noRule()));
    }
    // Each class has its own static create function, so the dialog's name picks the type here; the
    // shared base pointer is enough for sending events.
    std::shared_ptr<flowui::PanelController> controller;
    if (c.dialog == L"try_again_error") {
      controller = make<TryAgainErrorPanelController>(c.dialog);
    } else {
      controller = make<CantTryAgainErrorPanelController>(c.dialog);
    }
    ASSERT_TRUE(controller);
    controller->receiveUIEvent(makeEvent(c.dialog, UIEvent::PRE_SHOW, c.parameter));
    // For kCheckFailure the three models must end as check_update_fail, cant_connect_network and
    // 1000. The indexes are fixed, so every row needs all three entries, empty ones included.
    EXPECT_EQ(value(c.dialog + L"_message"), c.shown[0]);
    EXPECT_EQ(value(c.dialog + L"_details"), c.shown[1]);
    EXPECT_EQ(value(c.dialog + L"_error_code"), c.shown[2]);
  }
}

TEST_F(ErrorDialogControllersTest, AnswersOfEveryDialog) {
  struct Case {
    std::wstring dialog;
    std::wstring itemId;  // empty: the closing event
    std::vector<std::wstring> requests;
  };
  // Closing the try-again or proxy dialog does not close it at once but first opens cancel_dialog
  // with the fourth field of the parameter. The answer then arrives here as an item id: cancel_yes
  // closes the try-again dialog with its own cancel answer, while cancel_no sends nothing and
  // leaves the dialog open.
  const std::vector<Case> cases = {
      {L"try_again_error",
       L"try_again_error_retry",
       {L"requestClosePopup(try_again_error,try_again_error_retry)"}},
      {L"try_again_error",
       L"",
       {L"requestTransition(try_again_error,cancel_dialog,check_update_cancel_message)"}},
      {L"try_again_error", L"cancel_yes", {L"requestClosePopup(try_again_error,try_again_error_cancel)"}},
      {L"try_again_error", L"cancel_no", {}},
      {L"cant_try_again_error", L"", {L"requestClosePopup(cant_try_again_error,cant_try_again_error_ok)"}},
      {L"cancel_dialog", L"cancel_yes", {L"requestClosePopup(cancel_dialog,cancel_yes)"}},
      {L"cancel_dialog", L"", {L"requestClosePopup(cancel_dialog,cancel_no)"}},
      {L"proxy_authentication_dialog",
       L"",
       {L"requestTransition(proxy_authentication_dialog,cancel_dialog,check_update_cancel_message)"}},
      {L"proxy_authentication_dialog", L"cancel_no", {}},
  };
  for (const auto& c : cases) {
    std::shared_ptr<flowui::PanelController> controller;
    // The tests by name are independent of each other; a name that matches none leaves the pointer
    // null and stops at the assertion below.
    if (c.dialog == L"try_again_error") controller = make<TryAgainErrorPanelController>(c.dialog);
    if (c.dialog == L"cant_try_again_error") controller = make<CantTryAgainErrorPanelController>(c.dialog);
    if (c.dialog == L"cancel_dialog") controller = make<CancelPanelController>(c.dialog);
    if (c.dialog == L"proxy_authentication_dialog") controller = make<ProxyAuthPanelController>(c.dialog);
    ASSERT_TRUE(controller);
    // The dialog must have been shown before it is closed, because check_update_cancel_message in
    // the expected transition comes from this parameter.
    controller->receiveUIEvent(makeEvent(c.dialog, UIEvent::PRE_SHOW, kCheckFailure));
    // Drops whatever the showing sent, so the comparison below sees only the requests of the
    // answer.
    notification->clear();
    // A closing event carries the dialog's own id, an answer the id of the chosen item.
    if (c.itemId.empty()) {
      controller->receiveUIEvent(makeEvent(c.dialog, UIEvent::CLOSING));
    } else {
      controller->receiveUIEvent(makeEvent(c.itemId, UIEvent::VALUE));
    }
    EXPECT_EQ(requests(), c.requests) << StringUtl::toUtf8(c.dialog) << " " << StringUtl::toUtf8(c.itemId);
  }
}

// Here the parameter is a single message id and not the four error fields; it goes into the
// cancel_message model as it stands.
TEST_F(ErrorDialogControllersTest, CancelDialogAsksTheParameter) {
  models->addModel(std::make_shared<flowui::StringModel>(L"cancel_message", L"", true, 0, noRule()));
  auto controller = make<CancelPanelController>(L"cancel_dialog");
  controller->receiveUIEvent(
      makeEvent(L"cancel_dialog", UIEvent::PRE_SHOW, L"download_installer_cancel_message"));
  EXPECT_EQ(value(L"cancel_message"), L"download_installer_cancel_message");
}

// Adds the proxy dialog's field models, a proxy address in the shared setting and one controller
// that the whole test keeps, so a test can show the same dialog twice.
class ProxyDialogTest : public ErrorDialogControllersTest {
 protected:
  void SetUp() override {
    ErrorDialogControllersTest::SetUp();
    for (const wchar_t* name : {L"proxy_authentication_message", L"proxy_authentication_server_address",
                                L"proxy_authentication_userid", L"proxy_authentication_password"}) {
      models->addModel(std::make_shared<flowui::StringModel>(name, L"", false, 256, noRule()));
    }
    // Starts on "uncheck". On OK the two choices become the registration flag of the setting:
    // "check" sets it and "uncheck" clears it.
    models->addModel(std::make_shared<flowui::SingleSelectListModel>(
        L"proxy_authentication_save_information", L"uncheck",
        std::vector<flowui::SingleSelectListModel::Choice>{{L"uncheck", noRule()}, {L"check", noRule()}},
        noRule()));
    // This is the object the controller works on too, so a test can prepare it before showing and
    // inspect it after an answer.
    setting = engine->model->getProxySetting();
    ASSERT_TRUE(setting);
    setting->setProxyUrl(L"http://proxy.example:8080");
    controller = make<ProxyAuthPanelController>(L"proxy_authentication_dialog");
    ASSERT_TRUE(controller);
  }
  void show() {
    controller->receiveUIEvent(makeEvent(L"proxy_authentication_dialog", UIEvent::PRE_SHOW, kCheckFailure));
  }
  // Stands for the user's typing. Only the models change; nothing reaches the setting until an
  // answer makes the controller read them.
  void type(const std::wstring& user, const std::wstring& password, const std::wstring& save) {
    models->setString(L"proxy_authentication_userid", user);
    models->setString(L"proxy_authentication_password", password);
    models->setString(L"proxy_authentication_save_information", save);
  }
  void answer(const std::wstring& itemId) { controller->receiveUIEvent(makeEvent(itemId, UIEvent::VALUE)); }

  std::shared_ptr<ProxySetting> setting;
  std::shared_ptr<ProxyAuthPanelController> controller;
};

// Walks one controller through two refusals. The first showing finds no user id given and uses the
// first message; OK stores the credentials and marks them as given, and that makes the next
// showing use the second message.
TEST_F(ProxyDialogTest, FirstRefusalThenOkThenSecondRefusal) {
  show();
  EXPECT_EQ(value(L"proxy_authentication_message"), L"proxy_authentication_first_message");
  EXPECT_EQ(value(L"proxy_authentication_server_address"), L"http://proxy.example:8080");
  EXPECT_EQ(controller->getCancelMessage(), L"check_update_cancel_message");

  type(L"tessa", L"s3cret", L"check");
  notification->clear();
  answer(L"proxy_authentication_ok");
  EXPECT_EQ(
      requests(),
      (std::vector<std::wstring>{L"requestClosePopup(proxy_authentication_dialog,proxy_authentication_ok)"}));
  EXPECT_TRUE(setting->isUserIdGiven());
  EXPECT_TRUE(setting->isPasswordGiven());
  EXPECT_EQ(setting->getUserId(), L"tessa");
  EXPECT_EQ(setting->getPassword(), L"s3cret");
  EXPECT_TRUE(setting->isRegistration());

  // The proxy refused again: the second message, the user id kept, the password field empty.
  show();
  EXPECT_EQ(value(L"proxy_authentication_message"), L"proxy_authentication_second_message");
  EXPECT_EQ(value(L"proxy_authentication_userid"), L"tessa");
  EXPECT_EQ(value(L"proxy_authentication_password"), L"");
  EXPECT_EQ(value(L"proxy_authentication_save_information"), L"check");
  // The password has by now passed through the field and the setting; none of these steps may
  // write it to the log.
  EXPECT_EQ(logs().find("s3cret"), std::string::npos) << "the password reached the log";
}

TEST_F(ProxyDialogTest, OkWithoutSaveClearsTheSaveFlag) {
  // Set beforehand, so the false expected at the end can only come from OK with "uncheck".
  setting->setRegistration(true);
  show();
  type(L"tessa", L"pw", L"uncheck");
  answer(L"proxy_authentication_ok");
  EXPECT_FALSE(setting->isRegistration());
}

TEST_F(ProxyDialogTest, OkAfterAFailedReadStillClosesAndLeavesTheSetting) {
  show();
  // This second controller has an empty container but the same engine model, so its OK cannot read
  // the fields while its effect on the shared setting stays visible.
  auto bare = std::make_shared<flowui::ViewModelContainer>();  // no field models at all
  auto lone = ProxyAuthPanelController::create(L"proxy_authentication_dialog", bare, engine->model, {});
  ASSERT_TRUE(lone);
  connect(*lone);
  notification->clear();
  lone->receiveUIEvent(makeEvent(L"proxy_authentication_ok", UIEvent::VALUE));
  EXPECT_EQ(
      requests(),
      (std::vector<std::wstring>{L"requestClosePopup(proxy_authentication_dialog,proxy_authentication_ok)"}));
  // A failed read must not leave half of the data behind: neither flag is set and the user id
  // stays empty, although the dialog has closed.
  EXPECT_FALSE(setting->isUserIdGiven());
  EXPECT_FALSE(setting->isPasswordGiven());
  EXPECT_EQ(setting->getUserId(), L"");
}

TEST_F(ProxyDialogTest, CancelEmptiesTheFieldsAndLeavesTheSetting) {
  // A user id already given makes even the first showing in this test use the second message.
  setting->setUserIdGiven(true);
  setting->setUserId(L"kept");
  show();
  EXPECT_EQ(value(L"proxy_authentication_message"), L"proxy_authentication_second_message");
  type(L"typed", L"typed-password", L"check");
  notification->clear();
  answer(L"cancel_yes");
  EXPECT_EQ(requests(), (std::vector<std::wstring>{
                            L"requestClosePopup(proxy_authentication_dialog,proxy_authentication_cancel)"}));
  // Cancelling puts the dialog's models back to a first showing: first message, empty fields,
  // "uncheck". The setting is a separate matter and keeps its user id "kept", not the text typed.
  EXPECT_EQ(value(L"proxy_authentication_message"), L"proxy_authentication_first_message");
  EXPECT_EQ(value(L"proxy_authentication_userid"), L"");
  EXPECT_EQ(value(L"proxy_authentication_password"), L"");
  EXPECT_EQ(value(L"proxy_authentication_save_information"), L"uncheck");
  EXPECT_EQ(setting->getUserId(), L"kept");
  EXPECT_TRUE(setting->isUserIdGiven());
}

}  // namespace
}  // namespace tessaband::helmswardn

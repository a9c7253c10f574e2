/*
 * Fills the models of four dialogs just before they show and turns the user's choice into a
 * closing result. Each constructor adds a pre-show factory and, where the dialog needs them, event
 * callbacks; onPreShow then reads the event's text and onClosing handles the closing button. The
 * retry and proxy dialogs keep the cancel question in m_cancelMessage, open the cancel dialog with
 * it and wait for its yes or no as an event. The proxy dialog also writes what was typed into the
 * ProxySetting it gets from the ModelAPI.
 */
#include "installer/helmswardn/screens/ErrorDialogControllers.h"

#include <utility>

#include "flowui/ShowEventHandlers.h"
#include "flowui/UIConstants.h"
#include "installer/helmswardn/model/ModelAPI.h"
#include "installer/helmswardn/model/ProxySetting.h"
#include "installer/helmswardn/screens/ChangeScreenInfo.h"
#include "installer/helmswardn/screens/panel_controller_creation.h"

namespace tessaband::helmswardn {

namespace {

using flowui::UIEventPtr;

constexpr const wchar_t* kCancelDialog = L"cancel_dialog";
// Used on both sides: the cancel dialog closes with these names, and the dialogs that opened it
// register callbacks under them, so the two must stay equal.
constexpr const wchar_t* kCancelYes = L"cancel_yes";
constexpr const wchar_t* kCancelNo = L"cancel_no";
// The two values the save choice's model can be compared with or reset to.
constexpr const wchar_t* kCheck = flowui::names::check;
constexpr const wchar_t* kUncheck = flowui::names::uncheck;

// The three models of an error dialog, named by the dialog.
struct ErrorModels {
  // These are model names, not texts. showError puts the result code into message, the error
  // message into details and the error code into code.
  const wchar_t* message;
  const wchar_t* details;
  const wchar_t* code;
};

// Fills the error models from the parameter's text; answers the parsed data.
SubDialogEventData showError(flowui::ViewModelContainer& models, const ErrorModels& names,
                             const UIEventPtr& event) {
  // A null event is read as an empty parameter, so the models are still overwritten and do not
  // keep the previous error.
  SubDialogEventData data(event ? event->m_value : std::wstring());
  models.setString(names.message, data.resultCode);
  models.setString(names.details, data.errorMessage);
  models.setString(names.code, data.errorCode);
  models.revalidateAll();
  // Returned for the sake of the cancel question, which goes into none of the three models.
  return data;
}

template <typename T>
std::shared_ptr<T> makeController(const std::wstring& id, std::shared_ptr<flowui::ViewModelContainer> models,
                                  std::shared_ptr<ModelAPI> model, flowui::HandlerFactoryList factories) {
  // The id, models and model go in twice, first for createPanelController itself and then as
  // constructor arguments of T. They are therefore passed unmoved; only the factories, used once,
  // are moved.
  return createPanelController<T>(id, models, model, id, models, model, std::move(factories));
}

}  // namespace

// ---- try_again_error ----

TryAgainErrorPanelController::TryAgainErrorPanelController(std::wstring id,
                                                           std::shared_ptr<flowui::ViewModelContainer> models,
                                                           std::shared_ptr<ModelAPI> model,
                                                           flowui::HandlerFactoryList factories)
    : PanelController(std::move(id), std::move(models), std::move(factories)), m_model(std::move(model)) {
  // The id parameter has already been moved into the base, so the handler takes its name from
  // m_name. The factory joins those the caller passed in.
  m_handlerFactories.push_back(std::make_shared<flowui::PreShowHandlerFactory>(m_name));
  registerEventCallback(L"try_again_error_retry",
                        [this](const UIEventPtr&) { requestClosePopup(L"try_again_error_retry"); });
  // Arrives as the answer of the cancel dialog that onClosing opens; only then does this dialog
  // close as cancelled.
  registerEventCallback(kCancelYes,
                        [this](const UIEventPtr&) { requestClosePopup(L"try_again_error_cancel"); });
  // A "no" needs no action: the error stays on show and the user can still retry.
  registerEventCallback(kCancelNo, [](const UIEventPtr&) {});
}

std::shared_ptr<TryAgainErrorPanelController> TryAgainErrorPanelController::create(
    const std::wstring& id, std::shared_ptr<flowui::ViewModelContainer> models,
    std::shared_ptr<ModelAPI> model, flowui::HandlerFactoryList factories) {
  return makeController<TryAgainErrorPanelController>(id, std::move(models), std::move(model),
                                                      std::move(factories));
}

void TryAgainErrorPanelController::onPreShow(const UIEventPtr& event) {
  static const ErrorModels names{L"try_again_error_message", L"try_again_error_details",
                                 L"try_again_error_error_code"};
  // Kept in a member because onClosing needs the question later, when the event is no longer at
  // hand.
  m_cancelMessage = showError(*m_models, names, event).cancelMessage;
}

// Does not close the dialog itself; that waits for the cancel_yes callback.
void TryAgainErrorPanelController::onClosing() { requestTransition(kCancelDialog, m_cancelMessage); }

// ---- cant_try_again_error ----

CantTryAgainErrorPanelController::CantTryAgainErrorPanelController(
    std::wstring id, std::shared_ptr<flowui::ViewModelContainer> models, std::shared_ptr<ModelAPI> model,
    flowui::HandlerFactoryList factories)
    : PanelController(std::move(id), std::move(models), std::move(factories)), m_model(std::move(model)) {
  // No callbacks are registered, since the single answer of this dialog is given by onClosing.
  m_handlerFactories.push_back(std::make_shared<flowui::PreShowHandlerFactory>(m_name));
}

std::shared_ptr<CantTryAgainErrorPanelController> CantTryAgainErrorPanelController::create(
    const std::wstring& id, std::shared_ptr<flowui::ViewModelContainer> models,
    std::shared_ptr<ModelAPI> model, flowui::HandlerFactoryList factories) {
  return makeController<CantTryAgainErrorPanelController>(id, std::move(models), std::move(model),
                                                          std::move(factories));
}

void CantTryAgainErrorPanelController::onPreShow(const UIEventPtr& event) {
  static const ErrorModels names{L"cant_try_again_error_message", L"cant_try_again_error_details",
                                 L"cant_try_again_error_error_code"};
  // The returned data is dropped, as this dialog closes without a cancel question.
  showError(*m_models, names, event);
}

void CantTryAgainErrorPanelController::onClosing() { requestClosePopup(L"cant_try_again_error_ok"); }

// ---- cancel_dialog ----

CancelPanelController::CancelPanelController(std::wstring id,
                                             std::shared_ptr<flowui::ViewModelContainer> models,
                                             std::shared_ptr<ModelAPI> model,
                                             flowui::HandlerFactoryList factories)
    : PanelController(std::move(id), std::move(models), std::move(factories)), m_model(std::move(model)) {
  m_handlerFactories.push_back(std::make_shared<flowui::PreShowHandlerFactory>(m_name));
  // Only "yes" needs a callback; "no" is what onClosing answers.
  registerEventCallback(kCancelYes, [this](const UIEventPtr&) { requestClosePopup(kCancelYes); });
}

std::shared_ptr<CancelPanelController> CancelPanelController::create(
    const std::wstring& id, std::shared_ptr<flowui::ViewModelContainer> models,
    std::shared_ptr<ModelAPI> model, flowui::HandlerFactoryList factories) {
  return makeController<CancelPanelController>(id, std::move(models), std::move(model), std::move(factories));
}

// The event's text is the question itself and is not parsed as SubDialogEventData, unlike in the
// other three dialogs. A null event gives an empty question.
void CancelPanelController::onPreShow(const UIEventPtr& event) {
  m_models->setString(L"cancel_message", event ? event->m_value : std::wstring());
  m_models->revalidateAll();
}

void CancelPanelController::onClosing() { requestClosePopup(kCancelNo); }

// ---- proxy_authentication_dialog ----

ProxyAuthPanelController::ProxyAuthPanelController(std::wstring id,
                                                   std::shared_ptr<flowui::ViewModelContainer> models,
                                                   std::shared_ptr<ModelAPI> model,
                                                   flowui::HandlerFactoryList factories)
    : PanelController(std::move(id), std::move(models), std::move(factories)), m_model(std::move(model)) {
  m_handlerFactories.push_back(std::make_shared<flowui::PreShowHandlerFactory>(m_name));
  registerEventCallback(L"proxy_authentication_ok", [this](const UIEventPtr&) { onOk(); });
  registerEventCallback(kCancelYes, [this](const UIEventPtr&) { onCancel(); });
  // After a "no" the dialog stays open with the typed values untouched.
  registerEventCallback(kCancelNo, [](const UIEventPtr&) {});
}

std::shared_ptr<ProxyAuthPanelController> ProxyAuthPanelController::create(
    const std::wstring& id, std::shared_ptr<flowui::ViewModelContainer> models,
    std::shared_ptr<ModelAPI> model, flowui::HandlerFactoryList factories) {
  return makeController<ProxyAuthPanelController>(id, std::move(models), std::move(model),
                                                  std::move(factories));
}

void ProxyAuthPanelController::onPreShow(const UIEventPtr& event) {
  const SubDialogEventData data(event ? event->m_value : std::wstring());
  m_cancelMessage = data.cancelMessage;
  const std::shared_ptr<ProxySetting> setting = m_model->getProxySetting();
  // Either flag is enough. onOk sets both, so once it has stored credentials, the next showing
  // picks the second message for as long as the setting keeps a flag; without a setting the first
  // message and an empty address appear.
  const bool givenBefore = setting && (setting->isUserIdGiven() || setting->isPasswordGiven());
  m_models->setString(L"proxy_authentication_message", givenBefore ? L"proxy_authentication_second_message"
                                                                   : L"proxy_authentication_first_message");
  m_models->setString(L"proxy_authentication_server_address",
                      setting ? setting->getProxyUrl() : std::wstring());
  // Only the password is emptied here. The user id and the save choice keep their model values, so
  // a second attempt need not enter them again.
  m_models->setString(L"proxy_authentication_password", L"");
  m_models->revalidateAll();
}

// Leads to onCancel only by way of the cancel dialog's "yes".
void ProxyAuthPanelController::onClosing() { requestTransition(kCancelDialog, m_cancelMessage); }

void ProxyAuthPanelController::onOk() {
  std::wstring userId;
  std::wstring password;
  std::wstring save = kUncheck;
  // All three reads must succeed before anything is stored, so the shared setting never receives,
  // say, a new user id beside an old password.
  const bool read = m_models->getString(L"proxy_authentication_userid", userId) &&
                    m_models->getString(L"proxy_authentication_password", password) &&
                    m_models->getString(L"proxy_authentication_save_information", save);
  const std::shared_ptr<ProxySetting> setting = m_model->getProxySetting();
  if (read && setting) {
    // The given flags are set whatever the texts hold, so an empty user id also counts as given.
    setting->setUserIdGiven(true);
    setting->setUserId(userId);
    setting->setPasswordGiven(true);
    setting->setPassword(password);
    // Only the exact check value turns registration on; any other text turns it off.
    setting->setRegistration(save == kCheck);
  }
  requestClosePopup(L"proxy_authentication_ok");
}

// Clears more than onPreShow does: the user id and the save choice go too, so an abandoned entry
// does not linger in the shared models.
void ProxyAuthPanelController::onCancel() {
  m_models->setString(L"proxy_authentication_message", L"proxy_authentication_first_message");
  m_models->setString(L"proxy_authentication_userid", L"");
  m_models->setString(L"proxy_authentication_password", L"");
  m_models->setString(L"proxy_authentication_save_information", kUncheck);
  m_models->revalidateAll();
  // A result of its own lets the opener tell giving up from "proxy_authentication_ok".
  requestClosePopup(L"proxy_authentication_cancel");
}

}  // namespace tessaband::helmswardn

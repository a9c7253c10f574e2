/*
 * Fills the proxy-credential panel before it is shown and turns its outcome into one completion
 * call. The factory passes its models, setting and callback to a controller; onPreShow writes the
 * setting into the models, and onConfirm reads the typed values back from them. Confirming and
 * closing both report through complete(), and m_completed keeps the second of them silent.
 */
#include "plugins/notifier/ProxyDialog.h"

#include "common/Logging.h"
#include "flowui/ShowEventHandlers.h"

namespace tessaband::pandrelo {

using flowui::UIEventPtr;

std::shared_ptr<ProxyAuthInfo> ProxySetting::createAuthInfo(const std::wstring& userId,
                                                            const std::wstring& password,
                                                            bool needRegistration) const {
  return std::make_shared<ProxyAuthInfo>(m_logonUserName, userId, password, needRegistration);
}

ProxyPanelController::ProxyPanelController(std::wstring name,
                                           std::shared_ptr<flowui::ViewModelContainer> models,
                                           flowui::HandlerFactoryList factories,
                                           std::shared_ptr<ProxySetting> setting,
                                           ProxyCompletionCallback completion)
    : PanelController(std::move(name), std::move(models), std::move(factories)),
      m_setting(std::move(setting)),
      m_completion(std::move(completion)) {
  // The parameter name has been moved from by now, so the base's m_name is read.
  m_handlerFactories.push_back(std::make_shared<flowui::PreShowHandlerFactory>(m_name));
  registerEventCallback(proxy_item::ok, [this](const UIEventPtr&) { onConfirm(); });
}

std::shared_ptr<ProxyPanelController> ProxyPanelController::create(
    std::wstring name, std::shared_ptr<flowui::ViewModelContainer> models,
    flowui::HandlerFactoryList factories, std::shared_ptr<ProxySetting> setting,
    ProxyCompletionCallback completion) {
  // A missing completion is accepted, because complete() tests it before the call.
  if (!models || !setting) return nullptr;
  try {
    return std::make_shared<ProxyPanelController>(std::move(name), std::move(models), std::move(factories),
                                                  std::move(setting), std::move(completion));
  } catch (...) {
    return nullptr;
  }
}

void ProxyPanelController::onPreShow(const UIEventPtr& /*event*/) {
  m_models->setString(proxy_item::server_address, m_setting->getProxyUrl());
  // A first try gets the address alone; a retry adds the second message, the last user id and the
  // last save choice, but no password.
  if (m_setting->isFirstTry()) return;
  m_models->setString(proxy_item::message, proxy_item::second_message);
  m_models->setString(proxy_item::userid, m_setting->getLastUserId());
  m_models->setString(proxy_item::save_information,
                      m_setting->isLastNeedRegistration() ? proxy_item::check : proxy_item::uncheck);
}

void ProxyPanelController::onConfirm() {
  std::wstring userId, password, save;
  // If a value cannot be read, nothing is reported and m_completed stays false, so a later
  // onClosing still reports (null, false).
  if (!m_completed && m_models->getString(proxy_item::userid, userId) &&
      m_models->getString(proxy_item::password, password) &&
      m_models->getString(proxy_item::save_information, save)) {
    // The same "check" text that onPreShow writes for a saved choice gives needRegistration true
    // here; other text gives false.
    complete(m_setting->createAuthInfo(userId, password, save == proxy_item::check), true);
  }
  requestClosePopup(L"");
}

void ProxyPanelController::onClosing() {
  if (m_completed) return;
  complete(nullptr, false);
  requestClosePopup(L"");
}

void ProxyPanelController::complete(std::shared_ptr<ProxyAuthInfo> credentials, bool confirmed) {
  // Set before the callback runs, so a close arriving during it finds the dialog already reported.
  // The callers test the flag, not this method.
  m_completed = true;
  if (m_completion) m_completion(std::move(credentials), confirmed);
}

std::shared_ptr<flowui::PanelController> ProxyPanelControllerFactory::create(
    flowui::HandlerFactoryList factories) {
  return ProxyPanelController::create(m_name, m_models, std::move(factories), m_setting, m_completion);
}

}  // namespace tessaband::pandrelo

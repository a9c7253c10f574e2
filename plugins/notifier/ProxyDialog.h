#pragma once
// The proxy-credential dialog of the notifier: the dialog "proxy_authentication_dialog" as the main
// program declares it, with the notifier's own panel controller, which fills it from the request and
// hands what the user typed to the waiting proxy request, exactly once per dialog.
#include <functional>
#include <memory>
#include <string>

#include "flowui/Flow.h"
#include "flowui/PanelController.h"
#include "plugins/notifier/shared/ProxyAuthInfo.h"

class LangDB;

namespace tessaband::plugin {
class PluginFramework;
}

namespace tessaband::pandrelo {

// Called once per dialog: (credentials, true) after a confirm, (null, false) when it was closed.
using ProxyCompletionCallback =
    std::function<void(std::shared_ptr<ProxyAuthInfo> credentials, bool confirmed)>;

// The dialog's initial values.
class ProxySetting {
 public:
  ProxySetting(std::wstring proxyUrl, std::wstring logonUserName, std::wstring lastUserId, bool firstTry,
               bool lastNeedRegistration)
      : m_proxyUrl(std::move(proxyUrl)),
        m_logonUserName(std::move(logonUserName)),
        m_lastUserId(std::move(lastUserId)),
        m_firstTry(firstTry),
        m_lastNeedRegistration(lastNeedRegistration) {}
  virtual ~ProxySetting() = default;

  // Credentials of the setting's logon user name.
  std::shared_ptr<ProxyAuthInfo> createAuthInfo(const std::wstring& userId, const std::wstring& password,
                                                bool needRegistration) const;

  const std::wstring& getProxyUrl() const { return m_proxyUrl; }
  const std::wstring& getLogonUserName() const { return m_logonUserName; }
  const std::wstring& getLastUserId() const { return m_lastUserId; }
  bool isFirstTry() const { return m_firstTry; }
  bool isLastNeedRegistration() const { return m_lastNeedRegistration; }

 private:
  std::wstring m_proxyUrl;
  std::wstring m_logonUserName;
  std::wstring m_lastUserId;
  bool m_firstTry;
  bool m_lastNeedRegistration;
};

// Item ids of the panel.
namespace proxy_item {
inline constexpr const wchar_t dialog[] = L"proxy_authentication_dialog";
inline constexpr const wchar_t server_address[] = L"proxy_authentication_server_address";
inline constexpr const wchar_t message[] = L"proxy_authentication_message";
inline constexpr const wchar_t userid[] = L"proxy_authentication_userid";
inline constexpr const wchar_t password[] = L"proxy_authentication_password";
inline constexpr const wchar_t save_information[] = L"proxy_authentication_save_information";
inline constexpr const wchar_t ok[] = L"proxy_authentication_ok";
inline constexpr const wchar_t second_message[] = L"proxy_authentication_second_message";
inline constexpr const wchar_t check[] = L"check";
inline constexpr const wchar_t uncheck[] = L"uncheck";
}  // namespace proxy_item

class ProxyPanelController : public flowui::PanelController {
 public:
  // Adds the pre-show handler and the confirm action to the panel's chain.
  ProxyPanelController(std::wstring name, std::shared_ptr<flowui::ViewModelContainer> models,
                       flowui::HandlerFactoryList factories, std::shared_ptr<ProxySetting> setting,
                       ProxyCompletionCallback completion);
  static std::shared_ptr<ProxyPanelController> create(std::wstring name,
                                                      std::shared_ptr<flowui::ViewModelContainer> models,
                                                      flowui::HandlerFactoryList factories,
                                                      std::shared_ptr<ProxySetting> setting,
                                                      ProxyCompletionCallback completion);

  void onPreShow(const flowui::UIEventPtr& event) override;
  // The close box or cancel: (null, false), unless the dialog has already reported.
  void onClosing() override;
  // "proxy_authentication_ok": the typed credentials, then the popup closes.
  void onConfirm();

 private:
  void complete(std::shared_ptr<ProxyAuthInfo> credentials, bool confirmed);

  std::shared_ptr<ProxySetting> m_setting;
  ProxyCompletionCallback m_completion;
  bool m_completed = false;
};

class ProxyPanelControllerFactory : public flowui::PanelControllerFactory {
 public:
  ProxyPanelControllerFactory(std::shared_ptr<flowui::ViewModelContainer> models,
                              std::shared_ptr<ProxySetting> setting, ProxyCompletionCallback completion)
      : PanelControllerFactory(proxy_item::dialog, std::move(models)),
        m_setting(std::move(setting)),
        m_completion(std::move(completion)) {}
  std::shared_ptr<flowui::PanelController> create(flowui::HandlerFactoryList factories) override;

 private:
  std::shared_ptr<ProxySetting> m_setting;
  ProxyCompletionCallback m_completion;
};

class ProxyDialogAppInfoFactory {
 public:
  ProxyDialogAppInfoFactory(plugin::PluginFramework* framework, std::wstring proxyUrl, bool firstTry,
                            std::wstring logonUserName, std::wstring lastUserId, bool lastNeedRegistration)
      : m_framework(framework),
        m_proxyUrl(std::move(proxyUrl)),
        m_logonUserName(std::move(logonUserName)),
        m_lastUserId(std::move(lastUserId)),
        m_firstTry(firstTry),
        m_lastNeedRegistration(lastNeedRegistration) {}
  virtual ~ProxyDialogAppInfoFactory() = default;

  void setCompletionCallback(ProxyCompletionCallback callback) { m_completion = std::move(callback); }
  // The dialog's declaration for the flow builder (GUI thread); null when a step yields nothing.
  std::shared_ptr<flowui::AppInfo> create(const std::shared_ptr<flowui::AppInfo::Context>& destination,
                                          const std::shared_ptr<LangDB>& wording) const;

  // The dialog could not be built: the waiting request hears (null, false) rather than nothing.
  void reportNotShown() const {
    if (m_completion) m_completion(nullptr, false);
  }

  bool isFirstTry() const { return m_firstTry; }
  plugin::PluginFramework* getFramework() const { return m_framework; }

 private:
  plugin::PluginFramework* m_framework;  // not owned
  std::wstring m_proxyUrl;
  std::wstring m_logonUserName;
  std::wstring m_lastUserId;
  bool m_firstTry;
  bool m_lastNeedRegistration;
  ProxyCompletionCallback m_completion;
};

}  // namespace tessaband::pandrelo

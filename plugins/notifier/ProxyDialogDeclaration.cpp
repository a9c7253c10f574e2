// The proxy dialog's declaration: the main program's "proxy_authentication_dialog" with the
// notifier's controller.
#include "common/InstanceTiming.h"
#include "common/Logging.h"
#include "flowui/ViewModel.h"
#include "installer/helmswardn/screens/common/CommonDialogs.h"
#include "plugins/notifier/ProxyDialog.h"

namespace tessaband::pandrelo {

// Builds a fresh model container and setting on each call, so values typed into one dialog do not
// reach the next. A null result does not run the completion callback; reportNotShown() is there
// for that.
std::shared_ptr<flowui::AppInfo> ProxyDialogAppInfoFactory::create(
    const std::shared_ptr<flowui::AppInfo::Context>& destination,
    const std::shared_ptr<LangDB>& wording) const {
  try {
    if (!wording) return nullptr;
    // Shared by the dialog and the controller factory: what onPreShow writes must land in the
    // models the panel displays.
    auto models = std::make_shared<flowui::ViewModelContainer>();
    auto setting = std::make_shared<ProxySetting>(m_proxyUrl, m_logonUserName, m_lastUserId, m_firstTry,
                                                  m_lastNeedRegistration);
    // Held by a unique_ptr until release() hands the raw pointer over to the dialog's builder.
    auto controllers = std::make_unique<ProxyPanelControllerFactory>(models, setting, m_completion);
    auto dialog = std::make_shared<flowui::DialogInfo>(
        helmswardn::createProxyAuthenticationDialogInfo(models, wording, controllers.release()));
    // The message's placeholder reads the server's address from a model of its own.
    models->addModel(std::make_shared<flowui::StringModel>(proxy_item::server_address, m_proxyUrl, false, 0,
                                                           std::make_shared<flowui::NullConstraint>()));
    // Comes after addModel so that the address model is covered too.
    models->revalidateAll();
    auto info = flowui::AppInfo::createAppInfo(dialog, wording, destination);
    if (info) info->setScreenChangeDelay(InstanceTiming::machine().screenChangeDelay);
    return info;
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"the proxy dialog could not be declared: " << logging::widen(e.what()));
    return nullptr;
  }
}

}  // namespace tessaband::pandrelo

#pragma once
// What the request handlers ask of the notifier's GUI side (the Application): each operation runs on
// a request thread, hands its work to the GUI thread and, for the proxy flows, waits for the user.
#include <memory>

#include "plugins/notifier/shared/ProxyAuthInfo.h"

namespace tessaband::pandrelo {

class TaskBarIconFactory;
class ProxyDialogAppInfoFactory;

class NotifierGuiIF {
 public:
  virtual ~NotifierGuiIF() = default;
  // True once the GUI loop runs (waiting a bounded time for it); false when it did not start or has
  // ended.
  virtual bool waitForMainLoop() = 0;
  // Hands the icon to the GUI thread. MessageError 6 without a factory or hidden dialog, 3 while an
  // icon is shown.
  virtual void showNotificationIcon(const std::shared_ptr<TaskBarIconFactory>& factory) = 0;
  // The need-proxy icon, then after its click the dialog; true with the credentials after a confirm.
  // MessageError 6 or 3 as above (3 also while the dialog is shown).
  virtual bool showNeedProxyIconAndDialog(const std::shared_ptr<TaskBarIconFactory>& iconFactory,
                                          const std::shared_ptr<ProxyDialogAppInfoFactory>& dialogFactory,
                                          std::shared_ptr<ProxyAuthInfo>& credentials) = 0;
  // The dialog at once; MessageError 6, or 3 while the dialog is shown.
  virtual bool showProxyDialog(const std::shared_ptr<ProxyDialogAppInfoFactory>& dialogFactory,
                               std::shared_ptr<ProxyAuthInfo>& credentials) = 0;
};

}  // namespace tessaband::pandrelo

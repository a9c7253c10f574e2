#pragma once
// The main program's side of the notifier "mtessntf": the update and driver notifications, whose
// click starts a program once a given process has ended, and the proxy-credential request. Every
// request goes to the notifier of the main program's own user and blocks its caller until the
// notifier's final answer; a notification waits at most a minute, the credential request, which
// waits for the user to type, at most ten minutes. A request that cannot be made or sent answers
// false at once. The accessor holds no state and may be used from several threads.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "messaging/Message.h"

namespace tessaband::plugin {
class PluginFrameworkForN;
}
namespace tessaband::pandrelo {
class NotificationEvent;
class ProxyAuthInfo;
}  // namespace tessaband::pandrelo

namespace tessaband::helmswardn {

class TessabandNotifierAccessor {
 public:
  // How long a request waits for the notifier's final answer.
  struct Limits {
    std::chrono::milliseconds notification = std::chrono::seconds(60);
    std::chrono::milliseconds proxy = std::chrono::minutes(10);
  };

  // Null for a null framework or a failed allocation.
  static std::unique_ptr<TessabandNotifierAccessor> create(plugin::PluginFrameworkForN* framework);
  static std::unique_ptr<TessabandNotifierAccessor> create(plugin::PluginFrameworkForN* framework,
                                                           Limits limits);
  virtual ~TessabandNotifierAccessor() = default;
  TessabandNotifierAccessor(const TessabandNotifierAccessor&) = delete;
  TessabandNotifierAccessor& operator=(const TessabandNotifierAccessor&) = delete;

  // The update-available (type 0) and update-done (type 1) icons: a click starts this program
  // without arguments once this process has ended. True when the notifier completed the request.
  virtual bool notifyExistUpdate();
  virtual bool notifyDoneUpdate();
  // The updatable-driver icon (type 2): a click starts the driver-check module in its driver-update
  // mode once the process `processId` has ended.
  virtual bool notifyUpdatableDriver(std::uint32_t processId);
  // Asks the user for proxy credentials for `proxyUrl`, showing the last ones (may be empty). True
  // when the notifier completed the request; `result` is then the credentials with the password
  // decrypted, or empty when the reply lacked a value or no cipher could be made. False: `result`
  // is empty.
  virtual bool requestProxyAuthInfo(const std::wstring& proxyUrl,
                                    const std::shared_ptr<pandrelo::ProxyAuthInfo>& last,
                                    std::shared_ptr<pandrelo::ProxyAuthInfo>& result);

  // The program a type-2 click starts: beside this program's folder, modules/mtessaxa/mtessaxa.
  static std::wstring updatableDriverProgramPath();

 protected:
  TessabandNotifierAccessor(plugin::PluginFrameworkForN* framework, Limits limits)
      : m_framework(framework), m_limits(limits) {}

  bool notify(std::int64_t type);
  bool notifyForUpdatableDriver(std::int64_t type, std::uint32_t processId);
  // An empty event, a type above 2 or an event of another kind than 0 sends nothing: false.
  bool sendNotificationRequest(std::int64_t type, const std::shared_ptr<pandrelo::NotificationEvent>& event,
                               std::uint32_t processId, std::uint16_t& errorCode);
  // Sends the request and waits up to the notification limit: true on Complete; the code of an
  // Error answer in `errorCode`.
  bool sendRequestSync(const plugin::Message& message, std::uint16_t& errorCode);

 private:
  plugin::PluginFrameworkForN* m_framework;  // not owned
  Limits m_limits;
};

}  // namespace tessaband::helmswardn

#pragma once
// The notifier's three request handlers ("/notification/update/", "/notification/updatabledriver/",
// "/notification/proxy/"): Accept, then Complete (with the credentials for a proxy request) or an
// Error of the notifier's domain. Only the notifier's own user is served.
#include <functional>
#include <string>

#include "messaging/Message.h"
#include "messaging/ResponseSender.h"

namespace tessaband::plugin {
class PluginFramework;
}

namespace tessaband::pandrelo {

class NotifierGuiIF;

struct NotifierContext {
  plugin::PluginFramework* framework = nullptr;
  NotifierGuiIF* gui = nullptr;
  // The account whose requests are served: the sender's user (and a "process_owner" the request
  // names) must be this one.
  std::wstring ownUser;
  // The account name reported with the credentials.
  std::wstring logonUserName;
  // The password's encryption; empty: the shared cipher (an empty text when none can be made).
  std::function<std::wstring(const std::wstring&)> encrypt;
};

void handleNotificationUpdateRequest(NotifierContext& context, const plugin::Message& request,
                                     plugin::ResponseSender& responder);
void handleNotificationUpdatableDriverRequest(NotifierContext& context, const plugin::Message& request,
                                              plugin::ResponseSender& responder);
void handleNotificationProxyRequest(NotifierContext& context, const plugin::Message& request,
                                    plugin::ResponseSender& responder);

// The notifier's error domain.
const std::wstring& errorDomain();

}  // namespace tessaband::pandrelo

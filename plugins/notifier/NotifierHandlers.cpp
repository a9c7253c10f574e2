/*
 * Serves the notifier's three requests: the two notification requests put up an icon, and the
 * proxy request asks the user for credentials. Each runs through one common frame, which sends
 * Accept, checks the sender, waits for the GUI loop and then lets a body do the work. The body
 * fills the Complete message, or throws, and the frame turns what was thrown into an Error answer.
 * The GUI itself is reached through the context's interface, on the calling request thread.
 */
#include "plugins/notifier/NotifierHandlers.h"

#include <memory>
#include <stdexcept>

#include "common/Logging.h"
#include "installer/helmswardn/cipher/Cipher.h"
#include "messaging/MessageError.h"
#include "pluginframework/PluginFramework.h"
#include "pluginframework/PluginFrameworkDefs.h"
#include "plugins/notifier/NotifierGui.h"
#include "plugins/notifier/ProxyDialog.h"
#include "plugins/notifier/TaskBarIconFactory.h"
#include "plugins/notifier/shared/notifier_defs.h"

namespace tessaband::pandrelo {

using plugin::Message;
using plugin::MessageError;
using plugin::ResponseSender;

namespace {

constexpr const wchar_t kUpdateTag[] = L"resource_notification_update";
constexpr const wchar_t kProxyTag[] = L"resource_notification_proxy_auth";

// Only builds the error under the plug-in's own domain; throwing it is left to the caller.
MessageError notifierError(std::uint16_t code, const wchar_t* details) {
  return MessageError(errorDomain(), code, details);
}

// Only the notifier's own user: the name the service has bound to the sending account, and the
// owner the request names, if any.
bool isOwnUsersRequest(const NotifierContext& context, const Message& request) {
  // With no own user set, every request is refused.
  if (context.ownUser.empty() || request.from().user() != context.ownUser) return false;
  const wchar_t* owner = plugin::system_data_key::process_owner;
  if (request.getDataType(owner) == Message::DATA_NONE) return true;
  // With own user "alice", a request from alice passes if it names no owner or "alice"; owner
  // "bob", or an owner that is not a string, is refused.
  return request.getDataType(owner) == Message::DATA_STRING &&
         request.getStringData(owner) == context.ownUser;
}

void sendError(const Message& request, ResponseSender& responder, const MessageError& e) {
  TB_LOG_ERROR(L"code:" << e.getCode() << L" details:" << e.getDetails());
  // This runs inside the catch blocks of serve, so a failing send is caught here instead of
  // leaving the handler.
  try {
    Message answer = request.createResponse();
    responder.sendError(answer, e);
  } catch (...) {
    TB_LOG_ERROR(L"the error answer could not be sent");
  }
}

// The frame of the handlers: trace lines, Accept, the sender's check, the loop's wait, then the
// body's Complete or the Error of what it threw.
template <typename Body>
void serve(NotifierContext& context, const wchar_t* tag, const Message& request, ResponseSender& responder,
           Body body) {
  TB_LOG_INFO(logging::kTraceIn << L" Receive: " << L"POST/" << tag);
  try {
    Message accept = request.createResponse();
    // Accept goes out before the checks, so a refused sender gets an Accept followed by an Error.
    responder.sendAccept(accept);
    if (!isOwnUsersRequest(context, request)) {
      TB_LOG_ERROR(L"POST/" << tag << L" refused: the request of "
                            << logging::toMaskedString(request.from().user())
                            << L" is not this notifier's user's");
      // Not a MessageError, so the last catch answers with the unspecified code; the real reason
      // appears only in the log.
      throw std::runtime_error("foreign sender");
    }
    // May block for the whole loop wait before the request is given up.
    if (context.gui == nullptr || !context.gui->waitForMainLoop())
      throw notifierError(error::gui_mainloop_not_started, error::gui_mainloop_not_started_text);
    Message complete = request.createResponse();
    // For a proxy request this lasts until the user has answered. If it throws, sendComplete is
    // skipped and an Error goes out instead.
    body(complete);
    responder.sendComplete(complete);
  } catch (const MessageError& e) {
    sendError(request, responder, e);
  } catch (...) {
    sendError(request, responder, notifierError(error::unspecified, error::unspecified_text));
  }
  TB_LOG_INFO(logging::kTraceOut << L" Receive: " << L"POST/" << tag);
}

// Complete means that the icon was handed to the GUI thread, not that it was shown or clicked; the
// message carries no result data.
void serveNotification(NotifierContext& context, const Message& request, ResponseSender& responder) {
  serve(context, kUpdateTag, request, responder, [&](Message&) {
    auto factory = std::make_shared<TaskBarIconFactory>(request, context.framework);
    context.gui->showNotificationIcon(factory);
  });
}

std::wstring encryptPassword(const NotifierContext& context, const std::wstring& password) {
  // A function set in the context takes precedence over the cipher.
  if (context.encrypt) return context.encrypt(password);
  const std::shared_ptr<Cipher> cipher = Cipher::create();
  return cipher ? cipher->encryptString(password) : std::wstring();
}

}  // namespace

const std::wstring& errorDomain() {
  // Built on the first call; C++ makes this initialisation safe between threads, and the returned
  // reference stays valid afterwards.
  static const std::wstring domain = MessageError::makeDomain(kPluginName);
  return domain;
}

void handleNotificationUpdateRequest(NotifierContext& context, const Message& request,
                                     ResponseSender& responder) {
  serveNotification(context, request, responder);
}

void handleNotificationUpdatableDriverRequest(NotifierContext& context, const Message& request,
                                              ResponseSender& responder) {
  serveNotification(context, request, responder);
}

void handleNotificationProxyRequest(NotifierContext& context, const Message& request,
                                    ResponseSender& responder) {
  serve(context, kProxyTag, request, responder, [&](Message& complete) {
    // All five keys must be present before the user sees anything. The loop looks only for absent
    // values, so a key of another type gets past it.
    for (const wchar_t* key : {key::proxy_url, key::proxy_auth_first_try, key::last_proxy_user_id,
                               key::last_need_proxy_registration, key::proxy_request_function}) {
      if (request.getDataType(key) == Message::DATA_NONE)
        throw notifierError(error::request_key_not_exists, error::request_key_not_exists_text);
    }
    const bool firstTry = request.getBooleanData(key::proxy_auth_first_try);
    const bool lastNeedRegistration = request.getBooleanData(key::last_need_proxy_registration);
    TB_LOG_INFO(L"key_proxy_auth_first_try=" << (firstTry ? 1 : 0));
    TB_LOG_INFO(L"key_last_need_proxy_registration=" << (lastNeedRegistration ? 1 : 0));
    auto dialogFactory = std::make_shared<ProxyDialogAppInfoFactory>(
        context.framework, request.getStringData(key::proxy_url), firstTry, context.logonUserName,
        request.getStringData(key::last_proxy_user_id), lastNeedRegistration);
    // The function's name is checked for its kind here, before anything is shown.
    request.getStringData(key::proxy_request_function);

    std::shared_ptr<ProxyAuthInfo> credentials;
    bool confirmed = false;
    // On a first try the user gets an icon and sees the dialog only after clicking it; on a
    // repeated try the dialog opens at once.
    if (firstTry) {
      auto iconFactory = std::make_shared<TaskBarIconFactory>(request, context.framework);
      confirmed = context.gui->showNeedProxyIconAndDialog(iconFactory, dialogFactory, credentials);
    } else {
      confirmed = context.gui->showProxyDialog(dialogFactory, credentials);
    }
    // Covers a dropped icon as well as a dialog that was not confirmed, and keeps null credentials
    // from being dereferenced below.
    if (!confirmed || !credentials) throw notifierError(error::get_proxy, error::get_proxy_text);

    // The password leaves only encrypted, and is never logged.
    complete.setStringData(key::result_logonusename, credentials->getLogonUserName());
    // The result is taken from what the dialog returned, so the user id may differ from the last
    // one sent in the request.
    complete.setStringData(key::result_proxy_user_id, credentials->getUserId());
    complete.setStringData(key::result_proxy_encrypted_password,
                           encryptPassword(context, credentials->getPassword()));
    complete.setBooleanData(key::result_need_proxy_registration, credentials->isNeedRegistration());
    TB_LOG_INFO(L"key_result_need_proxy_registration=" << (credentials->isNeedRegistration() ? 1 : 0));
  });
}

}  // namespace tessaband::pandrelo

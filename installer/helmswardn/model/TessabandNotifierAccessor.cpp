/*
 * Talks to the notifier plug-in for two purposes: announcing updates and asking the user's side
 * for proxy credentials. The announcements choose a program for the notification to name, wrap it
 * in an event and pass through sendNotificationRequest, which checks the event and builds the
 * message. Both kinds of request block the caller in awaitRequest, each under its own limit.
 * Exceptions from building or sending a request end as false.
 */
#include "installer/helmswardn/model/TessabandNotifierAccessor.h"

#include <filesystem>

#include "common/Logging.h"
#include "common/StringUtl.h"
#include "installer/helmswardn/cipher/Cipher.h"
#include "installer/helmswardn/clients/shared/driver_check_defs.h"
#include "installer/helmswardn/model/RequestWait.h"
#include "platform/system.h"
#include "pluginframework/PluginFramework.h"
#include "plugins/notifier/shared/NotificationEvent.h"
#include "plugins/notifier/shared/ProxyAuthInfo.h"
#include "plugins/notifier/shared/notifier_defs.h"
#include "programhelpers/ModuleUtl.h"

namespace tessaband::helmswardn {

using plugin::Message;
namespace key = pandrelo::key;

std::unique_ptr<TessabandNotifierAccessor> TessabandNotifierAccessor::create(
    plugin::PluginFrameworkForN* framework) {
  return create(framework, Limits());
}

std::unique_ptr<TessabandNotifierAccessor> TessabandNotifierAccessor::create(
    plugin::PluginFrameworkForN* framework, Limits limits) {
  try {
    if (!framework) return nullptr;
    // The limits are copied into the object here and bound each later wait: one for notifications,
    // another for proxy requests.
    return std::unique_ptr<TessabandNotifierAccessor>(new TessabandNotifierAccessor(framework, limits));
  } catch (...) {
    return nullptr;
  }
}

bool TessabandNotifierAccessor::notifyExistUpdate() {
  return notify(pandrelo::notification_type::exist_update);
}

bool TessabandNotifierAccessor::notifyDoneUpdate() {
  return notify(pandrelo::notification_type::done_update);
}

bool TessabandNotifierAccessor::notifyUpdatableDriver(std::uint32_t processId) {
  return notifyForUpdatableDriver(pandrelo::notification_type::updatable_driver, processId);
}

// Builds the path beside this program's own folder, using the module name for both the directory
// and the file: a program in /opt/app/bin and a module m give /opt/app/modules/m/m. The ".." is
// resolved as text only, so neither links nor the file's existence are checked. Empty when the own
// folder is unknown.
std::wstring TessabandNotifierAccessor::updatableDriverProgramPath() {
  const std::wstring folder = ModuleUtl::getExecutableDirectory();
  if (folder.empty()) return std::wstring();
  const std::string module = StringUtl::toUtf8(gasko::kModuleName);
  const std::filesystem::path path =
      std::filesystem::path(StringUtl::toUtf8(folder)) / ".." / "modules" / module / module;
  return StringUtl::fromUtf8(path.lexically_normal().string());
}

// The event names this program's own file without arguments, and the request carries this
// process's id.
bool TessabandNotifierAccessor::notify(std::int64_t type) {
  TB_TRACE_IN();
  bool result = false;
  std::uint16_t code = 0;
  try {
    auto event = std::make_shared<pandrelo::ExecuteProcessEvent>(ModuleUtl::getModuleFileNameOrEmpty(nullptr),
                                                                 std::wstring());
    result = sendNotificationRequest(type, event, platform::system::currentProcessId(), code);
  } catch (...) {
    result = false;
  }
  // The code stays 0 when an exception or a rejected event stops the request before it is sent, so
  // "error=0" in the log does not mean success.
  if (!result) TB_LOG_ERROR(L"error=" << code);
  TB_TRACE_OUT_MSG(L" result=" << (result ? 1 : 0));
  return result;
}

// Unlike notify, this names the driver module's program with its own arguments and sends the
// process id that the caller passed in.
bool TessabandNotifierAccessor::notifyForUpdatableDriver(std::int64_t type, std::uint32_t processId) {
  TB_TRACE_IN();
  bool result = false;
  std::uint16_t code = 0;
  try {
    auto event =
        std::make_shared<pandrelo::ExecuteProcessEvent>(updatableDriverProgramPath(), L"-l updatedriver");
    result = sendNotificationRequest(type, event, processId, code);
  } catch (...) {
    result = false;
  }
  if (!result) TB_LOG_ERROR(L"error=" << code);
  TB_TRACE_OUT_MSG(L" result=" << (result ? 1 : 0));
  return result;
}

bool TessabandNotifierAccessor::sendNotificationRequest(
    std::int64_t type, const std::shared_ptr<pandrelo::NotificationEvent>& event, std::uint32_t processId,
    std::uint16_t& errorCode) {
  // Accepts types from 0 up to and including updatable_driver; a new type with a higher number is
  // refused until this bound is raised. A refusal leaves errorCode as it was.
  if (!event || type < 0 || type > pandrelo::notification_type::updatable_driver) return false;
  const auto* execute = dynamic_cast<const pandrelo::ExecuteProcessEvent*>(event.get());
  // Both checks are needed: the kind goes into the message as a number, while the path and
  // arguments are read through the cast pointer.
  if (event->getKind() != pandrelo::event_kind::execute_process || !execute) return false;
  // The driver notification has its own resource; the other accepted types share the update
  // resource and are told apart by the notification_type field.
  const wchar_t* resource = type == pandrelo::notification_type::updatable_driver
                                ? pandrelo::resource::updatabledriver
                                : pandrelo::resource::update;
  Message message =
      m_framework->createRequestMessageForOwnUser(pandrelo::kPluginName, Message::METHOD_POST, resource);
  message.setIntegerData(key::notification_type, type);
  message.setIntegerData(key::notification_event, event->getKind());
  message.setStringData(key::executable_file_path, execute->getExecutablePath());
  message.setStringData(key::arguments, execute->getArguments());
  message.setIntegerData(key::processid, static_cast<std::int64_t>(processId));
  return sendRequestSync(message, errorCode);
}

// No reply handler is passed, because only the outcome matters here. Success needs a completed
// request and code 0: a completed answer with code 5 gives false and hands 5 to the caller.
bool TessabandNotifierAccessor::sendRequestSync(const Message& message, std::uint16_t& errorCode) {
  const AwaitedAnswer answer =
      awaitRequest(*m_framework, message, message.resource().c_str(), m_limits.notification, nullptr);
  errorCode = answer.errorCode;
  return answer.completed && answer.errorCode == 0;
}

bool TessabandNotifierAccessor::requestProxyAuthInfo(const std::wstring& proxyUrl,
                                                     const std::shared_ptr<pandrelo::ProxyAuthInfo>& last,
                                                     std::shared_ptr<pandrelo::ProxyAuthInfo>& result) {
  // Nothing of the request or its reply is logged: the reply carries the password.
  result.reset();
  try {
    Message message = m_framework->createRequestMessageForOwnUser(pandrelo::kPluginName, Message::METHOD_POST,
                                                                  pandrelo::resource::proxy);
    message.setStringData(key::proxy_url, proxyUrl);
    // Without earlier credentials this is marked as a first try, and the two "last" fields go out
    // as an empty id and false. Otherwise they tell the plug-in which account was used before.
    message.setBooleanData(key::proxy_auth_first_try, !last);
    message.setStringData(key::last_proxy_user_id, last ? last->getUserId() : std::wstring());
    message.setBooleanData(key::last_need_proxy_registration, last ? last->isNeedRegistration() : false);
    message.setStringData(key::proxy_request_function, pandrelo::proxy_request_function_auto_update);

    // Filled under the wait's lock by the Complete answer only; read once the wait has ended.
    auto received = std::make_shared<std::shared_ptr<pandrelo::ProxyAuthInfo>>();
    // The handler holds its own reference to the slot, so the slot outlives this call if the
    // handler is still around. It writes only there, never to the caller's result.
    const AwaitedAnswer answer = awaitRequest(
        *m_framework, message, pandrelo::resource::proxy, m_limits.proxy, [received](const Message& reply) {
          // Cleared first, so that each early return below leaves the slot null rather than half
          // filled.
          received->reset();
          auto holds = [&reply](const wchar_t* name, Message::DataType kind) {
            return reply.getDataType(name) == kind;
          };
          // All four fields must be present with exactly these types before one is read; a single
          // missing or differently typed field means no credentials are stored.
          if (!holds(key::result_logonusename, Message::DATA_STRING) ||
              !holds(key::result_proxy_user_id, Message::DATA_STRING) ||
              !holds(key::result_proxy_encrypted_password, Message::DATA_STRING) ||
              !holds(key::result_need_proxy_registration, Message::DATA_BOOL))
            return;
          const std::shared_ptr<Cipher> cipher = Cipher::create();
          if (!cipher) return;
          const std::wstring encrypted = reply.getStringData(key::result_proxy_encrypted_password);
          // The password travels encrypted and becomes plain text only here, so from this point on
          // it must stay out of the logs.
          const std::wstring password = cipher->decryptString(encrypted);
          // A password that does not decrypt is no credential (not an empty password).
          if (password.empty() && !encrypted.empty()) return;
          *received = std::make_shared<pandrelo::ProxyAuthInfo>(
              reply.getStringData(key::result_logonusename), reply.getStringData(key::result_proxy_user_id),
              password, reply.getBooleanData(key::result_need_proxy_registration));
        });
    if (!answer.completed || answer.errorCode != 0) return false;
    // The slot can still be null here, when the reply lacked a field or could not be decrypted.
    // True therefore means only that the plug-in answered without an error, and the caller must
    // test the pointer before using it.
    result = *received;
    return true;
  } catch (...) {
    // Keeps the rule that false always comes with a null result, even if the exception came late.
    result.reset();
    return false;
  }
}

}  // namespace tessaband::helmswardn

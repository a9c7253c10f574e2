// The role "mtessntf": the notifier's resources POST "/notification/update/",
// "/notification/updatabledriver/" and "/notification/proxy/". Each request takes the next
// scripted answer (see README.md); without one the notifier accepts and completes, the credential
// request with the scenario's proxy user id and its password encrypted by the shared cipher.
#include <chrono>

#include "common/Logging.h"
#include "common/StringUtl.h"
#include "installer/helmswardn/cipher/Cipher.h"
#include "messaging/MessageError.h"
#include "plugins/notifier/shared/notifier_defs.h"
#include "programhelpers/JsonUtl.h"
#include "standins/mtessaxb/standin.h"

namespace tessaband::standin {

using plugin::Message;
using plugin::MessageError;
using plugin::ResponseSender;

namespace {

// Domain of the scripted errors only; the default path of serveNotifier sends no error.
constexpr wchar_t kDomain[] = L"com.test.mtessntf";

// The default reply of the credential request, less the keys the entry names under "omit".
void putCredentials(Message& answer, const nlohmann::json& scenario, const nlohmann::json& omit,
                    const std::wstring& logonUser) {
  // An omit that is not an array leaves nothing out. An omitted key is not set at all, which
  // differs from a key set to an empty string, so a test can check both cases.
  auto omitted = [&omit](const wchar_t* key) {
    if (!omit.is_array()) return false;
    for (const auto& name : omit)
      if (name.is_string() && StringUtl::fromUtf8(name.get<std::string>()) == key) return true;
    return false;
  };
  // A scenario without a proxy gives an empty object here, so the request still completes, with
  // whatever getWStringMember yields for an absent member.
  const nlohmann::json proxy = scenario.value("proxy", nlohmann::json::object());
  namespace key = pandrelo::key;
  if (!omitted(key::result_logonusename)) answer.setStringData(key::result_logonusename, logonUser);
  if (!omitted(key::result_proxy_user_id))
    answer.setStringData(key::result_proxy_user_id, JsonUtl::getWStringMember(proxy, "user_id"));
  if (!omitted(key::result_proxy_encrypted_password)) {
    // With no cipher or no password in the scenario the key is still set, but to an empty string;
    // the plain password is not sent in its place.
    const auto cipher = Cipher::create();
    const std::wstring password = JsonUtl::getWStringMember(proxy, "password");
    answer.setStringData(key::result_proxy_encrypted_password,
                         cipher && !password.empty() ? cipher->encryptString(password) : std::wstring());
  }
  if (!omitted(key::result_need_proxy_registration))
    answer.setBooleanData(key::result_need_proxy_registration, true);
}

}  // namespace

// One handler serves the three resources and tells them apart by request.resource(). The handlers
// keep this, so the object has to live as long as requests can arrive.
void StandIn::registerNotifierHandlers() {
  for (const wchar_t* resource :
       {pandrelo::resource::update, pandrelo::resource::updatabledriver, pandrelo::resource::proxy}) {
    m_framework.registerRequestHandler(
        Message::METHOD_POST, resource,
        [this](const Message& request, ResponseSender& responder) { serveNotifier(request, responder); });
  }
}

void StandIn::serveNotifier(const Message& request, ResponseSender& responder) {
  TB_LOG_INFO(L"request POST " << request.resource());
  journal(request);
  const Json scenario = loadScenario();
  Json entry = nextScripted(scenario, Message::methodToString(request.method()) + L" " + request.resource());
  // An empty object stands for no script: each test below then falls to its default, which gives
  // an Accept, no wait and a Complete.
  if (!entry.is_object()) entry = Json::object();
  Message answer = request.createResponse();
  if (entry.value("accept", true)) responder.sendAccept(answer);
  if (const int wait = JsonUtl::getIntegerMember(entry, "wait_ms"); wait > 0) {
    MutexLock lock(m_mutex);
    // shutdown sets m_stopping and notifies, which ends the wait early; the answer then goes on as
    // scripted.
    m_changed.wait_for(lock.native(), std::chrono::milliseconds(wait),
                       [this]() REQUIRES(m_mutex) { return m_stopping; });
  }
  // Tested after the Accept and the wait but ahead of error and Complete, so the requester gets no
  // final answer and its own handling of that can be tested.
  if (entry.value("silent", false)) {
    TB_LOG_INFO(L"scripted silence after the Accept");
    return;
  }
  if (entry.contains("error") && entry["error"].is_object()) {
    const Json& e = entry["error"];
    responder.sendError(
        answer, MessageError(kDomain, static_cast<std::uint16_t>(JsonUtl::getIntegerMember(e, "code")),
                             JsonUtl::getWStringMember(e, "details")));
    return;
  }
  // Only the credential request carries data back; the other two resources complete with an empty
  // answer.
  if (request.resource() == pandrelo::resource::proxy)
    putCredentials(answer, scenario, entry.value("omit", Json::array()), m_framework.getUserName());
  responder.sendComplete(answer);
}

}  // namespace tessaband::standin

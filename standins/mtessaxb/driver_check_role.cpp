// The role "mtessaxa": the driver-check module's one resource, POST
// "/notify_updatable_driver_check/result/". Each request takes the next scripted answer (see
// README.md); without one the module accepts with its own process id and completes with
// "key_exist_updatable_driver" false and that id.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/Logging.h"
#include "common/StringUtl.h"
#include "installer/helmswardn/clients/shared/driver_check_defs.h"
#include "installer/helmswardn/sorvo/HTTPError.h"
#include "messaging/MessageError.h"
#include "platform/system.h"
#include "programhelpers/JsonUtl.h"
#include "standins/mtessaxb/standin.h"

namespace tessaband::standin {

using plugin::Message;
using plugin::MessageError;
using plugin::ResponseSender;

namespace {

constexpr const auto& kResource = gasko::kResource;
constexpr const auto& kProcessId = gasko::data_key::processid;

std::int64_t ownProcessId() { return static_cast<std::int64_t>(platform::system::currentProcessId()); }

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Copies scripted values into the answer by JSON type. Anything but an object adds nothing, and a
// null, fraction, array or nested object is skipped, so its key is absent from the answer.
void putValues(Message& answer, const nlohmann::json& values) {
  if (!values.is_object()) return;
  for (const auto& [key, value] : values.items()) {
    const std::wstring name = StringUtl::fromUtf8(key);
    // Tested before the string case, since "own" is itself a string: {"key_processid": "own"}
    // becomes this process's id as an integer, and the literal text "own" cannot be scripted.
    if (value == "own")
      answer.setIntegerData(name, ownProcessId());
    else if (value.is_string())
      answer.setStringData(name, StringUtl::fromUtf8(value.get<std::string>()));
    else if (value.is_boolean())
      answer.setBooleanData(name, value.get<bool>());
    else if (value.is_number_integer())
      answer.setIntegerData(name, value.get<std::int64_t>());
  }
}

}  // namespace

// The handler captures this, so the object must outlive every dispatch that can reach it.
void StandIn::registerDriverCheckHandlers() {
  m_framework.registerRequestHandler(
      Message::METHOD_POST, kResource,
      [this](const Message& request, ResponseSender& responder) { serveDriverCheck(request, responder); });
}

void StandIn::serveDriverCheck(const Message& request, ResponseSender& responder) {
  TB_LOG_INFO(L"request POST " << request.resource());
  journal(request);
  const Json scenario = loadScenario();
  Json entry = nextScripted(scenario, Message::methodToString(request.method()) + L" " + request.resource());
  // Stands in when no scripted object came back; it takes the same path below as a scripted entry.
  if (!entry.is_object()) {
    entry =
        Json{{"accept_pid", "own"},
             {"complete", {{"values", {{"key_exist_updatable_driver", false}, {"key_processid", "own"}}}}}};
  }

  Message accept = request.createResponse();
  // A missing "accept_pid" counts as "own" and an integer is sent as given; another type, such as
  // null, leaves the process id out of the Accept.
  const Json pid = entry.value("accept_pid", Json("own"));
  if (pid == "own") accept.setIntegerData(kProcessId, ownProcessId());
  if (pid.is_number_integer()) accept.setIntegerData(kProcessId, pid.get<std::int64_t>());
  responder.sendAccept(accept);

  if (entry.value("die", false)) {
    appendJournal(Json{{"died", nowMs()}, {"pid", ownProcessId()}});
    TB_LOG_INFO(L"scripted end of the process after the Accept");
    // _Exit flushes no stdio buffers and runs no destructors, so pending output has to be written
    // out first.
    std::fflush(nullptr);
    std::_Exit(3);
  }
  // The wait ends early once m_stopping is set, and the final answer is still sent. The lock is
  // released before that.
  if (const int wait = JsonUtl::getIntegerMember(entry, "wait_ms"); wait > 0) {
    MutexLock lock(m_mutex);
    m_changed.wait_for(lock.native(), std::chrono::milliseconds(wait),
                       [this]() REQUIRES(m_mutex) { return m_stopping; });
  }
  Message answer = request.createResponse();
  // An "error" object wins over "complete" when an entry has both. The code is narrowed to 16
  // bits: 403 passes unchanged.
  if (entry.contains("error") && entry["error"].is_object()) {
    const Json& e = entry["error"];
    responder.sendError(answer, MessageError(http_client::errorDomain(),
                                             static_cast<std::uint16_t>(JsonUtl::getIntegerMember(e, "code")),
                                             JsonUtl::getWStringMember(e, "details")));
    return;
  }
  if (entry.contains("complete") && entry["complete"].is_object()) {
    // Without "values" the Complete goes out with no added data.
    putValues(answer, entry["complete"].value("values", Json::object()));
    responder.sendComplete(answer);
    return;
  }
  // Reached by any entry with neither an "error" nor a "complete" object, for example one holding
  // only "wait_ms"; no "silent" key is read here.
  TB_LOG_INFO(L"scripted silence after the Accept");  // "silent": no final answer
}

}  // namespace tessaband::standin

#include "plugins/delayexec/client/TumbeAPI.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "common/Logging.h"
#include "common/SystemInfo.h"
#include "messaging/MessageError.h"
#include "messaging/RequestSender.h"
#include "pluginframework/PluginFramework.h"
#include "plugins/delayexec/client/tumbe_defs.h"

namespace tessaband::tumbe {

namespace {

using plugin::Message;

std::atomic<std::int64_t> g_answerTimeLimitMs{60000};

// The common frame of the three requests: the framework check, the message. The trace lines are
// the callers', so that they carry the request's own function name.
bool sendRequest(plugin::PluginFramework* framework, const wchar_t* resource,
                 const std::function<void(Message&)>& fill, std::uint16_t& code) {
  bool result = false;
  if (!framework) {
    TB_LOG_ERROR(L"framework is NULL.");
  } else {
    try {
      Message request = framework->createRequestMessage(kPluginName, SystemInfo().getLocalSystemUserName(),
                                                        Message::METHOD_POST, resource);
      fill(request);
      result = TumbeAPI::sendAndWait(*framework, request, code);
    } catch (const std::exception& e) {
      TB_LOG_ERROR(L"the request cannot be made: " << logging::widen(e.what()));
    } catch (...) {
      TB_LOG_ERROR(L"the request cannot be made");
    }
  }
  return result;
}

}  // namespace

std::chrono::milliseconds TumbeAPI::answerTimeLimit() {
  return std::chrono::milliseconds(g_answerTimeLimitMs.load());
}

void TumbeAPI::setAnswerTimeLimit(std::chrono::milliseconds limit) { g_answerTimeLimitMs = limit.count(); }

bool TumbeAPI::sendRegistrationOfExecutingProcessRequest(plugin::PluginFramework* framework,
                                                         const std::wstring& requestId,
                                                         const std::wstring& executablePath,
                                                         const std::wstring& arguments,
                                                         std::uint32_t processId, std::uint16_t& code) {
  TB_TRACE_IN();
  const bool result = sendRequest(
      framework, resource::registration,
      [&](Message& m) {
        m.setStringData(key::request_id, requestId);
        m.setStringData(key::executable_file_path, executablePath);
        m.setStringData(key::arguments, arguments);
        m.setIntegerData(key::processid, static_cast<std::int64_t>(processId));
      },
      code);
  TB_TRACE_OUT_MSG(L" result=" << (result ? 1 : 0));
  return result;
}

bool TumbeAPI::sendExecutingRegisteredRequest(plugin::PluginFramework* framework,
                                              const std::wstring& requestId, std::uint16_t& code) {
  TB_TRACE_IN();
  const bool result = sendRequest(
      framework, resource::execution, [&](Message& m) { m.setStringData(key::request_id, requestId); }, code);
  TB_TRACE_OUT_MSG(L" result=" << (result ? 1 : 0));
  return result;
}

bool TumbeAPI::sendUnregistrationOfRequest(plugin::PluginFramework* framework, const std::wstring& requestId,
                                           std::uint16_t& code) {
  TB_TRACE_IN();
  const bool result = sendRequest(
      framework, resource::unregistration, [&](Message& m) { m.setStringData(key::request_id, requestId); },
      code);
  TB_TRACE_OUT_MSG(L" result=" << (result ? 1 : 0));
  return result;
}

bool TumbeAPI::sendAndWait(plugin::PluginFramework& framework, const Message& request, std::uint16_t& code) {
  // Shared with the answer callbacks, which may run after this call has given up waiting.
  struct Wait {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool result = false;
    std::uint16_t code = 0;
  };
  auto wait = std::make_shared<Wait>();
  auto finish = [wait](bool result, std::uint16_t answerCode) {
    std::lock_guard<std::mutex> lock(wait->mutex);
    if (wait->done) return;
    wait->result = result;
    wait->code = answerCode;
    wait->done = true;
    wait->changed.notify_all();
  };
  plugin::RequestSender sender = framework.createRequestSender(request);
  sender.onAccepted([](const Message&) {})
      .onCompleted([finish](const Message&) { finish(true, 0); })
      .onError([finish](const Message&, const plugin::MessageError& e) { finish(false, e.getCode()); });
  if (!sender.send()) {
    TB_LOG_ERROR(L"the request cannot be sent");
    return false;
  }
  std::unique_lock<std::mutex> lock(wait->mutex);
  if (!wait->changed.wait_for(lock, answerTimeLimit(), [&] { return wait->done; })) {
    TB_LOG_ERROR(L"no answer within " << answerTimeLimit().count() << L" ms");
    return false;
  }
  code = wait->code;
  return wait->result;
}

}  // namespace tessaband::tumbe

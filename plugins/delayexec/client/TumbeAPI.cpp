/*
 * Builds the plug-in's POST requests and turns each asynchronous answer into a blocking bool plus
 * a 16-bit code. The three public request calls differ in the resource and in the lambda that
 * fills in the data keys; sendRequest creates the message and passes it to sendAndWait, which
 * sends it and blocks the calling thread. The outcome comes back through an Answer shared with the
 * callbacks, and code is written only once a final answer is in. Exceptions are caught in
 * sendRequest and become false, whereas a direct caller of sendAndWait receives them.
 */
#include "plugins/delayexec/client/TumbeAPI.h"

#include <functional>
#include <memory>

#include "common/Logging.h"
#include "common/SystemInfo.h"
#include "messaging/MessageError.h"
#include "messaging/RequestSender.h"
#include "pluginframework/AwaitedRequest.h"
#include "pluginframework/PluginFramework.h"
#include "plugins/delayexec/client/tumbe_defs.h"

namespace tessaband::tumbe {

namespace {

using plugin::Message;

// The common frame of the three requests: the framework check, the message. The trace lines are
// the callers', so that they carry the request's own function name.
bool sendRequest(plugin::PluginFramework* framework, const wchar_t* resource,
                 const std::function<void(Message&)>& fill, std::uint16_t& code,
                 std::chrono::milliseconds answerTimeLimit) {
  // Becomes true only through a Complete answer. A null framework and a caught exception both
  // leave it false, with code untouched.
  bool result = false;
  if (!framework) {
    TB_LOG_ERROR(L"framework is NULL.");
  } else {
    try {
      Message request = framework->createRequestMessage(kPluginName, SystemInfo().getLocalSystemUserName(),
                                                        Message::METHOD_POST, resource);
      // Runs to its end before the send, which is why the callers' lambdas can capture their
      // parameters by reference.
      fill(request);
      result = TumbeAPI::sendAndWait(*framework, request, code, answerTimeLimit);
    } catch (const std::exception& e) {
      TB_LOG_ERROR(L"the request cannot be made: " << logging::widen(e.what()));
    } catch (...) {
      TB_LOG_ERROR(L"the request cannot be made");
    }
  }
  return result;
}

}  // namespace

bool TumbeAPI::sendRegistrationOfExecutingProcessRequest(plugin::PluginFramework* framework,
                                                         const std::wstring& requestId,
                                                         const std::wstring& executablePath,
                                                         const std::wstring& arguments,
                                                         std::uint32_t processId, std::uint16_t& code,
                                                         std::chrono::milliseconds answerTimeLimit) {
  TB_TRACE_IN();
  const bool result = sendRequest(
      framework, resource::registration,
      [&](Message& m) {
        m.setStringData(key::request_id, requestId);
        m.setStringData(key::executable_file_path, executablePath);
        m.setStringData(key::arguments, arguments);
        // Widening from unsigned keeps large ids positive: 4294967295 travels as 4294967295, not
        // as -1.
        m.setIntegerData(key::processid, static_cast<std::int64_t>(processId));
      },
      code, answerTimeLimit);
  TB_TRACE_OUT_MSG(L" result=" << (result ? 1 : 0));
  return result;
}

bool TumbeAPI::sendExecutingRegisteredRequest(plugin::PluginFramework* framework,
                                              const std::wstring& requestId, std::uint16_t& code,
                                              std::chrono::milliseconds answerTimeLimit) {
  TB_TRACE_IN();
  // The id alone names the launch; path, arguments and process id went along with the registration
  // under the same id.
  const bool result = sendRequest(
      framework, resource::execution, [&](Message& m) { m.setStringData(key::request_id, requestId); }, code,
      answerTimeLimit);
  TB_TRACE_OUT_MSG(L" result=" << (result ? 1 : 0));
  return result;
}

bool TumbeAPI::sendUnregistrationOfRequest(plugin::PluginFramework* framework, const std::wstring& requestId,
                                           std::uint16_t& code, std::chrono::milliseconds answerTimeLimit) {
  TB_TRACE_IN();
  const bool result = sendRequest(
      framework, resource::unregistration, [&](Message& m) { m.setStringData(key::request_id, requestId); },
      code, answerTimeLimit);
  TB_TRACE_OUT_MSG(L" result=" << (result ? 1 : 0));
  return result;
}

bool TumbeAPI::sendAndWait(plugin::PluginFramework& framework, const Message& request, std::uint16_t& code,
                           std::chrono::milliseconds answerTimeLimit) {
  // Shared with the answer callbacks, which may run after this call has given up waiting.
  struct Answer {
    bool result = false;
    std::uint16_t code = 0;
  };
  auto awaited = std::make_shared<plugin::AwaitedRequest<Answer>>();
  plugin::AwaitedAnswers<Answer> answers;
  // A Complete answer brings no code, so 0 is set here. A refusal with code 2 becomes {false, 2}
  // in the callback below.
  answers.completed = [](const Message&, Answer& answer) { answer = Answer{true, 0}; };
  answers.failed = [](const plugin::MessageError& e, Answer& answer) { answer = Answer{false, e.getCode()}; };
  plugin::RequestSender sender = framework.createRequestSender(request);
  plugin::AnswerTiming timing;
  timing.limit = answerTimeLimit;
  // Only answered leads on to the result. The two other ends return before code is assigned, so a
  // caller that presets 9 still finds 9 after a timeout.
  switch (plugin::awaitAnswer(sender, awaited, std::move(answers), timing)) {
    case plugin::AwaitEnd::answered:
      break;
    case plugin::AwaitEnd::notSent:
      TB_LOG_ERROR(L"the request cannot be sent");
      return false;
    case plugin::AwaitEnd::timedOut:
      TB_LOG_ERROR(L"no answer within " << timing.limit->count() << L" ms");
      return false;
  }
  // A refusal gets here too: it is a final answer, with result false and the error's own code.
  const Answer answer = awaited->result();
  code = answer.code;
  return answer.result;
}

}  // namespace tessaband::tumbe

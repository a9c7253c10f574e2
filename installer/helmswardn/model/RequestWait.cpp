/*
 * Turns a request that is answered through callbacks into a blocking call. The callbacks fill an
 * AwaitedAnswer inside a shared record while plugin::awaitAnswer() waits up to the limit, and the
 * record's result is returned only when that wait ends as answered. Any other end gives a fresh
 * AwaitedAnswer: not completed, error code 0.
 */
#include "installer/helmswardn/model/RequestWait.h"

#include <exception>
#include <memory>
#include <string>

#include "common/Logging.h"
#include "messaging/MessageError.h"
#include "messaging/RequestSender.h"
#include "pluginframework/AwaitedRequest.h"
#include "pluginframework/PluginFramework.h"

namespace tessaband::helmswardn {

AwaitedAnswer awaitRequest(plugin::PluginFramework& framework, const plugin::Message& message,
                           const wchar_t* logTag, std::chrono::milliseconds limit,
                           const std::function<void(const plugin::Message& answer)>& completedLocked) {
  // The callbacks write only into the shared record; what a late answer writes there is never read.
  auto record = std::make_shared<plugin::AwaitedRequest<AwaitedAnswer>>();
  const std::wstring request = L"POST/" + std::wstring(logTag);
  plugin::AwaitedAnswers<AwaitedAnswer> answers;
  answers.request = request;
  // Holds its own copy of completedLocked, so the callback does not depend on the caller's
  // argument if it runs after this function has returned.
  answers.completed = [completedLocked](const plugin::Message& answer, AwaitedAnswer& outcome) {
    outcome.completed = true;  // also when what reads the answer throws
    if (completedLocked) completedLocked(answer);
  };
  // Leaves completed false; a non-zero code is what tells an Error answer from a request that got
  // no answer.
  answers.failed = [](const plugin::MessageError& error, AwaitedAnswer& outcome) {
    outcome.errorCode = error.getCode();
  };
  plugin::AnswerTiming timing;
  timing.limit = limit;
  try {
    plugin::RequestSender sender = framework.createRequestSender(message);
    const plugin::AwaitEnd end = plugin::awaitAnswer(sender, record, std::move(answers), timing);
    if (end == plugin::AwaitEnd::answered) return record->result();
    plugin::logUnanswered(end, request, timing);
  } catch (const std::exception& e) {
    TB_LOG_ERROR(request << L" could not be made: " << logging::widen(e.what()));
  } catch (...) {
    TB_LOG_ERROR(request << L" could not be made");
  }
  return AwaitedAnswer();
}

}  // namespace tessaband::helmswardn

#include "plugins/logtransmission/awaited_request.h"

#include <memory>

#include "messaging/MessageError.h"
#include "messaging/RequestSender.h"
#include "pluginframework/AwaitedRequest.h"
#include "pluginframework/PluginFramework.h"

namespace tessaband::lidra {

using plugin::Message;
using plugin::MessageError;

bool sendAndAwaitFinalAnswer(plugin::PluginFramework& framework, const Message& request,
                             const std::wstring& logTag, std::chrono::milliseconds silenceLimit) {
  // Shared with the callbacks, which may outlive the call; once the wait has returned they change
  // nothing it reads.
  auto awaited = std::make_shared<plugin::AwaitedRequest<bool>>(false);
  plugin::AwaitedAnswers<bool> answers;
  answers.request = Message::methodToString(request.method()) + L"/" + logTag;
  answers.completed = [](const Message&, bool& result) { result = true; };
  answers.failed = [](const MessageError&, bool& result) { result = false; };

  plugin::RequestSender sender = framework.createRequestSender(request);
  plugin::AnswerTiming timing;
  timing.limit = silenceLimit;
  timing.restartedByInterimAnswers = true;
  const plugin::AwaitEnd end = plugin::awaitAnswer(sender, awaited, answers, timing);
  if (end == plugin::AwaitEnd::answered) return awaited->result();
  plugin::logUnanswered(end, answers.request, timing);  // a late answer changes nothing
  return false;
}

}  // namespace tessaband::lidra

#include "plugins/logtransmission/awaited_request.h"

#include <memory>

#include "common/Logging.h"
#include "messaging/MessageError.h"
#include "messaging/RequestSender.h"
#include "pluginframework/AwaitedRequest.h"
#include "pluginframework/PluginFramework.h"

namespace tessaband::lidra {

using plugin::Message;
using plugin::MessageError;

bool sendAndAwaitFinalAnswer(plugin::PluginFramework& framework, const Message& request,
                             const std::wstring& logTag, std::chrono::milliseconds silenceLimit) {
  const std::wstring line = L" Send: " + Message::methodToString(request.method()) + L"/" + logTag + L" @";
  // Shared with the callbacks, which may outlive the call; once the wait has returned they change
  // nothing it reads.
  auto awaited = std::make_shared<plugin::AwaitedRequest<bool>>(false);

  plugin::RequestSender sender = framework.createRequestSender(request);
  sender.onAccepted([line, awaited](const Message&) {
    TB_TRACE_IN_MSG(line << L"onAccepted");
    awaited->interim();
    TB_TRACE_OUT_MSG(line << L"onAccepted");
  });
  sender.onProgress([awaited](const Message&, std::uint8_t) { awaited->interim(); });
  sender.onCompleted([line, awaited](const Message&) {
    TB_TRACE_IN_MSG(line << L"onCompleted");
    awaited->finish(true);
    TB_TRACE_OUT_MSG(line << L"onCompleted");
  });
  sender.onError([line, awaited](const Message&, const MessageError&) {
    TB_TRACE_IN_MSG(line << L"onError");
    awaited->finish(false);
    TB_TRACE_OUT_MSG(line << L"onError");
  });

  plugin::AnswerTiming timing;
  timing.limit = silenceLimit;
  timing.restartedByInterimAnswers = true;
  switch (awaited->sendAndWait(sender, timing)) {
    case plugin::AwaitEnd::answered:
      return awaited->result();
    case plugin::AwaitEnd::notSent:
      TB_LOG_ERROR(Message::methodToString(request.method())
                   << L"/" << logTag << L" could not be sent: no answer will come");
      return false;
    case plugin::AwaitEnd::timedOut:
      TB_LOG_ERROR(Message::methodToString(request.method())
                   << L"/" << logTag << L" got no answer for " << silenceLimit.count() << L" ms");
      return false;  // a late answer changes nothing
  }
  return false;
}

}  // namespace tessaband::lidra

/*
 * Packs the path of a finished log package and the proxy address into one POST to the user's own
 * download module, then blocks in sendAndAwaitFinalAnswer until a final answer or the silence
 * limit decides the result.
 */
#include "plugins/logtransmission/LogTransmissionRequest.h"

#include "installer/helmswardn/sorvo/SorvoAPI.h"
#include "messaging/Message.h"
#include "pluginframework/PluginFramework.h"
#include "plugins/logtransmission/shared/log_transmission_defs.h"

namespace tessaband::sorvo {

using plugin::Message;

bool LogTransmissionRequest::request(plugin::PluginFramework& framework, const std::wstring& packagePath,
                                     std::chrono::milliseconds silenceLimit) {
  Message message = framework.createRequestMessageForOwnUser(lidra::upload::kModuleName, Message::METHOD_POST,
                                                             lidra::upload::kResource);
  message.setStringData(lidra::upload::kFilePathKey, packagePath);
  // Both strings must be in place before the send, as the call below takes the message as const.
  setSorvoProxyUrl(message);
  return lidra::sendAndAwaitFinalAnswer(framework, message, lidra::upload::kLogTag, silenceLimit);
}

}  // namespace tessaband::sorvo

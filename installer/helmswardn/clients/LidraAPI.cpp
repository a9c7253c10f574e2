/*
 * Passes two settings to the log-transmission plug-in as POST requests and turns each outcome into
 * a bool. Both public methods build a message for the caller's own user with a single data value
 * in it, then hand it to the local helper, which sends it and blocks in awaitAnswer. A shared
 * record carries the outcome from the answer callback back to the waiting call.
 */
#include "installer/helmswardn/clients/LidraAPI.h"

#include <cstdint>
#include <memory>
#include <string>

#include "messaging/Message.h"
#include "messaging/RequestSender.h"
#include "pluginframework/AwaitedRequest.h"
#include "pluginframework/PluginFramework.h"

namespace tessaband::lidra {

using plugin::Message;

namespace {

namespace log_tag {
// The tags go only into the request's label; the resource that is addressed is the one given when
// the message is made.
constexpr wchar_t participate[] = L"resource_log_transmission_participate_request";
constexpr wchar_t install_type[] = L"resource_log_transmission_tessaband_install_type";
}  // namespace log_tag

bool request(PluginFramework& framework, const Message& message, const wchar_t* tag,
             std::chrono::milliseconds answerTimeLimit) {
  // Starts as false and becomes true only in the completed callback. No failed callback is set, so
  // an Error leaves the false in place.
  auto record = std::make_shared<plugin::AwaitedRequest<bool>>(false);
  plugin::AwaitedAnswers<bool> answers;
  answers.request = std::wstring(L"POST/") + tag;
  answers.completed = [](const Message&, bool& result) { result = true; };
  plugin::RequestSender sender = framework.createRequestSender(message);
  plugin::AnswerTiming timing;
  timing.limit = answerTimeLimit;
  const plugin::AwaitEnd end = plugin::awaitAnswer(sender, record, answers, timing);
  if (end == plugin::AwaitEnd::answered) return record->result();
  plugin::logUnanswered(end, answers.request, timing);  // an answer that comes later changes nothing
  return false;
}

}  // namespace

bool LidraAPI::requestParticipate(PluginFramework& framework, bool participate,
                                  std::chrono::milliseconds answerTimeLimit) {
  Message message = framework.createRequestMessageForOwnUser(kLogTransmissionPluginName, Message::METHOD_POST,
                                                             resource::participate);
  message.setBooleanData(data_key::participate, participate);
  return request(framework, message, log_tag::participate, answerTimeLimit);
}

bool LidraAPI::requestSetTessabandInstallType(PluginFramework& framework, const int& installType,
                                              std::chrono::milliseconds answerTimeLimit) {
  Message message = framework.createRequestMessageForOwnUser(kLogTransmissionPluginName, Message::METHOD_POST,
                                                             resource::install_type);
  message.setIntegerData(data_key::install_type, static_cast<std::int64_t>(installType));
  return request(framework, message, log_tag::install_type, answerTimeLimit);
}

}  // namespace tessaband::lidra

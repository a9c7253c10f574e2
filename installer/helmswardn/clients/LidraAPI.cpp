#include "installer/helmswardn/clients/LidraAPI.h"

#include <cstdint>
#include <memory>

#include "installer/helmswardn/clients/blocking_request.h"
#include "messaging/Message.h"
#include "pluginframework/PluginFramework.h"

namespace tessaband::lidra {

using plugin::Message;

namespace {

namespace log_tag {
constexpr wchar_t participate[] = L"resource_log_transmission_participate_request";
constexpr wchar_t install_type[] = L"resource_log_transmission_tessaband_install_type";
}  // namespace log_tag

bool request(PluginFramework& framework, const Message& message, const wchar_t* tag,
             std::chrono::milliseconds answerTimeLimit) {
  using clients::internal::BlockingResult;
  auto record = std::make_shared<plugin::AwaitedRequest<BlockingResult>>();
  return clients::internal::runBlockingRequest(framework, message, tag, record,
                                               clients::internal::BlockingRequestHooks<BlockingResult>(),
                                               answerTimeLimit);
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

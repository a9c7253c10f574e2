// The role "mtesslog": the log-transmission plug-in's resources that the main program sends to,
// POST "/log_transmission_participate/" (bool "log_transmission_participate") and POST
// "/resource_log_transmission_tessaband_install_type/" (integer "tessaband_install_type"). By
// default each accepts and completes, and answers Error when its key is missing or of another
// kind; scripted answers (see README.md) take the place of the default.
#include "common/Logging.h"
#include "installer/helmswardn/sorvo/HTTPError.h"
#include "messaging/MessageError.h"
#include "plugins/logtransmission/shared/log_transmission_defs.h"
#include "standins/mtessaxb/standin.h"

namespace tessaband::standin {

using plugin::Message;
using plugin::MessageError;
using plugin::ResponseSender;

namespace {

struct Resource {
  const wchar_t* path;
  const wchar_t* key;
  Message::DataType kind;
};
const Resource kResources[] = {
    {lidra::resource::participate, lidra::data_key::participate, Message::DATA_BOOL},
    {lidra::resource::install_type, lidra::data_key::install_type, Message::DATA_INTEGER},
};

constexpr std::uint16_t kBadRequest = 400;

}  // namespace

void StandIn::registerLogTransmissionHandlers() {
  for (const auto& r : kResources) {
    m_framework.registerRequestHandler(Message::METHOD_POST, r.path,
                                       [this, r](const Message& request, ResponseSender& responder) {
                                         serveLogTransmission(request, responder, r.key, r.kind);
                                       });
  }
}

void StandIn::serveLogTransmission(const Message& request, ResponseSender& responder, const wchar_t* key,
                                   Message::DataType kind) {
  TB_LOG_INFO(L"request POST " << request.resource());
  journal(request);
  const Json scenario = loadScenario();
  const Json entry =
      nextScripted(scenario, Message::methodToString(request.method()) + L" " + request.resource());
  if (entry.is_object()) {
    runScripted(scenario, entry, request, responder);
    return;
  }
  Message answer = request.createResponse();
  if (request.getDataType(key) != kind) {
    TB_LOG_ERROR(L"the key " << key << L" is missing or of another kind");
    responder.sendError(answer, MessageError(http_client::errorDomain(), kBadRequest,
                                             std::wstring(L"data specified key is not found: ") + key));
    return;
  }
  responder.sendAccept(answer);
  responder.sendComplete(answer);
}

}  // namespace tessaband::standin

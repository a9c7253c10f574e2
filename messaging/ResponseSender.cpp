/*
 * Sends the answers to one request, reusing the same answer message for each. The public methods
 * pass through ResponseSenderImpl to sendWith, which checks the final-answer flag, sets the
 * response part, packs the message and queues it.
 */
#include "messaging/ResponseSender.h"

#include "common/Logging.h"
#include "messaging/MessageQueue.h"
#include "messaging/MessageResponse.h"

namespace tessaband::plugin {

namespace internal {

bool ResponseSenderImpl::sendWith(Message& answer, std::shared_ptr<MessageResponse> response, bool final) {
  // A final answer claims the flag with one exchange, so of two threads finishing at once only one
  // goes on. Accept and Progress merely read it. The claim comes before packing and sending and is
  // kept if either fails.
  const bool answeredBefore = final ? m_finalSent.exchange(true) : m_finalSent.load();
  if (answeredBefore) {
    TB_LOG_ERROR(L"the request was answered already, answer not sent: requestid="
                 << answer.requestId() << L" type=" << static_cast<int>(response->getType()));
    return false;
  }
  answer.setResponse(std::move(response));
  const std::vector<std::uint8_t> bytes = answer.toBytes();
  if (!m_queue) return false;
  return m_queue->send(bytes);
}

bool ResponseSenderImpl::sendAccept(Message& answer) {
  return sendWith(answer, MessageResponse::createAccept(), false);
}
bool ResponseSenderImpl::sendProgress(Message& answer, std::uint8_t value) {
  return sendWith(answer, MessageResponse::createProgress(value), false);
}
bool ResponseSenderImpl::sendComplete(Message& answer) {
  return sendWith(answer, MessageResponse::createComplete(), true);
}
bool ResponseSenderImpl::sendError(Message& answer, const MessageError& error) {
  // Logged before the flag is checked, so an error that is then refused still appears in the log.
  error.output_log();
  return sendWith(answer, MessageResponse::createError(error), true);
}

}  // namespace internal

bool ResponseSender::sendAccept(Message& answer) { return m_impl && m_impl->sendAccept(answer); }
bool ResponseSender::sendProgress(Message& answer, std::uint8_t value) {
  return m_impl && m_impl->sendProgress(answer, value);
}
bool ResponseSender::sendComplete(Message& answer) { return m_impl && m_impl->sendComplete(answer); }
bool ResponseSender::sendError(Message& answer, const MessageError& error) {
  return m_impl && m_impl->sendError(answer, error);
}

}  // namespace tessaband::plugin

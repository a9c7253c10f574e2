#include "messaging/RequestSender.h"

#include "messaging/MessageQueue.h"
#include "messaging/MessageResponse.h"

namespace tessaband::plugin {

namespace internal {

bool RequestSenderImpl::handleResponse(const Message& answer, const MessageResponse& response) {
  switch (response.getType()) {
    case MessageResponse::TYPE_ACCEPT:
      if (m_onAccepted) m_onAccepted(answer);
      return false;
    case MessageResponse::TYPE_PROGRESS:
      if (m_onProgress)
        m_onProgress(answer, static_cast<const MessageResponseProgress&>(response).getProgress());
      return false;
    case MessageResponse::TYPE_COMPLETE:
      if (m_onCompleted) m_onCompleted(answer);
      return true;
    case MessageResponse::TYPE_ERROR:
      if (m_onError) m_onError(answer, static_cast<const MessageResponseError&>(response).getError());
      return true;
  }
  return true;
}

}  // namespace internal

RequestSender& RequestSender::onAccepted(ResponseCallback callback) {
  m_impl->m_onAccepted = std::move(callback);
  return *this;
}
RequestSender& RequestSender::onProgress(ProgressCallback callback) {
  m_impl->m_onProgress = std::move(callback);
  return *this;
}
RequestSender& RequestSender::onCompleted(ResponseCallback callback) {
  m_impl->m_onCompleted = std::move(callback);
  return *this;
}
RequestSender& RequestSender::onError(ErrorResponseCallback callback) {
  m_impl->m_onError = std::move(callback);
  return *this;
}

bool RequestSender::send() {
  if (!m_impl || !m_impl->m_queue || m_impl->m_closed.load()) return false;
  return m_impl->m_queue->send(m_impl->m_bytes);
}

}  // namespace tessaband::plugin

/*
 * Sends one packed request and routes its answers to the caller's callbacks. The setters and
 * waitingForQueue fill the shared RequestSenderImpl, send hands its bytes to the queue, and
 * handleResponse later reads the same callbacks without a lock, which is why they have to be in
 * place before send.
 */
#include "messaging/RequestSender.h"

#include <algorithm>

#include "messaging/MessageQueue.h"
#include "messaging/MessageResponse.h"

namespace tessaband::plugin {

namespace internal {

// The result does not depend on a callback being set: an unset one is skipped, and Complete or
// Error still ends the request. The casts rely on getType matching the object's class.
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
  const std::shared_ptr<internal::RequestSenderImpl>& impl = m_impl;
  // Without a wait time the plain send applies, with its own short retry period.
  if (impl->m_queueWait.count() <= 0) return impl->m_queue->send(impl->m_bytes);
  // A request that can have no answer any more (the service has ended) stops waiting for a queue.
  const std::function<bool()> coming = [&impl] {
    // Both conditions are read anew at each call, so closing the request during the wait ends it;
    // an unset receiverComing counts as yes.
    return !impl->m_closed.load() && (!impl->m_receiverComing || impl->m_receiverComing());
  };
  return impl->m_queue->send(impl->m_bytes, impl->m_queueWait, coming);
}

RequestSender& RequestSender::waitingForQueue(std::chrono::milliseconds wait,
                                              std::function<bool()> receiverComing) {
  if (m_impl) {
    // A negative wait becomes zero, so -5 ms selects the plain send.
    m_impl->m_queueWait = std::max(wait, std::chrono::milliseconds(0));
    m_impl->m_receiverComing = std::move(receiverComing);
  }
  return *this;
}

}  // namespace tessaband::plugin

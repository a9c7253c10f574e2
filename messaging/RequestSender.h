#pragma once
// One outgoing request and the callbacks that its answers reach.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "messaging/Message.h"
#include "messaging/MessageError.h"

namespace tessaband::msg_queue {
class Sender;
}

namespace tessaband::plugin {

using ResponseCallback = std::function<void(const Message& answer)>;
using ProgressCallback = std::function<void(const Message& answer, std::uint8_t progress)>;
using ErrorResponseCallback = std::function<void(const Message& answer, const MessageError& error)>;

namespace internal {

class RequestSenderImpl {
 public:
  RequestSenderImpl(std::shared_ptr<msg_queue::Sender> queue, std::vector<std::uint8_t> bytes)
      : m_queue(std::move(queue)), m_bytes(std::move(bytes)) {}
  virtual ~RequestSenderImpl() = default;

  // Runs the callback of the answer's kind; true when the request is finished (Complete, Error,
  // or a kind that is neither Accept nor Progress).
  bool handleResponse(const Message& answer, const MessageResponse& response);

  ResponseCallback m_onAccepted;
  ProgressCallback m_onProgress;
  ResponseCallback m_onCompleted;
  ErrorResponseCallback m_onError;
  std::shared_ptr<msg_queue::Sender> m_queue;
  std::vector<std::uint8_t> m_bytes;  // packed when the sender was made
  // Set when no answer can come any more (the service has ended): a send then fails.
  std::atomic<bool> m_closed{false};
  // How long a send waits for a queue that nobody receives on yet, and while what (set before the
  // send; zero: as long as for a full queue).
  std::chrono::milliseconds m_queueWait{0};
  std::function<bool()> m_receiverComing;
};

}  // namespace internal

class RequestSender {
 public:
  explicit RequestSender(std::shared_ptr<internal::RequestSenderImpl> impl) : m_impl(std::move(impl)) {}
  virtual ~RequestSender() = default;

  // Each stores its callback (replacing the one before) and returns this sender, so calls chain.
  // Set them before send().
  virtual RequestSender& onAccepted(ResponseCallback callback);
  virtual RequestSender& onProgress(ProgressCallback callback);
  virtual RequestSender& onCompleted(ResponseCallback callback);
  virtual RequestSender& onError(ErrorResponseCallback callback);

  // Puts the bytes packed at creation into the queue; false when that fails. Sending again sends
  // the same bytes again.
  virtual bool send();
  // Lets send() wait up to `wait` for a queue whose receiver is not there yet (a service still
  // coming up), as long as `receiverComing` says one is on its way (asked only while the queue is
  // missing), before it fails; returns this sender. Set it before send().
  RequestSender& waitingForQueue(std::chrono::milliseconds wait, std::function<bool()> receiverComing);

  const std::shared_ptr<internal::RequestSenderImpl>& impl() const { return m_impl; }

 private:
  std::shared_ptr<internal::RequestSenderImpl> m_impl;
};

}  // namespace tessaband::plugin

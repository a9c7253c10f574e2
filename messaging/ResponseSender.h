#pragma once
// What a request handler answers through. All answers to one request go out on the one answer
// message that Message::createResponse made: Accept first, then Progress as wanted, then exactly
// one Complete or Error. Data set on the answer travels with the answer in which it is set.
#include <cstdint>
#include <memory>

#include "messaging/Message.h"
#include "messaging/MessageError.h"

namespace tessaband::msg_queue {
class Sender;
}

namespace tessaband::plugin {

namespace internal {

class ResponseSenderImpl {
 public:
  explicit ResponseSenderImpl(std::shared_ptr<msg_queue::Sender> queue) : m_queue(std::move(queue)) {}
  virtual ~ResponseSenderImpl() = default;

  bool sendAccept(Message& answer);
  bool sendProgress(Message& answer, std::uint8_t value);
  bool sendComplete(Message& answer);
  bool sendError(Message& answer, const MessageError& error);

 private:
  bool sendWith(Message& answer, std::shared_ptr<MessageResponse> response);
  std::shared_ptr<msg_queue::Sender> m_queue;
};

}  // namespace internal

class ResponseSender {
 public:
  explicit ResponseSender(std::shared_ptr<internal::ResponseSenderImpl> impl) : m_impl(std::move(impl)) {}
  virtual ~ResponseSender() = default;

  // Each sets the answer's response part, packs the whole answer and puts it into the queue;
  // false when the queue is missing or the send fails. Packing errors (text without a UTF-8 form)
  // pass to the caller. sendError first writes the error's log block.
  virtual bool sendAccept(Message& answer);
  virtual bool sendProgress(Message& answer, std::uint8_t value);
  virtual bool sendComplete(Message& answer);
  virtual bool sendError(Message& answer, const MessageError& error);

 private:
  std::shared_ptr<internal::ResponseSenderImpl> m_impl;
};

}  // namespace tessaband::plugin

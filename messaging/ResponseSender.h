#pragma once
// What a request handler answers through. All answers to one request go out on the one answer
// message that Message::createResponse made: Accept first, then Progress as wanted, then exactly
// one Complete or Error. Data set on the answer travels with the answer in which it is set.
#include <atomic>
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

  // True once a Complete or an Error was handed to the queue (or tried to be). Every answer after
  // it is refused with a log line: a request gets one final answer.
  bool finalAnswerSent() const { return m_finalSent.load(); }

 private:
  bool sendWith(Message& answer, std::shared_ptr<MessageResponse> response, bool final);
  std::shared_ptr<msg_queue::Sender> m_queue;
  std::atomic<bool> m_finalSent{false};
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

  // True once this request's Complete or Error went out; later answers are refused (false) and
  // only logged.
  bool finalAnswerSent() const { return m_impl && m_impl->finalAnswerSent(); }

 private:
  std::shared_ptr<internal::ResponseSenderImpl> m_impl;
};

}  // namespace tessaband::plugin

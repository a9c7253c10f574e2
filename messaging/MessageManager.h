#pragma once
// The request and answer machinery over one outgoing queue: the handler table by resource and
// method, new requests and their senders, and the dispatching of received messages.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "messaging/Message.h"
#include "messaging/MessageActor.h"
#include "messaging/MessageError.h"
#include "messaging/RequestSender.h"
#include "messaging/ResponseSender.h"

namespace tessaband::msg_queue {
class Sender;
}

namespace tessaband::plugin {

using RequestHandler = std::function<void(const Message& request, ResponseSender& responder)>;

namespace internal {

class MessageManagerImpl;

class MessageManager {
 public:
  explicit MessageManager(std::shared_ptr<msg_queue::Sender> queue);
  ~MessageManager();
  MessageManager(const MessageManager&) = delete;
  MessageManager& operator=(const MessageManager&) = delete;

  // Stores the handler for (normalised resource, method), replacing an earlier one.
  void registerRequestHandler(Message::Method method, const std::wstring& resource, RequestHandler handler);

  // A new request with a fresh request id, empty data and no response part.
  Message createRequest(const MessageActor& to, const MessageActor& from, Message::Method method,
                        const std::wstring& resource);

  // Packs the request now and keeps its sender pending until its final answer has been handled.
  // Data set on the request afterwards is not sent. Packing errors pass to the caller.
  RequestSender createRequestSender(const Message& request);

  ResponseSender createResponseSender();

  // A request goes to its handler (or is answered with Error 404 / 405); an answer goes to the
  // callbacks of its pending request. After a final answer has been handled the request is no
  // longer pending and the answer's data-stream files are deleted: those of `senderUid` (the
  // account that sent the answer, as the kernel reported it) when it is known, else those of this
  // process's own account. Exceptions of handlers and callbacks pass to the caller (a request whose
  // callback threw stays pending).
  void dispatch(const Message& message, std::optional<std::uint32_t> senderUid = std::nullopt);

  // Number of requests waiting for their final answer.
  std::size_t pendingCount() const;

  // For when no answer can come any more (the peer that routes them has ended): from now on every
  // send of a request fails, and each request still pending gets `error` as its final answer. The
  // error answers are returned for the caller to dispatch in the order of the other answers.
  std::vector<Message> closePending(const MessageError& error);
  // The same for the requests pending now alone (nobody waits for their answers any more); the
  // requests sent later are sent and answered as ever.
  std::vector<Message> failPending(const MessageError& error);

 private:
  std::unique_ptr<MessageManagerImpl> m_impl;
};

}  // namespace internal
}  // namespace tessaband::plugin

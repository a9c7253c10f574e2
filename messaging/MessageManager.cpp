/*
 * Matches requests with their answers over one outgoing queue. A sender made for a request is held
 * in a pending table under the request id, and a received message is split by whether it carries a
 * response: requests go to a handler found by resource and then method, answers go to the pending
 * sender with the same id. One mutex guards both tables, but handlers and response callbacks run
 * outside it. Closing only builds error answers; the pending entries go away when the caller
 * passes those answers to dispatch.
 */
#include "messaging/MessageManager.h"

#include "common/CommonDirectory.h"
#include "common/Logging.h"
#include "common/ThreadAnnotations.h"
#include "messaging/MessageError.h"
#include "messaging/MessageQueue.h"
#include "messaging/MessageResponse.h"

namespace tessaband::plugin::internal {

class MessageManagerImpl {
 public:
  explicit MessageManagerImpl(std::shared_ptr<msg_queue::Sender> queue) : m_queue(std::move(queue)) {}

  void registerRequestHandler(Message::Method method, const std::wstring& resource, RequestHandler handler) {
    MutexLock lock(m_mutex);
    // Registration normalises the key while dispatchRequest looks up request.resource() as it
    // stands, so the two must agree on the normalised form.
    m_handlers[Message::normalizeResource(resource)][static_cast<int>(method)] = std::move(handler);
  }

  RequestSender createRequestSender(const Message& request) {
    // Packed before the lock is taken and before the table changes, so a packing error leaves
    // nothing pending.
    auto impl = std::make_shared<RequestSenderImpl>(m_queue, request.toBytes());
    MutexLock lock(m_mutex);
    // After closePending the sender is returned already closed and is not entered in m_pending, so
    // no answer is awaited for it.
    if (m_closed) {
      impl->m_closed = true;
      return RequestSender(impl);
    }
    m_pending[request.requestId()] = impl;
    return RequestSender(impl);
  }

  // Copies the table under the mutex and builds the answers outside it. The entries stay in
  // m_pending, because dispatchAnswer must still find them to run their callbacks; a second call
  // before that dispatch returns answers for the same requests again.
  std::vector<Message> closePending(const MessageError& error, bool forLater = true) {
    std::map<std::wstring, std::shared_ptr<RequestSenderImpl>> pending;
    {
      MutexLock lock(m_mutex);
      if (forLater) m_closed = true;
      pending = m_pending;
    }
    std::vector<Message> answers;
    for (const auto& entry : pending) {
      const std::wstring& id = entry.first;
      const std::shared_ptr<RequestSenderImpl>& impl = entry.second;
      impl->m_closed = true;
      // The answer names the request as the request itself did; one that does not decode any more
      // is answered by its id alone.
      Message answer = [&] {
        try {
          return Message::fromBytes(impl->m_bytes).createResponse();
        } catch (...) {
          // The id is the table key, which is all dispatchAnswer needs to find the sender; the
          // empty actors, method and resource are fillers.
          return Message(MessageActor(), MessageActor(), id, Message::METHOD_GET, L"/");
        }
      }();
      answer.setResponse(MessageResponse::createError(error));
      answers.push_back(std::move(answer));
    }
    return answers;
  }

  ResponseSender createResponseSender() {
    return ResponseSender(std::make_shared<ResponseSenderImpl>(m_queue));
  }

  void dispatch(const Message& message, std::optional<std::uint32_t> senderUid) {
    if (message.hasResponse()) {
      dispatchAnswer(message, senderUid);
    } else {
      dispatchRequest(message);
    }
  }

  std::size_t pendingCount() const {
    MutexLock lock(m_mutex);
    return m_pending.size();
  }

 private:
  void dispatchRequest(const Message& request) {
    RequestHandler handler;
    {
      MutexLock lock(m_mutex);
      const auto resource = m_handlers.find(request.resource());
      if (resource == m_handlers.end()) {
        answerError(request, MessageError(MessageError::frameworkDomain(), 404,
                                          L"Resource " + request.resource() + L" is not found"));
        return;
      }
      const auto method = resource->second.find(static_cast<int>(request.method()));
      if (method == resource->second.end()) {
        answerError(request, MessageError(MessageError::frameworkDomain(), 405,
                                          L"Method " + Message::methodToString(request.method()) +
                                              L" is not allowed for resource " + request.resource()));
        return;
      }
      // Copied so that the handler runs without the mutex: it can call back into this manager, and
      // registering a replacement meanwhile does not destroy the one running.
      handler = method->second;
    }
    ResponseSender responder = createResponseSender();
    try {
      handler(request, responder);
    } catch (const std::exception& e) {
      if (!responder.finalAnswerSent()) throw;  // the caller answers it with an Error
      TB_LOG_ERROR(L"handler failed after its final answer: " << logging::widen(e.what()));
    } catch (...) {
      // Rethrown only while no final answer is out; otherwise the caller's Error would be a second
      // final answer to the same request.
      if (!responder.finalAnswerSent()) throw;
      TB_LOG_ERROR(L"handler failed after its final answer");
    }
  }

  // Sent under the mutex: the answer only goes into the queue.
  void answerError(const Message& request, const MessageError& error) {
    Message answer = request.createResponse();
    ResponseSenderImpl(m_queue).sendError(answer, error);
  }

  void dispatchAnswer(const Message& answer, std::optional<std::uint32_t> senderUid) {
    std::shared_ptr<RequestSenderImpl> sender;
    {
      MutexLock lock(m_mutex);
      const auto it = m_pending.find(answer.requestId());
      if (it == m_pending.end()) return;  // not ours, or after the final answer
      sender = it->second;
    }
    // False means more answers may follow, so the entry and the files stay. An exception from here
    // also skips the removal below.
    if (!sender->handleResponse(answer, *answer.getResponse())) return;
    {
      MutexLock lock(m_mutex);
      const auto it = m_pending.find(answer.requestId());
      // The table was unlocked during the callback, so the entry may be gone or replaced under the
      // same id; only the sender that handled this answer is erased.
      if (it != m_pending.end() && it->second == sender) m_pending.erase(it);
    }
    // Tests presence, not value: uid 0 counts as a known sender.
    if (senderUid)
      answer.removeDataStreamFiles(*senderUid);
    else
      answer.removeDataStreamFiles();
  }

  mutable Mutex m_mutex;
  // Two levels let dispatchRequest tell an unknown resource (404) from a known one without that
  // method (405).
  std::map<std::wstring, std::map<int, RequestHandler>> m_handlers GUARDED_BY(m_mutex);
  std::shared_ptr<msg_queue::Sender> m_queue;  // set once
  std::map<std::wstring, std::shared_ptr<RequestSenderImpl>> m_pending GUARDED_BY(m_mutex);
  bool m_closed GUARDED_BY(m_mutex) = false;
};

MessageManager::MessageManager(std::shared_ptr<msg_queue::Sender> queue)
    : m_impl(std::make_unique<MessageManagerImpl>(std::move(queue))) {}
// Defined here because the unique_ptr can delete MessageManagerImpl only where that class is
// complete.
MessageManager::~MessageManager() = default;

void MessageManager::registerRequestHandler(Message::Method method, const std::wstring& resource,
                                            RequestHandler handler) {
  m_impl->registerRequestHandler(method, resource, std::move(handler));
}

Message MessageManager::createRequest(const MessageActor& to, const MessageActor& from,
                                      Message::Method method, const std::wstring& resource) {
  return Message(to, from, UuidUtl::createUuidString(), method, resource);
}

RequestSender MessageManager::createRequestSender(const Message& request) {
  return m_impl->createRequestSender(request);
}

ResponseSender MessageManager::createResponseSender() { return m_impl->createResponseSender(); }

void MessageManager::dispatch(const Message& message, std::optional<std::uint32_t> senderUid) {
  m_impl->dispatch(message, senderUid);
}

std::size_t MessageManager::pendingCount() const { return m_impl->pendingCount(); }

std::vector<Message> MessageManager::closePending(const MessageError& error) {
  return m_impl->closePending(error);
}

std::vector<Message> MessageManager::failPending(const MessageError& error) {
  return m_impl->closePending(error, false);
}

}  // namespace tessaband::plugin::internal

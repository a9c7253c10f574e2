#pragma once
// Test helper: a stand-in for the service made of a receiver on the service's queue. Header-only,
// shared by the tests of the framework and of its clients.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/CommonDirectory.h"
#include "messaging/Message.h"
#include "messaging/MessageQueue.h"
#include "messaging/MessageResponse.h"
#include "pluginframework/PluginFrameworkDefs.h"
#include "testsupport/poll.h"

namespace tessaband::test {

using plugin::Message;
using plugin::MessageActor;
using plugin::MessageError;
using plugin::MessageResponse;

// Answers the stand-in gives by itself (FakeService::autoAnswer).
using Reply = std::function<std::shared_ptr<MessageResponse>()>;
inline const Reply acceptReply = [] { return MessageResponse::createAccept(); };
inline const Reply completeReply = [] { return MessageResponse::createComplete(); };
// An Error of the domain with the code, details "refused".
inline Reply errorReply(const std::wstring& domain, std::uint16_t code) {
  return [domain, code] { return MessageResponse::createError(MessageError(domain, code, L"refused")); };
}

class FakeService {
 public:
  FakeService()
      : m_receiver(std::make_shared<msg_queue::Receiver>(
            std::wstring(plugin::queue_name_prefix) + plugin::service_program_name,
            msg_queue::Senders::eEveryAccount)) {
    m_receiver->start(
        [this](const std::vector<std::uint8_t>& bytes, const msg_queue::SenderCredentials&) {
          Message message = Message::fromBytes(bytes);
          std::vector<Reply> replies;
          {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_messages.push_back(message);
            if (!message.hasResponse()) {
              auto it = m_autoAnswers.find({message.method(), message.resource()});
              if (it != m_autoAnswers.end()) replies = it->second;
            }
          }
          for (auto& reply : replies) answer(message, reply());
          m_condition.notify_all();
        },
        [](const msg_queue::Error&) {});
  }
  ~FakeService() { m_receiver->stop(); }

  // The next message (request or answer) that matches, removed from the inbox; nullopt on time-out.
  std::optional<Message> next(std::function<bool(const Message&)> match,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    std::optional<Message> found;
    m_condition.wait_for(lock, timeout, [&] {
      for (auto it = m_messages.begin(); it != m_messages.end(); ++it) {
        if (match(*it)) {
          found = *it;
          m_messages.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::optional<Message> nextRequest(Message::Method method, const std::wstring& resource,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return next(
        [&](const Message& m) {
          return !m.hasResponse() && m.method() == method && m.resource() == resource;
        },
        timeout);
  }

  // The next answer to `requestId` of the given type.
  std::optional<Message> nextAnswer(const std::wstring& requestId, MessageResponse::Type type,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return next(
        [&](const Message& m) {
          return m.hasResponse() && m.requestId() == requestId && m.getResponse()->getType() == type;
        },
        timeout);
  }

  // Answers every later request of (method, resource) at once with these responses, in order.
  void autoAnswer(Message::Method method, const std::wstring& resource, std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_autoAnswers[{method, resource}] = std::move(replies);
  }

  std::size_t inboxSize() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages.size();
  }

  // Answers a request in its requester's queue.
  static bool answer(const Message& request, std::shared_ptr<MessageResponse> response,
                     const std::function<void(Message&)>& fill = {}) {
    Message reply = request.createResponse();
    if (fill) fill(reply);
    reply.setResponse(std::move(response));
    return sendTo(request.from(), reply);
  }

  // A request from the service to the plug-in (its answers come back into this inbox).
  static Message makeRequest(const MessageActor& to, Message::Method method, const std::wstring& resource) {
    return Message(to, MessageActor(plugin::service_program_name, L""), UuidUtl::createUuidString(), method,
                   resource);
  }

  static bool sendTo(const MessageActor& actor, const Message& message) {
    msg_queue::Sender sender(std::wstring(plugin::queue_name_prefix) + actor.id());
    return sender.send(message.toBytes());
  }

  static bool sendBytesTo(const MessageActor& actor, const std::vector<std::uint8_t>& bytes) {
    msg_queue::Sender sender(std::wstring(plugin::queue_name_prefix) + actor.id());
    return sender.send(bytes);
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_condition;
  std::deque<Message> m_messages;
  std::map<std::pair<Message::Method, std::wstring>, std::vector<Reply>> m_autoAnswers;
  std::shared_ptr<msg_queue::Receiver> m_receiver;
};

}  // namespace tessaband::test

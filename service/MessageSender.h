#pragma once
// Delivery of the messages that the router received: one sender per message, queued on one of three
// sending channels, each with one thread that takes a sender every 50 ms.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "messaging/Message.h"
#include "messaging/MessageQueue.h"
#include "messaging/MessageActor.h"
#include "messaging/MessageError.h"
#include "service/MessageDestination.h"

namespace tessaband::helmswardk {

// The clock of the delivery window: steady, so that setting the system clock neither lengthens nor
// ends the window. Tests replace it to step through the 46 seconds without waiting for them.
class SendClock {
 public:
  using Source = std::function<std::chrono::steady_clock::time_point()>;
  static std::chrono::steady_clock::time_point now();
  // Null restores the real steady clock.
  static void setSource(Source source);
};

class MessageSender {
 public:
  enum SenderType_E : std::uint32_t { eForwardToPlugin = 0, eHandleInRouter = 1 };
  enum SendResult_E : std::uint32_t {
    eSendFailed = 0,
    eSuccess = 1,
    eNeedRetry = 2,
    eTimeout = 3,
    eDestinationDoesNotExist = 4,
  };
  // Whole seconds after the first attempt beyond which a request times out (46 s or more).
  static constexpr long long kTimeoutSeconds = 45;

  static std::shared_ptr<MessageSender> create(const plugin::MessageActor& actor, const plugin::Message& message,
                                               SenderType_E type, const std::vector<std::uint8_t>& bytes,
                                               const std::shared_ptr<MessageDestinationManager>& manager);
  virtual ~MessageSender() = default;

  virtual SendResult_E send();
  virtual void responseError(const plugin::MessageError& error);
  virtual SendResult_E ready(const plugin::MessageActor& actor);

  std::uint32_t getLaunchedProcessIdFromMessage() const;

  const plugin::MessageActor& actor() const { return m_actor; }
  const plugin::Message& message() const { return m_message; }
  SenderType_E type() const { return m_type; }
  // The account that put the message into the service's queue, as the kernel reported it (root
  // for messages the service makes itself).
  const msg_queue::SenderCredentials& senderCredentials() const { return m_senderCredentials; }
  void setSenderCredentials(const msg_queue::SenderCredentials& credentials) { m_senderCredentials = credentials; }

 protected:
  MessageSender(const plugin::MessageActor& actor, const plugin::Message& message, SenderType_E type,
                const std::vector<std::uint8_t>& bytes, const std::shared_ptr<MessageDestinationManager>& manager);

 private:
  plugin::MessageActor m_actor;
  plugin::Message m_message;
  SenderType_E m_type;
  std::vector<std::uint8_t> m_bytes;
  std::shared_ptr<MessageDestinationManager> m_destinationManager;
  bool m_started = false;
  std::chrono::steady_clock::time_point m_firstAttemptTime{};
  msg_queue::SenderCredentials m_senderCredentials{0, 0, 0};
};

class SendingMessageChannel;

class SendingMessageThread {
 public:
  SendingMessageThread(std::uint32_t type, SendingMessageChannel* channel) : m_type(type), m_channel(channel) {}
  virtual ~SendingMessageThread();
  virtual bool start();
  virtual void stop();

  static plugin::MessageError makeDestinationError(const std::wstring& details);
  static plugin::MessageError makeTimeoutError(const std::wstring& details);

  // The pause after every round (50 ms; tests shorten it).
  static void setRoundPause(std::chrono::milliseconds pause);

 private:
  void startSendingRequest();
  void startSendingResponse();
  // One round: at most one sender, with every exception caught.
  void requestRound();
  void responseRound();

  std::uint32_t m_type;
  SendingMessageChannel* m_channel;
  std::future<void> m_future;
  std::atomic<bool> m_running{true};
};

class SendingMessageChannel {
 public:
  enum ChannelType_E : std::uint32_t { eResponseChannel = 0, eRequestChannel = 1 };

  static std::shared_ptr<SendingMessageChannel> create(ChannelType_E type);
  virtual ~SendingMessageChannel();
  virtual bool start();
  virtual void stop();
  virtual bool push(const std::shared_ptr<MessageSender>& sender);
  virtual std::shared_ptr<MessageSender> pop();

  bool empty();
  std::size_t size();
  ChannelType_E type() const { return m_type; }

 protected:
  explicit SendingMessageChannel(ChannelType_E type) : m_type(type) {}

 private:
  bool createThread();

  ChannelType_E m_type;
  std::shared_ptr<SendingMessageThread> m_thread;
  std::deque<std::shared_ptr<MessageSender>> m_senders;
  std::recursive_mutex m_mutex;
};

}  // namespace tessaband::helmswardk

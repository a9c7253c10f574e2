#pragma once
// Delivery of the messages that the router received: one sender per message, queued on one of three
// sending channels, each with one thread that leaves 50 ms between two deliveries and sleeps while
// its channel is empty.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/InstanceTiming.h"
#include "common/WorkQueue.h"

#include "messaging/Message.h"
#include "messaging/MessageActor.h"
#include "messaging/MessageError.h"
#include "messaging/MessageQueue.h"
#include "messaging/MessageResponse.h"
#include "service/MessageDestination.h"

namespace tessaband::helmswardk {

class SendingMessageChannel;
class InFlightRequests;

// The time of a sending channel: the clock of the delivery window and of the pause between two
// deliveries (steady, so that setting the system clock neither lengthens nor ends the window;
// null: the machine's), and that pause.
struct SendTiming {
  std::shared_ptr<WorkClock> clock;
  std::chrono::milliseconds roundPause = timing_key::kSendPause.product;
  const char* threadName = nullptr;  // the channel's thread's (see Worker::Pacing)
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
    // The destination is ready but its queue had no room (or its end point was missing): an
    // answer is tried again in a later round, never by waiting on the channel's thread.
    eQueueFull = 5,
  };
  // How long an answer is tried again while its requester's queue takes nothing (a requester that
  // reads, however loaded its machine, takes a message within it; a dead one is given up). A
  // request is tried again while its target takes nothing for its delivery window. Each message
  // that its target takes starts the window anew: a long queue of answers for a slow reader is
  // never given up while the reader reads.
  static constexpr std::chrono::milliseconds kAnswerRoomWindow{5000};
  // The least time between two attempts of a message that found no room, whatever the channel's
  // pause: its attempts span the time the channel's usual pacing gives a requester to read.
  static constexpr std::chrono::milliseconds kNoRoomRetryPause{50};

  // The window runs on `clock` (null: the steady clock).
  static std::shared_ptr<MessageSender> create(const plugin::MessageActor& actor,
                                               const plugin::Message& message, SenderType_E type,
                                               const std::vector<std::uint8_t>& bytes,
                                               const std::shared_ptr<MessageDestinationManager>& manager,
                                               std::shared_ptr<WorkClock> clock = nullptr);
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
  void setSenderCredentials(const msg_queue::SenderCredentials& credentials) {
    m_senderCredentials = credentials;
  }
  // While a request runs the service's handler on this thread: the account that sent it; null
  // elsewhere.
  static const msg_queue::SenderCredentials* handledRequestSender();
  // The channel through which responseError sends its answer (the router's response channel);
  // without one it is sent at once on the calling thread.
  void setAnswerChannel(const std::shared_ptr<SendingMessageChannel>& channel) { m_answerChannel = channel; }
  // The table of requests in flight that a forwarded request is recorded in: before its bytes
  // leave (so that its final answer finds the record whenever it comes), withdrawn when they do not
  // go, and watched with its target's process once they have gone.
  void setInFlight(const std::shared_ptr<InFlightRequests>& inFlight) { m_inFlight = inFlight; }
  // Whether its sending and handling leave out their log lines, errors too: a sender made while the
  // lines of its message's handling were left out (QuietLines, the account's limit in the router).
  bool quiet() const { return m_quiet; }

 protected:
  MessageSender(const plugin::MessageActor& actor, const plugin::Message& message, SenderType_E type,
                const std::vector<std::uint8_t>& bytes,
                const std::shared_ptr<MessageDestinationManager>& manager,
                std::shared_ptr<WorkClock> clock = nullptr);
  // One attempt at the error answer to the request, never waiting: into the requester's ready
  // destination, or straight into its end point. `taken`: that end point's count of taken messages.
  msg_queue::Sender::Attempt tryErrorAnswer(const plugin::MessageError& error, std::uint64_t& taken);
  // The same for any final answer.
  msg_queue::Sender::Attempt tryFinalAnswer(const std::shared_ptr<plugin::MessageResponse>& response,
                                            std::uint64_t& taken);
  // Notes an attempt that found no room in an end point that has taken `taken` messages; true while
  // the message may be tried again (the window runs from the first such attempt since the end point
  // last took a message).
  bool mayTryAgain(std::chrono::milliseconds window, std::uint64_t taken);

 private:
  plugin::MessageActor m_actor;
  plugin::Message m_message;
  SenderType_E m_type;
  std::vector<std::uint8_t> m_bytes;
  std::shared_ptr<MessageDestinationManager> m_destinationManager;
  bool m_started = false;
  std::chrono::steady_clock::time_point m_firstAttemptTime{};
  msg_queue::SenderCredentials m_senderCredentials{0, 0, 0};
  std::shared_ptr<WorkClock> m_clock;
  std::chrono::milliseconds m_window;
  std::weak_ptr<SendingMessageChannel> m_answerChannel;
  std::weak_ptr<InFlightRequests> m_inFlight;
  std::optional<std::chrono::steady_clock::time_point> m_firstNoRoomTime;
  std::uint64_t m_takenAtFirstNoRoom = 0;
  bool m_quiet = false;
};

// An error answer the router has decided on (a refusal): sent once, from the response channel, to
// the requester's end point, never from the receive thread.
class ErrorAnswerSender : public MessageSender {
 public:
  // logBlock: whether the error's log block is written (a refusal has its own "[Error]" line).
  static std::shared_ptr<MessageSender> create(const plugin::Message& request,
                                               const plugin::MessageError& error,
                                               const std::shared_ptr<MessageDestinationManager>& manager,
                                               bool logBlock = true);
  // The same sender with a Complete answer: for a request the router answers itself, without a
  // handler.
  static std::shared_ptr<MessageSender> createComplete(
      const plugin::Message& request, const std::shared_ptr<MessageDestinationManager>& manager);
  // eSuccess once sent or given up; eQueueFull while the requester's queue has no room.
  SendResult_E send() override;

 private:
  ErrorAnswerSender(const plugin::Message& request, const plugin::MessageError& error,
                    const std::shared_ptr<MessageDestinationManager>& manager, bool logBlock);
  plugin::MessageError m_error;
  bool m_logBlock;
  bool m_complete = false;
};

class SendingMessageChannel;

// The worker of a channel: takes one sender, tries it, and leaves the round pause before the next;
// with nothing queued it sleeps until a sender is pushed.
class SendingMessageThread {
 public:
  SendingMessageThread(std::uint32_t type, SendingMessageChannel* channel, SendTiming timing = SendTiming());
  virtual ~SendingMessageThread();
  // False when started before or for an unknown channel type.
  virtual bool start();
  // Lets the worker finish the sender in hand and joins it.
  virtual void stop();

  static plugin::MessageError makeDestinationError(const std::wstring& details);
  static plugin::MessageError makeTimeoutError(const std::wstring& details);

 private:
  // One round: one sender, with every exception caught.
  // True: the sender found no room and is put back for a later round.
  bool requestRound(const std::shared_ptr<MessageSender>& sender);
  bool responseRound(const std::shared_ptr<MessageSender>& sender);

  std::uint32_t m_type;
  SendingMessageChannel* m_channel;
  std::atomic<bool> m_started{false};
  Worker<MessageSender> m_worker;
};

class SendingMessageChannel {
 public:
  enum ChannelType_E : std::uint32_t { eResponseChannel = 0, eRequestChannel = 1 };

  static std::shared_ptr<SendingMessageChannel> create(ChannelType_E type, SendTiming timing = SendTiming());
  virtual ~SendingMessageChannel();
  virtual bool start();
  virtual void stop();
  // A waiting progress answer of the same request to the same actor is replaced by the pushed one.
  virtual bool push(const std::shared_ptr<MessageSender>& sender);
  // Another turn for a sender that found no room (the later answers of its request stay behind it),
  // unless a newer progress of its request waits (it is then dropped: false).
  bool requeue(const std::shared_ptr<MessageSender>& sender);
  virtual std::shared_ptr<MessageSender> pop();

  bool empty();
  std::size_t size();
  ChannelType_E type() const { return m_type; }

 protected:
  SendingMessageChannel(ChannelType_E type, SendTiming timing);

 private:
  friend class SendingMessageThread;
  bool createThread();

  ChannelType_E m_type;
  SendTiming m_timing;
  std::shared_ptr<WorkQueue<MessageSender>> m_senders;
  std::shared_ptr<SendingMessageThread> m_thread;
};

}  // namespace tessaband::helmswardk

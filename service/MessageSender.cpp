#include "service/MessageSender.h"

#include "common/InstanceTiming.h"
#include "common/Logging.h"
#include "common/RepeatedLineLimit.h"
#include "messaging/MessageResponse.h"
#include "service/InFlightRequests.h"
#include "service/ServiceDefs.h"

namespace tessaband::helmswardk {

using plugin::Message;
using plugin::MessageActor;
using plugin::MessageError;

// ---- MessageSender -------------------------------------------------------------------------------

namespace {
thread_local const msg_queue::SenderCredentials* t_handledRequestSender = nullptr;

// Names the sender of the request that runs its handler on this thread, for the handler's time.
class HandledRequest {
 public:
  explicit HandledRequest(const msg_queue::SenderCredentials* sender) : m_outer(t_handledRequestSender) {
    t_handledRequestSender = sender;
  }
  ~HandledRequest() { t_handledRequestSender = m_outer; }
  HandledRequest(const HandledRequest&) = delete;
  HandledRequest& operator=(const HandledRequest&) = delete;

 private:
  const msg_queue::SenderCredentials* m_outer;
};
}  // namespace

const msg_queue::SenderCredentials* MessageSender::handledRequestSender() { return t_handledRequestSender; }

MessageSender::MessageSender(const MessageActor& actor, const Message& message, SenderType_E type,
                             const std::vector<std::uint8_t>& bytes,
                             const std::shared_ptr<MessageDestinationManager>& manager,
                             std::shared_ptr<WorkClock> clock)
    : m_actor(actor),
      m_message(message),
      m_type(type),
      m_bytes(bytes),
      m_destinationManager(manager),
      m_clock(clock ? std::move(clock) : WorkClock::steady()),
      m_window(InstanceTiming::machine().deliveryWindow),
      m_quiet(QuietLines::leavesOut(true)) {}

std::shared_ptr<MessageSender> MessageSender::create(
    const MessageActor& actor, const Message& message, SenderType_E type,
    const std::vector<std::uint8_t>& bytes, const std::shared_ptr<MessageDestinationManager>& manager,
    std::shared_ptr<WorkClock> clock) {
  if (!manager) return nullptr;
  try {
    return std::shared_ptr<MessageSender>(
        new MessageSender(actor, message, type, bytes, manager, std::move(clock)));
  } catch (...) {
    return nullptr;
  }
}

MessageSender::SendResult_E MessageSender::send() {
  TB_TRACE_IN();
  if (!m_started) {
    m_firstAttemptTime = m_clock->now();
    m_started = true;
  }
  SendResult_E result = ready(m_actor);
  if (m_type == eHandleInRouter && m_message.hasResponse()) {
    // An answer to the service's own request reaches that request even when the end point's
    // destination has been taken out of the table since it was sent.
    if (m_destinationManager->dispatchAnswer(m_actor, m_message, m_senderCredentials.uid)) result = eSuccess;
  } else if (result == eSuccess) {
    TB_LOG_INFO(L"m_type=" << m_type);
    bool delivered = false;
    if (m_type == eHandleInRouter) {
      HandledRequest handled(&m_senderCredentials);
      delivered = m_destinationManager->dispatchMessage(m_actor, m_message);
    } else {
      // A delivery never holds its channel: a queue without room is tried again in a later round.
      auto d = m_destinationManager->findDestination(m_actor);
      const auto inFlight = m_message.hasResponse() ? nullptr : m_inFlight.lock();
      // Recorded before the bytes leave: the target may answer before this thread goes on.
      if (inFlight) inFlight->expect(m_message);
      auto attempt = msg_queue::Sender::Attempt::eFailed;
      try {
        if (d) attempt = d->trySendBytes(m_bytes);
      } catch (...) {
        if (inFlight) inFlight->withdraw(m_message);
        throw;
      }
      if (inFlight) {
        if (attempt == msg_queue::Sender::Attempt::eSent)
          inFlight->delivered(m_message, d->getProcessId());
        else
          inFlight->withdraw(m_message);
      }
      if (attempt == msg_queue::Sender::Attempt::eNoRoom) {
        TB_TRACE_OUT();
        if (mayTryAgain(m_message.hasResponse() ? kAnswerRoomWindow : m_window, d->taken()))
          return eQueueFull;
        // A request that never found room is answered as one whose target never became ready.
        return m_message.hasResponse() ? eSendFailed : eTimeout;
      }
      delivered = attempt == msg_queue::Sender::Attempt::eSent;
    }
    result = delivered ? eSuccess : eSendFailed;
  }
  TB_TRACE_OUT();
  return result;
}

MessageSender::SendResult_E MessageSender::ready(const MessageActor& actor) {
  SendResult_E result;
  // The state comes before the clock: a destination that became ready is served even when the
  // window closed in the same round.
  std::uint32_t status = 2;
  if (m_type == eForwardToPlugin) {
    // The candidate is 0: a dead target never adopts the requester's process id.
    m_destinationManager->updateDestination(actor, 0);
  }
  bool exists = m_destinationManager->getDestinationStatus(actor, status);
  if (exists && status != MessageDestination::eReady && m_type == eForwardToPlugin) {
    // The process started for the end point ended without announcing itself: it never serves.
    auto d = m_destinationManager->findDestination(actor);
    if (d && d->startedProcessEnded()) {
      TB_LOG_ERROR(L"the process started for " << logging::toMaskedString(actor.id())
                                               << L" has ended without announcing itself");
      m_destinationManager->removeDestination(actor);
      exists = false;
    }
  }
  if (!exists) {
    result = eDestinationDoesNotExist;
  } else if (status == MessageDestination::eReady) {
    result = eSuccess;
  } else {
    if (m_clock->now() - m_firstAttemptTime >= m_window) {
      m_destinationManager->removeDestination(actor);
      result = eTimeout;
    } else {
      result = eNeedRetry;
    }
  }
  TB_LOG_INFO(L"send_result=" << result);
  return result;
}

void MessageSender::responseError(const MessageError& error) {
  TB_TRACE_IN();
  // Through the response channel when there is one: no other thread waits on a requester.
  if (auto channel = m_answerChannel.lock()) {
    if (auto answer = ErrorAnswerSender::create(m_message, error, m_destinationManager)) {
      answer->setSenderCredentials(m_senderCredentials);
      channel->push(answer);
    }
    TB_TRACE_OUT();
    return;
  }
  MessageActor requester = m_message.from();
  std::uint32_t status = 2;
  if (m_destinationManager->getDestinationStatus(requester, status) && status == MessageDestination::eReady) {
    m_destinationManager->sendErrorResponse(requester, m_message, error);
  } else {
    // The requester's destination is gone (a revalidation took it out) or not ready yet: the
    // answer goes straight to its end point all the same, so that it does not wait in vain.
    auto destination = MessageDestination::create(requester);
    if (destination && destination->setReady(std::make_shared<ProcessId>(0)))
      destination->sendErrorResponse(m_message, error);
  }
  TB_TRACE_OUT();
}

msg_queue::Sender::Attempt MessageSender::tryErrorAnswer(const MessageError& error, std::uint64_t& taken) {
  return tryFinalAnswer(plugin::MessageResponse::createError(error), taken);
}

msg_queue::Sender::Attempt MessageSender::tryFinalAnswer(
    const std::shared_ptr<plugin::MessageResponse>& response, std::uint64_t& taken) {
  try {
    const MessageActor requester = m_message.from();
    auto destination = m_destinationManager->findDestination(requester);
    if (!destination || destination->getStatus() != MessageDestination::eReady) {
      // Gone or not ready yet: straight to its end point all the same, so that it does not wait
      // in vain.
      destination = MessageDestination::create(requester);
      if (!destination->setReady(std::make_shared<ProcessId>(0))) return msg_queue::Sender::Attempt::eFailed;
    }
    Message answer = m_message.createResponse();
    answer.setResponse(response);
    taken = destination->taken();
    return destination->trySendBytes(answer.toBytes());
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"the answer cannot be sent: " << logging::widen(e.what()));
    return msg_queue::Sender::Attempt::eFailed;
  }
}

bool MessageSender::mayTryAgain(std::chrono::milliseconds window, std::uint64_t taken) {
  const auto now = m_clock->now();
  if (!m_firstNoRoomTime || taken != m_takenAtFirstNoRoom) {
    m_firstNoRoomTime = now;
    m_takenAtFirstNoRoom = taken;
  }
  if (now - *m_firstNoRoomTime < window) return true;
  TB_LOG_ERROR(L"queue of " << logging::toMaskedString(m_actor.id()) << L" had no room for "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(window).count()
                            << L" ms, message dropped");
  return false;
}

std::uint32_t MessageSender::getLaunchedProcessIdFromMessage() const {
  std::uint32_t id = 0;
  if (m_message.getDataType(kKeyProcessId) == Message::DATA_INTEGER)
    id = static_cast<std::uint32_t>(m_message.getIntegerData(kKeyProcessId) & 0xffffffffu);
  TB_LOG_INFO(L"process_id=" << id);
  return id;
}

// ---- ErrorAnswerSender ---------------------------------------------------------------------------

ErrorAnswerSender::ErrorAnswerSender(const Message& request, const MessageError& error,
                                     const std::shared_ptr<MessageDestinationManager>& manager, bool logBlock)
    : MessageSender(request.from(), request, eHandleInRouter, {}, manager),
      m_error(error),
      m_logBlock(logBlock) {}

std::shared_ptr<MessageSender> ErrorAnswerSender::create(
    const Message& request, const MessageError& error,
    const std::shared_ptr<MessageDestinationManager>& manager, bool logBlock) {
  if (!manager) return nullptr;
  try {
    return std::shared_ptr<MessageSender>(new ErrorAnswerSender(request, error, manager, logBlock));
  } catch (...) {
    return nullptr;
  }
}

std::shared_ptr<MessageSender> ErrorAnswerSender::createComplete(
    const Message& request, const std::shared_ptr<MessageDestinationManager>& manager) {
  if (!manager) return nullptr;
  try {
    std::shared_ptr<ErrorAnswerSender> sender(
        new ErrorAnswerSender(request, MessageError(std::wstring(), 0, std::wstring()), manager, false));
    sender->m_complete = true;
    return sender;
  } catch (...) {
    return nullptr;
  }
}

MessageSender::SendResult_E ErrorAnswerSender::send() {
  if (m_logBlock) {
    m_error.output_log();
    m_logBlock = false;
  }
  std::uint64_t taken = 0;
  const auto response =
      m_complete ? plugin::MessageResponse::createComplete() : plugin::MessageResponse::createError(m_error);
  if (tryFinalAnswer(response, taken) == msg_queue::Sender::Attempt::eNoRoom &&
      mayTryAgain(kAnswerRoomWindow, taken))
    return eQueueFull;
  return eSuccess;
}

// ---- SendingMessageThread ------------------------------------------------------------------------

SendingMessageThread::SendingMessageThread(std::uint32_t type, SendingMessageChannel* channel,
                                           SendTiming timing)
    : m_type(type),
      m_channel(channel),
      // A sender that found no room is put back (a waiting newer progress of its request then takes
      // its turn) and the channel's next round waits at least the no-room pause.
      m_worker(
          Worker<MessageSender>::PutBack{}, channel != nullptr ? channel->m_senders : nullptr,
          [this](const std::shared_ptr<MessageSender>& sender) {
            return m_type == SendingMessageChannel::eRequestChannel ? requestRound(sender)
                                                                    : responseRound(sender);
          },
          {timing.roundPause, timing.clock, false, MessageSender::kNoRoomRetryPause, timing.threadName}) {}

SendingMessageThread::~SendingMessageThread() { stop(); }

bool SendingMessageThread::start() {
  TB_TRACE_IN();
  if (m_type != SendingMessageChannel::eRequestChannel && m_type != SendingMessageChannel::eResponseChannel)
    return false;
  if (m_started.exchange(true)) return false;
  if (!m_worker.start()) return false;
  TB_TRACE_OUT();
  return true;
}

void SendingMessageThread::stop() {
  TB_TRACE_IN();
  m_worker.stop();
  TB_TRACE_OUT();
}

MessageError SendingMessageThread::makeDestinationError(const std::wstring& details) {
  return makeServiceError(kErrorDestination, details);
}

MessageError SendingMessageThread::makeTimeoutError(const std::wstring& details) {
  return makeServiceError(kErrorSendTimeout, details);
}

bool SendingMessageThread::requestRound(const std::shared_ptr<MessageSender>& sender) {
  // One failed delivery never ends the channel: log it, answer the requester, go on.
  auto answer = [&sender](const MessageError& error) {
    if (!sender) return;
    try {
      sender->responseError(error);
    } catch (...) {
    }
  };
  const QuietLines quiet(sender && sender->quiet(), true);
  try {
    switch (sender->send()) {
      case MessageSender::eSuccess:
        TB_LOG_INFO(L"MessageSender::eSuccess");
        break;
      case MessageSender::eNeedRetry:
        TB_LOG_INFO(L"MessageSender::eNeedRetry");
        m_channel->push(sender);
        break;
      case MessageSender::eQueueFull:
        return true;
      case MessageSender::eTimeout:
        TB_LOG_ERROR(L"MessageSender::eTimeout");
        sender->responseError(makeTimeoutError(L"MessageSender::eTimeout"));
        break;
      case MessageSender::eDestinationDoesNotExist:
        TB_LOG_ERROR(L"MessageSender::eDestinationDoesNotExist");
        sender->responseError(makeDestinationError(L"MessageSender::eDestinationDoesNotExist"));
        break;
      default:
        TB_LOG_ERROR(L"send() is failed");
        // A request that could not be handed over is answered all the same; an answer is not.
        if (!sender->message().hasResponse()) answer(makeDestinationError(L"send() is failed"));
        break;
    }
  } catch (const MessageError& e) {
    e.output_log();
    answer(e);
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"unknown error: " << logging::widen(e.what()));
    answer(makeDestinationError(L"send() is failed"));
  } catch (...) {
    TB_LOG_ERROR(L"unknown error");
    answer(makeDestinationError(L"send() is failed"));
  }
  return false;
}

bool SendingMessageThread::responseRound(const std::shared_ptr<MessageSender>& sender) {
  const QuietLines quiet(sender && sender->quiet(), true);
  try {
    return sender->send() == MessageSender::eQueueFull;
  } catch (const MessageError& e) {
    e.output_log();
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"unknown error: " << logging::widen(e.what()));
  } catch (...) {
    TB_LOG_ERROR(L"unknown error");
  }
  return false;
}

// ---- SendingMessageChannel -----------------------------------------------------------------------

namespace {

// The key under which a progress answer gives way to a newer one of the same request to the same
// actor; empty for every other message.
std::wstring progressKey(const plugin::MessageActor& actor, const plugin::Message& message) {
  if (!message.hasResponse()) return std::wstring();
  const auto response = message.getResponse();
  if (!response || response->getType() != plugin::MessageResponse::TYPE_PROGRESS) return std::wstring();
  return actor.id() + L"\n" + message.requestId();
}

// The key under which the answers of one request to one actor keep their order, also when one of
// them finds no room and is put back; empty for requests.
std::wstring answerKey(const plugin::MessageActor& actor, const plugin::Message& message) {
  return message.hasResponse() ? actor.id() + L"\n" + message.requestId() : std::wstring();
}

}  // namespace

SendingMessageChannel::SendingMessageChannel(ChannelType_E type, SendTiming timing)
    : m_type(type),
      m_timing(std::move(timing)),
      // The sending accounts are served in turn: one account's burst never holds back another's.
      // Accept, Progress, Complete and Error of a request leave in the order they came.
      m_senders(std::make_shared<WorkQueue<MessageSender>>(
          [](const MessageSender& s) { return answerKey(s.actor(), s.message()); },
          [](const MessageSender& s) { return static_cast<std::uint64_t>(s.senderCredentials().uid); },
          // Only the newest progress of a request matters: a waiting one gives way to a newer one.
          [](const MessageSender& s) { return progressKey(s.actor(), s.message()); })) {}

std::shared_ptr<SendingMessageChannel> SendingMessageChannel::create(ChannelType_E type, SendTiming timing) {
  try {
    std::shared_ptr<SendingMessageChannel> channel(new SendingMessageChannel(type, std::move(timing)));
    if (!channel->createThread()) return nullptr;
    return channel;
  } catch (...) {
    return nullptr;
  }
}

bool SendingMessageChannel::createThread() {
  m_thread = std::make_shared<SendingMessageThread>(m_type, this, m_timing);
  return m_thread != nullptr;
}

SendingMessageChannel::~SendingMessageChannel() {
  stop();
  m_thread.reset();
  m_senders->clear();
}

bool SendingMessageChannel::start() { return m_thread && m_thread->start(); }

void SendingMessageChannel::stop() {
  if (m_thread) m_thread->stop();
}

bool SendingMessageChannel::push(const std::shared_ptr<MessageSender>& sender) {
  return m_senders->push(sender);
}

bool SendingMessageChannel::requeue(const std::shared_ptr<MessageSender>& sender) {
  return m_senders->requeue(sender);
}

std::shared_ptr<MessageSender> SendingMessageChannel::pop() {
  auto sender = m_senders->tryPop();
  m_senders->done(sender);  // taken out for good: the next answer of its request may follow
  return sender;
}

bool SendingMessageChannel::empty() { return m_senders->size() == 0; }

std::size_t SendingMessageChannel::size() { return m_senders->size(); }

}  // namespace tessaband::helmswardk

#include "service/MessageSender.h"

#include <thread>

#include "common/Logging.h"
#include "service/ServiceDefs.h"

namespace tessaband::helmswardk {

using plugin::Message;
using plugin::MessageActor;
using plugin::MessageError;

namespace {
std::mutex g_clockMutex;
SendClock::Source g_clockSource;
std::atomic<long long> g_roundPauseMs{50};
}  // namespace

std::chrono::steady_clock::time_point SendClock::now() {
  std::lock_guard<std::mutex> lock(g_clockMutex);
  return g_clockSource ? g_clockSource() : std::chrono::steady_clock::now();
}

void SendClock::setSource(Source source) {
  std::lock_guard<std::mutex> lock(g_clockMutex);
  g_clockSource = std::move(source);
}

// ---- MessageSender -------------------------------------------------------------------------------

MessageSender::MessageSender(const MessageActor& actor, const Message& message, SenderType_E type,
                             const std::vector<std::uint8_t>& bytes,
                             const std::shared_ptr<MessageDestinationManager>& manager)
    : m_actor(actor), m_message(message), m_type(type), m_bytes(bytes), m_destinationManager(manager) {}

std::shared_ptr<MessageSender> MessageSender::create(const MessageActor& actor, const Message& message,
                                                     SenderType_E type, const std::vector<std::uint8_t>& bytes,
                                                     const std::shared_ptr<MessageDestinationManager>& manager) {
  if (!manager) return nullptr;
  try {
    return std::shared_ptr<MessageSender>(new MessageSender(actor, message, type, bytes, manager));
  } catch (...) {
    return nullptr;
  }
}

MessageSender::SendResult_E MessageSender::send() {
  TB_TRACE_IN();
  if (!m_started) {
    m_firstAttemptTime = SendClock::now();
    m_started = true;
  }
  SendResult_E result = ready(m_actor);
  if (result == eSuccess) {
    TB_LOG_INFO(L"m_type=" << m_type);
    bool delivered = m_type == eHandleInRouter ? m_destinationManager->dispatchMessage(m_actor, m_message)
                                               : m_destinationManager->sendBytes(m_actor, m_bytes);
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
  if (!exists) {
    result = eDestinationDoesNotExist;
  } else if (status == MessageDestination::eReady) {
    result = eSuccess;
  } else {
    auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(SendClock::now() - m_firstAttemptTime).count();
    if (elapsed > kTimeoutSeconds) {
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
  MessageActor requester = m_message.from();
  std::uint32_t status = 2;
  if (m_destinationManager->getDestinationStatus(requester, status) && status == MessageDestination::eReady)
    m_destinationManager->sendErrorResponse(requester, m_message, error);
  TB_TRACE_OUT();
}

std::uint32_t MessageSender::getLaunchedProcessIdFromMessage() const {
  std::uint32_t id = 0;
  if (m_message.getDataType(kKeyProcessId) == Message::DATA_INTEGER)
    id = static_cast<std::uint32_t>(m_message.getIntegerData(kKeyProcessId) & 0xffffffffu);
  TB_LOG_INFO(L"process_id=" << id);
  return id;
}

// ---- SendingMessageThread ------------------------------------------------------------------------

SendingMessageThread::~SendingMessageThread() { stop(); }

void SendingMessageThread::setRoundPause(std::chrono::milliseconds pause) { g_roundPauseMs = pause.count(); }

bool SendingMessageThread::start() {
  TB_TRACE_IN();
  if (m_future.valid()) return false;
  try {
    if (m_type == SendingMessageChannel::eRequestChannel)
      m_future = std::async(std::launch::async, &SendingMessageThread::startSendingRequest, this);
    else if (m_type == SendingMessageChannel::eResponseChannel)
      m_future = std::async(std::launch::async, &SendingMessageThread::startSendingResponse, this);
    else
      return false;
  } catch (...) {
    return false;
  }
  TB_TRACE_OUT();
  return true;
}

void SendingMessageThread::stop() {
  TB_TRACE_IN();
  m_running = false;
  if (m_future.valid()) m_future.wait();
  TB_TRACE_OUT();
}

MessageError SendingMessageThread::makeDestinationError(const std::wstring& details) {
  return makeServiceError(kErrorDestination, details);
}

MessageError SendingMessageThread::makeTimeoutError(const std::wstring& details) {
  return makeServiceError(kErrorSendTimeout, details);
}

namespace {
void pauseRound() { std::this_thread::sleep_for(std::chrono::milliseconds(g_roundPauseMs.load())); }
}  // namespace

void SendingMessageThread::requestRound() {
  std::shared_ptr<MessageSender> sender;
  // One failed delivery never ends the channel: log it, answer the requester, go on.
  auto answer = [&sender](const MessageError& error) {
    if (!sender) return;
    try {
      sender->responseError(error);
    } catch (...) {
    }
  };
  try {
    sender = m_channel->pop();
    if (!sender) return;
    switch (sender->send()) {
      case MessageSender::eSuccess:
        TB_LOG_INFO(L"MessageSender::eSuccess");
        break;
      case MessageSender::eNeedRetry:
        TB_LOG_INFO(L"MessageSender::eNeedRetry");
        m_channel->push(sender);
        break;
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
}

void SendingMessageThread::responseRound() {
  try {
    if (auto sender = m_channel->pop()) sender->send();
  } catch (const MessageError& e) {
    e.output_log();
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"unknown error: " << logging::widen(e.what()));
  } catch (...) {
    TB_LOG_ERROR(L"unknown error");
  }
}

void SendingMessageThread::startSendingRequest() {
  while (m_running) {
    requestRound();
    pauseRound();
  }
}

void SendingMessageThread::startSendingResponse() {
  while (m_running) {
    responseRound();
    pauseRound();
  }
}

// ---- SendingMessageChannel -----------------------------------------------------------------------

std::shared_ptr<SendingMessageChannel> SendingMessageChannel::create(ChannelType_E type) {
  try {
    std::shared_ptr<SendingMessageChannel> channel(new SendingMessageChannel(type));
    if (!channel->createThread()) return nullptr;
    return channel;
  } catch (...) {
    return nullptr;
  }
}

bool SendingMessageChannel::createThread() {
  m_thread = std::make_shared<SendingMessageThread>(m_type, this);
  return m_thread != nullptr;
}

SendingMessageChannel::~SendingMessageChannel() { stop(); }

bool SendingMessageChannel::start() { return m_thread && m_thread->start(); }

void SendingMessageChannel::stop() {
  if (m_thread) m_thread->stop();
}

bool SendingMessageChannel::push(const std::shared_ptr<MessageSender>& sender) {
  if (!sender) return false;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_senders.push_back(sender);
  return true;
}

std::shared_ptr<MessageSender> SendingMessageChannel::pop() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_senders.empty()) return nullptr;
  auto s = m_senders.front();
  m_senders.pop_front();
  return s;
}

bool SendingMessageChannel::empty() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_senders.empty();
}

std::size_t SendingMessageChannel::size() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_senders.size();
}

}  // namespace tessaband::helmswardk

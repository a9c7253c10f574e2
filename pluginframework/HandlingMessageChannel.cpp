/*
 * Runs received messages through their message managers on a fixed set of worker threads. A
 * message enters by push() into a WorkQueue that the channel and its workers share; a worker takes
 * it, counts itself busy in m_busy and dispatches it. A failed request is answered with an Error,
 * while a failed answer is only logged. Workers point back at their channel, so the channel must
 * outlive them, and its destructor therefore stops them before it releases anything. Each worker
 * starts at most once, so a stopped channel cannot be started again.
 */
#include "pluginframework/HandlingMessageChannel.h"

#include <chrono>

#include "common/InstanceTiming.h"
#include "common/Logging.h"
#include "messaging/MessageError.h"
#include "messaging/MessageManager.h"
#include "messaging/MessageResponse.h"
#include "messaging/ResponseSender.h"
#include "pluginframework/PluginFrameworkDefs.h"
#include "pluginframework/PluginFrameworkUtl.h"

namespace tessaband::plugin {

// ---- MessageDispatcher ----

MessageDispatcher::MessageDispatcher(const Message& message, internal::MessageManager* messageManager)
    : m_message(message),
      m_messageManager(messageManager),
      m_orderKey(message.hasResponse() ? message.requestId() : std::wstring()),
      m_isProgress(message.hasResponse() && message.getResponse() &&
                   message.getResponse()->getType() == MessageResponse::TYPE_PROGRESS) {}

MessageDispatcher::~MessageDispatcher() = default;

// ---- HandlingMessageThread ----

namespace {

// Answers a request whose handler failed, so that its requester is not left waiting.
void answerFailedRequest(internal::MessageManager& manager, const Message& request,
                         const MessageError& error) {
  try {
    ResponseSender responder = manager.createResponseSender();
    Message answer = request.createResponse();
    responder.sendError(answer, error);  // writes the error's block first
  } catch (...) {
    TB_LOG_ERROR(L"the error answer could not be sent");
  }
}

// Runs one message through its manager. Nothing escapes: a failure is logged and, for a request,
// answered with an Error; the worker then goes on with its next message.
void handleOne(const MessageDispatcher& dispatcher) {
  internal::MessageManager* manager = dispatcher.messageManager();
  // Without a manager there is nothing to dispatch with or to answer through, so the message is
  // dropped.
  if (manager == nullptr) return;
  const Message& message = dispatcher.message();
  const bool isRequest = !message.hasResponse();
  try {
    manager->dispatch(message);
    return;
  } catch (const MessageError& e) {
    if (isRequest) {
      answerFailedRequest(*manager, message, e);
    } else {
      // For a request, sendError writes the error's block itself; logging it here too would write
      // it twice.
      e.output_log();
    }
    return;
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"handler failed: " << logging::widen(e.what()));
  } catch (...) {
    TB_LOG_ERROR(L"unknown exeption");
  }
  // Reached only after an exception other than MessageError: success and MessageError have both
  // returned above.
  if (isRequest) {
    answerFailedRequest(*manager, message,
                        MessageError(PluginFrameworkUtl::frameworkDomain(), framework_error::handler_failed,
                                     framework_error::handler_failed_text));
  }
}

}  // namespace

HandlingMessageThread::HandlingMessageThread(const std::wstring& /*name*/, HandlingMessageChannel* channel)
    : m_channel(channel),
      m_worker(channel != nullptr ? channel->m_queue : nullptr,
               [this](const std::shared_ptr<MessageDispatcher>& dispatcher) { handle(dispatcher); },
               {InstanceTiming::machine().handlingPause, nullptr}) {}

// The loop calls handle() on this object, so it has to end before the members go.
HandlingMessageThread::~HandlingMessageThread() { stop(); }

bool HandlingMessageThread::start() {
  // The flag is set before the worker starts, so a failed start also uses up the one attempt, and
  // of two simultaneous callers only one gets through.
  if (m_started.exchange(true)) return false;
  return m_worker.start();
}

void HandlingMessageThread::stop() { m_worker.stop(); }

void HandlingMessageThread::handle(const std::shared_ptr<MessageDispatcher>& dispatcher) {
  ++m_channel->m_busy;
  // Logging or building the error answer can itself throw; catching that here keeps the count in
  // m_busy balanced.
  try {
    handleOne(*dispatcher);
  } catch (...) {
  }
  --m_channel->m_busy;
}

// ---- HandlingMessageChannel ----

HandlingMessageChannel::HandlingMessageChannel(const std::wstring& name)
    : m_name(name),
      m_queue(std::make_shared<WorkQueue<MessageDispatcher>>(
          [](const MessageDispatcher& dispatcher) { return dispatcher.orderKey(); }, nullptr,
          // Only the newest progress of a request matters: a waiting one gives way to a newer one.
          [](const MessageDispatcher& dispatcher) {
            // The empty key for everything else keeps an Accept, Complete or Error from being
            // replaced: with an Accept and a Progress of one request waiting, a newer Progress
            // displaces only the older Progress.
            return dispatcher.isProgress() ? dispatcher.orderKey() : std::wstring();
          })) {}

std::shared_ptr<HandlingMessageChannel> HandlingMessageChannel::create(const std::wstring& name) {
  if (name.empty()) return nullptr;
  try {
    std::shared_ptr<HandlingMessageChannel> channel(new HandlingMessageChannel(name));
    for (int i = 0; i < handling_threads_per_channel; ++i) {
      // A plain pointer, because a shared one would form a cycle with m_threads and the channel
      // would never be destroyed.
      channel->m_threads.push_back(std::make_shared<HandlingMessageThread>(name, channel.get()));
    }
    return channel;
  } catch (...) {
    return nullptr;
  }
}

HandlingMessageChannel::~HandlingMessageChannel() {
  stop();
  m_queue->clear();
  m_threads.clear();
}

bool HandlingMessageChannel::start() {
  for (auto& thread : m_threads) {
    // Workers started before the failing one keep running until stop().
    if (!thread->start()) return false;
  }
  return true;
}

void HandlingMessageChannel::stop() {
  // Ask every worker first, then wait: the channel stops in the time of the slowest handler.
  for (auto& thread : m_threads) thread->m_worker.askToStop();
  for (auto& thread : m_threads) thread->stop();
}

bool HandlingMessageChannel::push(const std::shared_ptr<MessageDispatcher>& dispatcher) {
  return m_queue->push(dispatcher);
}

// For callers other than the workers, which take from m_queue directly.
std::shared_ptr<MessageDispatcher> HandlingMessageChannel::pop() { return m_queue->tryPop(); }

void HandlingMessageChannel::done(const std::shared_ptr<MessageDispatcher>& dispatcher) {
  m_queue->done(dispatcher);
}

std::size_t HandlingMessageChannel::queuedCount() const { return m_queue->size(); }

bool HandlingMessageChannel::isWorkerThread() const {
  // Needs no lock: m_threads is filled in create() and changes again only in the destructor.
  for (const auto& thread : m_threads) {
    if (thread->isCurrentThread()) return true;
  }
  return false;
}

}  // namespace tessaband::plugin

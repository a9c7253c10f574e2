#include "pluginframework/HandlingMessageChannel.h"

#include <chrono>

#include "common/Logging.h"
#include "messaging/MessageError.h"
#include "messaging/MessageManager.h"
#include "messaging/ResponseSender.h"
#include "pluginframework/PluginFrameworkDefs.h"
#include "pluginframework/PluginFrameworkUtl.h"

namespace tessaband::plugin {

// ---- MessageDispatcher ----

MessageDispatcher::MessageDispatcher(const Message& message, internal::MessageManager* messageManager)
    : m_message(message),
      m_messageManager(messageManager),
      m_orderKey(message.hasResponse() ? message.requestId() : std::wstring()) {}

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
      e.output_log();
    }
    return;
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"handler failed: " << logging::widen(e.what()));
  } catch (...) {
    TB_LOG_ERROR(L"unknown exeption");
  }
  if (isRequest) {
    answerFailedRequest(*manager, message,
                        MessageError(PluginFrameworkUtl::frameworkDomain(),
                                     framework_error::handler_failed,
                                     framework_error::handler_failed_text));
  }
}

}  // namespace

HandlingMessageThread::HandlingMessageThread(const std::wstring& /*name*/, HandlingMessageChannel* channel)
    : m_channel(channel) {}

HandlingMessageThread::~HandlingMessageThread() { stop(); }

bool HandlingMessageThread::start() {
  if (m_future.valid()) return false;
  try {
    m_future = std::async(std::launch::async, [this] { startImpl(); });
    return true;
  } catch (...) {
    m_running = false;
    return false;
  }
}

void HandlingMessageThread::stop() {
  m_running.store(false);
  if (m_future.valid() && !isCurrentThread()) m_future.wait();
}

bool HandlingMessageThread::isCurrentThread() const {
  return m_threadId.load() == std::this_thread::get_id();
}

void HandlingMessageThread::startImpl() {
  m_threadId.store(std::this_thread::get_id());
  while (m_running.load()) {
    std::shared_ptr<MessageDispatcher> dispatcher = m_channel->pop();
    if (dispatcher) {
      ++m_channel->m_busy;
      try {
        handleOne(*dispatcher);
      } catch (...) {
      }
      --m_channel->m_busy;
      m_channel->done(dispatcher);
      dispatcher.reset();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(handling_thread_pause_ms));
  }
}

// ---- HandlingMessageChannel ----

HandlingMessageChannel::HandlingMessageChannel(const std::wstring& name) : m_name(name) {}

std::shared_ptr<HandlingMessageChannel> HandlingMessageChannel::create(const std::wstring& name) {
  if (name.empty()) return nullptr;
  try {
    std::shared_ptr<HandlingMessageChannel> channel(new HandlingMessageChannel(name));
    for (int i = 0; i < handling_threads_per_channel; ++i) {
      channel->m_threads.push_back(std::make_shared<HandlingMessageThread>(name, channel.get()));
    }
    return channel;
  } catch (...) {
    return nullptr;
  }
}

HandlingMessageChannel::~HandlingMessageChannel() {
  stop();
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_dispatchers.clear();
  }
  m_threads.clear();
}

bool HandlingMessageChannel::start() {
  for (auto& thread : m_threads) {
    if (!thread->start()) return false;
  }
  return true;
}

void HandlingMessageChannel::stop() {
  // Ask every worker first, then wait: the channel stops in one pass of the slowest worker.
  for (auto& thread : m_threads) thread->m_running.store(false);
  for (auto& thread : m_threads) thread->stop();
}

bool HandlingMessageChannel::push(const std::shared_ptr<MessageDispatcher>& dispatcher) {
  if (!dispatcher) return false;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_dispatchers.push_back(dispatcher);
  return true;
}

std::shared_ptr<MessageDispatcher> HandlingMessageChannel::pop() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  for (auto it = m_dispatchers.begin(); it != m_dispatchers.end(); ++it) {
    const std::wstring& key = (*it)->orderKey();
    if (!key.empty()) {
      if (m_keysInHand.count(key) != 0) continue;  // an earlier answer of that request is in hand
      m_keysInHand.insert(key);
    }
    std::shared_ptr<MessageDispatcher> dispatcher = *it;
    m_dispatchers.erase(it);
    return dispatcher;
  }
  return nullptr;
}

void HandlingMessageChannel::done(const std::shared_ptr<MessageDispatcher>& dispatcher) {
  if (!dispatcher || dispatcher->orderKey().empty()) return;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_keysInHand.erase(dispatcher->orderKey());
}

std::size_t HandlingMessageChannel::queuedCount() const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_dispatchers.size();
}

bool HandlingMessageChannel::isWorkerThread() const {
  for (const auto& thread : m_threads) {
    if (thread->isCurrentThread()) return true;
  }
  return false;
}

}  // namespace tessaband::plugin

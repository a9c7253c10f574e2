#include "installer/helmswardn/model/AsyncHandlingRequestChannel.h"

#include <chrono>

#include "common/Logging.h"

namespace tessaband::helmswardn {

namespace {

constexpr std::chrono::milliseconds kPassInterval(100);

// Ends a request that the worker can no longer carry, so that whoever waits for it wakes up. The
// request's own token passes the owner check even if a broken run left it set.
void endAsError(const std::shared_ptr<Request>& request) {
  try {
    const auto& info = request->getInfo();
    if (!info || isFinalStatus(info->getStatus())) return;
    // Only a started request can fail: one that broke before its start is started first.
    if (info->getStatus() == ASYNC_STATUS_NEW) info->updateAsStarting(AsyncRequestInfo::ownerToken());
    info->updateAsError(error::ErrorDetails::unspecifiedError(), info->getResultCode(),
                        AsyncRequestInfo::ownerToken());
  } catch (...) {
  }
}

}  // namespace

// ---- AsyncHandlingRequestThread ----------------------------------------------------------------

AsyncHandlingRequestThread::~AsyncHandlingRequestThread() { stop(); }

bool AsyncHandlingRequestThread::start() {
  std::lock_guard<std::mutex> lock(m_control);
  if (m_future.valid() && m_future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    return false;
  bool expected = false;
  if (!m_continues.compare_exchange_strong(expected, true)) return false;
  try {
    m_future = std::async(std::launch::async, &AsyncHandlingRequestThread::executeRequest, this);
    return true;
  } catch (...) {
    TB_LOG_ERROR(L"unspecified exeption");
    m_continues = false;  // no loop runs, so a later start may try again
    return false;
  }
}

void AsyncHandlingRequestThread::stop() {
  std::lock_guard<std::mutex> lock(m_control);
  bool expected = true;
  const bool wasRunning = m_continues.compare_exchange_strong(expected, false);
  if (m_channel) m_channel->wakeWorker();
  if (wasRunning && m_future.valid() && m_workerId.load() != std::this_thread::get_id() &&
      m_future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    m_future.wait();
  TB_LOG_INFO(L"m_continues=" << (m_continues.load() ? 1 : 0));
}

void AsyncHandlingRequestThread::runPass() {
  std::shared_ptr<Request> request;
  bool putBack = false;
  try {
    request = m_channel->pop();
    if (request) {
      request->run();
      const std::uint32_t status = request->getInfo()->getStatus();
      if (!isFinalStatus(status)) putBack = m_channel->push(request);
      if (!isFinalStatus(status) && !putBack) endAsError(request);
    }
  } catch (...) {
    TB_LOG_ERROR(L"unspecified exeption");
    if (request && !putBack) endAsError(request);
  }
}

void AsyncHandlingRequestThread::executeRequest() {
  m_workerId = std::this_thread::get_id();
  while (m_continues.load()) {
    runPass();
    try {
      m_channel->waitForNextPass(m_continues);
    } catch (...) {
      TB_LOG_ERROR(L"unspecified exeption");
    }
  }
  m_workerId = std::thread::id();
}

// ---- AsyncHandlingRequestChannel ---------------------------------------------------------------

std::unique_ptr<AsyncHandlingRequestChannel> AsyncHandlingRequestChannel::create() {
  try {
    std::unique_ptr<AsyncHandlingRequestChannel> channel(new AsyncHandlingRequestChannel());
    if (!channel->createThread()) return nullptr;
    return channel;
  } catch (...) {
    return nullptr;
  }
}

AsyncHandlingRequestChannel::~AsyncHandlingRequestChannel() {
  try {
    if (m_thread) m_thread->stop();
  } catch (...) {
  }
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_queue.clear();
  }
  m_thread.reset();
}

bool AsyncHandlingRequestChannel::createThread() {
  m_thread = std::make_shared<AsyncHandlingRequestThread>(this);
  return static_cast<bool>(m_thread);
}

bool AsyncHandlingRequestChannel::start() { return m_thread && m_thread->start(); }

void AsyncHandlingRequestChannel::stop() {
  if (m_thread) m_thread->stop();
}

bool AsyncHandlingRequestChannel::push(const std::shared_ptr<Request>& request) {
  if (!request) return false;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_queue.push_back(request);
  }
  m_changed.notify_all();
  return true;
}

bool AsyncHandlingRequestChannel::post(const std::shared_ptr<Request>& request,
                                       std::shared_ptr<RequestManipulator>& manipulator,
                                       std::shared_ptr<RequestResponseReceiver>& receiver) {
  try {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!push(request)) return false;
    manipulator = request->createManipulator();
    receiver = request->createResponseReceiver();
    return manipulator && receiver;
  } catch (...) {
    return false;
  }
}

std::shared_ptr<Request> AsyncHandlingRequestChannel::pop() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_queue.empty()) return nullptr;
  std::shared_ptr<Request> request = std::move(m_queue.front());
  m_queue.pop_front();
  return request;
}

void AsyncHandlingRequestChannel::waitForNextPass(const std::atomic<bool>& continues) {
  std::unique_lock<std::recursive_mutex> lock(m_mutex);
  if (m_queue.empty())
    m_changed.wait(lock, [&] { return !m_queue.empty() || !continues.load(); });
  else
    m_changed.wait_for(lock, kPassInterval, [&] { return !continues.load(); });
}

void AsyncHandlingRequestChannel::wakeWorker() {
  { std::lock_guard<std::recursive_mutex> lock(m_mutex); }
  m_changed.notify_all();
}

}  // namespace tessaband::helmswardn

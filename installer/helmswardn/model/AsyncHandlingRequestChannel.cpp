/*
 * Carries posted requests from a queue to one worker, which runs them in turn and requeues those
 * that have not ended. The channel and its worker object share the queue, and start and stop are
 * serialised by the worker object's mutex. A pass that throws ends its request with an error
 * instead of passing the exception on to the worker. A channel is created first and started
 * separately; requests can be queued before the start.
 */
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
    // Keeps the record's own result code, which is the constructor's failure code unless an
    // earlier update replaced it.
    info->updateAsError(error::ErrorDetails::unspecifiedError(), info->getResultCode(),
                        AsyncRequestInfo::ownerToken());
  } catch (...) {
  }
}

}  // namespace

// ---- AsyncHandlingRequestThread ----------------------------------------------------------------

namespace {
Worker<Request>::Pacing passPacing() {
  Worker<Request>::Pacing pacing;
  pacing.pause = kPassInterval;
  // After blocking on an empty queue, the worker takes the next request without the 100 ms pause.
  pacing.noPauseAfterEmpty = true;
  return pacing;
}
}  // namespace

AsyncHandlingRequestThread::AsyncHandlingRequestThread(std::shared_ptr<WorkQueue<Request>> queue)
    : m_worker(Worker<Request>::PutBack{}, std::move(queue), &AsyncHandlingRequestThread::runPass,
               passPacing()) {}

AsyncHandlingRequestThread::~AsyncHandlingRequestThread() { stop(); }

bool AsyncHandlingRequestThread::start() {
  MutexLock lock(m_control);
  if (m_worker.start()) return true;
  // Refused while the worker runs; otherwise no thread could be had.
  if (!m_worker.isRunning() && !m_worker.isCurrentThread()) TB_LOG_ERROR(L"unspecified exeption");
  return false;
}

void AsyncHandlingRequestThread::stop() {
  MutexLock lock(m_control);
  m_worker.stop();
  TB_LOG_INFO(L"m_continues=" << (m_worker.isRunning() ? 1 : 0));
}

// Takes no m_control, so it can answer even while stop holds that mutex and waits for the worker.
bool AsyncHandlingRequestThread::continues() const { return m_worker.isRunning(); }

bool AsyncHandlingRequestThread::runPass(const std::shared_ptr<Request>& request) {
  try {
    request->run();
    // A request paused during its run has status 2 and goes back to the queue; status 3, 4 or 5
    // drops it.
    if (!isFinalStatus(request->getInfo()->getStatus())) return true;
  } catch (...) {
    TB_LOG_ERROR(L"unspecified exeption");
    endAsError(request);
  }
  return false;
}

// ---- AsyncHandlingRequestChannel ---------------------------------------------------------------

std::unique_ptr<AsyncHandlingRequestChannel> AsyncHandlingRequestChannel::create() {
  try {
    // The constructor is protected, so std::make_unique cannot build the object here.
    std::unique_ptr<AsyncHandlingRequestChannel> channel(new AsyncHandlingRequestChannel());
    if (!channel->createThread()) return nullptr;
    return channel;
  } catch (...) {
    return nullptr;
  }
}

AsyncHandlingRequestChannel::~AsyncHandlingRequestChannel() {
  try {
    // The worker is stopped before the queue is cleared, or it could put the request it holds back
    // afterwards.
    if (m_thread) m_thread->stop();
  } catch (...) {
  }
  m_queue->clear();
  m_thread.reset();
}

bool AsyncHandlingRequestChannel::createThread() {
  m_thread = std::make_shared<AsyncHandlingRequestThread>(m_queue);
  return static_cast<bool>(m_thread);
}

bool AsyncHandlingRequestChannel::start() { return m_thread && m_thread->start(); }

void AsyncHandlingRequestChannel::stop() {
  if (m_thread) m_thread->stop();
}

bool AsyncHandlingRequestChannel::push(const std::shared_ptr<Request>& request) {
  return m_queue->push(request);
}

bool AsyncHandlingRequestChannel::post(const std::shared_ptr<Request>& request,
                                       std::shared_ptr<RequestManipulator>& manipulator,
                                       std::shared_ptr<RequestResponseReceiver>& receiver) {
  if (!request) return false;
  std::shared_ptr<RequestManipulator> madeManipulator;
  std::shared_ptr<RequestResponseReceiver> madeReceiver;
  try {
    madeManipulator = request->createManipulator();
    madeReceiver = request->createResponseReceiver();
  } catch (...) {
    // Queued without handles: the caller's two pointers stay unchanged and the answer is false, so
    // false does not prove that the request was left out.
    push(request);
    return false;
  }
  if (!push(request)) return false;
  manipulator = std::move(madeManipulator);
  receiver = std::move(madeReceiver);
  return manipulator && receiver;
}

std::shared_ptr<Request> AsyncHandlingRequestChannel::pop() { return m_queue->tryPop(); }

}  // namespace tessaband::helmswardn

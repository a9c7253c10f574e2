/*
 * Runs a request's queued steps on one thread while its poster follows and steers it through a
 * shared status record. Request::run starts the record, executes steps as long as canContinue
 * allows, handing each one the previous step and its error details, and then lets finish settle
 * the outcome. Manipulators change the same record with an empty token, so run notices a pause or
 * interrupt between steps. Status changes go through AsyncRequestInfo::update, which checks the
 * owner and calls back under the lock.
 */
#include "installer/helmswardn/model/AsyncRequest.h"

#include <cstdio>

#include "common/Logging.h"

namespace tessaband::helmswardn {

using error::ErrorDetails;

std::wstring AsyncProgress::getProgressText() const {
  try {
    // Room for the largest 32-bit value, 4294967295: ten digits and the terminator.
    wchar_t text[16];
    std::swprintf(text, sizeof text / sizeof text[0], L"%lu", static_cast<unsigned long>(m_percent));
    return text;
  } catch (...) {
    return std::wstring();
  }
}

namespace AsyncResultUtl {
bool getSoftInfoPair(const std::shared_ptr<TypeErasure>& holder, SoftInfoResult& out) {
  return get(holder, out);
}
bool getString(const std::shared_ptr<TypeErasure>& holder, std::wstring& out) { return get(holder, out); }
}  // namespace AsyncResultUtl

// ---- AsyncRequestInfo ---------------------------------------------------------------------------

const std::wstring& AsyncRequestInfo::ownerToken() {
  static const std::wstring token = L"tessaband::helmswardn::Request";
  return token;
}

void AsyncRequestInfo::logStatus(const std::wstring& extraLog) const {
  TB_LOG_INFO(L"m_async_status=" << m_status << extraLog);
}

void AsyncRequestInfo::logProgress() const {
  TB_LOG_INFO(L"progress=" << m_progress.getPercent() << L" downloaded_mbytes="
                           << m_progress.getDownloadedMBytes() << L" download_mbytes="
                           << m_progress.getDownloadMBytes());
}

bool AsyncRequestInfo::update(const std::wstring& extraLog, const std::wstring& token,
                              const std::function<bool()>& transition, bool isProgress) {
  // Held from the first log line through the callback, so the status check and the change are one
  // step for other threads.
  RecursiveMutexLock lock(m_mutex);
  const bool withCode = !extraLog.empty();
  logStatus(withCode ? extraLog + m_errorDetails.code().text() : std::wstring());
  if (isProgress) logProgress();
  // An empty owner admits any token; once the record is held, the poster's empty token is refused
  // and nothing changes.
  if (!m_owner.empty() && m_owner != token) return false;
  const bool applied = transition();
  // The change is already stored here, so an exception from the callback leaves it in place and
  // skips the closing log.
  if (applied) m_callback();
  if (isProgress)
    logProgress();
  else
    logStatus(withCode ? extraLog + m_errorDetails.code().text() : std::wstring());
  return applied;
}

bool AsyncRequestInfo::updateAsStarting(std::wstring token) {
  return update(L"", token, [&]() REQUIRES(m_mutex) {
    if (m_status != ASYNC_STATUS_NEW) return false;
    m_status = ASYNC_STATUS_RUNNING;
    m_progress = AsyncProgress();
    m_errorDetails = ErrorDetails::noError();
    // Both pointers now share one holder, so a completed result is written into the default as
    // well. Status never returns to 0, so the default is not read again.
    m_currentResult = m_defaultResult;
    return true;
  });
}

bool AsyncRequestInfo::updateProgress(std::uint32_t percent, const std::wstring& downloadedMBytes,
                                      const std::wstring& downloadMBytes, std::wstring token) {
  bool accepted = false;
  const bool callbackRan = update(
      L"", token,
      [&]() REQUIRES(m_mutex) {
        // Marks that the owner check passed. A report of 45 percent while paused is stored and
        // answered true although no callback runs; a refused token gives false.
        accepted = true;
        m_progress = AsyncProgress(percent, L"", downloadedMBytes, downloadMBytes);
        if (m_status != ASYNC_STATUS_RUNNING) return false;
        m_errorDetails = ErrorDetails::noError();
        return true;
      },
      true);
  return accepted || callbackRan;
}

bool AsyncRequestInfo::updateAsPaused(std::wstring token) {
  return update(L"", token, [&]() REQUIRES(m_mutex) {
    if (m_status != ASYNC_STATUS_RUNNING) return false;
    // Progress is kept here, unlike on interrupt or error, so the last percentage stays readable
    // during the pause.
    m_status = ASYNC_STATUS_PAUSED;
    m_errorDetails = ErrorDetails::noError();
    return true;
  });
}

bool AsyncRequestInfo::updateAsResume(std::wstring token) {
  return update(L"", token, [&]() REQUIRES(m_mutex) {
    if (m_status != ASYNC_STATUS_PAUSED) return false;
    m_status = ASYNC_STATUS_RUNNING;
    m_errorDetails = ErrorDetails::noError();
    return true;
  });
}

bool AsyncRequestInfo::updateAsInterrupted(std::wstring token) {
  return update(L"", token, [&]() REQUIRES(m_mutex) {
    if (m_status != ASYNC_STATUS_RUNNING && m_status != ASYNC_STATUS_PAUSED) return false;
    m_status = ASYNC_STATUS_INTERRUPTED;
    m_progress = AsyncProgress();
    m_errorDetails = ErrorDetails::noError();
    return true;
  });
}

bool AsyncRequestInfo::updateAsError(const ErrorDetails& details, const result::Code& code,
                                     std::wstring token) {
  return update(L" m_error_details.code()=", token, [&]() REQUIRES(m_mutex) {
    if (m_status != ASYNC_STATUS_RUNNING && m_status != ASYNC_STATUS_PAUSED) return false;
    m_status = ASYNC_STATUS_ERROR;
    m_progress = AsyncProgress();
    m_errorDetails = details;
    m_resultCode = code;
    return true;
  });
}

std::uint32_t AsyncRequestInfo::getStatus() const {
  RecursiveMutexLock lock(m_mutex);
  return m_status;
}

result::Code AsyncRequestInfo::getResultCode() const {
  RecursiveMutexLock lock(m_mutex);
  return m_resultCode;
}

ErrorDetails AsyncRequestInfo::getErrorDetails() const {
  RecursiveMutexLock lock(m_mutex);
  return m_errorDetails;
}

AsyncProgress AsyncRequestInfo::getProgress() const {
  RecursiveMutexLock lock(m_mutex);
  return m_progress;
}

bool AsyncRequestInfo::lockUpdates() {
  RecursiveMutexLock lock(m_mutex);
  if (!m_owner.empty()) return false;
  m_owner = ownerToken();
  return true;
}

bool AsyncRequestInfo::unlockUpdates() {
  RecursiveMutexLock lock(m_mutex);
  if (m_owner != ownerToken()) return false;
  m_owner.clear();
  return true;
}

// ---- Tasks, manipulator, receiver ---------------------------------------------------------------

std::shared_ptr<Task> TaskQueue::pop() {
  if (m_tasks.empty()) return nullptr;
  std::shared_ptr<Task> task = std::move(m_tasks.front());
  m_tasks.pop_front();
  return task;
}

std::shared_ptr<RequestManipulator> RequestManipulator::create(
    const std::shared_ptr<AsyncRequestInfo>& info) {
  try {
    if (!info) return nullptr;
    return std::make_shared<RequestManipulator>(info);
  } catch (...) {
    return nullptr;
  }
}

bool RequestManipulator::change(std::uint32_t target, bool (AsyncRequestInfo::*update)(std::wstring)) {
  try {
    // Keeps the status check and the update together; the update locks the same recursive mutex
    // again.
    RecursiveMutexLock lock(m_info->mutex());
    if (isFinalStatus(m_info->getStatus())) return false;
    try {
      return (m_info.get()->*update)(std::wstring());
    } catch (...) {
      // The change was made, its callback failed.
      TB_LOG_ERROR(L"change callback failed");
      // For a pause whose callback threw, the status is already 2 and equals the target, so the
      // answer is true.
      return m_info->getStatus() == target;
    }
  } catch (...) {
    return false;
  }
}

bool RequestManipulator::pause() { return change(ASYNC_STATUS_PAUSED, &AsyncRequestInfo::updateAsPaused); }
bool RequestManipulator::interrupt() {
  return change(ASYNC_STATUS_INTERRUPTED, &AsyncRequestInfo::updateAsInterrupted);
}
bool RequestManipulator::resume() { return change(ASYNC_STATUS_RUNNING, &AsyncRequestInfo::updateAsResume); }

std::shared_ptr<RequestResponseReceiver> RequestResponseReceiver::create(
    const std::shared_ptr<AsyncRequestInfo>& info) {
  try {
    if (!info) return nullptr;
    return std::make_shared<RequestResponseReceiver>(info);
  } catch (...) {
    return nullptr;
  }
}

// ---- Request ------------------------------------------------------------------------------------

std::shared_ptr<RequestManipulator> Request::createManipulator() {
  return RequestManipulator::create(m_info);
}
std::shared_ptr<RequestResponseReceiver> Request::createResponseReceiver() {
  return RequestResponseReceiver::create(m_info);
}

bool Request::canContinue() const {
  if (m_tasks.size() == 0) return false;
  if (m_info->getStatus() != ASYNC_STATUS_RUNNING) return false;
  const error::Message message = m_errorDetails.message();
  // The update message lets the next step run and receive it as its current details; left by the
  // last step, it makes finish end the request in error.
  return message == error::message::no_error() || message == error::message::server_is_need_update_version();
}

void Request::finish() {
  // From here the poster's updates are refused, so no pause or interrupt can come between the
  // status check and the final change.
  m_info->lockUpdates();
  // The token is released on every way out, an exception from complete or a callback included, so
  // that the exception path's own update is not refused.
  struct Release {
    AsyncRequestInfo& info;
    ~Release() { info.unlockUpdates(); }
  } release{*m_info};
  // A paused request keeps its remaining steps for a later run; an interrupted one is already
  // final.
  if (m_info->getStatus() != ASYNC_STATUS_RUNNING) return;
  if (m_errorDetails.message() == error::message::no_error()) {
    // Steps can remain when a pause stopped the loop and a resume arrived before the lock. The
    // status then stays 1 and the next run goes on with them.
    if (m_tasks.size() == 0) complete(m_lastTask.get(), AsyncRequestInfo::ownerToken());
  } else {
    m_info->updateAsError(m_errorDetails, m_resultCode, AsyncRequestInfo::ownerToken());
  }
}

void Request::run() {
  try {
    if (!m_started) {
      m_started = true;
      m_info->updateAsStarting(std::wstring());
    }
    while (canContinue()) {
      std::shared_ptr<Task> task = m_tasks.pop();
      if (!task) continue;
      // A step that returns without setting its details therefore counts as failed and stops the
      // loop.
      ErrorDetails out = ErrorDetails::unspecifiedError();
      result::Code code = task->execute(m_lastTask.get(), m_errorDetails, out);
      m_resultCode = code;
      m_errorDetails = out;
      // Keeps the step alive so that the next step, or complete, can read its result; the
      // request's hold on the step before it ends here.
      m_lastTask = task;
    }
    finish();
  } catch (...) {
    TB_LOG_ERROR(L"unknown exception");
    try {
      // finish has released its token by now, so the empty one is accepted; a status that is
      // already final stays.
      m_info->updateAsError(ErrorDetails::unspecifiedError(), m_resultCode, std::wstring());
    } catch (...) {
      // The change callback failed once more; the status is final all the same.
    }
  }
}

}  // namespace tessaband::helmswardn

#pragma once
// The engine's asynchronous requests: a Request holds an ordered queue of steps (Task) and a shared
// status record (AsyncRequestInfo). The request thread runs the steps; the party that posted the
// request follows and steers it through a RequestResponseReceiver and a RequestManipulator.
//
// Status: 0 new, 1 running, 2 paused, 3 completed, 4 interrupted, 5 error; 3 to 5 are final and
// never left.
//
// Change callbacks. The callback given to a request runs after every accepted change of its record,
// on the thread that made the change (the request thread for everything the steps do, the poster's
// thread for pause, resume and interrupt, a response thread for progress reported from there), and
// it runs while the record's recursive mutex is held: it may read the record again on its own
// thread, but it must never wait for another thread that reads the record (that thread waits for
// the mutex the callback holds).
//
// The record's mutex is recursive because the same thread takes it again on purpose: a change
// callback reads the record it is called for through the getters (the updater's blocking wait
// does), and whoever holds the record across a read and a change (RequestManipulator, the
// installer download's interrupt, the network panel's status read) goes through the getters and
// updates, which lock it again. An exception from a callback leaves the change in place and passes
// to the code that made the change; inside a request run it ends the request in status 5.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "common/ThreadAnnotations.h"
#include "installer/helmswardn/model/HelmswardnError.h"
#include "installer/helmswardn/sorvo/SoftInfo.h"

namespace tessaband::helmswardn {

enum AsyncStatus : std::uint32_t {
  ASYNC_STATUS_NEW = 0,
  ASYNC_STATUS_RUNNING = 1,
  ASYNC_STATUS_PAUSED = 2,
  ASYNC_STATUS_COMPLETED = 3,
  ASYNC_STATUS_INTERRUPTED = 4,
  ASYNC_STATUS_ERROR = 5,
};

inline bool isFinalStatus(std::uint32_t status) {
  return status == ASYNC_STATUS_COMPLETED || status == ASYNC_STATUS_INTERRUPTED ||
         status == ASYNC_STATUS_ERROR;
}

// Progress of a request: percent 0 to 100, a text no operation sets, and the downloaded and total
// megabytes as the download module reports them (empty outside a download).
class AsyncProgress {
 public:
  AsyncProgress() = default;
  AsyncProgress(std::uint32_t percent, std::wstring text, std::wstring downloadedMBytes,
                std::wstring downloadMBytes)
      : m_percent(percent),
        m_text(std::move(text)),
        m_downloaded(std::move(downloadedMBytes)),
        m_total(std::move(downloadMBytes)) {}

  std::uint32_t getPercent() const { return m_percent; }
  // The percent as decimal text; empty when it cannot be made.
  std::wstring getProgressText() const;
  std::wstring getText() const { return m_text; }
  std::wstring getDownloadedMBytes() const { return m_downloaded; }
  std::wstring getDownloadMBytes() const { return m_total; }

 private:
  std::uint32_t m_percent = 0;
  std::wstring m_text;
  std::wstring m_downloaded;
  std::wstring m_total;
};

// A typed result behind a common base.
class TypeErasure {
 public:
  // Answers this object in `answer` (and true) when its dynamic type is exactly that of `example`.
  virtual bool query(const TypeErasure& example, TypeErasure*& answer) = 0;
  virtual ~TypeErasure() = default;
};

template <typename T>
class AsyncResult : public TypeErasure {
 public:
  AsyncResult() = default;
  explicit AsyncResult(T value) : m_value(std::move(value)) {}
  bool query(const TypeErasure& example, TypeErasure*& answer) override {
    if (typeid(*this) != typeid(example)) {
      answer = nullptr;
      return false;
    }
    answer = this;
    return true;
  }
  T m_value{};
};

using SoftInfoResult = tessaband::sorvo::SoftInfoPair;

// Typed reads of a result holder; false, output untouched, when the holder holds another type.
namespace AsyncResultUtl {
template <typename T>
bool get(const std::shared_ptr<TypeErasure>& holder, T& out) {
  if (!holder) return false;
  AsyncResult<T> example;
  TypeErasure* answer = nullptr;
  if (!holder->query(example, answer) || !answer) return false;
  out = static_cast<AsyncResult<T>*>(answer)->m_value;
  return true;
}
template <typename T>
bool set(const std::shared_ptr<TypeErasure>& holder, const T& value) {
  if (!holder) return false;
  AsyncResult<T> example;
  TypeErasure* answer = nullptr;
  if (!holder->query(example, answer) || !answer) return false;
  static_cast<AsyncResult<T>*>(answer)->m_value = value;
  return true;
}
bool getSoftInfoPair(const std::shared_ptr<TypeErasure>& holder, SoftInfoResult& out);
bool getString(const std::shared_ptr<TypeErasure>& holder, std::wstring& out);
}  // namespace AsyncResultUtl

// The shared status record of one request, guarded by its recursive mutex.
class AsyncRequestInfo {
 public:
  using ChangeCallback = std::function<void()>;

  // The owner token of a request's final transition (see Request::finish).
  static const std::wstring& ownerToken();

  template <typename T>
  AsyncRequestInfo(ChangeCallback callback, const T& initial, const result::Code& failureCode)
      : m_callback(std::move(callback)),
        m_defaultResult(std::make_shared<AsyncResult<T>>(initial)),
        m_resultCode(failureCode),
        m_errorDetails(error::ErrorDetails::unspecifiedError()),
        m_currentResult(std::make_shared<AsyncResult<T>>(initial)) {}
  virtual ~AsyncRequestInfo() = default;
  AsyncRequestInfo(const AsyncRequestInfo&) = delete;
  AsyncRequestInfo& operator=(const AsyncRequestInfo&) = delete;

  // Each update answers whether it was accepted: refused when another owner holds the record or
  // the status does not allow it (then nothing changes and no callback runs).
  bool updateAsStarting(std::wstring token);  // 0 -> 1
  // Stores the progress in any status; the callback runs (and the error details are reset) only
  // while running.
  bool updateProgress(std::uint32_t percent, const std::wstring& downloadedMBytes,
                      const std::wstring& downloadMBytes, std::wstring token);
  bool updateAsPaused(std::wstring token);       // 1 -> 2
  bool updateAsResume(std::wstring token);       // 2 -> 1
  bool updateAsInterrupted(std::wstring token);  // 1, 2 -> 4
  bool updateAsError(const error::ErrorDetails& details, const result::Code& code,
                     std::wstring token);  // 1, 2 -> 5
  // 1, 2 -> 3, only when the result holder holds a T.
  template <typename T>
  bool updateAsCompleted(const T& value, std::wstring token) {
    return update(L"", token, [&]() REQUIRES(m_mutex) {
      if (m_status != ASYNC_STATUS_RUNNING && m_status != ASYNC_STATUS_PAUSED) return false;
      if (!AsyncResultUtl::set(m_currentResult, value)) return false;
      m_status = ASYNC_STATUS_COMPLETED;
      m_progress = AsyncProgress(100, L"", L"", L"");
      m_errorDetails = error::ErrorDetails::noError();
      m_resultCode = result::code::succes();
      return true;
    });
  }

  std::uint32_t getStatus() const;
  result::Code getResultCode() const;
  error::ErrorDetails getErrorDetails() const;
  AsyncProgress getProgress() const;
  template <typename T>
  bool getResult(T& out) const {
    RecursiveMutexLock lock(m_mutex);
    return AsyncResultUtl::get(m_currentResult, out);
  }

  // Takes the record for the request's own final transition: true when nobody held it.
  bool lockUpdates();
  // Releases it: true when the request held it.
  bool unlockUpdates();

  // For holding the record across several reads (RecursiveMutexLock); the reads lock it again.
  RecursiveMutex& mutex() const RETURN_CAPABILITY(m_mutex) { return m_mutex; }

 private:
  // The frame of every update: log, owner check, transition (run with the lock held), callback,
  // log.
  bool update(const std::wstring& extraLog, const std::wstring& token,
              const std::function<bool()>& transition, bool isProgress = false);
  void logStatus(const std::wstring& extraLog) const REQUIRES(m_mutex);
  void logProgress() const REQUIRES(m_mutex);

  // Set at construction, then only read.
  const ChangeCallback m_callback;
  const std::shared_ptr<TypeErasure> m_defaultResult;

  mutable RecursiveMutex m_mutex;
  std::uint32_t m_status GUARDED_BY(m_mutex) = ASYNC_STATUS_NEW;
  result::Code m_resultCode GUARDED_BY(m_mutex);
  error::ErrorDetails m_errorDetails GUARDED_BY(m_mutex);
  AsyncProgress m_progress GUARDED_BY(m_mutex);
  std::shared_ptr<TypeErasure> m_currentResult GUARDED_BY(m_mutex);
  std::wstring m_owner GUARDED_BY(m_mutex);
};

// One step of a request.
class Task {
 public:
  virtual ~Task() = default;
  // Runs the step after `previous` (null for the first). `current` are the error details the
  // previous step left; `out` comes pre-set to ErrorDetails::unspecifiedError.
  virtual result::Code execute(Task* previous, const error::ErrorDetails& current,
                               error::ErrorDetails& out) = 0;

  const std::shared_ptr<TypeErasure>& getResultHolder() const { return m_result; }
  std::uint32_t getEndPercent() const { return m_endPercent; }
  std::uint32_t getStartPercent() const { return m_startPercent; }

 protected:
  template <typename T>
  Task(std::shared_ptr<AsyncRequestInfo> info, const T& initial, std::uint32_t endPercent,
       std::uint32_t startPercent = 0)
      : m_info(std::move(info)),
        m_result(std::make_shared<AsyncResult<T>>(initial)),
        m_endPercent(endPercent),
        m_startPercent(startPercent) {}

  std::shared_ptr<AsyncRequestInfo> m_info;
  std::shared_ptr<TypeErasure> m_result;
  std::uint32_t m_endPercent;
  std::uint32_t m_startPercent;
};

// First in, first out; used by the request thread only.
class TaskQueue {
 public:
  virtual ~TaskQueue() = default;
  virtual void push(std::shared_ptr<Task> task) { m_tasks.push_back(std::move(task)); }
  // The front task, removed; empty when there is none.
  std::shared_ptr<Task> pop();
  std::size_t size() const { return m_tasks.size(); }

 private:
  std::deque<std::shared_ptr<Task>> m_tasks;
};

// Pause, interrupt and resume from the poster's side; each false on a final status or a refused
// update. Never throws.
class RequestManipulator {
 public:
  explicit RequestManipulator(std::shared_ptr<AsyncRequestInfo> info) : m_info(std::move(info)) {}
  virtual ~RequestManipulator() = default;
  // Null when the record is missing or the allocation fails.
  static std::shared_ptr<RequestManipulator> create(const std::shared_ptr<AsyncRequestInfo>& info);

  virtual bool pause();
  virtual bool interrupt();
  virtual bool resume();

 protected:
  std::shared_ptr<AsyncRequestInfo> m_info;

 private:
  bool change(std::uint32_t target, bool (AsyncRequestInfo::*update)(std::wstring));
};

// Reads of the record from the poster's side.
class RequestResponseReceiver {
 public:
  explicit RequestResponseReceiver(std::shared_ptr<AsyncRequestInfo> info) : m_info(std::move(info)) {}
  virtual ~RequestResponseReceiver() = default;
  static std::shared_ptr<RequestResponseReceiver> create(const std::shared_ptr<AsyncRequestInfo>& info);

  std::uint32_t getStatus() const { return m_info->getStatus(); }
  AsyncProgress getProgress() const { return m_info->getProgress(); }
  result::Code getResultCode() const { return m_info->getResultCode(); }
  error::ErrorDetails getErrorDetails() const { return m_info->getErrorDetails(); }
  const std::shared_ptr<AsyncRequestInfo>& getInfo() const { return m_info; }

 private:
  std::shared_ptr<AsyncRequestInfo> m_info;
};

// The base of every asynchronous request.
class Request {
 public:
  virtual ~Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // Runs the queued steps back to back while the status is running and the last step left the
  // Message no_error or server_is_need_update_version, then ends the request when it can. A
  // paused request returns at once. Never throws: an exception ends the request in status 5 with
  // Code "1000".
  virtual void run();
  virtual std::shared_ptr<RequestManipulator> createManipulator();
  virtual std::shared_ptr<RequestResponseReceiver> createResponseReceiver();
  // Completes the record with the typed result of the last step (updateAsCompleted with `token`).
  virtual void complete(Task* lastTask, const std::wstring& token) = 0;

  const std::shared_ptr<AsyncRequestInfo>& getInfo() const { return m_info; }

 protected:
  template <typename T>
  Request(AsyncRequestInfo::ChangeCallback callback, const T& initial, const result::Code& failureCode)
      : m_info(std::make_shared<AsyncRequestInfo>(std::move(callback), initial, failureCode)),
        m_resultCode(failureCode),
        m_errorDetails(error::ErrorDetails::noError()) {}

  bool canContinue() const;
  void finish();

  std::shared_ptr<AsyncRequestInfo> m_info;
  TaskQueue m_tasks;
  bool m_started = false;
  std::shared_ptr<Task> m_lastTask;
  result::Code m_resultCode;
  error::ErrorDetails m_errorDetails;
};

}  // namespace tessaband::helmswardn

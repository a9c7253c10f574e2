#pragma once
// Waiting for one answer of the service to a system request of the plug-in framework.
//
// The framework call returns at once and later runs exactly one of its two callbacks, on a handling
// thread of the framework or, for the stand-alone framework, on the caller's own thread before the
// call returns. The waiting state is shared between the waiter and the callbacks, so an answer that
// arrives after the wait has ended touches only the shared state. The waiter holds the mutex only
// while it waits; the framework call is made without it.
//
//   auto answer = std::make_shared<ServiceAnswer<bool>>();
//   framework->notifyUninstalled(name, answer->onCompleted(true), answer->onError());
//   if (!answer->wait()) TB_LOG_ERROR(L"... is timeout");
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "messaging/MessageError.h"

namespace tessaband::helmswardn {

// The limit of every wait for the service: 60 s, which tests shorten.
std::chrono::milliseconds serviceWaitLimit();
void setServiceWaitLimit(std::chrono::milliseconds limit);

// The "[Error]" line of an error answer: its text, " domain:", the domain, " error_code:", the code.
void logServiceError(const plugin::MessageError& error);

template <typename T>
class ServiceAnswer {
 public:
  explicit ServiceAnswer(T initial = T()) : m_value(std::move(initial)) {}

  // Stores the value and ends the wait.
  void complete(T value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_value = std::move(value);
    m_done = true;
    m_cv.notify_all();
  }
  // Logs the error, stores the value and ends the wait.
  void fail(const plugin::MessageError& error, T value) {
    logServiceError(error);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_value = std::move(value);
    m_done = true;
    m_cv.notify_all();
  }

  // True when an answer came within the limit.
  bool wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto deadline = std::chrono::steady_clock::now() + serviceWaitLimit();
    return m_cv.wait_until(lock, deadline, [this] { return m_done; });
  }

  T value() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_value;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_done = false;
  T m_value;
};

}  // namespace tessaband::helmswardn

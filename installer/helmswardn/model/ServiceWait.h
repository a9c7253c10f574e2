#pragma once
// Waiting for one answer of the service to a system request of the plug-in framework.
//
// The framework call returns at once and later runs exactly one of its two callbacks, on a handling
// thread of the framework or, for the stand-alone framework, on the caller's own thread before the
// call returns. The answer is an awaited-request record shared by the waiter and the callbacks, so
// an answer that arrives after the wait has ended touches only the record.
//
//   auto answer = std::make_shared<ServiceAnswer<bool>>();
//   framework->notifyUninstalled(name, [answer] { answer->complete(true); },
//                                [answer](const MessageError& e) { answer->fail(e, false); });
//   if (!answer->wait(serviceWaitLimit(framework))) TB_LOG_ERROR(L"... is timeout");
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "messaging/MessageError.h"
#include "pluginframework/AwaitedRequest.h"
#include "pluginframework/PluginFramework.h"

namespace tessaband::helmswardn {

// The limit of a wait for the service: the framework's setting (60 s unless told otherwise).
std::chrono::milliseconds serviceWaitLimit(const plugin::PluginFrameworkForN* framework);

// The "[Error]" line of an error answer: its text, " domain:", the domain, " error_code:", the code.
void logServiceError(const plugin::MessageError& error);

template <typename T>
class ServiceAnswer : public plugin::AwaitedRequest<T> {
 public:
  explicit ServiceAnswer(T initial = T()) : plugin::AwaitedRequest<T>(std::move(initial)) {}

  // Stores the value and ends the wait.
  void complete(T value) { this->finish(std::move(value)); }
  // Logs the error, stores the value and ends the wait.
  void fail(const plugin::MessageError& error, T value) {
    logServiceError(error);
    this->finish(std::move(value));
  }

  // True when an answer came within the limit.
  bool wait(std::chrono::milliseconds limit) {
    plugin::AnswerTiming timing;
    timing.limit = limit;
    return plugin::AwaitedRequest<T>::wait(timing) == plugin::AwaitEnd::answered;
  }

  T value() const { return this->result(); }
};

}  // namespace tessaband::helmswardn

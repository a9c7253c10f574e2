#pragma once
// The action a notification carries: what the notifier has started (through the delayed-execution
// plug-in) when the user clicks it. Executing a process is the only kind there is.
#include <cstdint>
#include <string>
#include <utility>

#include "plugins/notifier/shared/notifier_defs.h"

namespace tessaband::pandrelo {

class NotificationEvent {
 public:
  explicit NotificationEvent(std::int32_t kind) : m_kind(kind) {}
  virtual ~NotificationEvent() = default;
  virtual std::int32_t getKind() const { return m_kind; }

 private:
  std::int32_t m_kind;
};

class ExecuteProcessEvent : public NotificationEvent {
 public:
  ExecuteProcessEvent(std::wstring executablePath, std::wstring arguments)
      : NotificationEvent(event_kind::execute_process),
        m_executablePath(std::move(executablePath)),
        m_arguments(std::move(arguments)) {}

  std::wstring getExecutablePath() const { return m_executablePath; }
  std::wstring getArguments() const { return m_arguments; }

 private:
  std::wstring m_executablePath;
  std::wstring m_arguments;
};

}  // namespace tessaband::pandrelo

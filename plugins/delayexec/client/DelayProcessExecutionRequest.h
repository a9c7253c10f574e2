#pragma once
// One launch registered with the delayed-execution plug-in, held for the life of an update icon:
// made registered, then executed (the plug-in starts the program once the awaited process has
// ended) or cancelled (the plug-in forgets it).
#include <cstdint>
#include <memory>
#include <string>

namespace tessaband::plugin {
class PluginFramework;
}

namespace tessaband::pandrelo {

class DelayProcessExecutionRequest {
 public:
  // Registers the launch under a new request id. Null, with nothing sent, for a missing framework,
  // an empty path or a process id 0; null also when the registration is refused or unanswered.
  static std::unique_ptr<DelayProcessExecutionRequest> create(plugin::PluginFramework* framework,
                                                              const std::wstring& executablePath,
                                                              const std::wstring& arguments,
                                                              std::uint32_t processId);
  virtual ~DelayProcessExecutionRequest() = default;
  DelayProcessExecutionRequest(const DelayProcessExecutionRequest&) = delete;
  DelayProcessExecutionRequest& operator=(const DelayProcessExecutionRequest&) = delete;

  // True only when the plug-in completed the request (code 0).
  virtual bool execute(std::uint16_t& code);
  virtual bool cancel(std::uint16_t& code);

  const std::wstring& getRequestId() const { return m_requestId; }

 protected:
  DelayProcessExecutionRequest(plugin::PluginFramework* framework, std::wstring requestId)
      : m_framework(framework), m_requestId(std::move(requestId)) {}

 private:
  plugin::PluginFramework* m_framework;  // not owned
  std::wstring m_requestId;
};

}  // namespace tessaband::pandrelo

#pragma once
// The client of the delayed-execution plug-in "mtessdly": three blocking requests (register a
// launch, execute it, forget it), each sent to the plug-in's instance of the local system account.
//
// Each call blocks its thread until the final answer: true with code 0 for Complete, false with the
// error's code for an Error answer. A request that cannot be made or sent gives false at once, and
// a request that gets no final answer within the answer time limit gives false with an "[Error]"
// line; in both cases the code keeps the value the caller gave it. The limit (60 s unless the call
// says otherwise) lies beyond the service's own delivery window, so that the service's error answer
// for an unreachable plug-in comes first.
#include <chrono>
#include <cstdint>
#include <string>

#include "messaging/Message.h"

namespace tessaband::plugin {
class PluginFramework;
}

namespace tessaband::tumbe {

class TumbeAPI {
 public:
  // How long a call waits for the final answer unless it says otherwise.
  static constexpr std::chrono::milliseconds kDefaultAnswerTimeLimit = std::chrono::seconds(60);

  static bool sendRegistrationOfExecutingProcessRequest(
      plugin::PluginFramework* framework, const std::wstring& requestId, const std::wstring& executablePath,
      const std::wstring& arguments, std::uint32_t processId, std::uint16_t& code,
      std::chrono::milliseconds answerTimeLimit = kDefaultAnswerTimeLimit);
  static bool sendExecutingRegisteredRequest(
      plugin::PluginFramework* framework, const std::wstring& requestId, std::uint16_t& code,
      std::chrono::milliseconds answerTimeLimit = kDefaultAnswerTimeLimit);
  static bool sendUnregistrationOfRequest(
      plugin::PluginFramework* framework, const std::wstring& requestId, std::uint16_t& code,
      std::chrono::milliseconds answerTimeLimit = kDefaultAnswerTimeLimit);

  // Sends the request and waits for its final answer (see the top of this file).
  static bool sendAndWait(plugin::PluginFramework& framework, const plugin::Message& request,
                          std::uint16_t& code,
                          std::chrono::milliseconds answerTimeLimit = kDefaultAnswerTimeLimit);
};

}  // namespace tessaband::tumbe

#pragma once
// The one place where the engine sends a request to another plug-in and waits for its final answer
// itself (the notifier's requests): every such wait has a limit, given per call, and ends at once
// when the request cannot be sent. The download module's own requests wait inside their client.
#include <chrono>
#include <cstdint>
#include <functional>

#include "messaging/Message.h"

namespace tessaband::plugin {
class PluginFramework;
}

namespace tessaband::helmswardn {

struct AwaitedAnswer {
  bool completed = false;       // the final answer was Complete
  std::uint16_t errorCode = 0;  // the code of an Error answer; 0 otherwise
};

// Sends the POST `message` and waits for its Complete or Error, at most `limit`. `completedLocked`
// (may be empty) reads the Complete answer before the wait ends, under the wait's own lock; what it
// throws is logged and the answer still counts as Complete. A request that cannot be made or sent,
// and one that gets no final answer within the limit, ends as not completed with an "[Error]" line;
// an answer that comes later changes nothing. `logTag` names the request in the log lines.
AwaitedAnswer awaitRequest(plugin::PluginFramework& framework, const plugin::Message& message,
                           const wchar_t* logTag, std::chrono::milliseconds limit,
                           const std::function<void(const plugin::Message& answer)>& completedLocked);

}  // namespace tessaband::helmswardn

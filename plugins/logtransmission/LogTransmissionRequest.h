#pragma once
// The upload of a log package: POST "/send_log_transmission" to the own user's instance of the
// download module "mtessaxb" with the package's path and the proxy of the software-information
// server, and the wait for its answer.
#include <chrono>
#include <string>

#include "plugins/logtransmission/awaited_request.h"

namespace tessaband::plugin {
class PluginFramework;
}

namespace tessaband::sorvo {

class LogTransmissionRequest {
 public:
  // True when the module answered Complete; false on Error, when the request cannot be sent and
  // after `silenceLimit` without any answer (Accept and Progress start it anew).
  static bool request(plugin::PluginFramework& framework, const std::wstring& packagePath,
                      std::chrono::milliseconds silenceLimit = lidra::kDefaultSilenceLimit);
};

}  // namespace tessaband::sorvo

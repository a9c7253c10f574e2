#pragma once
// The main program's client of the log-transmission plug-in "mtesslog": the user's consent to log
// transmission and the way the product was installed, each one request to the plug-in's instance
// of the caller's user, answered with Accept and then Complete or Error.
//
// Each call blocks until the final answer. It answers false at once when the request cannot be
// sent, and after the answer time limit (120 s unless set otherwise) when no Complete or Error came,
// so that a plug-in that took the request and died does not hold the caller for good; a request
// that cannot be delivered at all is answered by the service within its delivery window.
#include <chrono>

#include "plugins/logtransmission/shared/log_transmission_defs.h"

namespace tessaband::plugin {
class PluginFramework;
}

namespace tessaband::lidra {

using tessaband::plugin::PluginFramework;

// The log-transmission plug-in's name.
inline constexpr const auto& kLogTransmissionPluginName = kPluginName;

// How long a call waits for Complete or Error after sending, unless the call says otherwise.
inline constexpr std::chrono::milliseconds kDefaultAnswerTimeLimit = std::chrono::seconds(120);

class LidraAPI {
 public:
  // POST "/log_transmission_participate" with the bool "log_transmission_participate". True on
  // Complete; false on Error, on a failed send and at the time limit.
  static bool requestParticipate(PluginFramework& framework, bool participate,
                                 std::chrono::milliseconds answerTimeLimit = kDefaultAnswerTimeLimit);

  // POST "/resource_log_transmission_tessaband_install_type" with "tessaband_install_type", the
  // value (0 ordinary, 1 from CD, 2 by a driver installer) widened with its sign to a 64-bit
  // integer. The same results.
  static bool requestSetTessabandInstallType(
      PluginFramework& framework, const int& installType,
      std::chrono::milliseconds answerTimeLimit = kDefaultAnswerTimeLimit);
};

}  // namespace tessaband::lidra

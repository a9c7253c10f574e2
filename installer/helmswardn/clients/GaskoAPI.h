#pragma once
// The main program's client of the driver-check module "mtessaxa": one request, POST
// "/notify_updatable_driver_check/result/" with "key_exist_updatable_driver" false, that blocks
// until the module answers Complete or Error, or until the module's process has ended.
//
// The module accepts with its process id ("key_processid"); from then on a watch checks every
// period (30 s unless the call says otherwise) whether that process still runs, and ends the call with false
// at the first check that finds it gone. A module that accepts without its process id, or never
// accepts, is not watched: the call then waits for its Complete or Error. A request that cannot be
// sent gives false at once.
//
// When the call returns, its watch and its timer's task have ended; an answer that comes later
// changes none of the caller's variables.
#include <cstdint>
#include <string>

namespace tessaband::plugin {
class PluginFramework;
}

namespace tessaband::gasko {

using tessaband::plugin::PluginFramework;

class GaskoAPI {
 public:
  // The watch period in seconds unless the call says otherwise.
  static constexpr unsigned int kDefaultWatchPeriodSeconds = 30;

  // Sends the request to the target plug-in (a UTF-8 name) of the caller's user. True on Complete:
  // then `existUpdatableDriver` and `processId` hold what the answer carried, each only when it
  // carried its key ("key_exist_updatable_driver", "key_processid": low 32 bits). False on Error,
  // when the module's process ended before its answer, when the request cannot be sent and for a
  // target name that is not UTF-8; the outputs then keep the caller's values.
  static bool notifyUpdatableDriverCheckResult(PluginFramework& framework,
                                               const std::string& targetPluginName,
                                               bool& existUpdatableDriver, std::uint32_t& processId,
                                               unsigned int watchPeriodSeconds = kDefaultWatchPeriodSeconds);

  // Whether the process still runs (a zombie counts as ended).
  static bool existGaskoProcess(std::uint32_t processId);
};

}  // namespace tessaband::gasko

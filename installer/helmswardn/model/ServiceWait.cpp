// The limit of the waits for the service and the error line of an error answer.
#include "installer/helmswardn/model/ServiceWait.h"

#include "common/Logging.h"

namespace tessaband::helmswardn {

std::chrono::milliseconds serviceWaitLimit(const plugin::PluginFrameworkForN* framework) {
  return framework != nullptr ? framework->systemAnswerLimit()
                              : plugin::PluginFrameworkForN::kDefaultSystemAnswerLimit;
}

void logServiceError(const plugin::MessageError& error) {
  TB_LOG_ERROR(logging::widen(error.what())
               << L" domain:" << error.getDomain() << L" error_code:" << error.getCode());
}

}  // namespace tessaband::helmswardn

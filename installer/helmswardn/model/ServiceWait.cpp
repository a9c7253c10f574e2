// The shared limit of the waits for the service and the error line of an error answer.
#include "installer/helmswardn/model/ServiceWait.h"

#include <atomic>

#include "common/Logging.h"

namespace tessaband::helmswardn {

namespace {
std::atomic<long long> g_limitMs{60000};
}

std::chrono::milliseconds serviceWaitLimit() { return std::chrono::milliseconds(g_limitMs.load()); }

void setServiceWaitLimit(std::chrono::milliseconds limit) { g_limitMs.store(limit.count()); }

void logServiceError(const plugin::MessageError& error) {
  TB_LOG_ERROR(logging::widen(error.what())
               << L" domain:" << error.getDomain() << L" error_code:" << error.getCode());
}

}  // namespace tessaband::helmswardn

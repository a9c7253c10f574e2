/*
 * Builds the service's error values and queue names, so that callers supply neither the error
 * domain nor the prefix.
 */
#include "service/ServiceDefs.h"

#include "messaging/MessageError.h"

namespace tessaband::helmswardk {

plugin::MessageError makeServiceError(std::uint16_t code, const std::wstring& details) {
  return plugin::MessageError(plugin::MessageError::frameworkDomain(), code, details);
}

std::wstring queueNameOf(const std::wstring& actorId) { return std::wstring(kQueuePrefix) + actorId; }

}  // namespace tessaband::helmswardk

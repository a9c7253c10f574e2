#pragma once
// Names, resources, data keys and error codes of the service (service/shared/service_defs.h), and
// the service's error and queue-name helpers.
#include <cstdint>
#include <string>

#include "messaging/MessageConstants.h"
#include "service/shared/service_defs.h"

namespace tessaband::plugin {
class MessageError;
}

namespace tessaband::helmswardk {

// Prefix of every queue name: the message transport's.
inline constexpr const auto& kQueuePrefix = plugin::constants::kQueueNamePrefix;

// An error of the service: the plug-in framework's domain, the code and the details.
plugin::MessageError makeServiceError(std::uint16_t code, const std::wstring& details);

// The queue name of an actor id.
std::wstring queueNameOf(const std::wstring& actorId);

}  // namespace tessaband::helmswardk

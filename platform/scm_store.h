#pragma once
// The service database of the service control manager, kept in the registry store: HKLM
// "SYSTEM\CurrentControlSet\services\<name>" with "ImagePath", "Start", "DisplayName",
// "Description", "Type", "ErrorControl" and "ObjectName". Used by scm.cpp only. Every value reads
// back as it was written; a missing "Start", "Type" or "ErrorControl" reads as the default of
// ServiceConfig.
#include <string>
#include <vector>

#include "platform/scm.h"

namespace tessaband::platform::scm::store {

// True when the service's key holds an image path.
bool exists(const std::string& name);
bool read(const std::string& name, ServiceConfig& out);
// Writes every value of the configuration (creating the key).
bool write(const std::string& name, const ServiceConfig& config);
// Removes the service's key with everything below it.
bool remove(const std::string& name);
// Names of the sub keys of "services" that hold an image path.
std::vector<std::string> list();

}  // namespace tessaband::platform::scm::store

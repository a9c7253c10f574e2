/*
 * Keeps service configurations as registry values, one key per service under a fixed HKLM path.
 * The calls share no state but the registry, and go to it anew every time. A key counts as a
 * service only while it holds an image path, the test that existence, reading and listing have in
 * common. Failures come back as false or an empty list, without the registry's status.
 */
#include "platform/scm_store.h"

#include "platform/registry.h"

namespace tessaband::platform::scm::store {

namespace reg = tessaband::platform::registry;

namespace {

constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\services";

std::string keyOf(const std::string& name) { return std::string(kServicesKey) + "\\" + name; }

// Text that cannot be encoded fails here, before the registry is touched.
bool setString(const std::string& key, const char* value, const std::string& text, std::uint32_t type) {
  auto bytes = reg::encodeString(text);
  if (!bytes) return false;
  return reg::setValue(reg::Hive::LocalMachine, key, value, type, *bytes) == reg::Status::Ok;
}

bool setDword(const std::string& key, const char* value, std::uint32_t v) {
  return reg::setDword(reg::Hive::LocalMachine, key, value, v) == reg::Status::Ok;
}

}  // namespace

bool exists(const std::string& name) {
  reg::Value v;
  return reg::getValue(reg::Hive::LocalMachine, keyOf(name), "ImagePath", v) == reg::Status::Ok;
}

bool read(const std::string& name, ServiceConfig& out) {
  std::string key = keyOf(name);
  reg::Value v;
  if (reg::getValue(reg::Hive::LocalMachine, key, "ImagePath", v) != reg::Status::Ok) return false;
  // Reset only once the image path is found: a failed read leaves out untouched, and missing
  // values keep their defaults.
  out = ServiceConfig{};
  out.binaryPath = reg::decodeString(v.data);
  if (auto start = reg::getDword(reg::Hive::LocalMachine, key, "Start"))
    out.startType = static_cast<StartType>(*start);
  if (auto type = reg::getDword(reg::Hive::LocalMachine, key, "Type")) out.serviceType = *type;
  if (auto ec = reg::getDword(reg::Hive::LocalMachine, key, "ErrorControl")) out.errorControl = *ec;
  if (auto d = reg::getString(reg::Hive::LocalMachine, key, "DisplayName")) out.displayName = *d;
  if (auto d = reg::getString(reg::Hive::LocalMachine, key, "Description")) out.description = *d;
  return true;
}

bool write(const std::string& name, const ServiceConfig& config) {
  std::string key = keyOf(name);
  // The first value that cannot be written ends the chain with false; those before it stay
  // written. ObjectName is fixed, and read does not return it.
  return setString(key, "ImagePath", config.binaryPath, reg::REG_EXPAND_SZ) &&
         setDword(key, "Start", static_cast<std::uint32_t>(config.startType)) &&
         setDword(key, "Type", config.serviceType) && setDword(key, "ErrorControl", config.errorControl) &&
         setString(key, "ObjectName", "LocalSystem", reg::REG_SZ) &&
         setString(key, "DisplayName", config.displayName, reg::REG_SZ) &&
         setString(key, "Description", config.description, reg::REG_SZ);
}

bool remove(const std::string& name) {
  reg::Status s = reg::deleteTree(reg::Hive::LocalMachine, keyOf(name));
  // A key that is already gone counts as removed, so repeating the call succeeds.
  return s == reg::Status::Ok || s == reg::Status::NotFound;
}

std::vector<std::string> list() {
  std::vector<std::string> names, out;
  if (reg::listSubKeys(reg::Hive::LocalMachine, kServicesKey, names) != reg::Status::Ok) return out;
  for (const auto& n : names)
    if (exists(n)) out.push_back(n);
  return out;
}

}  // namespace tessaband::platform::scm::store

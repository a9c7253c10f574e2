/*
 * Puts one exception barrier in front of the schedule manager and the package builder, so timer
 * actions and request handlers can call either without a try of their own. Most methods pass
 * straight through to one part; createLogTransmissionFile joins both, and saveTessabandInstallType
 * holds a rule of its own. The parts are reached through data() and manager(), which must be
 * called inside the try block, because a missing part is reported by a throw. The object keeps no
 * state beyond the two shared pointers.
 */
#include "plugins/logtransmission/ModelAPI.h"

#include <stdexcept>

#include "common/Logging.h"

namespace tessaband::lidra {

ModelAPI::ModelAPI(std::shared_ptr<LogTransmissionData> data, std::shared_ptr<LogTransmissionManager> manager)
    : m_log_transmission_data(std::move(data)), m_log_transmission_manager(std::move(manager)) {}

ModelAPI::~ModelAPI() = default;

LogTransmissionData& ModelAPI::data() const {
  if (!m_log_transmission_data) throw std::logic_error("no package builder");
  return *m_log_transmission_data;
}

LogTransmissionManager& ModelAPI::manager() const {
  if (!m_log_transmission_manager) throw std::logic_error("no schedule manager");
  return *m_log_transmission_manager;
}

std::shared_ptr<ModelAPI> ModelAPI::create(LogTransmissionSources sources, ScheduleClock clock) {
  try {
    auto data = std::make_shared<LogTransmissionData>(std::move(sources));
    auto manager = LogTransmissionManager::create(std::move(clock));
    // A manager that cannot be made comes back as a null pointer and a failing builder as an
    // exception; both ways end at the one error line below.
    if (data && manager) return std::make_shared<ModelAPI>(data, manager);
  } catch (...) {
  }
  TB_LOG_ERROR(L"ModelAPI::create() is failed.");
  return nullptr;
}

bool ModelAPI::createLogTransmissionFile(std::wstring& path) {
  try {
    // The result of the read is not looked at: a type that was never stored does not stop the
    // build, and 0 is what the variable starts with.
    std::uint32_t installType = 0;
    manager().getTessabandInstallType(installType);
    const std::wstring installationId = manager().getGUID();
    return data().createLogTransmissionFile(installationId, installType, path);
  } catch (...) {
    TB_LOG_ERROR(L"m_log_transmission_data->createLogTransmissionFile() throw exception.");
    return false;
  }
}

// The caller learns nothing of a failure here, since the manager's own true or false is dropped as
// well.
void ModelAPI::generateGUID() {
  try {
    manager().generateGUID();
  } catch (...) {
    TB_LOG_ERROR(L"m_log_transmission_manager->generateGUID() throw exception.");
  }
}

// Example: the request brings 0 while "cdinstall" holds 1. The 1 replaces the 0, "cdinstall" is
// removed, and 1 is written if no type is stored yet. With a type of 2 already stored, "cdinstall"
// is still used up, but the 2 stays and the answer is true.
bool ModelAPI::saveTessabandInstallType(std::uint32_t installType) {
  try {
    if (manager().existCDInstallRegistry()) {
      // The value has to be read before the next line removes it.
      installType = manager().getCDInstallRegistry();
      manager().removeCDInstallRegistry();
    }
    // An existing type counts as success, so repeating the request is harmless and changes
    // nothing.
    if (manager().existTessabandInstallTypeRegistry()) return true;
    return manager().saveTessabandInstallType(installType);
  } catch (...) {
    TB_LOG_ERROR(L"m_log_transmission_manager->saveTessabandInstallType() throw exception.");
    return false;
  }
}

bool ModelAPI::deleteLogTransmissionFile() {
  try {
    return data().deleteLogTransmissionFile();
  } catch (...) {
    TB_LOG_ERROR(L"m_log_transmission_data->deleteLogTransmissionFile() throw exception.");
    return false;
  }
}

bool ModelAPI::calcNextTransmissionDate() {
  try {
    return manager().calcNextTransmissionDate();
  } catch (...) {
    TB_LOG_ERROR(L"m_log_transmission_manager->calcNextTransmissionDate() throw exception.");
    return false;
  }
}

bool ModelAPI::isTransmissionImmediately() {
  try {
    return manager().isTransmissionImmediately();
  } catch (...) {
    TB_LOG_ERROR(L"m_log_transmission_manager->isTransmissionImmediately() throw exception.");
    return false;
  }
}

bool ModelAPI::isTransmissionPossible() {
  try {
    return manager().isTransmissionPossible();
  } catch (...) {
    TB_LOG_ERROR(L"m_log_transmission_manager->isTransmissionPossible() throw exception.");
    return false;
  }
}

bool ModelAPI::saveLogTransmissionParticipate(bool participate) {
  try {
    return manager().saveLogTransmissionParticipate(participate);
  } catch (...) {
    TB_LOG_ERROR(L"m_log_transmission_manager->saveLogTransmissionParticipate() throw exception.");
    return false;
  }
}

bool ModelAPI::saveLogTransmissionResult(bool success) {
  try {
    return manager().saveLogTransmissionResult(success);
  } catch (...) {
    TB_LOG_ERROR(L"m_log_transmission_manager->saveLogTransmissionResult() throw exception.");
    return false;
  }
}

bool ModelAPI::isLogTransmissionParticipate() {
  try {
    return manager().isLogTransmissionParticipate();
  } catch (...) {
    TB_LOG_ERROR(L"m_log_transmission_manager->isLogTransmissionParticipate() throw exception.");
    return false;
  }
}

bool ModelAPI::existTessabandInstallTypeRegistry() {
  try {
    return manager().existTessabandInstallTypeRegistry();
  } catch (...) {
    TB_LOG_ERROR(L"m_log_transmission_manager->existTessabandInstallTypeRegistry() throw exception.");
    return false;
  }
}

bool ModelAPI::existCDInstallRegistry() {
  try {
    return manager().existCDInstallRegistry();
  } catch (...) {
    TB_LOG_ERROR(L"m_log_transmission_manager->existCDInstallRegistry() throw exception.");
    return false;
  }
}

// A 0 may be a stored value or a failed read; existCDInstallRegistry() is what tells whether the
// value is there.
std::uint32_t ModelAPI::getCDInstallRegistry() {
  try {
    return manager().getCDInstallRegistry();
  } catch (...) {
    TB_LOG_ERROR(L"m_log_transmission_manager->getCDInstallRegistry() throw exception.");
    return 0;
  }
}

bool ModelAPI::removeCDInstallRegistry() {
  try {
    return manager().removeCDInstallRegistry();
  } catch (...) {
    TB_LOG_ERROR(L"m_log_transmission_manager->removeCDInstallRegistry() throw exception.");
    return false;
  }
}

}  // namespace tessaband::lidra

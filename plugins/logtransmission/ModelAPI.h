#pragma once
// The log-transmission plug-in's model: the schedule and state of LogTransmissionManager and the
// package builder LogTransmissionData behind one facade. Every method catches every exception,
// logs it as "[Error]" and answers false, 0 or nothing.
#include <cstdint>
#include <memory>
#include <string>

#include "plugins/logtransmission/LogTransmissionManager.h"
#include "plugins/logtransmission/package/LogTransmissionData.h"

namespace tessaband::lidra {

class ModelAPI {
 public:
  ModelAPI(std::shared_ptr<LogTransmissionData> data, std::shared_ptr<LogTransmissionManager> manager);
  virtual ~ModelAPI();

  // None when the package builder or the manager cannot be made.
  static std::shared_ptr<ModelAPI> create(LogTransmissionSources sources = LogTransmissionSources(),
                                          ScheduleClock clock = ScheduleClock());

  // Builds the package with the stored installation id and install type; the package's path.
  bool createLogTransmissionFile(std::wstring& path);
  bool deleteLogTransmissionFile();
  void generateGUID();
  bool calcNextTransmissionDate();
  bool isTransmissionImmediately();
  bool isTransmissionPossible();
  bool saveLogTransmissionParticipate(bool participate);
  bool saveLogTransmissionResult(bool success);
  bool isLogTransmissionParticipate();
  // A pending "cdinstall" value takes the place of the type and is used once; the first install
  // type ever stored stays.
  bool saveTessabandInstallType(std::uint32_t installType);
  bool existTessabandInstallTypeRegistry();
  bool existCDInstallRegistry();
  std::uint32_t getCDInstallRegistry();
  bool removeCDInstallRegistry();

 private:
  // The parts; a missing one is thrown (and so logged by the caller).
  LogTransmissionData& data() const;
  LogTransmissionManager& manager() const;

  std::shared_ptr<LogTransmissionData> m_log_transmission_data;
  std::shared_ptr<LogTransmissionManager> m_log_transmission_manager;
};

}  // namespace tessaband::lidra

#pragma once
// The system's Windows service "MarvuKivalo" as the service control manager of the platform layer
// (platform/scm.h) shows it to the main program: one operation per control-manager action, each
// answering as soon as the manager has accepted or refused it.
//
// Rights: opening the service with all access or with change-configuration rights needs root (the
// manager's control channels and HKLM are root's only); reading its configuration needs no right.
// Any other account, a member of the Administrators group included, sees the service as not
// installed (state 3), cannot change it, and still reads its start type.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "service/shared/service_defs.h"

namespace tessaband::helmswardn {

class Service {
 public:
  // Fixed values of the service.
  static constexpr const auto& kServiceName = helmswardk::kInstalledServiceName;
  static constexpr const wchar_t kDisplayName[] = L"Kivalo";
  static constexpr const auto& kStartArgument = helmswardk::kLaunchedFromMainArg;
  static constexpr std::uint32_t kOwnProcess = 0x10;
  static constexpr std::uint32_t kShareProcess = 0x20;
  static constexpr std::uint32_t kErrorIgnore = 0;

  // States as queryService answers them.
  static constexpr int kRunning = 0;
  static constexpr int kPaused = 1;
  static constexpr int kStopped = 2;
  static constexpr int kNotInstalled = 3;  // cannot be opened, for any reason (missing rights too)
  static constexpr int kOther = 4;         // a pending state, or the status query failed

  // Start types as getStartType answers them (and setStartType and create take them).
  static constexpr std::uint32_t kAutoStart = 2;
  static constexpr std::uint32_t kDemandStart = 3;
  static constexpr std::uint32_t kDisabled = 4;
  static constexpr std::uint32_t kUnknownStart = 100;  // boot or system start, or unreadable

  // A Service for the fixed name; null when that name is empty.
  static std::unique_ptr<Service> createService();

  virtual ~Service() = default;

  // False for an empty display name or binary path, or when the service exists already.
  virtual bool create(const std::wstring& displayName, const std::wstring& binaryPath,
                      const std::wstring& description, std::uint32_t startType, bool shared);
  // Deletes the service; the manager refuses while it is not stopped.
  virtual bool remove();
  // Starts it with the one argument kStartArgument.
  virtual bool start();
  virtual bool stop();
  virtual bool resume();
  virtual int queryService();
  // Binary path, description, start type, type and error control; the display name stays.
  virtual bool changeConfig(const std::wstring& binaryPath, const std::wstring& description,
                            std::uint32_t startType, bool shared);
  virtual std::uint32_t getStartType();
  virtual bool setStartType(std::uint32_t startType);

  // For the wait before a deletion:
  // the service's last status accepts the STOP control;
  virtual bool acceptsStop();
  // waits until it accepts STOP or is stopped; false when neither happened within `wait`;
  virtual bool waitUntilStoppable(std::chrono::milliseconds wait);
  // waits until it is STOPPED and its process is gone; false when that did not happen within `wait`.
  virtual bool waitForStopped(std::chrono::milliseconds wait);

  // Why the last create or start failed, as the manager said it; empty when it did not fail.
  const std::string& failure() const { return m_failure; }

 protected:
  explicit Service(std::wstring name) : m_name(std::move(name)) {}

  enum class Access { All, ChangeConfig, QueryConfig };
  // The service's name when this process may open the service with these rights and it exists.
  std::optional<std::string> openService(Access access) const;

  std::string m_failure;

 private:
  std::wstring m_name;
};

}  // namespace tessaband::helmswardn

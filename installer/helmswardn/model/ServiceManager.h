#pragma once
// What the main program's start-up and commands do with the system's service: install and run
// it, install, update, uninstall, run, stop, and the two state questions. Every operation is
// traced ("Trace::In", "Trace::Out result=1|0").
//
// The binary path comes from the caller: a double quote, the canonical absolute path of the
// service program, a double quote.
//
// uninstall stops a service that is not stopped before it deletes it: it sends STOP as soon as the
// service accepts it, waits for STOPPED, then deletes. One bound covers the whole wait; when it
// passes, uninstall answers false and deletes nothing. So an uninstall followed by installAndRun
// replaces a running service with one of the new configuration.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "installer/helmswardn/model/Service.h"

namespace tessaband::helmswardn {

class ServiceManager {
 public:
  // The bound of uninstall's wait for the service to stop.
  static constexpr std::chrono::milliseconds kStopWait{120000};

  // Null for an empty binary path, one whose program is not an absolute path, or when the Service
  // cannot be made.
  static std::unique_ptr<ServiceManager> create(const std::wstring& binaryPath,
                                                const std::wstring& description, std::uint32_t startType,
                                                bool shared);
  // The same over a given Service (tests give a stand-in).
  static std::unique_ptr<ServiceManager> create(std::unique_ptr<Service> service,
                                                const std::wstring& binaryPath,
                                                const std::wstring& description, std::uint32_t startType,
                                                bool shared);

  virtual ~ServiceManager() = default;

  // Installs the service when it is not installed, then runs it.
  virtual bool installAndRun();
  virtual bool install();
  // Binary path, description, start type and process type; the display name stays.
  virtual bool update();
  virtual bool uninstall();
  // Running: true. Paused: continues it. Stopped: re-enables a disabled one and starts it.
  // Not installed or pending: false, without a control.
  virtual bool run();
  virtual bool stop();
  virtual bool serviceIsInstalled();
  virtual bool serviceIsRunning();

  // Why the service's last install or start failed, as the manager said it; empty when it did not.
  std::string failure() const { return m_service->failure(); }

  // Shortens (or lengthens) uninstall's wait.
  void setStopWait(std::chrono::milliseconds wait) { m_stopWait = wait; }

 protected:
  ServiceManager(std::unique_ptr<Service> service, std::wstring binaryPath, std::wstring description,
                 std::uint32_t startType, bool shared);

 private:
  // Stops the service and waits for STOPPED within the bound; true when it is stopped.
  bool stopAndWait();

  std::unique_ptr<Service> m_service;
  std::wstring m_displayName;
  std::wstring m_binaryPath;
  std::wstring m_description;
  std::uint32_t m_startType;
  bool m_shared;
  std::chrono::milliseconds m_stopWait = kStopWait;
};

// Clears away the queue end points and named-object files that root's stopped programs left (those
// killed on their way out keep theirs); what a live process uses stays. Logs what it removed.
void removeLeftOverEndpoints();

}  // namespace tessaband::helmswardn

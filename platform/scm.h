#pragma once
// Service control manager. Linux runs none of the kind these programs expect, so the platform layer
// keeps its own:
//  - a service database in the registry store: HKLM "SYSTEM\CurrentControlSet\services\<name>" with
//    "ImagePath", "Start", "DisplayName", "Description" (and "Type", "ObjectName");
//  - the client side (create, config, start, control, query, delete) used by platformctl and by the
//    programs that manage services;
//  - the dispatcher side, run inside a service program: it blocks the program's main thread, runs
//    the service main on a thread of its own with [service name, start arguments...], publishes the
//    status that the service reports, and delivers the controls that arrive on the service's control
//    channel to the registered handler.
//
// State lives below machineRoot()/scm/ (owned by root, mode 0700): per service a folder with the
// published status (written to a temporary file and renamed, so a reader never sees half of it), a
// lock file that serialises starts, a status lock held by every writer of the status, and the
// control channel, a Unix stream socket of mode 0600 whose
// peers must be root (checked with SO_PEERCRED). Controls that the service's last reported status
// does not accept are refused by the dispatcher and never reach the handler; INTERROGATE is always
// accepted and answered from the published status.
//
// Status order: the service's reports carry a sequence and are never replaced by an older one; the
// starter shows START_PENDING for a started process only until its dispatcher has published, never
// over it; nothing a service reports after STOPPED is published. A query always reads the newest.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessaband::platform::scm {

// Service states (dwCurrentState).
enum class State : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

// Start types ("Start" value). A stored value outside these reads back as it is.
enum class StartType : std::uint32_t { Boot = 0, System = 1, Auto = 2, Demand = 3, Disabled = 4 };

// Controls.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlPause = 2;
inline constexpr std::uint32_t kControlContinue = 3;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlSessionChange = 14;

// Bits of controlsAccepted.
inline constexpr std::uint32_t kAcceptStop = 0x01;
inline constexpr std::uint32_t kAcceptPauseContinue = 0x02;
inline constexpr std::uint32_t kAcceptSessionChange = 0x80;

// Session-change event types (dwEventType of kControlSessionChange).
inline constexpr std::uint32_t kSessionLogon = 5;
inline constexpr std::uint32_t kSessionLogoff = 6;

// Service types ("Type" value): an own-process and a shared-process service.
inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceWin32ShareProcess = 0x20;
// Error control ("ErrorControl" value) when the creator gives none.
inline constexpr std::uint32_t kErrorControlNormal = 1;

// Error codes the client side reports (the Windows numbers, so callers can tell them apart).
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr std::uint32_t kErrorInvalidServiceControl = 1052;
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceDisabled = 1058;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceCannotAcceptControl = 1061;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kErrorServiceExists = 1073;
inline constexpr std::uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidName = 123;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorGeneric = 31;

struct ServiceStatus {
  std::uint32_t serviceType = kServiceWin32OwnProcess;
  State currentState = State::Stopped;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;
};

// Status as the manager knows it: the reported record plus the process behind it (0 when none).
struct ServiceStatusProcess {
  ServiceStatus status;
  pid_t processId = 0;
};

// The record passed (as event data) with a session-change control.
struct SessionNotification {
  std::uint32_t size = sizeof(SessionNotification);
  std::uint32_t sessionId = 0;
};

// "STOPPED", "START_PENDING", "RUNNING", "STOP_PENDING", "PAUSE_PENDING", "PAUSED",
// "CONTINUE_PENDING"; empty for another value.
std::string stateName(State state);

// Outcome of a client operation: ok, or a Windows error number with a text.
struct Result {
  bool ok = true;
  std::uint32_t error = 0;
  std::string message;
  explicit operator bool() const { return ok; }
  static Result success() { return Result{}; }
  static Result failure(std::uint32_t code, std::string text) { return Result{false, code, std::move(text)}; }
};

// ---- client side ---------------------------------------------------------------------------------

struct ServiceConfig {
  std::string binaryPath;  // image path: program path and fixed arguments, Windows command-line rules
  StartType startType = StartType::Demand;
  std::string displayName;  // empty: the service name
  std::string description;
  std::uint32_t serviceType = kServiceWin32OwnProcess;  // stored as given
  std::uint32_t errorControl = kErrorControlNormal;     // stored as given
};

// Changes for config: only the fields that hold a value are written.
struct ServiceConfigChange {
  std::optional<std::string> binaryPath;
  std::optional<StartType> startType;
  std::optional<std::string> displayName;
  std::optional<std::string> description;
  std::optional<std::uint32_t> serviceType;
  std::optional<std::uint32_t> errorControl;
};

// A service name: 1 to 256 characters, no "/" or "\", not "." or "..". Names compare without case.
bool isValidServiceName(const std::string& name);

Result createService(const std::string& name, const ServiceConfig& config);
Result changeServiceConfig(const std::string& name, const ServiceConfigChange& change);
Result queryServiceConfig(const std::string& name, ServiceConfig& out);
// Deletes the service's key; refused while the service is not stopped.
Result deleteService(const std::string& name);
bool serviceExists(const std::string& name);
// Names of the services in the database, as stored.
std::vector<std::string> listServices();

// Starts the image path (split by the program-path rule of platform/cmdline.h) as root, detached in
// a session of its own, with a clean environment, the start arguments appended to its argument
// vector, no descriptor but 0 (/dev/null), 1 and 2 (a fresh "output" file of the service's each
// start, the one before kept as "output.old"; the programs the service starts for accounts get
// /dev/null, see StartOptions::nullStandardStreams) and
// 3, a channel back to the starter that the dispatcher closes; returns once the program's
// dispatcher has published its first status (or the start failed: a program that ended first
// gives the reason it handed over, else its output's last line). waitMs bounds that wait.
// Where systemd is the init of the running host, the program runs in a scope unit of its own
// (platform/service_scope.h).
Result startService(const std::string& name, const std::vector<std::string>& args, unsigned waitMs = 30000);
// The same through the given launcher (startService uses machineServiceLauncher()).
struct ServiceLauncher;
Result startService(const std::string& name, const std::vector<std::string>& args, unsigned waitMs,
                    const ServiceLauncher& launcher);

// Sends a control and returns once the handler has run. out receives the status after the control.
// A control that the service does not accept: kErrorServiceCannotAcceptControl (not delivered).
// A stopped service: kErrorServiceNotActive.
Result controlService(const std::string& name, std::uint32_t control, ServiceStatus* out = nullptr,
                      unsigned waitMs = 120000);
// The same with an event type and, for session changes, a session id.
Result controlServiceEx(const std::string& name, std::uint32_t control, std::uint32_t eventType,
                        std::uint32_t sessionId, ServiceStatus* out = nullptr, unsigned waitMs = 120000);

// The published status; a service whose process is gone reads as STOPPED.
Result queryServiceStatus(const std::string& name, ServiceStatusProcess& out);

// The state words of every status published since the last start, oldest first.
std::vector<std::string> statusHistory(const std::string& name);

// Waits until the service reports the state (or its process is gone when the state is Stopped).
bool waitForState(const std::string& name, State state, unsigned waitMs);

// Sends a session-change control with the event to every running service that accepts it.
// Returns the number of services it reached.
int broadcastSessionChange(std::uint32_t eventType, std::uint32_t sessionId);

// ---- dispatcher side (inside the service program) ------------------------------------------------

using ServiceMainFunction = std::function<void(std::uint32_t argc, wchar_t** argv)>;
using HandlerFunction = std::function<std::uint32_t(std::uint32_t control, std::uint32_t eventType,
                                                    void* eventData, void* context)>;
using StatusHandle = std::uintptr_t;  // 0 = none

// Runs the dispatcher for the own-process service that the manager started: takes the service's
// control channel, calls serviceMain on a new thread with [tableName, start arguments...] and
// delivers controls on the calling thread until the service reports STOPPED (or its service main
// has returned without ever registering a handler), then joins the service main. A service main
// or a session agents' listener (platform/session_agents.h) that has not ended 10 seconds after
// STOPPED ends the process (_exit(0), as the process would end once main returned). Returns false when the
// program was not started by the manager (no control channel can be taken) or the channel cannot be set up.
bool startServiceCtrlDispatcher(const std::wstring& tableName, ServiceMainFunction serviceMain);

// Registers the control handler; 0 when called outside a running dispatcher.
StatusHandle registerServiceCtrlHandlerEx(const std::wstring& name, HandlerFunction handler, void* context);

// Publishes the status (atomically). False for a null handle.
bool setServiceStatus(StatusHandle handle, const ServiceStatus& status);

// For a service program that ends before it starts its dispatcher: writes `reason` as a line to
// standard error (its output) and hands it to the manager that waits for the start, which gives it
// as the reason of the failed start also where the output cannot be written (a full disk).
void reportEndBeforeDispatch(const std::string& reason);

// Environment variables through which the manager hands the dispatcher its service, and the
// descriptor of the channel back to the starter (internal).
inline constexpr const char* kEnvServiceName = "TESSABAND_SCM_SERVICE";
inline constexpr const char* kEnvArgumentsAt = "TESSABAND_SCM_ARGS_AT";
inline constexpr const char* kEnvStarterChannel = "TESSABAND_SCM_STARTER_FD";

}  // namespace tessaband::platform::scm

#pragma once
// The program mtesslog: its start, the transmission timer, the two transmission actions, the
// life-cycle callbacks and the two request handlers.
//
// One process, two kinds of thread: the main thread runs the start, the event loop, the timer and
// both actions (a transmission blocks the loop until the download module has answered); the
// framework's handling threads run the request handlers, which reach the timer only by posting to
// the loop.
//
// Consent and the install type are the machine's: only root (LocalSystem) and administrators may
// change them. mtesslog runs only as root (an administrator's elevated token); one instance per
// machine.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "messaging/Message.h"
#include "messaging/ResponseSender.h"
#include "platform/event_loop.h"
#include "plugins/logtransmission/LogTransmissionManager.h"
#include "plugins/logtransmission/ModelAPI.h"
#include "plugins/logtransmission/awaited_request.h"
#include "plugins/logtransmission/package/LogTransmissionData.h"
#include "plugins/logtransmission/shared/log_transmission_defs.h"

namespace tessaband::plugin {
class PluginFramework;
}

namespace tessaband::lidra {

inline constexpr const wchar_t kSingleInstanceMutexName[] = L"Global\\tessaband_plugin_lidra";
inline constexpr std::uint32_t kDefaultTimerIntervalMsec = 3600000;
inline constexpr const char kTimerIntervalKey[] = "log_transmission_timer_elapse_msec";

namespace log_tag {
inline constexpr const wchar_t participate[] = L"resource_log_transmission_participate";
inline constexpr const wchar_t install_type[] = L"resource_log_transmission_tessaband_install_type";
}  // namespace log_tag

// makeDomain("mtesslog").
const std::wstring& errorDomain();

// Sets `intervalMsec` from "log_transmission_timer_elapse_msec" of the plug-in's customization.json
// (a number, truncated toward zero, its low 32 bits); anything else keeps it. Logs the interval.
void initLogTransmissionTimeFromConfigurationFile(std::uint32_t& intervalMsec);

// The delay the timer runs with: below 10 ms counts as 10, above 0x7FFFFFFF as 0x7FFFFFFF.
std::chrono::milliseconds timerDelay(std::uint32_t intervalMsec);

// Timer 100: a one-shot timer of the loop, armed again after each tick's action, so that an action
// never overlaps another and the interval runs from the end of one to the next tick. arm() and
// disarm() may be called from any thread: they post to the loop, which alone holds the timer, so
// a disarm that comes during an action runs after it and wins.
class TransmissionTimer {
 public:
  TransmissionTimer(platform::EventLoop& loop, std::uint32_t intervalMsec, std::function<void()> action);
  ~TransmissionTimer();
  TransmissionTimer(const TransmissionTimer&) = delete;
  TransmissionTimer& operator=(const TransmissionTimer&) = delete;

  // Arms the timer; an armed timer starts its interval anew.
  void arm();
  void disarm();
  // The next tick runs `once` in place of the action (before the loop runs, or on its thread).
  void setPending(std::function<void()> once);

 private:
  void armOnLoop();
  void disarmOnLoop();
  void tick();

  platform::EventLoop& m_loop;
  const std::chrono::milliseconds m_delay;
  const std::function<void()> m_action;
  // The loop thread's own.
  std::function<void()> m_pending;
  platform::EventLoop::TimerId m_timer = 0;
};

// Who may change consent and install type: "root" (LocalSystem) and administrators.
bool mayChangeMachineSettings(const std::wstring& userName);

// What the handlers share.
struct HandlerContext {
  std::shared_ptr<ModelAPI> model;
  // Arms / disarms the transmission timer.
  std::function<void()> armTimer;
  std::function<void()> disarmTimer;
  // Reserves / cancels the plug-in's autorun at the service (without waiting for the answer).
  std::function<void()> reserveAutoRun;
  std::function<void()> cancelAutoRun;
  // The sender test; empty: mayChangeMachineSettings.
  std::function<bool(const std::wstring& userName)> mayChange;
};

// POST "/log_transmission_participate" (bool "log_transmission_participate").
void handleLogTransmissionParticipateRequest(HandlerContext& context, const plugin::Message& request,
                                             plugin::ResponseSender& responder);
// POST "/resource_log_transmission_tessaband_install_type" (integer "tessaband_install_type").
void handleLogTransmissionTessabandInstallTypeRequest(HandlerContext& context, const plugin::Message& request,
                                                      plugin::ResponseSender& responder);
void throwIfRequestKeyNotExists(bool condition);

// Makes the package readable by the account that uploads it alone: mode 0600, owned by the user
// the process carries (root's when none); the other files of its folder (the nested archives,
// "information.json") become root's alone (0600). False when that cannot be done.
bool protectPackage(const std::wstring& path);

// The two actions. transmitImmediately builds and uploads the package (when consent is given) and
// stores the outcome; every failure, an exception included, counts as a failed attempt.
struct TransmissionActions {
  std::function<void()> transmitImmediately;
  std::function<void()> transmitNormally;
};
TransmissionActions makeTransmissionActions(const std::shared_ptr<ModelAPI>& model,
                                            plugin::PluginFramework& framework,
                                            std::chrono::milliseconds uploadSilenceLimit);

// The program's loop on the main thread: posted work and timer 100, until the loop is quit; its
// result is the exit code.
int pumpMessages(platform::EventLoop& loop);

// What the program's start consults, as settings of the run.
struct ProgramSettings {
  // The low-disk test of the start; empty: ProcessUtl::isSystemDriveFreeSpaceLow.
  std::function<bool()> isSystemDriveFreeSpaceLow;
  // Whether the process runs elevated (as root); empty: its effective uid is 0.
  std::function<bool()> isElevated;
  // The schedule's clock and seed.
  ScheduleClock clock;
  // The printer and display sources and the sysfs roots of the package.
  LogTransmissionSources sources;
  // How long the upload waits without any answer.
  std::chrono::milliseconds uploadSilenceLimit = kDefaultSilenceLimit;
};

// The program: options, elevation, single instance, disk space, model, interval, framework,
// loop. -1 for every start failure, otherwise the loop's result.
int runProgram(int argc, const char* const argv[], const ProgramSettings& settings = ProgramSettings());

}  // namespace tessaband::lidra

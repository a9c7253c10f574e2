#include "service/Service.h"

#include "messaging/MessageQueue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "common/CommonDirectory.h"
#include "common/InstanceTiming.h"
#include "common/Logging.h"
#include "common/ProcessUtl.h"
#include "common/RepeatedLineLimit.h"
#include "common/ThreadAnnotations.h"
#include "messaging/MessageError.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/system.h"
#include "service/PluginManager.h"
#include "service/ServiceDefs.h"
#include "service/stop_step.h"

namespace tessaband::helmswardk {

namespace scm = tessaband::platform::scm;

namespace {

// The service's lock, recursive because re-entry is real: initializeService holds it while
// startPluginManager takes it again (setPluginManager, startAutoRun), and onStop and onPause hold it
// around stopAllPluginProcesses and deletePluginManager, which take it as entry points of their
// own too. Never destroyed: a control may still take it while the program ends.
RecursiveMutex& serviceLock() {
  static RecursiveMutex* m = new RecursiveMutex;
  return *m;
}
std::atomic<bool> g_running{false};
// Wakes the service's main loop when g_running goes false (set under the mutex, so that the loop
// never misses the change between its test and its wait).
Mutex g_runningMutex;
std::condition_variable g_runningChanged;

void setRunning(bool running) {
  {
    MutexLock lock(g_runningMutex);
    g_running = running;
  }
  g_runningChanged.notify_all();
}
std::atomic<scm::StatusHandle> g_statusHandle{0};
// Set when a stop's tear-down did not end within its bound: its thread still runs (and holds the
// service's lock), so the program ends without running its destructors.
std::atomic<bool> g_stopAbandoned{false};

// How long a stop's tear-down may take: the plug-ins' answer wait and 15 s for the rest.
std::chrono::milliseconds stopBound() {
  return InstanceTiming::machine().stopWait + std::chrono::seconds(15);
}
std::unique_ptr<PluginManager> g_pluginManager GUARDED_BY(serviceLock());

scm::ServiceStatus record(scm::State state, std::uint32_t accepted, std::uint32_t checkPoint,
                          std::uint32_t waitHint) {
  scm::ServiceStatus s;
  s.serviceType = scm::kServiceWin32OwnProcess;
  s.currentState = state;
  s.controlsAccepted = accepted;
  s.checkPoint = checkPoint;
  s.waitHint = waitHint;
  return s;
}

// A flood of session changes (an account's agent logging on and off again and again) writes the
// lines of at most one handling a second for each user's logons and one for the other events; the
// lines of the others are left out and counted ("... N more" on the next handling's first line).
RepeatedLineLimit& sessionChangeLines() {
  static auto* limit = new RepeatedLineLimit(1);  // never destroyed: a control may come late
  return *limit;
}

// Whether the lines of this session change are written; `leftOut` is then the number of handlings
// of its kind left out before it.
bool admitSessionChangeLines(std::uint32_t eventType, void* eventData, std::size_t& leftOut) {
  std::uint32_t key = 0xffffffffu - eventType;
  if (eventType == scm::kSessionLogon && eventData != nullptr) {
    const QuietLines quiet(true);
    const std::wstring user =
        ProcessUtl::getSessionUserName(static_cast<scm::SessionNotification*>(eventData)->sessionId);
    key = static_cast<std::uint32_t>(std::hash<std::wstring>()(user)) & 0x7fffffffu;
  }
  return sessionChangeLines().admit(key, leftOut);
}

void report(const scm::ServiceStatus& status) {
  scm::StatusHandle h = g_statusHandle.load();
  if (h != 0) scm::setServiceStatus(h, status);
}

// The controls each reported state accepts. A paused service takes no session changes, so logons
// during a pause start nothing.
// How often the main loop collects plug-in processes that ended on their own.
constexpr std::chrono::seconds kReapInterval{5};

constexpr std::uint32_t kAcceptWhileStarting = scm::kAcceptStop | scm::kAcceptSessionChange;  // 0x81
constexpr std::uint32_t kAcceptWhileRunning =
    scm::kAcceptStop | scm::kAcceptPauseContinue | scm::kAcceptSessionChange;               // 0x83
constexpr std::uint32_t kAcceptWhilePending = scm::kAcceptStop;                             // 0x01
constexpr std::uint32_t kAcceptWhileStopped = scm::kAcceptStop;                             // 0x01
constexpr std::uint32_t kAcceptWhilePaused = scm::kAcceptStop | scm::kAcceptPauseContinue;  // 0x03
static_assert(kAcceptWhileStarting == 0x81 && kAcceptWhileRunning == 0x83 && kAcceptWhilePaused == 0x03);

void reportStartPending() { report(record(scm::State::StartPending, kAcceptWhileStarting, 1, 30000)); }
void reportRunning() { report(record(scm::State::Running, kAcceptWhileRunning, 0, 0)); }
void reportStopPending() { report(record(scm::State::StopPending, kAcceptWhilePending, 0, 5000)); }
void reportStopped() { report(record(scm::State::Stopped, kAcceptWhileStopped, 0, 0)); }
void reportPausePending() { report(record(scm::State::PausePending, kAcceptWhilePending, 0, 5000)); }
void reportPaused() { report(record(scm::State::Paused, kAcceptWhilePaused, 0, 0)); }

// A start that cannot give the service its plug-in manager ends as stopped with an error.
void reportFailed() {
  scm::ServiceStatus s = record(scm::State::Stopped, 0, 0, 0);
  s.win32ExitCode = 1066;  // service-specific error
  s.serviceSpecificExitCode = 1;
  report(s);
}

}  // namespace

bool Service::isRunning() { return g_running.load(); }

bool Service::registerServiceHandler() {
  scm::StatusHandle h = scm::registerServiceCtrlHandlerEx(kServiceProgramName, HandlerEx, nullptr);
  if (h == 0) {
    TB_LOG_ERROR(L"RegisterServiceCtrlHandlerExW is failed. GetLastError=" << 1063);
    return false;
  }
  g_statusHandle = h;
  return true;
}

bool Service::setPluginManager(std::unique_ptr<PluginManager> manager) {
  RecursiveMutexLock lock(serviceLock());
  if (!manager) return false;
  g_pluginManager = std::move(manager);
  return true;
}

void Service::deletePluginManager() {
  RecursiveMutexLock lock(serviceLock());
  g_pluginManager.reset();
}

void Service::stopAllPluginProcesses() {
  RecursiveMutexLock lock(serviceLock());
  if (!g_pluginManager) return;
  // The processes that get stopped, so that their ends can be collected afterwards.
  std::vector<std::shared_ptr<ProcessId>> ids;
  for (const auto& [name, plugin] : g_pluginManager->plugins())
    plugin->forEachProcess([&ids](const std::wstring&, const std::shared_ptr<PluginProcess>& p) {
      if (auto id = p->processId()) ids.push_back(id);
    });
  g_pluginManager->stopAllPluginProcesses();
  // Processes that completed the stop request end by themselves shortly after: give them a few
  // seconds and reap them (the liveness test reaps own children), so none is left as a zombie.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (const auto& id : ids) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() > 0) id->waitForExit(left);
  }
  platform::reapFinishedChildren();
}

void Service::startAutoRun(const std::wstring& user) {
  TB_TRACE_IN();
  RecursiveMutexLock lock(serviceLock());
  // The user's programs make their queues' end points in a folder that only root makes.
  msg_queue::prepareEndpointFolder(user);
  if (g_pluginManager) g_pluginManager->startAutoRunPlugins(user);
  TB_TRACE_OUT();
}

bool Service::startPluginManager(bool launchedFromMainProgram) {
  reportStartPending();
  TempStorage::prepareFolder(kServiceProgramName);
  if (!setPluginManager(PluginManager::create())) {
    TB_LOG_ERROR(L"the plug-in manager cannot be created");
    reportFailed();
    return false;
  }
  if (launchedFromMainProgram) {
    for (const auto& user : ProcessUtl::getActiveUserNames()) msg_queue::prepareEndpointFolder(user);
  } else {
    for (const auto& user : ProcessUtl::getActiveUserNames()) {
      // A plug-in that cannot be started for one user keeps neither the other users nor the
      // service from coming up.
      try {
        startAutoRun(user);
      } catch (const plugin::MessageError& e) {
        e.output_log();
      } catch (const std::exception& e) {
        TB_LOG_ERROR(L"autorun for " << logging::toMaskedString(user) << L": " << logging::widen(e.what()));
      }
    }
  }
  reportRunning();
  return true;
}

bool Service::initializeService(bool launchedFromMainProgram) {
  RecursiveMutexLock lock(serviceLock());
  if (!registerServiceHandler()) return false;
  if (!startPluginManager(launchedFromMainProgram)) return false;
  setRunning(true);
  return true;
}

bool Service::start(bool launchedFromMainProgram) {
  TB_TRACE_IN();
  if (!initializeService(launchedFromMainProgram)) return false;
  // Waits for the stop; plug-in processes that ended on their own are collected every few seconds
  // meanwhile (every check of a plug-in's liveness sees an ended one as ended at once).
  MutexLock lock(g_runningMutex);
  while (g_running) {
    g_runningChanged.wait_for(lock.native(), kReapInterval, [] { return !g_running.load(); });
    lock.unlock();
    platform::reapFinishedChildren();
    lock.lock();
  }
  TB_TRACE_OUT();
  return true;
}

void Service::onStop() {
  TB_TRACE_IN();
  reportStopPending();
  // The tear-down runs on a thread of its own and gets its bound: a thread of the service that
  // does not end (a sending thread, a receiving thread, a plug-in's stop) keeps the stop from
  // ending no longer. Past the bound the line names what did not end, STOPPED is reported and the
  // process ends once the dispatcher has returned.
  struct TearDown {
    Mutex mutex;
    std::condition_variable ended;
    bool done GUARDED_BY(mutex) = false;
  };
  auto tearDown = std::make_shared<TearDown>();
  const auto bound = stopBound();
  const auto run = [tearDown] {
    {
      RecursiveMutexLock lock(serviceLock());
      stop_step::enter(L"the stop of the plug-in processes");
      stopAllPluginProcesses();
      deletePluginManager();
      stop_step::enter(nullptr);
    }
    MutexLock lock(tearDown->mutex);
    tearDown->done = true;
    tearDown->ended.notify_all();
  };
  std::thread worker;
  try {
    worker = std::thread([run] {
      platform::system::nameCurrentThread("service-stop");
      run();
    });
  } catch (const std::system_error&) {
    TB_LOG_ERROR(L"no thread for the stop: it runs on the control's thread, without its bound");
    run();
  }
  bool done;
  {
    MutexLock lock(tearDown->mutex);
    auto isDone = [&]() NO_THREAD_SAFETY_ANALYSIS { return tearDown->done; };
    done = tearDown->ended.wait_for(lock.native(), bound, isDone);
  }
  if (done) {
    if (worker.joinable()) worker.join();
  } else {
    TB_LOG_ERROR(L"the stop did not end within "
                 << std::chrono::duration_cast<std::chrono::seconds>(bound).count() << L" s: "
                 << stop_step::current() << L" did not end; STOPPED is reported and the process ends");
    worker.detach();  // it holds the service's lock: nothing waits for it any more
    g_stopAbandoned = true;
  }
  setRunning(false);
  reportStopped();
  TB_TRACE_OUT();
}

void Service::onPause() {
  TB_TRACE_IN();
  reportPausePending();
  RecursiveMutexLock lock(serviceLock());
  stopAllPluginProcesses();
  deletePluginManager();
  reportPaused();
  TB_TRACE_OUT();
}

void Service::onResume() {
  TB_TRACE_IN();
  reportStartPending();
  RecursiveMutexLock lock(serviceLock());
  if (!setPluginManager(PluginManager::create())) {
    TB_LOG_ERROR(L"the plug-in manager cannot be created");
    setRunning(false);
    reportFailed();
  } else {
    reportRunning();
  }
  TB_TRACE_OUT();
}

void Service::onSessionChange(const std::wstring& user) {
  TB_TRACE_IN();
  startAutoRun(user);
  TB_TRACE_OUT();
}

std::uint32_t HandlerEx(std::uint32_t control, std::uint32_t eventType, void* eventData, void*) {
  std::size_t leftOut = 0;
  const QuietLines quiet(control == scm::kControlSessionChange &&
                         !admitSessionChangeLines(eventType, eventData, leftOut));
  TB_TRACE_IN();
  TB_LOG_INFO(L"dwControl=" << control << L" dwEventType=" << eventType
                            << RepeatedLineLimit::moreText(leftOut));
  std::uint32_t result = 120;
  try {
    switch (control) {
      case scm::kControlStop:
        Service::onStop();
        result = 0;
        break;
      case scm::kControlPause:
        Service::onPause();
        result = 0;
        break;
      case scm::kControlContinue:
        Service::onResume();
        result = 0;
        break;
      case scm::kControlSessionChange:
        if (eventType == scm::kSessionLogon && eventData != nullptr) {
          std::uint32_t session = static_cast<scm::SessionNotification*>(eventData)->sessionId;
          std::wstring user = ProcessUtl::getSessionUserName(session);
          TB_LOG_INFO(L"logon_user:" << logging::toMaskedString(user) << L"session_id:" << session);
          Service::onSessionChange(user);
        }
        result = 0;
        break;
      default:
        break;
    }
  } catch (const plugin::MessageError& e) {
    e.output_log();
    result = 120;
  } catch (...) {
    TB_LOG_ERROR(L"Unknown Exception");
    result = 120;
  }
  TB_TRACE_OUT();
  return result;
}

void ServiceMain(std::uint32_t argc, wchar_t** argv) {
  TB_TRACE_IN();
  try {
    bool launched = argc >= 2 && argv[1] != nullptr && std::wstring(argv[1]) == kLaunchedFromMainArg;
    if (launched) TB_LOG_INFO(L"Launched from helmswardn");
    // While the service runs, HKLM as the other accounts read it stays current when a root writer
    // is killed midway.
    const platform::registry::PublicationKeeper keeper;
    if (!Service::start(launched)) TB_LOG_ERROR(L"Service::start() Error");
  } catch (const plugin::MessageError& e) {
    e.output_log();
  } catch (...) {
    TB_LOG_ERROR(L"Unknown Exception");
  }
  TB_TRACE_OUT();
}

int serviceProgramMain() {
  logging::setProgramName(kServiceProgramName);
  TB_LOG_INFO(L"main() start()");
  if (ProcessUtl::isSystemDriveFreeSpaceLow()) {
    TB_LOG_ERROR(L"Few Free HDD Error");
    // The manager gives it as the reason of the failed start, whether the disk has a little room
    // for the program's output or none.
    scm::reportEndBeforeDispatch("the service does not start: the system disk has less than " +
                                 std::to_string(ProcessUtl::kLowFreeSpaceBytes / (1024 * 1024)) +
                                 " MiB free");
    return 0;
  }
  if (!scm::startServiceCtrlDispatcher(kServiceProgramName, ServiceMain))
    TB_LOG_ERROR(L"the service control dispatcher could not be started");
  TB_LOG_INFO(L"main() end()");
  if (g_stopAbandoned.load()) {
    // The tear-down's thread still runs in the objects that the destructors would remove. Log
    // lines are written with one write call each; only the C streams may hold bytes.
    std::fflush(nullptr);
    platform::system::exitImmediately(0);
  }
  return 0;
}

}  // namespace tessaband::helmswardk

#include "service/PluginProcess.h"

#include "messaging/MessageQueue.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "common/CommonDirectory.h"
#include "common/InstanceTiming.h"
#include "common/Logging.h"
#include "common/ProcessUtl.h"
#include "common/ThreadAnnotations.h"
#include "service/MessageRouter.h"
#include "service/ServiceDefs.h"
#include "service/ServiceSecurity.h"

namespace tessaband::helmswardk {

namespace {
// How long an answer may still come after its process has ended.
constexpr long kAnswerAfterExitMs = 2000;
}  // namespace

using plugin::Message;
using plugin::MessageActor;
using plugin::MessageError;

ProcessTiming ProcessTiming::ofMachine() {
  const InstanceTiming& machine = InstanceTiming::machine();
  ProcessTiming timing;
  timing.stopWait = machine.stopWait;
  timing.readyPollInterval = machine.readyPollInterval;
  return timing;
}

std::shared_ptr<PluginProcess> PluginProcess::create(const std::shared_ptr<MessageActor>& actor,
                                                     const std::shared_ptr<MessageRouter>& router,
                                                     const DestinationReadyCallback& callback,
                                                     const std::shared_ptr<ProcessId>& processId,
                                                     ProcessTiming timing) {
  if (!actor || !router || !processId || !callback) return nullptr;
  try {
    return std::shared_ptr<PluginProcess>(new PluginProcess(actor, router, callback, processId, timing));
  } catch (...) {
    return nullptr;
  }
}

void PluginProcess::throwProcessError(std::uint16_t code, const std::wstring& details) {
  throw makeServiceError(code, details);
}

std::wstring PluginProcess::commandLine(const std::wstring& path, const std::wstring& options,
                                        const std::wstring& mode) {
  std::wstring line;
  ProcessUtl::buildCommandLine(path, options + L" -l " + mode, line);
  return line;
}

void PluginProcess::start(const std::wstring& path, const std::wstring& options, const std::wstring& mode,
                          const std::shared_ptr<ProcessId>& requester) {
  TB_TRACE_IN_MSG(L" exe_path=" << path << L" options=" << options << L" mode=" << mode);
  if (!requester) throwProcessError(kErrorProcessLaunch, L"Process launch failed");
  std::wstring arguments = options + L" -l " + mode;

  std::wstring program = path;
  if (program.size() >= 2 && program.front() == L'"' && program.back() == L'"')
    program = program.substr(1, program.size() - 2);
  std::wstring why;
  if (!security::isAllowedProgram(program, why)) {
    TB_LOG_ERROR(L"the program is refused: " << why);
    throwProcessError(kErrorProcessLaunch, L"Process launch failed");
  }

  // The user's end points live in a folder that only root makes.
  if (!msg_queue::prepareEndpointFolder(m_actor->user()))
    TB_LOG_ERROR(L"the queue folder of " << logging::toMaskedString(m_actor->user()) << L" cannot be made");
  // So does the data folder that a plug-in's instances of all accounts share (their log files): an
  // account's instance cannot make it in root's shared data folder, and where no root run of the
  // plug-in made it yet (its install step ran while logging was off), it would log nowhere.
  if (m_actor->user() != security::localSystemUserName() &&
      ApplicationData(m_actor->plugin()).getPath().empty())
    TB_LOG_ERROR(L"the data folder of " << m_actor->plugin() << L" cannot be made");

  std::uint32_t newId = 0;
  platform::ProcessHandle pinned;
  bool ok = false;
  std::uint32_t requesterId = requester->getId();
  if (m_actor->user() == security::localSystemUserName()) {
    TB_LOG_INFO(L"m_actor->user() == SystemInfo().getLocalSystemUserName(), Pattern 2, 4");
    ok = ProcessUtl::createProcess(path, arguments, newId, &pinned);
  } else if (requesterId == 0) {
    TB_LOG_INFO(L"source_process_id->isNull(), Pattern 3");
    ok = ProcessUtl::createProcessInUserSession(path, arguments, m_actor->user(), newId, &pinned);
  } else {
    TB_LOG_INFO(L"!source_process_id->isNull(), Pattern 1");
    // The identity is that of the pinned process: one that ended meanwhile lends nothing, and a
    // start that may have read a successor at its pid is undone.
    if (requester->isRunning())
      ok = ProcessUtl::createProcessWithTokenOfProcess(path, arguments, requesterId, newId, &pinned);
    if (ok && !requester->isRunning()) {
      TB_LOG_ERROR(L"the process " << requesterId << L" ended while it lent its identity");
      pinned.signal(9);
      ok = false;
    }
  }
  if (!ok) throwProcessError(kErrorProcessLaunch, L"Process launch failed");
  // Pinned by the start itself, before the process could have ended and been reaped.
  m_process_id->setPinned(newId, std::move(pinned));
  TB_TRACE_OUT_MSG(L" user=" << logging::toMaskedString(m_actor->user()) << L" process_id=" << newId);
}

void PluginProcess::started() {
  m_router->notifyReadyOfDestination(*m_actor, m_process_id);
  if (auto destination = m_router->findDestination(*m_actor)) m_destination_ready_callback(destination);
}

void PluginProcess::stop() {
  if (m_process_id->isRunning()) {
    bool completed = false;
    try {
      completed = sendEmptyMessageSync(kResourceProcess);
    } catch (const MessageError& e) {
      e.output_log();
    } catch (const std::exception& e) {
      TB_LOG_ERROR(logging::widen(e.what()));
    }
    if (!completed && m_process_id->isRunning()) {
      TB_LOG_INFO(
          L"Send Message::METHOD_DELETE TESSABAND_RESOURCE_PROCESS failed. Call "
          L"ProcessUtl::forceExitProcess()");
      m_process_id->forceEnd();
    }
  }
  m_router->removeDestination(*m_actor);
}

void PluginProcess::stopped() { m_router->removeDestination(*m_actor); }

bool PluginProcess::isRunning() {
  if (!m_router->findDestination(*m_actor)) return false;
  return m_process_id->isRunning();
}

bool PluginProcess::isReady() {
  auto d = m_router->findDestination(*m_actor);
  return d && d->getStatus() == MessageDestination::eReady;
}

bool PluginProcess::sendEmptyMessageSync(const std::wstring& resource) {
  TB_TRACE_IN_MSG(L" m_actor->id()=" << logging::toMaskedString(m_actor->id()) << L" method=" << 3
                                     << L" resouce=" << resource);
  auto destination = m_router->findDestination(*m_actor);
  if (!destination || destination->getStatus() != MessageDestination::eReady) {
    TB_TRACE_OUT();
    return false;
  }
  // The answer's callbacks raise the wake; the wait also ends when the process does. The
  // destination is held until the wait ends, so that an answer still reaches this request when a
  // revalidation has taken the destination out of the table meanwhile.
  struct Wait {
    Mutex mutex;
    bool completed GUARDED_BY(mutex) = false;
    std::optional<MessageError> error GUARDED_BY(mutex);
    platform::WaitWake wake;
  };
  auto wait = std::make_shared<Wait>();
  Message request =
      destination->createRequestMessage(m_actor->plugin(), m_actor->user(), Message::METHOD_DELETE, resource);
  plugin::RequestSender sender = destination->createRequestSender(request);
  sender.onCompleted([wait](const Message&) {
    {
      MutexLock lock(wait->mutex);
      wait->completed = true;
    }
    wait->wake.raise();
  });
  sender.onError([wait](const Message&, const MessageError& error) {
    {
      MutexLock lock(wait->mutex);
      wait->error = error;
      wait->completed = false;
    }
    wait->wake.raise();
  });
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + m_timing.stopWait;
  auto left = [&deadline] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return ms.count() > 0 ? ms : std::chrono::milliseconds(0);
  };
  if (!sender.send()) {
    TB_TRACE_OUT();
    return false;
  }
  platform::ExitWait how = m_process_id->waitForExitOrWake(wait->wake, left());
  if (how == platform::ExitWait::exited) {
    // A stop has reached its end with the process's. Any other request's answer may still be on
    // its way through the router: it gets a short while more, never beyond the deadline.
    if (resource == kResourceProcess) {
      TB_LOG_INFO(L"the process has ended");
      TB_TRACE_OUT();
      return true;
    }
    platform::ProcessHandle().waitForExitOrWake(
        wait->wake, std::min(left(), std::chrono::milliseconds(kAnswerAfterExitMs)));
  }
  std::optional<MessageError> error;
  bool completed;
  {
    MutexLock lock(wait->mutex);
    error = wait->error;
    completed = wait->completed;
  }
  if (error) throw *error;
  if (!completed) throwProcessError(kErrorMessageTimeout, L"Message timeout");
  TB_TRACE_OUT();
  return true;
}

}  // namespace tessaband::helmswardk

/*
 * Turns single service controls into the sequences the program needs: install when absent and then
 * run, or stop, wait and then delete. The two factories vet the binary path and hand over the
 * Service, and the object keeps one configuration that both installing and updating send. No
 * service state is cached, so each decision asks the manager again. Expected failures come back as
 * false, and the factories answer null, even when something throws.
 */
#include "installer/helmswardn/model/ServiceManager.h"

#include <vector>

#include "common/Logging.h"
#include "messaging/MessageQueue.h"
#include "platform/cmdline.h"
#include "platform/named_object.h"

namespace tessaband::helmswardn {

namespace {

using Clock = std::chrono::steady_clock;

// Gives what is left of a shared deadline, never a negative time: with 120000 ms allowed and 50000
// ms spent it answers 70000, and once the deadline has passed it answers 0.
std::chrono::milliseconds remainingUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

}  // namespace

// Logs the "Trace::Out" line with the result in the calling function (whose name the line carries)
// and returns the result.
#define TB_RETURN_TRACED(expression)                       \
  do {                                                     \
    const bool tb_result_ = (expression);                  \
    TB_TRACE_OUT_MSG(L" result=" << (tb_result_ ? 1 : 0)); \
    return tb_result_;                                     \
  } while (0)

std::unique_ptr<ServiceManager> ServiceManager::create(const std::wstring& binaryPath,
                                                       const std::wstring& description,
                                                       std::uint32_t startType, bool shared) {
  try {
    // Making the Service happens inside this try, so an exception from it also ends as null; a
    // null Service is turned away by the other overload.
    return create(Service::createService(), binaryPath, description, startType, shared);
  } catch (...) {
    return nullptr;
  }
}

std::unique_ptr<ServiceManager> ServiceManager::create(std::unique_ptr<Service> service,
                                                       const std::wstring& binaryPath,
                                                       const std::wstring& description,
                                                       std::uint32_t startType, bool shared) {
  try {
    if (std::wstring(Service::kServiceName).empty() || std::wstring(Service::kDisplayName).empty())
      return nullptr;
    if (binaryPath.empty() || !service) return nullptr;
    // The manager starts the program by its absolute path only.
    std::vector<std::wstring> words = platform::splitCommandLineWithProgram(binaryPath);
    // Only the first word is checked, and only for its leading slash: "/opt/x" passes and "opt/x"
    // gives null. Whether the program exists is not looked at.
    if (words.empty() || words[0].empty() || words[0][0] != L'/') return nullptr;
    // The constructor is protected, which std::make_unique cannot reach, so the object is made
    // with new and owned at once.
    return std::unique_ptr<ServiceManager>(
        new ServiceManager(std::move(service), binaryPath, description, startType, shared));
  } catch (...) {
    return nullptr;
  }
}

ServiceManager::ServiceManager(std::unique_ptr<Service> service, std::wstring binaryPath,
                               std::wstring description, std::uint32_t startType, bool shared)
    : m_service(std::move(service)),
      m_displayName(Service::kDisplayName),
      m_binaryPath(std::move(binaryPath)),
      m_description(std::move(description)),
      m_startType(startType),
      m_shared(shared) {}

bool ServiceManager::installAndRun() {
  TB_TRACE_IN();
  // A failed install ends here, before any start is tried. A service that is installed already
  // keeps its configuration, because only install and update send the stored one.
  if (!serviceIsInstalled() && !install()) TB_RETURN_TRACED(false);
  TB_RETURN_TRACED(run());
}

bool ServiceManager::install() {
  TB_TRACE_IN();
  TB_RETURN_TRACED(m_service->create(m_displayName, m_binaryPath, m_description, m_startType, m_shared));
}

bool ServiceManager::update() {
  TB_TRACE_IN();
  TB_RETURN_TRACED(m_service->changeConfig(m_binaryPath, m_description, m_startType, m_shared));
}

bool ServiceManager::stopAndWait() {
  // Taken once, before the first query, so that both waits below draw on the same bound instead of
  // getting a full one each.
  auto deadline = Clock::now() + m_stopWait;
  int state = m_service->queryService();
  if (state == Service::kStopped || state == Service::kNotInstalled) return true;  // remove decides
  if (!m_service->acceptsStop()) {
    // Starting, stopping, or between two states: wait until STOP can be sent or it has stopped.
    if (!m_service->waitUntilStoppable(remainingUntil(deadline))) {
      TB_LOG_INFO(L"the service does not accept the stop control");
      return false;
    }
    // The wait succeeds for either outcome, so the state is asked again to avoid sending STOP to a
    // service that has already stopped.
    if (m_service->queryService() == Service::kStopped) return true;
  }
  // A refused STOP is logged but does not end the attempt, since the service may already be on its
  // way down; the wait below decides the result.
  if (!m_service->stop()) TB_LOG_INFO(L"the stop control was not accepted");
  if (!m_service->waitForStopped(remainingUntil(deadline))) {
    TB_LOG_INFO(L"the service did not stop in time");
    return false;
  }
  return true;
}

bool ServiceManager::uninstall() {
  TB_TRACE_IN();
  if (m_service->getStartType() == Service::kDisabled) m_service->setStartType(Service::kAutoStart);
  if (!stopAndWait()) TB_RETURN_TRACED(false);
  TB_RETURN_TRACED(m_service->remove());
}

bool ServiceManager::run() {
  TB_TRACE_IN();
  int state = m_service->queryService();
  TB_LOG_INFO(L"state=" << state);
  bool result = false;
  switch (state) {
    case Service::kRunning:
      result = true;
      break;
    case Service::kPaused:
      result = m_service->resume();
      break;
    case Service::kStopped:
      // The control manager does not start a disabled service, so the start type has to change
      // before the start. Its result is not checked; a start that is still refused answers false.
      if (m_service->getStartType() == Service::kDisabled) m_service->setStartType(Service::kAutoStart);
      result = m_service->start();
      break;
    default:
      result = false;
      break;
  }
  TB_RETURN_TRACED(result);
}

bool ServiceManager::stop() {
  TB_TRACE_IN();
  TB_RETURN_TRACED(m_service->stop());
}

bool ServiceManager::serviceIsInstalled() {
  TB_TRACE_IN();
  // Only state 3 counts as absent, so a pending service or a failed status query (state 4) still
  // answers true and keeps installAndRun from creating it again.
  TB_RETURN_TRACED(m_service->queryService() != Service::kNotInstalled);
}

bool ServiceManager::serviceIsRunning() {
  TB_TRACE_IN();
  TB_RETURN_TRACED(m_service->queryService() == Service::kRunning);
}

void removeLeftOverEndpoints() {
  const std::size_t endpoints = msg_queue::removeDeadEndpoints();
  const std::size_t objects = platform::removeUnusedNamedObjects();
  TB_LOG_INFO(L"left-over end points removed: " << endpoints << L", named objects: " << objects);
}

}  // namespace tessaband::helmswardn

/*
 * Installs, configures, starts, stops and queries one service through the platform's service
 * manager calls. Work on an existing service begins in openService(), which checks the account and
 * the presence of the service and yields the UTF-8 name the manager calls take; no handle is kept
 * between calls. Failures come back as false, an empty optional or a fallback value, and create()
 * and start() also keep the manager's message in m_failure. For stopping, waitUntilStoppable()
 * polls until a stop can be accepted, stop() sends the control and waitForStopped() waits for the
 * final state.
 */
#include "installer/helmswardn/model/Service.h"

#include <thread>

#include "common/Logging.h"
#include "common/StringUtl.h"
#include "platform/accounts.h"
#include "platform/scm.h"

namespace tessaband::helmswardn {

namespace scm = platform::scm;

namespace {

// How often waitUntilStoppable looks at the published status: the manager announces no change.
constexpr std::chrono::milliseconds kStatusLookPause{50};

// The effective user id counts, that is, the rights the process acts with, not the account that
// started it.
bool isRoot() { return platform::accounts::currentProcessCredentials().effectiveUid == 0; }

bool narrow(const std::wstring& text, std::string& out) { return StringUtl::tryToUtf8(text, out); }

}  // namespace

std::unique_ptr<Service> Service::createService() {
  std::wstring name = kServiceName;
  if (name.empty()) return nullptr;
  return std::unique_ptr<Service>(new Service(name));
}

// Opens nothing: the result is the service's name in UTF-8, given out once the checks have passed.
// The service can still disappear before the name is used, so callers also check the result of the
// call they make with it.
std::optional<std::string> Service::openService(Access access) const {
  try {
    std::string name;
    if (!narrow(m_name, name)) return std::nullopt;
    // Only reading the configuration is open to every account. Any other access gives a non-root
    // caller the same empty result as a service that is not installed.
    if (access != Access::QueryConfig && !isRoot()) return std::nullopt;
    if (!scm::serviceExists(name)) return std::nullopt;
    return name;
  } catch (...) {
    return std::nullopt;
  }
}

bool Service::create(const std::wstring& displayName, const std::wstring& binaryPath,
                     const std::wstring& description, std::uint32_t startType, bool shared) {
  try {
    if (displayName.empty() || binaryPath.empty()) return false;
    if (!isRoot()) return false;  // creating needs the manager's create right
    std::string name;
    scm::ServiceConfig config;
    // The description may be empty; only the display name and the binary path were required above.
    if (!narrow(m_name, name) || !narrow(binaryPath, config.binaryPath) ||
        !narrow(displayName, config.displayName) || !narrow(description, config.description))
      return false;
    config.startType = static_cast<scm::StartType>(startType);
    config.serviceType = shared ? kShareProcess : kOwnProcess;
    config.errorControl = kErrorIgnore;
    const scm::Result created = scm::createService(name, config);
    // Emptied on success, so the text of an earlier failed attempt does not linger. The returns
    // before this point leave m_failure as it was.
    m_failure = created ? std::string() : "the service could not be installed: " + created.message;
    if (!created)
      TB_LOG_ERROR(L"the service could not be installed: error " << created.error << L": "
                                                                 << StringUtl::fromUtf8(created.message));
    return static_cast<bool>(created);
  } catch (...) {
    return false;
  }
}

bool Service::remove() {
  try {
    auto name = openService(Access::All);
    return name && scm::deleteService(*name);
  } catch (...) {
    return false;
  }
}

bool Service::start() {
  try {
    auto name = openService(Access::All);
    if (!name) return false;
    // The service gets kStartArgument as its single start argument.
    const scm::Result started = scm::startService(*name, {StringUtl::toUtf8(kStartArgument)});
    m_failure = started ? std::string() : "the service could not be started: " + started.message;
    if (!started)
      TB_LOG_ERROR(L"the service could not be started: error " << started.error << L": "
                                                               << StringUtl::fromUtf8(started.message));
    return static_cast<bool>(started);
  } catch (...) {
    return false;
  }
}

// Reports whether the stop control was sent successfully; waitForStopped() is what waits for the
// Stopped state.
bool Service::stop() {
  try {
    auto name = openService(Access::All);
    return name && scm::controlService(*name, scm::kControlStop);
  } catch (...) {
    return false;
  }
}

// Sends the continue control, which is meant for a paused service; a stopped one is brought up by
// start().
bool Service::resume() {
  try {
    auto name = openService(Access::All);
    return name && scm::controlService(*name, scm::kControlContinue);
  } catch (...) {
    return false;
  }
}

int Service::queryService() {
  // Stays the answer whenever openService() yields no name: the service is absent, the caller is
  // not root, or the name cannot be converted.
  int result = kNotInstalled;
  try {
    if (auto name = openService(Access::All)) {
      scm::ServiceStatusProcess st;
      if (!scm::queryServiceStatus(*name, st)) {
        result = kOther;
      } else {
        switch (st.status.currentState) {
          case scm::State::Running:
            result = kRunning;
            break;
          case scm::State::Paused:
            result = kPaused;
            break;
          case scm::State::Stopped:
            result = kStopped;
            break;
          // StopPending and other states in transition end here, so kOther can mean that a change
          // is still under way.
          default:
            result = kOther;
            break;
        }
      }
    }
  } catch (...) {
    result = kOther;
  }
  TB_LOG_INFO(L"result=" << result);
  return result;
}

bool Service::changeConfig(const std::wstring& binaryPath, const std::wstring& description,
                           std::uint32_t startType, bool shared) {
  try {
    if (binaryPath.empty()) return false;
    auto name = openService(Access::ChangeConfig);
    if (!name) return false;
    std::string path, text;
    if (!narrow(binaryPath, path) || !narrow(description, text)) return false;
    // Path, description, start type, service type and error control are all filled in, so a caller
    // must pass every one as it should be afterwards; an empty description is passed on too. The
    // display name is not part of the change.
    scm::ServiceConfigChange change;
    change.binaryPath = path;
    change.description = text;
    change.startType = static_cast<scm::StartType>(startType);
    change.serviceType = shared ? kShareProcess : kOwnProcess;
    change.errorControl = kErrorIgnore;
    return static_cast<bool>(scm::changeServiceConfig(*name, change));
  } catch (...) {
    return false;
  }
}

std::uint32_t Service::getStartType() {
  try {
    // QueryConfig access, so this also works for accounts other than root.
    auto name = openService(Access::QueryConfig);
    scm::ServiceConfig config;
    if (!name || !scm::queryServiceConfig(*name, config)) return kUnknownStart;
    auto type = static_cast<std::uint32_t>(config.startType);
    // Start types besides automatic, demand and disabled are reported as kUnknownStart, just like
    // a failed query.
    return type == kAutoStart || type == kDemandStart || type == kDisabled ? type : kUnknownStart;
  } catch (...) {
    return kUnknownStart;
  }
}

bool Service::setStartType(std::uint32_t startType) {
  try {
    auto name = openService(Access::ChangeConfig);
    if (!name) return false;
    // Only the start type is filled in, whereas changeConfig() supplies the path, description and
    // types together.
    scm::ServiceConfigChange change;
    change.startType = static_cast<scm::StartType>(startType);
    return static_cast<bool>(scm::changeServiceConfig(*name, change));
  } catch (...) {
    return false;
  }
}

bool Service::acceptsStop() {
  try {
    auto name = openService(Access::All);
    scm::ServiceStatusProcess st;
    if (!name || !scm::queryServiceStatus(*name, st)) return false;
    // The state is checked besides the accepted controls, so a service that is stopped or already
    // stopping gives false whatever its control mask says.
    return st.status.currentState != scm::State::Stopped &&
           st.status.currentState != scm::State::StopPending &&
           (st.status.controlsAccepted & scm::kAcceptStop) != 0;
  } catch (...) {
    return false;
  }
}

bool Service::waitUntilStoppable(std::chrono::milliseconds wait) {
  // The steady clock keeps the limit unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // A stopped service counts as stoppable, since nothing is left to wait for. The look comes
    // before the deadline check, so even a wait of zero gets one look. A service that is not
    // installed satisfies neither test and uses up the whole wait.
    if (queryService() == kStopped || acceptsStop()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Sleeps no longer than the time left: with 20 ms remaining the pause is 20 ms instead of 50,
    // and one last look follows. The explicit type argument is needed because the two durations
    // differ in type.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kStatusLookPause, deadline - now));
  }
}

bool Service::waitForStopped(std::chrono::milliseconds wait) {
  try {
    auto name = openService(Access::All);
    if (!name) return false;
    // A negative wait is raised to 0 before the cast; otherwise -1 would turn into the largest
    // unsigned value, a wait of about 49 days with 32 bits.
    return scm::waitForState(*name, scm::State::Stopped,
                             static_cast<unsigned>(std::max<long long>(0, wait.count())));
  } catch (...) {
    return false;
  }
}

}  // namespace tessaband::helmswardn

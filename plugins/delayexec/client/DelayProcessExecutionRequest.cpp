/*
 * Registers a program launch with the delayed-execution plug-in and later has it executed or
 * cancelled. create() sends the registration under a fresh id and wraps that id in an object only
 * on success; execute() and cancel() send the same id through the same framework pointer, so the
 * framework must outlive the object.
 */
#include "plugins/delayexec/client/DelayProcessExecutionRequest.h"

#include "common/CommonDirectory.h"
#include "common/Logging.h"
#include "plugins/delayexec/client/TumbeAPI.h"

namespace tessaband::pandrelo {

std::unique_ptr<DelayProcessExecutionRequest> DelayProcessExecutionRequest::create(
    plugin::PluginFramework* framework, const std::wstring& executablePath, const std::wstring& arguments,
    std::uint32_t processId) {
  try {
    if (!framework || executablePath.empty() || processId == 0) return nullptr;
    const std::wstring requestId = UuidUtl::createUuidString();
    if (requestId.empty()) return nullptr;
    std::uint16_t code = 0;
    // Both tests are needed: the call can return true and still hand back a code other than 0,
    // which counts as a refusal.
    if (!tumbe::TumbeAPI::sendRegistrationOfExecutingProcessRequest(framework, requestId, executablePath,
                                                                    arguments, processId, code) ||
        code != 0) {
      TB_LOG_ERROR(L"the launch of " << executablePath << L" after process " << processId
                                     << L" could not be registered, code=" << code);
      return nullptr;
    }
    // The constructor is protected, so std::make_unique could not reach it.
    return std::unique_ptr<DelayProcessExecutionRequest>(
        new DelayProcessExecutionRequest(framework, requestId));
  } catch (...) {
    TB_LOG_ERROR(L"unknown exception");
    return nullptr;
  }
}

bool DelayProcessExecutionRequest::execute(std::uint16_t& code) {
  return tumbe::TumbeAPI::sendExecutingRegisteredRequest(m_framework, m_requestId, code) && code == 0;
}

bool DelayProcessExecutionRequest::cancel(std::uint16_t& code) {
  return tumbe::TumbeAPI::sendUnregistrationOfRequest(m_framework, m_requestId, code) && code == 0;
}

}  // namespace tessaband::pandrelo

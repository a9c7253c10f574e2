/*
 * Runs the download module's refresh and keeps one flag that says whether it is still needed. The
 * initialize method does not consult that flag, so callers ask isInitializationNeeded first, and
 * two callers asking at once may both send a refresh.
 */
#include "installer/helmswardn/model/SorvoInitializer.h"

#include "common/Logging.h"
#include "installer/helmswardn/model/ProxySetting.h"
#include "installer/helmswardn/sorvo/SorvoAPI.h"
#include "pluginframework/PluginFramework.h"

namespace tessaband::helmswardn {

std::unique_ptr<SorvoInitializer> SorvoInitializer::create(plugin::PluginFrameworkForN* framework) {
  try {
    if (!framework) return nullptr;
    return std::unique_ptr<SorvoInitializer>(new SorvoInitializer(framework));
  } catch (...) {
    return nullptr;
  }
}

bool SorvoInitializer::isInitializationNeeded() {
  MutexLock lock(m_mutex);
  return m_initializationNeeded;
}

result::Code SorvoInitializer::initialize(const std::shared_ptr<ProxySetting>& proxySetting,
                                          const result::Code& failureCode, error::ErrorDetails& out) {
  TB_TRACE_IN();
  // Starts as the caller's failure code, so a refresh that is refused needs no branch of its own.
  result::Code code = failureCode;
  try {
    if (!proxySetting) {
      out = error::ErrorDetails::unspecifiedError();
      TB_LOG_ERROR(out.output_log());
      TB_TRACE_OUT_MSG(L" result=0");
      return failureCode;
    }
    std::uint16_t number = sorvo::kStatusNoResult;
    sorvo::HTTPErrorDetails details;
    if (sorvo::RefreshRequest::request(*m_framework, number, details,
                                       proxySetting->createCredentialsProvider()))
      code = result::code::succes();
    // The details are filled after a success too, so callers must judge by the returned code.
    out = error::ErrorDetails::fromSorvoError(number, details);
  } catch (...) {
    TB_LOG_ERROR(L"unknown exeption");
    code = failureCode;
    out = error::ErrorDetails::unspecifiedError();
  }
  {
    // Locked only once the request has ended, so isInitializationNeeded does not block behind a
    // running refresh.
    MutexLock lock(m_mutex);
    m_initializationNeeded = !code.isSuccess();
  }
  if (!code.isSuccess()) TB_LOG_ERROR(out.output_log());
  TB_TRACE_OUT_MSG(L" result=" << (code.isSuccess() ? 1 : 0));
  return code;
}

}  // namespace tessaband::helmswardn

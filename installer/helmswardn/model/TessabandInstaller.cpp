/*
 * Hands a setup program to the delayed-execution client in two requests: the first registers the
 * path, the arguments and this process's id, the second asks for that registration to be executed.
 * Both public methods go through launch and differ only in the arguments; launch turns exceptions
 * into false.
 */
#include "installer/helmswardn/model/TessabandInstaller.h"

#include <cstdint>

#include "common/CommonDirectory.h"
#include "common/Logging.h"
#include "platform/system.h"
#include "pluginframework/PluginFramework.h"
#include "plugins/delayexec/client/TumbeAPI.h"

namespace tessaband::helmswardn {

std::unique_ptr<TessabandInstaller> TessabandInstaller::create(plugin::PluginFrameworkForN* framework) {
  try {
    if (!framework) return nullptr;
    return std::unique_ptr<TessabandInstaller>(new TessabandInstaller(framework));
  } catch (...) {
    return nullptr;
  }
}

bool TessabandInstaller::run(const std::wstring& setupExePath) {
  TB_TRACE_IN_MSG(L" setup_exe_path=" << setupExePath);
  if (setupExePath.empty()) return false;
  const bool ok = launch(setupExePath, L"");
  TB_TRACE_OUT_MSG(L" result=" << (ok ? 1 : 0));
  return ok;
}

bool TessabandInstaller::runSilently(const std::wstring& setupExePath) {
  TB_TRACE_IN_MSG(L" setup_exe_path=" << setupExePath);
  if (setupExePath.empty()) return false;
  const bool ok = launch(setupExePath, kSilentSetupArguments);
  TB_TRACE_OUT_MSG(L" result=" << (ok ? 1 : 0));
  return ok;
}

bool TessabandInstaller::launch(const std::wstring& setupExePath, const std::wstring& arguments) {
  if (setupExePath.empty()) return false;
  bool ok = false;
  // The code the delayed-execution client reported; 0 when nothing was answered.
  std::uint16_t code = 0;
  try {
    if (m_framework) {
      // A new id for each launch ties the second request to the registration made just before it.
      const std::wstring requestId = UuidUtl::createUuidString();
      const auto processId = platform::system::currentProcessId();
      ok = tumbe::TumbeAPI::sendRegistrationOfExecutingProcessRequest(m_framework, requestId, setupExePath,
                                                                      arguments, processId, code);
      // Sent only after a successful registration. Both requests share one code variable, so the
      // log line below can show the failure of either.
      if (ok) ok = tumbe::TumbeAPI::sendExecutingRegisteredRequest(m_framework, requestId, code);
    }
  } catch (...) {
    TB_LOG_ERROR(L"unknown exeption");
    ok = false;
  }
  if (!ok) {
    // A code of 0 is logged as blank, so a line without a number means that no code was reported;
    // a code of 5 shows as "error_code=5".
    TB_LOG_ERROR(L"error_code=" << (code != 0 ? std::to_wstring(code) : std::wstring()) << L" setup_exe_path="
                                << setupExePath);
  }
  return ok;
}

}  // namespace tessaband::helmswardn

/*
 * Puts the update, settings and notification operations behind one object that forwards them to
 * the parts it was given and keeps the order between them. It owns the plug-in framework until
 * that is handed over. Operations that need the framework hold a reader lock for their whole run,
 * so it cannot be taken away in the middle; after the hand-over they log the fact and fail or do
 * nothing. A setting that a plug-in must know about is stored only after the plug-in has accepted
 * it.
 */
#include "installer/helmswardn/model/ModelAPI.h"

#include <filesystem>
#include <sstream>
#include <system_error>
#include <utility>

#include "common/CommonDirectory.h"
#include "common/Logging.h"
#include "installer/helmswardn/clients/LidraAPI.h"
#include "installer/helmswardn/model/ProxySetting.h"
#include "installer/helmswardn/model/Repository.h"
#include "installer/helmswardn/model/ServiceManager.h"
#include "installer/helmswardn/model/TessabandInstaller.h"
#include "installer/helmswardn/model/TessabandNotifierAccessor.h"
#include "installer/helmswardn/model/TessabandUpdater.h"
#include "installer/helmswardn/sorvo/SorvoAPI.h"
#include "plugins/notifier/shared/ProxyAuthInfo.h"
#include "wording/LangDBManager.h"

namespace tessaband::helmswardn {

using error::ErrorDetails;

namespace {

// These texts are what the repository stores and what the getter returns. Changing them here would
// not change values that are already stored.
constexpr const wchar_t kUpdatableDriversNotify[] = L"updatable_drivers_notification_setting_notify";
constexpr const wchar_t kUpdatableDriversDoNotNotify[] =
    L"updatable_drivers_notification_setting_donot_notify";

// A trailing NUL counts towards the length of a std::wstring, so the value would not equal the
// same text without it. At most one is removed, and empty text is returned as it is.
std::wstring withoutOneTrailingNul(std::wstring text) {
  if (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

// A regular file itself, not a link to one: the setup program is started as root.
bool isRegularFile(const std::wstring& path) {
  // With the error_code overload a missing or unreadable path gives another file type, and so
  // false, instead of an exception.
  std::error_code ec;
  return std::filesystem::symlink_status(std::filesystem::path(path), ec).type() ==
         std::filesystem::file_type::regular;
}

// Both callbacks drop the outcome of reserving or cancelling the automatic run, so a reported
// failure there does not change what the calling method returns.
void ignoreCompletion() {}
void ignoreError(const plugin::MessageError&) {}

}  // namespace

std::shared_ptr<ModelAPI> ModelAPI::create(plugin::PluginFrameworkForN* framework,
                                           std::shared_ptr<ProgramManager> programManager,
                                           std::shared_ptr<ServiceManager> serviceManager,
                                           std::shared_ptr<TessabandUpdater> updater,
                                           std::shared_ptr<TessabandInstaller> installer,
                                           std::shared_ptr<TessabandNotifierAccessor> notifierAccessor,
                                           std::shared_ptr<Repository> repository,
                                           std::shared_ptr<LangDBManager> langDBManager) {
  try {
    // The methods below use these parts without testing them again, so no model may exist with one
    // missing.
    if (!framework || !programManager || !serviceManager || !updater || !installer || !notifierAccessor ||
        !repository || !langDBManager)
      return nullptr;
    std::shared_ptr<ModelAPI> model(new ModelAPI());
    model->m_program_manager = std::move(programManager);
    model->m_service_manager = std::move(serviceManager);
    model->m_updater = std::move(updater);
    model->m_installer = std::move(installer);
    model->m_notifier_accessor = std::move(notifierAccessor);
    model->m_repository = std::move(repository);
    model->m_lang_db_manager = std::move(langDBManager);
    // Last: nothing after this can throw, so a null answer never took the framework.
    {
      SharedMutexLock lock(model->m_frameworkMutex);
      model->m_plugin_framework.reset(framework);
    }
    return model;
  } catch (...) {
    return nullptr;
  }
}

// The framework is released last, so it outlives the parts released here. The explicit order does
// not depend on how the members are declared. For a shared part only the model's own share ends;
// it lives on if someone else holds it.
ModelAPI::~ModelAPI() {
  m_program_manager.reset();
  m_service_manager.reset();
  m_updater.reset();
  m_installer.reset();
  m_notifier_accessor.reset();
  m_repository.reset();
  m_lang_db_manager.reset();
  m_plugin_framework.reset();
}

// The caller must hold m_frameworkMutex and keep it while using the pointer, or a hand-over could
// remove the framework in between. Null means handed over; each caller then chooses its own
// failure answer.
plugin::PluginFrameworkForN* ModelAPI::frameworkFor(const wchar_t* operation) const {
  if (!m_plugin_framework) TB_LOG_ERROR(operation << L": the plug-in framework was handed over");
  return m_plugin_framework.get();
}

// The move leaves the member null, so a second call returns null and later operations notice the
// hand-over. Do not call this from the withPluginFramework() callback: that thread still holds the
// reader lock.
std::unique_ptr<plugin::PluginFrameworkForN> ModelAPI::takePluginFramework() {
  SharedMutexLock lock(m_frameworkMutex);
  return std::move(m_plugin_framework);
}

bool ModelAPI::withPluginFramework(const std::function<void(plugin::PluginFrameworkForN&)>& use) {
  ReaderMutexLock lock(m_frameworkMutex);
  plugin::PluginFrameworkForN* framework = frameworkFor(L"withPluginFramework");
  if (!framework) return false;
  // The callback runs under the lock, so it must not keep the reference for later. The true
  // returned afterwards says only that it ran, not that its work succeeded.
  use(*framework);
  return true;
}

// The lock ends with the return, so the pointer only shows which framework was held at that moment
// and does not keep it here. Null is not logged, unlike in frameworkFor().
const plugin::PluginFrameworkForN* ModelAPI::heldPluginFramework() const {
  ReaderMutexLock lock(m_frameworkMutex);
  return m_plugin_framework.get();
}

// Takes no lock itself; updateTessabandSilently() calls it with the reader lock already held.
// After a hand-over the name is empty.
std::wstring ModelAPI::getPluginName() const {
  return m_plugin_framework ? m_plugin_framework->getPluginName() : std::wstring();
}

ProgramInfoList ModelAPI::getUpdatedProgramList() { return m_program_manager->getUpdatedProgramList(); }

ProgramInfoList ModelAPI::getAvailableProgramList() { return m_program_manager->getAvailableProgramList(); }

result::Code ModelAPI::downloadUpdateInfo(SoftInfoResult& pair, ErrorDetails& details) {
  ReaderMutexLock lock(m_frameworkMutex);
  // The pointer is only tested, not passed on. After a hand-over the pair is left as the caller
  // gave it, so the returned code must be checked first.
  if (!frameworkFor(L"downloadUpdateInfo")) {
    details = ErrorDetails::unspecifiedError();
    return result::code::check_update_fail();
  }
  return m_updater->downloadUpdateInfo(pair, details);
}

result::Code ModelAPI::downloadTessabandInstaller(const std::wstring& setupExePath, ErrorDetails& details) {
  ReaderMutexLock lock(m_frameworkMutex);
  return downloadTessabandInstallerLocked(setupExePath, details);
}

// Separated from the public method so that updateTessabandSilently(), which already holds the
// reader lock, does not lock a second time.
result::Code ModelAPI::downloadTessabandInstallerLocked(const std::wstring& setupExePath,
                                                        ErrorDetails& details) {
  if (!frameworkFor(L"downloadTessabandInstaller")) {
    details = ErrorDetails::unspecifiedError();
    return result::code::download_installer_fail();
  }
  return m_updater->downloadTessabandInstaller(setupExePath, details);
}

std::shared_ptr<ProxySetting> ModelAPI::getProxySetting() { return m_updater->getProxySetting(); }

void ModelAPI::clearProxySetting() {
  if (auto setting = m_updater->getProxySetting()) setting->clear();
}

std::wstring ModelAPI::getAutoUpdateSetting() {
  return withoutOneTrailingNul(m_repository->readAutoUpdateSetting());
}

std::wstring ModelAPI::getUpdatableDriversNotificationSetting() {
  return withoutOneTrailingNul(m_repository->readUpdatableDriversNotificationSetting());
}

void ModelAPI::setUpdatableDriversNotificationSetting(bool notify) {
  ReaderMutexLock lock(m_frameworkMutex);
  plugin::PluginFrameworkForN* framework = frameworkFor(L"setUpdatableDriversNotificationSetting");
  if (!framework) return;
  bool accepted = false;
  // The module is asked before anything is stored, so a refusal leaves the old setting in place.
  // An exception counts as a refusal.
  try {
    accepted = notify ? sorvo::NotifyDriverUpdateCheckRequest::request(*framework)
                      : sorvo::UnNotifyDriverUpdateCheckRequest::request(*framework);
  } catch (...) {
    accepted = false;
  }
  if (!accepted) {
    TB_LOG_ERROR(L"the download module did not take the driver-update check; the setting stays");
    return;
  }
  // This write is outside the try block, so an exception from the repository reaches the caller.
  m_repository->writeUpdatableDriversNotificationSetting(notify ? kUpdatableDriversNotify
                                                                : kUpdatableDriversDoNotNotify);
}

void ModelAPI::setLogTransmissionSetting(bool participate) {
  ReaderMutexLock lock(m_frameworkMutex);
  plugin::PluginFrameworkForN* framework = frameworkFor(L"setLogTransmissionSetting");
  if (!framework) return;
  bool accepted = false;
  // Same order as for the driver notification: the plug-in must accept first, and an exception
  // counts as a refusal.
  try {
    accepted = lidra::LidraAPI::requestParticipate(*framework, participate);
  } catch (...) {
    accepted = false;
  }
  if (!accepted) {
    TB_LOG_ERROR(L"the log-transmission plug-in did not take the setting; it stays");
    return;
  }
  m_repository->writeLogTransmissionSetting(participate);
}

// Repeats download and credential prompt until the setup file is there or a step gives up. The
// reader lock is held throughout, so a hand-over has to wait even while the notifier is asking for
// credentials.
bool ModelAPI::updateTessabandSilently() {
  ReaderMutexLock lock(m_frameworkMutex);
  plugin::PluginFrameworkForN* framework = frameworkFor(L"updateTessabandSilently");
  if (!framework) return false;
  try {
    const std::wstring temp = TempStorage(getPluginName()).getPath();
    if (temp.empty()) {
      TB_LOG_ERROR(L"the temporary folder could not be prepared");
      return false;
    }
    // No separator is added, so the folder path must end in one: "/tmp/x/" gives
    // "/tmp/x/installer/setup.exe".
    const std::wstring setupExePath = temp + L"installer/setup.exe";
    // Null in the first round; later it holds the credentials of the round before, which the
    // notifier receives with the next request.
    std::shared_ptr<pandrelo::ProxyAuthInfo> last;
    // No retry limit: the loop ends when the notifier gives no credentials.
    for (;;) {
      // Made anew in each round, so a 407 from the round before cannot be read again. If the
      // download leaves it untouched, its number is 1000 and the loop ends.
      ErrorDetails details = ErrorDetails::unspecifiedError();
      const result::Code code = downloadTessabandInstallerLocked(setupExePath, details);
      // The success code is not enough, since it can come with another message such as
      // server_is_need_update_version. The file itself must also exist before it is run.
      if (code.isSuccess() && details.message() == error::message::no_error() &&
          isRegularFile(setupExePath)) {
        framework->cancelAutoRun(ignoreCompletion, ignoreError);
        m_repository->deleteExistUpdate();
        return m_installer->runSilently(setupExePath);
      }
      // Only a proxy's demand for credentials is worth another round. Number 503, or a success
      // whose file failed the test above, ends here.
      if (details.getSorvoErrorCode() != 407) return false;
      const std::wstring proxyUrl = details.getHTTPErrorDetails().getDetails();
      std::shared_ptr<pandrelo::ProxyAuthInfo> given;
      if (!m_notifier_accessor->requestProxyAuthInfo(proxyUrl, last, given) || !given) {
        TB_LOG_INFO(L"no proxy credentials were given");
        return false;
      }
      // The next round starts the same download without passing credentials, so they have to be in
      // the shared setting by then.
      if (!m_updater->getProxySetting()->set(proxyUrl, given)) {
        TB_LOG_ERROR(L"the proxy credentials could not be stored");
        return false;
      }
      last = given;
    }
  } catch (...) {
    TB_LOG_ERROR(ErrorDetails::unspecifiedError().output_log());
    return false;
  }
}

bool ModelAPI::notifyUpdateAvailable() {
  ReaderMutexLock lock(m_frameworkMutex);
  plugin::PluginFrameworkForN* framework = frameworkFor(L"notifyUpdateAvailable");
  if (!framework) return false;
  if (!m_notifier_accessor->notifyExistUpdate()) {
    // Not shown: the update stays pending (its flag and the reservation), for the next start.
    TB_LOG_ERROR(L"the update could not be shown; it stays pending");
    framework->reserveAutoRun(ignoreCompletion, ignoreError);
    return false;
  }
  // The reservation and the pending flag are cleared only once the notifier has reported success;
  // clearing them earlier would lose an update that nobody was shown.
  framework->cancelAutoRun(ignoreCompletion, ignoreError);
  m_repository->deleteExistUpdate();
  return true;
}

void ModelAPI::reserveAutorun() {
  ReaderMutexLock lock(m_frameworkMutex);
  plugin::PluginFrameworkForN* framework = frameworkFor(L"reserveAutorun");
  if (framework) framework->reserveAutoRun(ignoreCompletion, ignoreError);
}

result::Code ModelAPI::registerAutoUpdateCheck(std::wstring& version, ErrorDetails& details) {
  ReaderMutexLock lock(m_frameworkMutex);
  // After a hand-over the version text is left unchanged, so it means nothing unless the returned
  // code is success.
  if (!frameworkFor(L"registerAutoUpdateCheck")) {
    details = ErrorDetails::unspecifiedError();
    return result::code::set_autoupdate_setting_fail();
  }
  return m_updater->registerAutoUpdateCheck(version, details);
}

result::Code ModelAPI::unregisterAutoUpdateCheck(ErrorDetails& details) {
  ReaderMutexLock lock(m_frameworkMutex);
  if (!frameworkFor(L"unregisterAutoUpdateCheck")) {
    details = ErrorDetails::unspecifiedError();
    // registerAutoUpdateCheck() uses the same failure code, so the code alone does not tell which
    // of the two operations failed.
    return result::code::set_autoupdate_setting_fail();
  }
  return m_updater->unregisterAutoUpdateCheck(details);
}

// The framework is not tested here, so a hand-over does not stop this call from reaching the
// updater; the same holds for getSoftwareId().
std::wstring ModelAPI::getWordingDirectoryPath(const std::wstring& ubekJsonPath) {
  return m_updater->getWordingDirectoryPath(ubekJsonPath);
}

std::wstring ModelAPI::getSoftwareId() { return m_updater->getSoftwareId(); }

}  // namespace tessaband::helmswardn

#pragma once
// The one object through which the main program's commands and screens reach the update engine:
// the engine's long-lived parts, the wording database and the main program's plug-in framework,
// which the model owns. It forwards the simple questions to its parts and carries out the few
// operations that combine several of them: the silent self-update, the update-available
// notification and the two settings that another process must accept first.
//
// The framework hand-over: a command that stops or uninstalls the product takes the framework away
// (takePluginFramework) and destroys it, while the model's parts still hold plain pointers to it.
// Every operation that reaches the framework holds a shared lock on it for its whole run and
// answers its failure at once (false, or its failure code with an unspecified-error record, and
// one "[Error]" line) once the framework is gone; the hand-over takes that lock exclusively, so it
// waits until no operation is inside the framework. Code outside the model that needs the
// framework on a thread of its own goes through withPluginFramework. Operations must not nest:
// no model operation is called from inside withPluginFramework's function.
//
// Threads: every operation may be called from any thread; the blocking downloads never from the
// asynchronous request thread itself. The engine's parts are public members for the commands and
// screens, fixed after create; the framework, which changes at the hand-over, is private to the
// model and its lock.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/ThreadAnnotations.h"
#include "installer/helmswardn/model/AsyncRequest.h"
#include "installer/helmswardn/model/HelmswardnError.h"
#include "installer/helmswardn/model/ProgramManager.h"
#include "pluginframework/PluginFramework.h"

class LangDBManager;

namespace tessaband::helmswardn {

class ProxySetting;
class Repository;
class ServiceManager;
class TessabandInstaller;
class TessabandNotifierAccessor;
class TessabandUpdater;

class ModelAPI {
 public:
  // A new model over the framework and the seven parts (in member order); null when the framework
  // or any part is missing, or when building throws. The model takes the framework over only when
  // it answers a model: on a null answer the caller still owns it.
  static std::shared_ptr<ModelAPI> create(plugin::PluginFrameworkForN* framework,
                                          std::shared_ptr<ProgramManager> programManager,
                                          std::shared_ptr<ServiceManager> serviceManager,
                                          std::shared_ptr<TessabandUpdater> updater,
                                          std::shared_ptr<TessabandInstaller> installer,
                                          std::shared_ptr<TessabandNotifierAccessor> notifierAccessor,
                                          std::shared_ptr<Repository> repository,
                                          std::shared_ptr<LangDBManager> langDBManager);

  // Releases the seven parts in member order, then deletes the framework (its stop notice to the
  // service), unless it was handed over.
  virtual ~ModelAPI();
  ModelAPI(const ModelAPI&) = delete;
  ModelAPI& operator=(const ModelAPI&) = delete;

  ProgramInfoList getUpdatedProgramList();
  ProgramInfoList getAvailableProgramList();
  // The update check to its end (blocking).
  result::Code downloadUpdateInfo(SoftInfoResult& pair, error::ErrorDetails& details);
  // The installer download and extraction to their end (blocking).
  result::Code downloadTessabandInstaller(const std::wstring& setupExePath, error::ErrorDetails& details);
  // The updater's shared setting, not a copy.
  std::shared_ptr<ProxySetting> getProxySetting();
  // Empties the URL, user id and password of the shared setting and clears its flags.
  void clearProxySetting();
  // auto_update_setting, one trailing NUL character removed.
  std::wstring getAutoUpdateSetting();
  // Registers (true) or withdraws (false) the driver-update check at the download module and, only
  // when that was completed, stores the setting.
  void setUpdatableDriversNotificationSetting(bool notify);
  // updatable_drivers_notification_setting, one trailing NUL character removed.
  std::wstring getUpdatableDriversNotificationSetting();
  // Downloads the product's installer, asking the notifier for proxy credentials after every 407,
  // and hands a silent run of its setup program to the delayed-execution plug-in; see the source.
  bool updateTessabandSilently();
  // Cancels the autorun reservation, deletes exist_update and has the notifier show that an update
  // exists; the notifier's answer.
  bool notifyUpdateAvailable();
  // Asks the service for an autorun of the main program; does not wait for the answer.
  void reserveAutorun();
  result::Code registerAutoUpdateCheck(std::wstring& version, error::ErrorDetails& details);
  result::Code unregisterAutoUpdateCheck(error::ErrorDetails& details);
  std::wstring getWordingDirectoryPath(const std::wstring& ubekJsonPath);
  std::wstring getSoftwareId();
  // Asks the log-transmission plug-in to take part or not and, only when it completed the request,
  // stores the setting.
  void setLogTransmissionSetting(bool participate);

  // Hands the framework over (null when it is gone already), once no operation is inside it.
  std::unique_ptr<plugin::PluginFrameworkForN> takePluginFramework() EXCLUDES(m_frameworkMutex);
  // Runs `use` with the framework under the shared lock; false (and one "[Error]" line) without
  // running it when the framework was handed over.
  bool withPluginFramework(const std::function<void(plugin::PluginFrameworkForN&)>& use)
      EXCLUDES(m_frameworkMutex);
  // The framework that the model holds, null once it was handed over: to look at, not to use (a
  // hand-over on another thread may destroy it at once).
  const plugin::PluginFrameworkForN* heldPluginFramework() const EXCLUDES(m_frameworkMutex);

  std::shared_ptr<ProgramManager> m_program_manager;
  std::shared_ptr<ServiceManager> m_service_manager;
  std::shared_ptr<TessabandUpdater> m_updater;
  std::shared_ptr<TessabandInstaller> m_installer;
  std::shared_ptr<TessabandNotifierAccessor> m_notifier_accessor;
  std::shared_ptr<Repository> m_repository;
  std::shared_ptr<LangDBManager> m_lang_db_manager;

 private:
  ModelAPI() = default;

  // The own plug-in name; empty once the framework is gone. The caller holds the lock.
  std::wstring getPluginName() const REQUIRES_SHARED(m_frameworkMutex);
  // The framework for an operation under the shared lock, or null with one "[Error]" line naming
  // `operation`.
  plugin::PluginFrameworkForN* frameworkFor(const wchar_t* operation) const REQUIRES_SHARED(m_frameworkMutex);
  result::Code downloadTessabandInstallerLocked(const std::wstring& setupExePath,
                                                error::ErrorDetails& details)
      REQUIRES_SHARED(m_frameworkMutex);

  mutable SharedMutex m_frameworkMutex;
  std::unique_ptr<plugin::PluginFrameworkForN> m_plugin_framework GUARDED_BY(m_frameworkMutex);
};

}  // namespace tessaband::helmswardn

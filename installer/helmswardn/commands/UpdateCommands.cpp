/*
 * Runs each command's body in the common frame, three of them also in the mutex frame, and turns
 * the outcome into a boolean and an error record. The two automatic-update commands first
 * establish that an update is pending and then share one decision on the setting. The exist-update
 * mark carries state between runs: both can write it, the resume command reads it and a successful
 * update deletes it. Commands that take the mutex read their setting before it.
 */
#include "installer/helmswardn/commands/UpdateCommands.h"

#include <cstdint>
#include <functional>
#include <string>

#include "common/StringUtl.h"
#include "flowui/UIConstants.h"
#include "installer/helmswardn/clients/GaskoAPI.h"
#include "installer/helmswardn/clients/LidraAPI.h"
#include "installer/helmswardn/clients/shared/driver_check_defs.h"
#include "installer/helmswardn/commands/CommandFrames.h"
#include "installer/helmswardn/model/ProgramManager.h"
#include "installer/helmswardn/model/Repository.h"
#include "installer/helmswardn/model/ServiceManager.h"
#include "installer/helmswardn/model/TessabandNotifierAccessor.h"
#include "pluginframework/PluginFrameworkDefs.h"

namespace tessaband::helmswardn {

using error::ErrorDetails;

namespace {

// The decision of the two automatic-update commands on the setting. An unknown setting (an empty
// or missing one included) gives "1000" with "unknown auto update setting", logged when asked.
bool decideOnSetting(const CommandSite& site, ModelAPI& model, const std::wstring& setting,
                     ErrorDetails& details, bool logUnknown,
                     const std::function<bool()>& autoUpdateIsAvailable) {
  // The availability check has side effects (it may reserve an autorun and write exist_update), so
  // it runs only for the two settings that lead to an action. The manual setting answers true
  // without calling it. For the known settings the record stays as the mutex frame left it.
  if (setting == kAutoUpdateSettingAuto) return autoUpdateIsAvailable() && model.updateTessabandSilently();
  if (setting == kAutoUpdateSettingNotify) return autoUpdateIsAvailable() && model.notifyUpdateAvailable();
  if (setting == kAutoUpdateSettingManual) return true;
  details = ErrorDetails(error::code::unspecified(), kUnknownAutoUpdateSetting);
  if (logUnknown) logCommandError(site, details);
  return false;
}

}  // namespace

bool CheckUpdateCommand::execute(ErrorDetails& details) {
  const CommandSite site = TB_COMMAND_SITE;
  return runInCommandFrame(site, details, [&] {
    SoftInfoResult pair;
    m_model->downloadUpdateInfo(pair, details);
    const error::Message message = details.message();
    // A check that ended well but delivered no record counts as no newer version.
    if (message == error::message::no_error())
      return pair.first ? m_model->m_program_manager->isOlderThan(pair.first->getVersion()) : false;
    // The server refuses this client as too old, which itself proves that an update is needed; the
    // record is reset so that the true result does not travel with an error.
    if (message == error::message::server_is_need_update_version()) {
      details = ErrorDetails::noError();
      return true;
    }
    return false;
  });
}

bool HandleAutoUpdateCheckCommand::execute(ErrorDetails& details) {
  const CommandSite site = TB_COMMAND_SITE;
  return runInCommandFrame(site, details, [&] {
    const std::wstring setting = m_model->getAutoUpdateSetting();
    return runInMutexFrame(site, details, [&] {
      // Ends before the setting is looked at, so an unknown setting goes unnoticed while there is
      // nothing to update.
      if (!isUpdateAvailable()) {
        details = ErrorDetails::noError();
        return false;
      }
      m_model->m_repository->deleteNotLaunchedSinceLastUpdated();
      // The false keeps an unknown setting out of the log here; the record still receives the
      // error. ResumeAutoUpdateCommand passes true and writes the line.
      return decideOnSetting(site, *m_model, setting, details, false,
                             [this] { return autoUpdateIsAvailable(); });
    });
  });
}

bool HandleAutoUpdateCheckCommand::isUpdateAvailable() {
  const std::wstring softwareId = m_model->getSoftwareId();
  std::wstring version;
  for (const auto& info : m_softInfoList) {
    // There is no break, so position decides and not the higher version: matching records 2.0 and
    // then 1.5 give 1.5. Without a match the empty string goes to isOlderThan.
    if (info && info->getSoftwareId() == softwareId) version = info->getVersion();
  }
  return m_model->m_program_manager->isOlderThan(version);
}

bool HandleAutoUpdateCheckCommand::autoUpdateIsAvailable() {
  // Read once and kept, so the reservation, the log line and the answer agree even if the dialog
  // opens or closes meanwhile.
  const bool dialogShown = flowui::isDialogShownLockHeld();
  if (dialogShown) {
    m_model->reserveAutorun();
    logCommandInfo(TB_COMMAND_SITE, kDialogIsLaunched);
  }
  // Written in both cases, so a later ResumeAutoUpdateCommand finds the update pending even when
  // this run goes on to act on it.
  m_model->m_repository->writeExistUpdate();
  return !dialogShown;
}

bool ResumeAutoUpdateCommand::execute(ErrorDetails& details) {
  const CommandSite site = TB_COMMAND_SITE;
  return runInCommandFrame(site, details, [&] {
    const std::wstring setting = m_model->getAutoUpdateSetting();
    return runInMutexFrame(site, details, [&] {
      // Without the mark nothing is pending: the answer is false, but the record says no_error, so
      // callers must read the two together.
      if (!m_model->m_repository->readExistUpdate()) {
        details = ErrorDetails::noError();
        return false;
      }
      return decideOnSetting(site, *m_model, setting, details, true,
                             [this] { return autoUpdateIsAvailable(); });
    });
  });
}

bool ResumeAutoUpdateCommand::autoUpdateIsAvailable() {
  if (!flowui::isDialogShownLockHeld()) return true;
  m_model->reserveAutorun();
  // Keeps the update marked as pending, so that a later resume passes the readExistUpdate test
  // again.
  m_model->m_repository->writeExistUpdate();
  logCommandInfo(TB_COMMAND_SITE, kDialogIsLaunched);
  return false;
}

bool NotifyDoneAutoUpdateCommand::execute(ErrorDetails& details) {
  const CommandSite site = TB_COMMAND_SITE;
  return runInCommandFrame(site, details, [&] {
    bool notified = false;
    m_model->withPluginFramework(
        [&](plugin::PluginFrameworkForN&) { notified = m_model->m_notifier_accessor->notifyDoneUpdate(); });
    if (notified) {
      details = ErrorDetails::noError();
      return true;
    }
    details = ErrorDetails::unspecifiedError();
    logCommandError(site, details);
    return false;
  });
}

bool UpdateCommand::execute(ErrorDetails& details) {
  const CommandSite site = TB_COMMAND_SITE;
  return runInCommandFrame(site, details, [&] {
    const auto has = [this](const char* option) { return m_options.count(option) != 0; };
    bool result = false;
    // Nothing to update counts as success and is recorded as such below; the marks, settings and
    // install type stay untouched.
    if (!m_model->m_program_manager->isUpdateRequired()) {
      details = ErrorDetails::noError();
      result = true;
    } else {
      // The service goes first, and the programs are installed only if that worked. The flag is
      // then set back to false, so that the service's success cannot stand in for an install whose
      // callback did not run.
      bool updated = m_model->m_service_manager->update();
      if (updated) {
        updated = false;
        m_model->withPluginFramework(
            [&](plugin::PluginFrameworkForN&) { updated = m_model->m_program_manager->install(); });
      }
      if (!updated) {
        details = ErrorDetails::unspecifiedError();
        logCommandError(site, details);
      } else {
        Repository& repository = *m_model->m_repository;
        // Both marks change only after service and programs are updated; a failed update leaves
        // exist_update in place for a later resume.
        repository.writeNotLaunchedSinceLastUpdated();
        repository.deleteExistUpdate();
        // Unlike the install command, an update sets this only when no setting exists, so an
        // earlier choice is kept whatever the switches say. The driver notification below follows
        // the same rule.
        if (!repository.existLogTransmissionSetting())
          m_model->setLogTransmissionSetting(has(plugin::program_switch::logtransmission));
        // Same order as InstallCommand::installType: with both switches present the driver
        // installer wins and the type is 2.
        const int installType = has(plugin::program_switch::installedbydriverinstaller) ? 2
                                : has(plugin::program_switch::cdinstall)                ? 1
                                                                                        : 0;
        m_model->withPluginFramework([&](plugin::PluginFrameworkForN& framework) {
          lidra::LidraAPI::requestSetTessabandInstallType(framework, installType);
        });
        if (!repository.existUpdatableDriversNotificationSetting())
          m_model->setUpdatableDriversNotificationSetting(
              has(plugin::program_switch::updatabledriversnotification));
        details = ErrorDetails::noError();
        result = true;
      }
    }
    // Reached with true and false alike; an exception above skips it and leaves the earlier stored
    // result.
    m_model->m_repository->writeUpdateResult(result);
    return result;
  });
}

bool UpdatableDriverCheckCommand::execute(ErrorDetails& details) {
  const CommandSite site = TB_COMMAND_SITE;
  return runInCommandFrame(site, details, [&] {
    const std::wstring setting = m_model->getUpdatableDriversNotificationSetting();
    return runInMutexFrame(site, details, [&] {
      // A setting other than the notify value ends the run before the driver-check module is
      // asked.
      if (setting != kUpdatableDriversNotificationNotify) {
        details = ErrorDetails::noError();
        return false;
      }
      bool found = false;
      std::uint32_t processId = 0;
      m_model->withPluginFramework([&](plugin::PluginFrameworkForN& framework) {
        gasko::GaskoAPI::notifyUpdatableDriverCheckResult(framework, StringUtl::toUtf8(gasko::kModuleName),
                                                          found, processId);
      });
      // No driver found is no error: the record keeps the no_error that the mutex frame set. The
      // same holds when the notifier answers false below.
      if (!found) return false;
      bool notified = false;
      m_model->withPluginFramework([&](plugin::PluginFrameworkForN&) {
        notified = m_model->m_notifier_accessor->notifyUpdatableDriver(processId);
      });
      return notified;
    });
  });
}

}  // namespace tessaband::helmswardn

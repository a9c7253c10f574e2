/*
 * Applies the choices made in the main dialog without blocking the GUI thread. OK or a retry
 * copies the models into a Settings value, and startWorker hands it to one asynchronous task,
 * which updates the registration if asked and then writes the settings. The task leaves a screen
 * change in the mutex-guarded outcome and posts a notification. On the GUI thread,
 * receiveControllerNotification takes that outcome, joins the task and carries out the change. The
 * m_applying flag spans the whole trip, so no second task starts before the first one's outcome is
 * taken.
 */
#include "installer/helmswardn/screens/MainPanelController.h"

#include <exception>
#include <utility>

#include "common/Logging.h"
#include "flowui/ShowEventHandlers.h"
#include "installer/helmswardn/model/ModelAPI.h"
#include "installer/helmswardn/screens/panel_controller_creation.h"

namespace tessaband::helmswardn {

namespace {

// Model names and the values they hold share this list: the model named by kModeSelector, for
// example, holds one of the three mode names after it. Values are compared as exact text, so a
// different spelling simply does not match.
const wchar_t* const kModeSelector = L"update_settings_update_mode_selector";
const wchar_t* const kManualUpdate = L"update_settings_manual_update";
const wchar_t* const kAutoUpdateNotify = L"update_settings_auto_update_notify";
const wchar_t* const kAutoUpdate = L"update_settings_auto_update";
const wchar_t* const kDriversSelector = L"updatable_drivers_notification_update_mode_selector";
const wchar_t* const kDriversNotify = L"updatable_drivers_notification_setting_notify";
const wchar_t* const kLogSelector = L"log_transmission_participation_selector";
const wchar_t* const kLogParticipate = L"log_transmission_participation_participate";
const wchar_t* const kCancelMessage = L"set_autoupdate_setting_cancel_message";
const wchar_t* const kClosingModel = L"main_closing";
const wchar_t* const kClosingEnabled = L"closing_button_enabled";
const wchar_t* const kClosingDisabled = L"closing_button_disabled";
const wchar_t* const kCloseResult = L"maindialog_button_panel";

}  // namespace

std::shared_ptr<MainPanelController> MainPanelController::create(
    std::wstring panelId, std::shared_ptr<flowui::ViewModelContainer> models,
    std::shared_ptr<ModelAPI> modelApi, flowui::HandlerFactoryList factories) {
  return createPanelController<MainPanelController>(panelId, models, modelApi, panelId, models, modelApi,
                                                    std::move(factories));
}

MainPanelController::MainPanelController(std::wstring panelId,
                                         std::shared_ptr<flowui::ViewModelContainer> models,
                                         std::shared_ptr<ModelAPI> modelApi,
                                         flowui::HandlerFactoryList factories)
    : PanelController(std::move(panelId), std::move(models), std::move(factories)),
      m_modelApi(std::move(modelApi)) {
  // The panelId argument has been moved into the base class by now, hence m_name. OK's switch test
  // relies on the pre-show event, and the end of a worker's run relies on the controller
  // notification.
  m_handlerFactories.push_back(std::make_shared<flowui::PreShowHandlerFactory>(m_name));
  m_handlerFactories.push_back(std::make_shared<flowui::ReceiveControllerNotificationHandlerFactory>(m_name));

  registerEventCallback(L"main_ok_btn", [this](const flowui::UIEventPtr&) { onOk(); });
  // A completed installer download takes the same path as the user's close, so it is also ignored
  // while settings are being applied.
  registerEventCallback(L"download_installer_completed", [this](const flowui::UIEventPtr&) { onClosing(); });
  registerEventCallback(L"proxy_authentication_ok",
                        [this](const flowui::UIEventPtr&) { onProxyAuthenticationOk(); });
  registerEventCallback(L"proxy_authentication_cancel",
                        [this](const flowui::UIEventPtr&) { onProxyAuthenticationCancel(); });
  registerEventCallback(L"try_again_error_retry", [this](const flowui::UIEventPtr&) { onTryAgainRetry(); });
  registerEventCallback(L"try_again_error_cancel", [this](const flowui::UIEventPtr&) { onTryAgainCancel(); });
  registerEventCallback(L"cant_try_again_error_ok",
                        [this](const flowui::UIEventPtr&) { onCantTryAgainOk(); });
}

MainPanelController::~MainPanelController() {
  // The worker calls notifyControllerChange of this object: it must end before the object does.
  if (m_worker.valid()) m_worker.wait();
}

void MainPanelController::onPreShow(const flowui::UIEventPtr&) {
  std::wstring mode;
  // If the model cannot be read, the mode remembered earlier stays. A mode that was never read
  // counts as automatic in onOk, which tests only for the manual name.
  if (m_models->getString(kModeSelector, mode)) m_initialUpdateMode = mode;
}

void MainPanelController::onClosing() {
  // The close is dropped, not queued. After a successful run the dialog closes through the change
  // made by applySettings; otherwise closing takes a new request.
  if (m_applying) {
    TB_LOG_INFO(L"the settings are being applied; closing waits for their end");
    return;
  }
  requestClosePopup(kCloseResult);
}

void MainPanelController::onProxyAuthenticationOk() { retry(); }
void MainPanelController::onProxyAuthenticationCancel() { forgetProxyCredentials(); }
void MainPanelController::onTryAgainRetry() { retry(); }
void MainPanelController::onTryAgainCancel() { forgetProxyCredentials(); }
void MainPanelController::onCantTryAgainOk() { forgetProxyCredentials(); }

void MainPanelController::onOk() {
  if (m_applying) {
    TB_LOG_INFO(L"the settings are being applied; OK ignored");
    return;
  }
  const Settings settings = readSettings();
  // A switch is a change between manual and automatic; one between the two automatic modes is none.
  const bool switched =
      m_initialUpdateMode != kManualUpdate ? settings.mode == kManualUpdate : settings.mode != kManualUpdate;
  // From manual to notify the flag is true and the check gets registered; from notify to automatic
  // it is false and only the settings are written; from automatic to manual it is true and the
  // check gets unregistered.
  startWorker(settings, switched);
}

void MainPanelController::retry() {
  if (m_applying) {
    TB_LOG_INFO(L"the settings are being applied; retry ignored");
    return;
  }
  // A retry asks for the registration step even where OK's switch test would say no. It reads the
  // models again, so the mode now on view decides between registering and unregistering.
  startWorker(readSettings(), true);
}

void MainPanelController::forgetProxyCredentials() { m_modelApi->clearProxySetting(); }

// An unreadable mode model leaves the mode empty, which the registration step rejects as unknown.
// Each flag becomes true only if its model can be read and holds exactly the one positive name;
// other text counts as no.
MainPanelController::Settings MainPanelController::readSettings() const {
  Settings settings{L"", false, false};
  std::wstring value;
  if (m_models->getString(kModeSelector, value)) settings.mode = value;
  value.clear();
  settings.notifyDrivers = m_models->getString(kDriversSelector, value) && value == kDriversNotify;
  value.clear();
  settings.participate = m_models->getString(kLogSelector, value) && value == kLogParticipate;
  return settings;
}

void MainPanelController::setClosingButtons(const wchar_t* state) {
  m_models->setString(kClosingModel, state);
  m_models->revalidateAll();
}

void MainPanelController::startWorker(const Settings& settings, bool refreshFirst) {
  // Both steps come before the start, so the dialog is already locked when the task begins; the
  // outer catch undoes them if no task could be started.
  m_applying = true;
  setClosingButtons(kClosingDisabled);
  try {
    // The explicit launch policy matters: a deferred task would run inside wait(), on the GUI
    // thread. The settings are captured by value because the caller's object is gone soon after
    // this method returns.
    m_worker = std::async(std::launch::async, [this, settings, refreshFirst] {
      std::shared_ptr<ChangeScreenInfo> change;
      try {
        // Without the registration step the settings are written straight away. With it they are
        // written only if it succeeded, so a failed registration leaves the settings unwritten and
        // its error screen in change.
        if (!refreshFirst || refreshAutoUpdateSetting(settings.mode, change)) applySettings(settings, change);
      } catch (const std::exception& e) {
        TB_LOG_ERROR(L"applying the settings failed: " << logging::widen(e.what()));
        change.reset();
      } catch (...) {
        TB_LOG_ERROR(L"applying the settings failed: unknown exception");
        change.reset();
      }
      {
        // The outcome is stored and the lock released before the notification goes out, so the GUI
        // thread finds a complete outcome when it handles the event.
        MutexLock lock(m_outcomeMutex);
        m_outcome = std::move(change);
        m_outcomeReady = true;
      }
      try {
        notifyControllerChange();
      } catch (...) {
        TB_LOG_ERROR(L"the end of applying the settings could not be reported");
      }
    });
  } catch (...) {
    TB_LOG_ERROR(L"the settings worker could not start");
    m_applying = false;
    setClosingButtons(kClosingEnabled);
  }
}

void MainPanelController::receiveControllerNotification(const flowui::UIEventPtr&) {
  std::shared_ptr<ChangeScreenInfo> change;
  {
    MutexLock lock(m_outcomeMutex);
    // The flag, not the pointer, tells that a worker has ended, because an empty pointer is a
    // valid outcome too, for instance after an exception. A second notification for the same
    // outcome stops here.
    if (!m_outcomeReady) return;
    m_outcomeReady = false;
    change = std::move(m_outcome);
    m_outcome.reset();
  }
  // The notification is the worker's last step: this returns as soon as it has returned.
  if (m_worker.valid()) m_worker.wait();
  // Cleared only after the wait: a new start assigns to m_worker, and replacing the future of a
  // task that still runs would block until that task ends.
  m_applying = false;
  setClosingButtons(kClosingEnabled);
  if (!change) return;
  switch (change->kind) {
    case ChangeScreenInfo::Transition:
      requestTransition(change->target, change->parameter);
      break;
    case ChangeScreenInfo::ClosePopup:
      requestClosePopup(change->target);
      break;
    default:
      break;
  }
}

// True means that the settings may be written. An unknown mode returns false without setting a
// change, so the dialog stays open and only the log tells why.
bool MainPanelController::refreshAutoUpdateSetting(const std::wstring& mode,
                                                   std::shared_ptr<ChangeScreenInfo>& change) {
  if (mode == kAutoUpdate || mode == kAutoUpdateNotify) return registerAutoUpdate(change);
  if (mode == kManualUpdate) return unregisterAutoUpdate(change);
  TB_LOG_ERROR(L"unknown auto update setting");
  return false;
}

bool MainPanelController::registerAutoUpdate(std::shared_ptr<ChangeScreenInfo>& change) {
  result::Code result = result::code::set_autoupdate_setting_fail();
  error::ErrorDetails details = error::ErrorDetails::unspecifiedError();
  std::wstring version;
  result = m_modelApi->registerAutoUpdateCheck(version, details);
  // Both conditions must hold: a success code that comes with an error message still leads to the
  // error screen.
  if (result.isSuccess() && details.message() == error::message::no_error()) {
    // Without a program manager the version comparison is skipped, and the registration still
    // counts as successful.
    if (m_modelApi->m_program_manager && m_modelApi->m_program_manager->isOlderThan(version)) {
      // A newer product: the service starts the main program again for the automatic update.
      m_modelApi->reserveAutorun();
      if (m_modelApi->m_repository) m_modelApi->m_repository->writeExistUpdate();
    }
    return true;
  }
  change = createErrorScreenChange(result, details, kCancelMessage);
  return false;
}

bool MainPanelController::unregisterAutoUpdate(std::shared_ptr<ChangeScreenInfo>& change) {
  result::Code result = result::code::set_autoupdate_setting_fail();
  error::ErrorDetails details = error::ErrorDetails::unspecifiedError();
  result = m_modelApi->unregisterAutoUpdateCheck(details);
  // The message is tested before the code, so an error that brings its own details is shown with
  // them, whatever the code says.
  if (details.message() != error::message::no_error()) {
    change = createErrorScreenChange(result, details, kCancelMessage);
    return false;
  }
  if (!result.isSuccess()) {
    // A failure without an error message: still an error the user must see.
    TB_LOG_ERROR(L"unregistering the automatic update check failed: result=" << result.text());
    // The details hold the no-error message at this point, so unspecified ones take their place
    // for the error screen.
    change = createErrorScreenChange(result, error::ErrorDetails::unspecifiedError(), kCancelMessage);
    return false;
  }
  return true;
}

void MainPanelController::applySettings(const Settings& settings, std::shared_ptr<ChangeScreenInfo>& change) {
  if (m_modelApi->m_repository) m_modelApi->m_repository->writeAutoUpdateSetting(settings.mode);
  m_modelApi->setUpdatableDriversNotificationSetting(settings.notifyDrivers);
  m_modelApi->setLogTransmissionSetting(settings.participate);
  // Made last, so a request to close the dialog exists only when the calls before it returned
  // without an exception.
  change = std::make_shared<ChangeScreenInfo>(kCloseResult, ChangeScreenInfo::ClosePopup);
}

}  // namespace tessaband::helmswardn

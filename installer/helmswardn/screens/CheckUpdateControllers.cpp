/*
 * Runs the update check behind two screens, the check_update dialog and the launch splash, and
 * turns its outcome into the next screen. onStart resets the screen's models and calls
 * startRequest, onProgress moves the bar, and onCompleted disables closing and hands the answer to
 * checkUpdatableProgramList. That method stores a good outcome in m_pendingScreenChange for later,
 * but passes an error screen to applyScreenChange at once. The screens differ in where they go
 * when there is nothing to update, and the splash also has a path that sends no request.
 */
#include "installer/helmswardn/screens/CheckUpdateControllers.h"

#include <cstdint>
#include <string>
#include <utility>

#include "common/Logging.h"
#include "installer/helmswardn/model/ModelAPI.h"
#include "installer/helmswardn/model/ProgramManager.h"
#include "installer/helmswardn/model/Repository.h"
#include "installer/helmswardn/model/TessabandUpdater.h"
#include "installer/helmswardn/screens/ProgramListFill.h"
#include "installer/helmswardn/screens/panel_controller_creation.h"
#include "wording/LangDBManager.h"

namespace tessaband::helmswardn {

namespace {

using flowui::ViewModelContainer;

// The cancel dialog's question, the same whether it is opened by a pause or from an error screen.
constexpr const wchar_t* kCancelMessage = L"check_update_cancel_message";
constexpr const wchar_t* kEnabled = L"closing_button_enabled";
constexpr const wchar_t* kDisabled = L"closing_button_disabled";

template <typename T>
std::shared_ptr<T> makeController(const std::wstring& id, std::shared_ptr<ViewModelContainer> models,
                                  std::shared_ptr<ModelAPI> model, flowui::HandlerFactoryList factories) {
  // models and model are copied because both the helper and the constructor take them; only
  // factories, passed once, can be moved.
  return createPanelController<T>(id, models, model, id, models, model, std::move(factories));
}

}  // namespace

// ---- shared by both screens ----

void CheckUpdateCommonPanelController::startRequest() {
  std::function<void()> notifier = getModelChangeNotifier();
  std::shared_ptr<RequestManipulator> manipulator;
  std::shared_ptr<RequestResponseReceiver> receiver;
  // Without an updater, or when the request does not start, the method returns before touching the
  // members, so they keep what they held.
  if (!m_modelApi->m_updater ||
      !m_modelApi->m_updater->downloadUpdateInfoAsync(notifier, manipulator, receiver))
    return;
  // A handle already set is kept: starting again does not replace the first one.
  if (!m_manipulator) m_manipulator = manipulator;
  if (!m_responseReceiver) m_responseReceiver = receiver;
}

void CheckUpdateCommonPanelController::onPaused() { requestTransition(L"cancel_dialog", kCancelMessage); }

void CheckUpdateCommonPanelController::onInterrupted() { requestClosePopup(m_closeResult); }

void CheckUpdateCommonPanelController::onError(const result::Code code, const error::ErrorDetails details) {
  // This block has to stay ahead of the call below; in the reverse order the error screen's change
  // would be the pending one and the forced update would be refused.
  if (details.message() == error::message::server_is_need_update_version()) {
    requestClosePopupAndTransition(L"forcibly_update_program", L"");
  }
  // After the forced update this request comes while this panel's change is pending: the dialog
  // controller refuses it, and only the forced update opens.
  applyScreenChange(createErrorScreenChange(code, details, kCancelMessage));
}

void CheckUpdateCommonPanelController::checkUpdatableProgramList(
    const std::shared_ptr<RequestResponseReceiver>& receiver, const ChangeScreenInfo& defaultChange) {
  SoftInfoResult pair;
  // Tested from left to right, so a null receiver or info is not dereferenced, and pair is used
  // only after getResult has answered true.
  if (!receiver || !receiver->getInfo() || !receiver->getInfo()->getResult(pair)) {
    const error::ErrorDetails details(error::code::file_not_exists(), L"ubek.json is not exists");
    TB_LOG_ERROR(details.output_log());
    applyScreenChange(createErrorScreenChange(result::code::check_update_fail(), details, kCancelMessage));
    return;
  }
  // Starts as a failure, so an answer with either half of the pair missing ends on the error
  // screen without a branch of its own.
  error::ErrorDetails failure = error::ErrorDetails::unspecifiedError();
  if (pair.first && pair.second) {
    // When the installed program is not older than the offered version, noError stands for
    // "nothing to update" and leads to defaultChange below.
    if (!m_modelApi->m_program_manager->isOlderThan(pair.first->getVersion())) {
      failure = error::ErrorDetails::noError();
    } else {
      std::wstring updateInfoPath;
      const result::Code code =
          m_modelApi->m_updater->extractUpdateInfoJson(pair.second, updateInfoPath, failure);
      if (code.isSuccess()) {
        const auto rows =
            m_modelApi->m_program_manager->getUpdatableProgramListFromUpdateInfo(updateInfoPath);
        // The wording directory is derived from the extracted file's path, so this can only follow
        // the extraction. It also comes before the change to updatable_program is stored, so that
        // screen opens with the new wording in place. Without a wording manager the list is still
        // filled.
        if (m_modelApi->m_lang_db_manager) {
          m_modelApi->m_lang_db_manager->overlayWording(m_modelApi->getWordingDirectoryPath(updateInfoPath));
        }
        fillUpdatableProgramList(m_models, rows);
        m_pendingScreenChange = std::make_shared<ChangeScreenInfo>(
            L"updatable_program", ChangeScreenInfo::ClosePopupAndTransition, L"");
        return;
      }
    }
  }
  // The message in failure decides here, not the result code: after a failed extraction, the
  // details it filled in choose the error screen.
  if (failure.message() == error::message::no_error()) {
    // Stored as a copy, since both callers pass a temporary that is gone once onCompleted returns.
    m_pendingScreenChange = std::make_shared<ChangeScreenInfo>(defaultChange);
    return;
  }
  applyScreenChange(createErrorScreenChange(result::code::check_update_fail(), failure, kCancelMessage));
}

// ---- check_update ----

CheckUpdatePanelController::CheckUpdatePanelController(const std::wstring& id,
                                                       std::shared_ptr<ViewModelContainer> models,
                                                       std::shared_ptr<ModelAPI> model,
                                                       flowui::HandlerFactoryList factories)
    : CheckUpdateCommonPanelController(id, std::move(models), std::move(model), std::move(factories), L"") {}

std::shared_ptr<CheckUpdatePanelController> CheckUpdatePanelController::create(
    const std::wstring& id, std::shared_ptr<ViewModelContainer> models, std::shared_ptr<ModelAPI> model,
    flowui::HandlerFactoryList factories) {
  return makeController<CheckUpdatePanelController>(id, std::move(models), std::move(model),
                                                    std::move(factories));
}

void CheckUpdatePanelController::onStart() {
  m_models->setString(L"check_update_closing", kEnabled);
  m_models->setString(L"check_update_progress_message", L"check_update_progress_message_check_update");
  m_models->setString(L"check_update_progress_bar", L"0");
  m_models->revalidateAll();
  // Comes before startRequest, so that the request begins with the proxy setting cleared.
  m_modelApi->clearProxySetting();
  startRequest();
}

void CheckUpdatePanelController::onProgress(const AsyncProgress progress) {
  m_models->setString(L"check_update_progress_bar", progress.getProgressText());
  m_models->revalidateAll();
}

void CheckUpdatePanelController::onCompleted(const std::shared_ptr<RequestResponseReceiver> receiver) {
  // The models show the finished state before the answer is evaluated, which may still extract and
  // read files.
  m_models->setString(L"check_update_closing", kDisabled);
  m_models->setString(L"check_update_progress_bar", L"100");
  m_models->revalidateAll();
  checkUpdatableProgramList(
      receiver, ChangeScreenInfo(L"latest_tessaband", ChangeScreenInfo::ClosePopupAndTransition, L""));
}

// ---- launch_program ----

LaunchSplashPanelController::LaunchSplashPanelController(const std::wstring& id,
                                                         std::shared_ptr<ViewModelContainer> models,
                                                         std::shared_ptr<ModelAPI> model,
                                                         flowui::HandlerFactoryList factories)
    : CheckUpdateCommonPanelController(id, std::move(models), std::move(model), std::move(factories),
                                       L"launch_program") {}

std::shared_ptr<LaunchSplashPanelController> LaunchSplashPanelController::create(
    const std::wstring& id, std::shared_ptr<ViewModelContainer> models, std::shared_ptr<ModelAPI> model,
    flowui::HandlerFactoryList factories) {
  return makeController<LaunchSplashPanelController>(id, std::move(models), std::move(model),
                                                     std::move(factories));
}

void LaunchSplashPanelController::onStart() {
  // A repeated start does nothing; otherwise it would set the bar back and send a second request.
  if (m_started) return;
  m_started = true;
  m_models->setString(L"launch_program_closing", kEnabled);
  m_models->setString(L"launch_program_progress_message", L"launch_program_progress_message_launching");
  m_models->setString(L"launch_program_progress_bar", L"0");
  m_models->revalidateAll();
  const auto& repository = m_modelApi->m_repository;
  // The marker is deleted as soon as it is found, so updated_program is shown once and the next
  // launch takes the request branch. A missing repository takes that branch too.
  if (repository && repository->readNotLaunchedSinceLastUpdated()) {
    m_models->setString(L"launch_program_closing", kDisabled);
    m_models->setString(L"launch_program_progress_bar", L"100");
    repository->deleteNotLaunchedSinceLastUpdated();
    m_pendingScreenChange = std::make_shared<ChangeScreenInfo>(
        L"updated_program", ChangeScreenInfo::ClosePopupAndTransition, L"");
    requestViewUpdate();
    // No request runs in this branch, so no completion will follow to carry out the stored change;
    // the notification has to be scheduled here.
    scheduleControllerNotification();
  } else {
    m_models->setString(L"launch_program_progress_bar", L"10");
    m_modelApi->clearProxySetting();
    startRequest();
  }
  m_models->revalidateAll();
}

void LaunchSplashPanelController::onProgress(const AsyncProgress progress) {
  try {
    // Maps 0 to 100 percent onto 10 to 100, because onStart has already set the bar to 10: 0 gives
    // 10, 50 gives 55, 100 gives 100. Multiplying first matters in integer arithmetic, as dividing
    // first would give 0 for every value below 100.
    const std::uint32_t shown = progress.getPercent() * 90U / 100U + 10U;
    m_models->setString(L"launch_program_progress_bar", std::to_wstring(shown));
    m_models->setString(L"launch_program_progress_message", L"launch_program_progress_message_check_update");
    m_models->revalidateAll();
  } catch (...) {
    // The exception ends here, so a failed update of the display does not reach the caller.
    TB_LOG_ERROR(L"unspecified error");
  }
}

void LaunchSplashPanelController::onCompleted(const std::shared_ptr<RequestResponseReceiver> receiver) {
  m_models->setString(L"launch_program_closing", kDisabled);
  m_models->setString(L"launch_program_progress_bar", L"100");
  // Set here as well, for a request that completes before any progress was reported.
  m_models->setString(L"launch_program_progress_message", L"launch_program_progress_message_check_update");
  m_models->revalidateAll();
  // With nothing to update the splash closes with the result launch_program, the same text its
  // constructor hands to the base class.
  checkUpdatableProgramList(receiver, ChangeScreenInfo(L"launch_program", ChangeScreenInfo::ClosePopup, L""));
}

}  // namespace tessaband::helmswardn

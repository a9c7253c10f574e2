/*
 * Drives the setup download from the first request to the launch of the setup program, showing its
 * state through model strings. onStart resets the models and calls startRequest, which keeps the
 * manipulator and the receiver in members inherited from the base. Progress then moves the bar and
 * picks the phase texts; completion reads the setup path from the receiver, runs the installer and
 * leaves the outcome in m_pendingScreenChange. A pause asks the cancel question, while an error
 * opens its screen at once.
 */
#include "installer/helmswardn/screens/DownloadInstallerPanelController.h"

#include <utility>

#include "common/Logging.h"
#include "installer/helmswardn/model/ModelAPI.h"
#include "installer/helmswardn/model/TessabandInstaller.h"
#include "installer/helmswardn/model/TessabandUpdater.h"
#include "installer/helmswardn/screens/panel_controller_creation.h"

namespace tessaband::helmswardn {

namespace {

// Wording id of the cancel question, used for a pause and also handed along with every error
// screen built here.
constexpr const wchar_t* kCancelMessage = L"download_installer_cancel_message";
constexpr const wchar_t* kClosing = L"download_installer_closing";
constexpr const wchar_t* kBar = L"download_installer_progress_bar";
constexpr const wchar_t* kMessage = L"download_installer_progress_message";
constexpr const wchar_t* kSubmessage = L"download_installer_progress_submessage";
// kPercent, like kSubmessage, serves as model name and as value: the model is then set to its own
// name.
constexpr const wchar_t* kPercent = L"download_installer_progress_percent";

// The engine's percent: the refresh up to 20, the package from 20 to 100, the extraction at 100.
constexpr std::uint32_t kInformationEnd = 20;
// Reached only at the very end: 99 still shows the package text, 100 the extraction text.
constexpr std::uint32_t kExtraction = 100;

}  // namespace

DownloadInstallerPanelController::DownloadInstallerPanelController(
    const std::wstring& id, std::shared_ptr<flowui::ViewModelContainer> models,
    std::shared_ptr<ModelAPI> model, flowui::HandlerFactoryList factories)
    : NetworkAccessPanelController(id, std::move(models), std::move(model), std::move(factories),
                                   L"download_installer") {}

std::shared_ptr<DownloadInstallerPanelController> DownloadInstallerPanelController::create(
    const std::wstring& id, std::shared_ptr<flowui::ViewModelContainer> models,
    std::shared_ptr<ModelAPI> model, flowui::HandlerFactoryList factories) {
  return createPanelController<DownloadInstallerPanelController>(id, models, model, id, models, model,
                                                                 std::move(factories));
}

void DownloadInstallerPanelController::onStart() {
  m_models->setString(kClosing, L"closing_button_enabled");
  m_models->setString(kBar, L"0");
  m_models->setString(kMessage, L"download_installer_progress_message_getinfo");
  m_models->setString(kSubmessage, L"");
  m_models->setString(kPercent, kPercent);
  m_models->revalidateAll();
  // Comes before startRequest, so that the new request starts from the cleared proxy setting.
  m_modelApi->clearProxySetting();
  startRequest();
}

// The phase follows from the percent alone: 20 still counts as information, 21 to 99 as package,
// 100 as extraction. The bar takes the progress text unscaled.
void DownloadInstallerPanelController::onProgress(const AsyncProgress progress) {
  m_models->setString(kBar, progress.getProgressText());
  const std::uint32_t percent = progress.getPercent();
  if (percent <= kInformationEnd) {
    m_models->setString(kMessage, L"download_installer_progress_message_getinfo");
    m_models->setString(kSubmessage, L"");
  } else if (percent < kExtraction) {
    m_models->setString(kMessage, L"download_installer_progress_message_getfile");
    m_models->setString(kSubmessage, kSubmessage);
    // The megabyte models are written in this phase only; the other two empty the submessage
    // instead.
    m_models->setString(L"downloaded_mbytes", progress.getDownloadedMBytes());
    m_models->setString(L"download_mbytes", progress.getDownloadMBytes());
  } else {
    m_models->setString(kMessage, L"download_installer_progress_message_extractfile");
    m_models->setString(kSubmessage, L"");
  }
  m_models->revalidateAll();
}

void DownloadInstallerPanelController::onCompleted(const std::shared_ptr<RequestResponseReceiver> receiver) {
  m_models->setString(kBar, L"100");
  // Disabled before the launch below.
  m_models->setString(kClosing, L"closing_button_disabled");
  m_models->revalidateAll();
  std::wstring setupPath;
  // Without a receiver or its info the path stays empty, so the one check below covers these cases
  // and an empty result alike.
  if (receiver && receiver->getInfo()) receiver->getInfo()->getResult(setupPath);
  if (setupPath.empty()) {
    const error::ErrorDetails details(error::code::file_not_exists(), L"setup.exe is not exists");
    TB_LOG_ERROR(details.output_log());
    // Both failures carry the result code launch_installer_fail; the error code in the details
    // tells a missing file from a failed launch.
    m_pendingScreenChange =
        createErrorScreenChange(result::code::launch_installer_fail(), details, kCancelMessage);
    return;
  }
  // A missing installer object counts as a failed launch and falls through to the error below.
  if (m_modelApi->m_installer && m_modelApi->m_installer->run(setupPath)) {
    m_pendingScreenChange = std::make_shared<ChangeScreenInfo>(L"download_installer_completed",
                                                               ChangeScreenInfo::ClosePopup, L"");
    return;
  }
  const error::ErrorDetails details(error::code::launch_setup_failed(), L"setup.exe can't be launched");
  TB_LOG_ERROR(details.output_log());
  m_pendingScreenChange =
      createErrorScreenChange(result::code::launch_installer_fail(), details, kCancelMessage);
}

void DownloadInstallerPanelController::onPaused() { requestTransition(L"cancel_dialog", kCancelMessage); }

// This result differs from "download_installer_completed", which tells the opener that the setup
// program was launched.
void DownloadInstallerPanelController::onInterrupted() { requestClosePopup(L"download_installer"); }

void DownloadInstallerPanelController::onError(const result::Code code, const error::ErrorDetails details) {
  // Applied at once, whereas onCompleted only leaves its change pending.
  applyScreenChange(createErrorScreenChange(code, details, kCancelMessage));
}

void DownloadInstallerPanelController::startRequest() {
  std::function<void()> notifier = getModelChangeNotifier();
  std::shared_ptr<RequestManipulator> manipulator;
  std::shared_ptr<RequestResponseReceiver> receiver;
  if (!m_modelApi->m_updater ||
      !m_modelApi->m_updater->downloadTessabandInstallerAsync(notifier, manipulator, receiver)) {
    return;
  }
  // Each pointer is stored only while its member is empty, so one that is already set is kept.
  if (!m_manipulator) m_manipulator = manipulator;
  if (!m_responseReceiver) m_responseReceiver = receiver;
}

}  // namespace tessaband::helmswardn

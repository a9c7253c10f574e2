#pragma once
// The installer download "download_installer": shows the phase of the download (information,
// package with its megabytes, extraction) and, once the setup program is in, hands it to the
// delayed-execution plug-in and closes with "download_installer_completed", so that the program
// ends and the setup program can run.
#include <memory>
#include <string>

#include "installer/helmswardn/screens/NetworkAccessPanelController.h"

namespace tessaband::helmswardn {

class DownloadInstallerPanelController : public NetworkAccessPanelController {
 public:
  // Close result: "download_installer".
  DownloadInstallerPanelController(const std::wstring& id, std::shared_ptr<flowui::ViewModelContainer> models,
                                   std::shared_ptr<ModelAPI> model, flowui::HandlerFactoryList factories);
  static std::shared_ptr<DownloadInstallerPanelController> create(
      const std::wstring& id, std::shared_ptr<flowui::ViewModelContainer> models,
      std::shared_ptr<ModelAPI> model, flowui::HandlerFactoryList factories);
  ~DownloadInstallerPanelController() override = default;

  void onStart() override;
  void onProgress(const AsyncProgress progress) override;
  // Launches the setup program (on the GUI thread: the launcher's waits are bounded) and keeps the
  // change that follows: the closing result, or the error screen of a missing or unlaunchable setup.
  void onCompleted(const std::shared_ptr<RequestResponseReceiver> receiver) override;
  void onPaused() override;
  void onInterrupted() override;
  void onError(const result::Code code, const error::ErrorDetails details) override;
  void startRequest() override;
};

}  // namespace tessaband::helmswardn

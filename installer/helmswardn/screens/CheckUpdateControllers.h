#pragma once
// The two screens that run the update check and decide, once its answer is in, which screen
// follows: the splash "launch_program" at every start, and "check_update" opened from the main
// dialog. Both share the request, the pause and error reactions and the reading of the result.
//
// The result: the updatable list when the product is older than the offered version and the update
// information could be unpacked (the package's wording is laid over the installed one first), the
// screen's default change when it is up to date, an error screen otherwise.
#include <memory>
#include <string>

#include "installer/helmswardn/screens/NetworkAccessPanelController.h"

namespace tessaband::helmswardn {

class CheckUpdateCommonPanelController : public NetworkAccessPanelController {
 public:
  using NetworkAccessPanelController::NetworkAccessPanelController;
  ~CheckUpdateCommonPanelController() override = default;

  // Posts the update check with this panel's model-change notifier.
  void startRequest() override;
  // Asks whether to cancel the check.
  void onPaused() override;
  // Closes with the close result.
  void onInterrupted() override;
  // "server_is_need_update_version" closes this popup and opens the forced update (the error screen
  // asked for next is then refused, as this panel's change is pending); any other error opens its
  // error screen.
  void onError(const result::Code code, const error::ErrorDetails details) override;

  // Reads the completed check and sets the pending change, or opens an error screen at once.
  void checkUpdatableProgramList(const std::shared_ptr<RequestResponseReceiver>& receiver,
                                 const ChangeScreenInfo& defaultChange);
};

class CheckUpdatePanelController : public CheckUpdateCommonPanelController {
 public:
  // Close result: empty.
  CheckUpdatePanelController(const std::wstring& id, std::shared_ptr<flowui::ViewModelContainer> models,
                             std::shared_ptr<ModelAPI> model, flowui::HandlerFactoryList factories);
  static std::shared_ptr<CheckUpdatePanelController> create(
      const std::wstring& id, std::shared_ptr<flowui::ViewModelContainer> models,
      std::shared_ptr<ModelAPI> model, flowui::HandlerFactoryList factories);
  ~CheckUpdatePanelController() override = default;

  void onStart() override;
  void onProgress(const AsyncProgress progress) override;
  void onCompleted(const std::shared_ptr<RequestResponseReceiver> receiver) override;
};

class LaunchSplashPanelController : public CheckUpdateCommonPanelController {
 public:
  // Close result: "launch_program".
  LaunchSplashPanelController(const std::wstring& id, std::shared_ptr<flowui::ViewModelContainer> models,
                              std::shared_ptr<ModelAPI> model, flowui::HandlerFactoryList factories);
  static std::shared_ptr<LaunchSplashPanelController> create(
      const std::wstring& id, std::shared_ptr<flowui::ViewModelContainer> models,
      std::shared_ptr<ModelAPI> model, flowui::HandlerFactoryList factories);
  ~LaunchSplashPanelController() override = default;

  // Once per controller: the result list after an update (no check), else the check.
  void onStart() override;
  // The bar runs from 10 to 100 over the check's 0 to 100.
  void onProgress(const AsyncProgress progress) override;
  void onCompleted(const std::shared_ptr<RequestResponseReceiver> receiver) override;

 private:
  bool m_started = false;
};

}  // namespace tessaband::helmswardn

#pragma once
// The controller of the main dialog's button panel "maindialog_button_panel". OK applies the three
// settings pages: the update mode (switching between manual and automatic registers or
// unregisters the download module's automatic update check first), the driver-update notification
// and the consent to log transmission; then the main dialog closes, which ends the program. The
// error and proxy dialogs that a failed registration opens answer here.
//
// The engine calls behind OK and the retries wait for other processes (the download module up to
// its answer limit, the log-transmission plug-in up to two minutes), so they run in the order given
// below on one worker, never on the GUI thread. The values are read from the models on the GUI
// thread first. While the worker runs, the dialog's closing buttons are disabled (its closing model
// "main_closing") and OK, the retries and closing are ignored; its outcome comes back as a
// controller notification, on which the GUI thread enables the buttons again and opens the error
// screen or closes the dialog. The destructor waits for the worker.
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "common/ThreadAnnotations.h"
#include "flowui/PanelController.h"
#include "installer/helmswardn/screens/ChangeScreenInfo.h"

namespace tessaband::helmswardn {

class ModelAPI;

class MainPanelController : public flowui::PanelController {
 public:
  // What OK applies, as read from the models.
  struct Settings {
    std::wstring mode;   // "update_settings_update_mode_selector"
    bool notifyDrivers;  // the driver-notification page says "updatable_drivers_notification_setting_notify"
    bool participate;    // the log-transmission page says "log_transmission_participation_participate"
  };

  // Null without a model facade or when the construction throws.
  static std::shared_ptr<MainPanelController> create(std::wstring panelId,
                                                     std::shared_ptr<flowui::ViewModelContainer> models,
                                                     std::shared_ptr<ModelAPI> modelApi,
                                                     flowui::HandlerFactoryList factories);

  // Adds the pre-show and controller-notification handler factories and registers OK, the download
  // result and the five dialog answers.
  MainPanelController(std::wstring panelId, std::shared_ptr<flowui::ViewModelContainer> models,
                      std::shared_ptr<ModelAPI> modelApi, flowui::HandlerFactoryList factories);
  // Waits for a running worker.
  ~MainPanelController() override;

  // Remembers the update mode on view, for OK's switch test.
  void onPreShow(const flowui::UIEventPtr& event) override;
  // Closes the main dialog with "maindialog_button_panel" without applying anything; ignored while
  // the worker runs.
  void onClosing() override;
  // Applies the outcome of a finished worker.
  void receiveControllerNotification(const flowui::UIEventPtr& event) override;

  virtual void onProxyAuthenticationOk();      // retry
  virtual void onProxyAuthenticationCancel();  // forget the proxy credentials
  virtual void onTryAgainRetry();              // retry
  virtual void onTryAgainCancel();             // forget the proxy credentials
  virtual void onCantTryAgainOk();             // forget the proxy credentials

  // Applies the settings, (un)registering the automatic update check first when the mode switched
  // between manual and automatic since the pre-show.
  void onOk();

  // The worker's steps. Each leaves the screen change it ends with in `change` (an error screen or
  // the dialog's close) instead of requesting it; an empty change changes no screen.
  bool refreshAutoUpdateSetting(const std::wstring& mode, std::shared_ptr<ChangeScreenInfo>& change);
  bool registerAutoUpdate(std::shared_ptr<ChangeScreenInfo>& change);
  bool unregisterAutoUpdate(std::shared_ptr<ChangeScreenInfo>& change);
  void applySettings(const Settings& settings, std::shared_ptr<ChangeScreenInfo>& change);

  // True while a worker runs (GUI thread).
  bool isApplying() const { return m_applying; }

 protected:
  std::shared_ptr<ModelAPI> m_modelApi;
  std::wstring m_initialUpdateMode;

 private:
  Settings readSettings() const;
  // Retry: the registration for the mode on view, then the settings.
  void retry();
  void forgetProxyCredentials();
  // Disables the closing buttons and starts the worker: the registration step when `refreshFirst`,
  // then, when it succeeded or was not asked, the settings.
  void startWorker(const Settings& settings, bool refreshFirst);
  void setClosingButtons(const wchar_t* state);

  bool m_applying = false;  // GUI thread only
  std::future<void> m_worker;
  Mutex m_outcomeMutex;  // between the worker and the GUI thread
  bool m_outcomeReady GUARDED_BY(m_outcomeMutex) = false;
  std::shared_ptr<ChangeScreenInfo> m_outcome GUARDED_BY(m_outcomeMutex);
};

}  // namespace tessaband::helmswardn

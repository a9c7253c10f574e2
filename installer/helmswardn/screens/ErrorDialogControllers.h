#pragma once
// The controllers of the four small dialogs that open over a screen whose operation needs the
// user's answer, and hand that answer back to it as their closing result:
//   - "try_again_error": an error a retry may mend; retry, or cancel after asking;
//   - "cant_try_again_error": any other error; OK;
//   - "cancel_dialog": the yes/no question before an operation is given up;
//   - "proxy_authentication_dialog": the proxy's credentials; OK (user id, password and the save
//     choice go into the engine's shared proxy setting) or cancel after asking.
// The error and proxy dialogs get the error as a SubDialogEventData text for their parameter, the
// cancel dialog the wording id of its question. Everything runs on the GUI thread.
//
// The password lives only in the dialog's model and the engine's proxy setting: the pre-show empties
// the field and nothing here logs a model value.
#include <memory>
#include <string>

#include "flowui/PanelController.h"

namespace tessaband::helmswardn {

class ModelAPI;

class TryAgainErrorPanelController : public flowui::PanelController {
 public:
  TryAgainErrorPanelController(std::wstring id, std::shared_ptr<flowui::ViewModelContainer> models,
                               std::shared_ptr<ModelAPI> model, flowui::HandlerFactoryList factories);
  // The controller with its pre-show handler and callbacks; null without a ModelAPI or when
  // construction throws.
  static std::shared_ptr<TryAgainErrorPanelController> create(
      const std::wstring& id, std::shared_ptr<flowui::ViewModelContainer> models,
      std::shared_ptr<ModelAPI> model, flowui::HandlerFactoryList factories);
  ~TryAgainErrorPanelController() override = default;

  // Shows the error of the parameter and keeps its cancel question.
  void onPreShow(const flowui::UIEventPtr& event) override;
  // Asks the kept cancel question before giving up.
  void onClosing() override;

  const std::wstring& getCancelMessage() const { return m_cancelMessage; }

 private:
  std::shared_ptr<ModelAPI> m_model;
  std::wstring m_cancelMessage;
};

class CantTryAgainErrorPanelController : public flowui::PanelController {
 public:
  CantTryAgainErrorPanelController(std::wstring id, std::shared_ptr<flowui::ViewModelContainer> models,
                                   std::shared_ptr<ModelAPI> model, flowui::HandlerFactoryList factories);
  static std::shared_ptr<CantTryAgainErrorPanelController> create(
      const std::wstring& id, std::shared_ptr<flowui::ViewModelContainer> models,
      std::shared_ptr<ModelAPI> model, flowui::HandlerFactoryList factories);
  ~CantTryAgainErrorPanelController() override = default;

  void onPreShow(const flowui::UIEventPtr& event) override;
  // Closes with "cant_try_again_error_ok".
  void onClosing() override;

 private:
  std::shared_ptr<ModelAPI> m_model;
};

class CancelPanelController : public flowui::PanelController {
 public:
  CancelPanelController(std::wstring id, std::shared_ptr<flowui::ViewModelContainer> models,
                        std::shared_ptr<ModelAPI> model, flowui::HandlerFactoryList factories);
  static std::shared_ptr<CancelPanelController> create(const std::wstring& id,
                                                       std::shared_ptr<flowui::ViewModelContainer> models,
                                                       std::shared_ptr<ModelAPI> model,
                                                       flowui::HandlerFactoryList factories);
  ~CancelPanelController() override = default;

  // The question is the parameter.
  void onPreShow(const flowui::UIEventPtr& event) override;
  // The closing button answers "cancel_no".
  void onClosing() override;

 private:
  std::shared_ptr<ModelAPI> m_model;
};

class ProxyAuthPanelController : public flowui::PanelController {
 public:
  ProxyAuthPanelController(std::wstring id, std::shared_ptr<flowui::ViewModelContainer> models,
                           std::shared_ptr<ModelAPI> model, flowui::HandlerFactoryList factories);
  static std::shared_ptr<ProxyAuthPanelController> create(const std::wstring& id,
                                                          std::shared_ptr<flowui::ViewModelContainer> models,
                                                          std::shared_ptr<ModelAPI> model,
                                                          flowui::HandlerFactoryList factories);
  ~ProxyAuthPanelController() override = default;

  // The first or the second message (credentials were given before), the proxy's address and an
  // empty password field.
  void onPreShow(const flowui::UIEventPtr& event) override;
  void onClosing() override;
  // Stores the typed credentials into the shared proxy setting when all three fields read, then
  // closes with "proxy_authentication_ok" in every case.
  void onOk();
  // Empties the fields and closes with "proxy_authentication_cancel"; the proxy setting stays.
  void onCancel();

  const std::wstring& getCancelMessage() const { return m_cancelMessage; }

 private:
  std::shared_ptr<ModelAPI> m_model;
  std::wstring m_cancelMessage;
};

}  // namespace tessaband::helmswardn

/*
 * Offers the forced update: the yes button replaces this dialog with the installer download, and
 * closing it reports the dialog's own name as the result.
 */
#include "installer/helmswardn/screens/ForcibilyUpdateProgramPanelController.h"

#include <utility>

#include "installer/helmswardn/screens/panel_controller_creation.h"

namespace tessaband::helmswardn {

std::shared_ptr<ForcibilyUpdateProgramPanelController> ForcibilyUpdateProgramPanelController::create(
    std::wstring panelId, std::shared_ptr<flowui::ViewModelContainer> models,
    std::shared_ptr<ModelAPI> modelApi, flowui::HandlerFactoryList factories) {
  // The id, the models and the facade each appear twice in this call, so they are passed as
  // copies: moving one could leave its other use empty. The factories appear once and can be
  // moved.
  return createPanelController<ForcibilyUpdateProgramPanelController>(panelId, models, modelApi, panelId,
                                                                      models, modelApi, std::move(factories));
}

ForcibilyUpdateProgramPanelController::ForcibilyUpdateProgramPanelController(
    std::wstring panelId, std::shared_ptr<flowui::ViewModelContainer> models,
    std::shared_ptr<ModelAPI> modelApi, flowui::HandlerFactoryList factories)
    : PanelController(std::move(panelId), std::move(models), std::move(factories)),
      m_modelApi(std::move(modelApi)) {
  // Runs only when the event arrives, so capturing this in the constructor is enough.
  registerEventCallback(L"forcibly_update_program_yes_btn", [this](const flowui::UIEventPtr&) {
    requestClosePopupAndTransition(L"download_installer", L"");
  });
}

void ForcibilyUpdateProgramPanelController::onClosing() { requestClosePopup(L"forcibly_update_program"); }

}  // namespace tessaband::helmswardn

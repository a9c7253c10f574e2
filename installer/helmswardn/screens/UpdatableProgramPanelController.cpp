/*
 * Handles the two ways out of the list of available updates. The update button goes on to the
 * download, while closing reports "updatable_program" to the parent, and both put the default
 * wording back first through one shared helper.
 */
#include "installer/helmswardn/screens/UpdatableProgramPanelController.h"

#include <utility>

#include "installer/helmswardn/model/ModelAPI.h"
#include "installer/helmswardn/screens/panel_controller_creation.h"
#include "wording/LangDBManager.h"

namespace tessaband::helmswardn {

namespace {
// Does nothing without a ModelAPI or a wording manager, so both exits still go on to their
// request.
void restoreDefaultWording(const std::shared_ptr<ModelAPI>& modelApi) {
  if (modelApi && modelApi->m_lang_db_manager) modelApi->m_lang_db_manager->restoreDefaultWording();
}
}  // namespace

std::shared_ptr<UpdatableProgramPanelController> UpdatableProgramPanelController::create(
    std::wstring panelId, std::shared_ptr<flowui::ViewModelContainer> models,
    std::shared_ptr<ModelAPI> modelApi, flowui::HandlerFactoryList factories) {
  return createPanelController<UpdatableProgramPanelController>(panelId, models, modelApi, panelId, models,
                                                                modelApi, std::move(factories));
}

UpdatableProgramPanelController::UpdatableProgramPanelController(
    std::wstring panelId, std::shared_ptr<flowui::ViewModelContainer> models,
    std::shared_ptr<ModelAPI> modelApi, flowui::HandlerFactoryList factories)
    : PanelController(std::move(panelId), std::move(models), std::move(factories)),
      m_modelApi(std::move(modelApi)) {
  registerEventCallback(L"updatable_program_update_btn", [this](const flowui::UIEventPtr&) {
    // Restored before the request, so the next dialog does not start with the wording laid over
    // for this one.
    restoreDefaultWording(m_modelApi);
    requestClosePopupAndTransition(L"download_installer", L"");
  });
}

void UpdatableProgramPanelController::onClosing() {
  restoreDefaultWording(m_modelApi);
  // TopLevelDummyPanelController registers this result name and answers it with the main page.
  requestClosePopup(L"updatable_program");
}

}  // namespace tessaband::helmswardn

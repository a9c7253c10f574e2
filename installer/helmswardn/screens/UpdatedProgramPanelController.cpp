/*
 * Fills the list of updated programs just before its dialog shows, and reports "updated_program"
 * when it closes. The constructor has to add the pre-show handler factory for the filling step to
 * be reached.
 */
#include "installer/helmswardn/screens/UpdatedProgramPanelController.h"

#include <utility>

#include "flowui/ShowEventHandlers.h"
#include "installer/helmswardn/model/ModelAPI.h"
#include "installer/helmswardn/screens/ProgramListFill.h"
#include "installer/helmswardn/screens/panel_controller_creation.h"

namespace tessaband::helmswardn {

std::shared_ptr<UpdatedProgramPanelController> UpdatedProgramPanelController::create(
    std::wstring panelId, std::shared_ptr<flowui::ViewModelContainer> models,
    std::shared_ptr<ModelAPI> modelApi, flowui::HandlerFactoryList factories) {
  return createPanelController<UpdatedProgramPanelController>(panelId, models, modelApi, panelId, models,
                                                              modelApi, std::move(factories));
}

UpdatedProgramPanelController::UpdatedProgramPanelController(
    std::wstring panelId, std::shared_ptr<flowui::ViewModelContainer> models,
    std::shared_ptr<ModelAPI> modelApi, flowui::HandlerFactoryList factories)
    : PanelController(std::move(panelId), std::move(models), std::move(factories)),
      m_modelApi(std::move(modelApi)) {
  m_handlerFactories.push_back(std::make_shared<flowui::PreShowHandlerFactory>(m_name));
}

// The ModelAPI is used without a test, so the controller has to come from create, which yields
// null when there is none.
void UpdatedProgramPanelController::onPreShow(const flowui::UIEventPtr&) {
  fillUpdatedProgramList(m_models, m_modelApi->getUpdatedProgramList());
  // Runs after the filling, so that the rules are checked against the new rows.
  m_models->revalidateAll();
}

// The root controller waits for this exact name to open the main page.
void UpdatedProgramPanelController::onClosing() { requestClosePopup(L"updated_program"); }

}  // namespace tessaband::helmswardn

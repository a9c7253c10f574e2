/*
 * Refreshes the main dialog's first page before it is shown. The constructor registers a pre-show
 * handler, whose event leads to onPreShow, and that writes the message and the program list into
 * the view models shared with the views.
 */
#include "installer/helmswardn/screens/AvailableProgramPanelController.h"

#include <utility>

#include "flowui/ShowEventHandlers.h"
#include "installer/helmswardn/model/ModelAPI.h"
#include "installer/helmswardn/screens/ProgramListFill.h"
#include "installer/helmswardn/screens/panel_controller_creation.h"

namespace tessaband::helmswardn {

std::shared_ptr<AvailableProgramPanelController> AvailableProgramPanelController::create(
    std::wstring panelId, std::shared_ptr<flowui::ViewModelContainer> models,
    std::shared_ptr<ModelAPI> modelApi, flowui::HandlerFactoryList factories) {
  // The first three arguments are the helper's own; from the second panelId on they match the
  // constructor's parameters.
  return createPanelController<AvailableProgramPanelController>(panelId, models, modelApi, panelId, models,
                                                                modelApi, std::move(factories));
}

AvailableProgramPanelController::AvailableProgramPanelController(
    std::wstring panelId, std::shared_ptr<flowui::ViewModelContainer> models,
    std::shared_ptr<ModelAPI> modelApi, flowui::HandlerFactoryList factories)
    : PanelController(std::move(panelId), std::move(models), std::move(factories)),
      m_modelApi(std::move(modelApi)) {
  // Reads m_name because panelId has already been moved into the base class.
  m_handlerFactories.push_back(std::make_shared<flowui::PreShowHandlerFactory>(m_name));
}

void AvailableProgramPanelController::onPreShow(const flowui::UIEventPtr& event) {
  // The parameter is itself the message's wording id; an empty one keeps the message shown before.
  if (event && !event->m_value.empty())
    m_models->setString(L"available_program_check_update_message", event->m_value);
  // Filled before revalidateAll, so that one pass covers both the message and the list.
  fillAvailableProgramList(m_models, m_modelApi->getAvailableProgramList());
  m_models->revalidateAll();
}

}  // namespace tessaband::helmswardn

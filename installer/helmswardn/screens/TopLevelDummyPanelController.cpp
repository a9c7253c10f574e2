/*
 * Steers the top level of the GUI from a panel that shows nothing itself. Its pre-show step opens
 * the splash, and the callbacks registered in the constructor map the name of each closed dialog
 * to the next move: on to the main page, or the end of the run through the base class's onClosing.
 */
#include "installer/helmswardn/screens/TopLevelDummyPanelController.h"

#include <utility>

#include "flowui/ShowEventHandlers.h"
#include "installer/helmswardn/screens/panel_controller_creation.h"

namespace tessaband::helmswardn {

namespace {
const wchar_t* const kMainPage = L"available_program";
const wchar_t* const kCheckUpdateMessage = L"available_program_check_update_message";
}  // namespace

std::shared_ptr<TopLevelDummyPanelController> TopLevelDummyPanelController::create(
    std::wstring panelId, std::shared_ptr<flowui::ViewModelContainer> models,
    std::shared_ptr<ModelAPI> modelApi, flowui::HandlerFactoryList factories) {
  // The id, the models and the ModelAPI are needed twice, by the helper and by the constructor, so
  // they are copied; only the factories, passed once, are moved.
  return createPanelController<TopLevelDummyPanelController>(panelId, models, modelApi, panelId, models,
                                                             modelApi, std::move(factories));
}

TopLevelDummyPanelController::TopLevelDummyPanelController(std::wstring panelId,
                                                           std::shared_ptr<flowui::ViewModelContainer> models,
                                                           std::shared_ptr<ModelAPI> modelApi,
                                                           flowui::HandlerFactoryList factories)
    : PanelController(std::move(panelId), std::move(models), std::move(factories)),
      m_modelApi(std::move(modelApi)) {
  // Uses m_name because panelId has already been moved from.
  m_handlerFactories.push_back(std::make_shared<flowui::PreShowHandlerFactory>(m_name));

  // The parameter is captured by copy, since the callback runs long after this constructor has
  // returned.
  const auto toMainPage = [this](const std::wstring& parameter) {
    return [this, parameter](const flowui::UIEventPtr&) { requestTransition(kMainPage, parameter); };
  };
  registerEventCallback(L"launch_program", toMainPage(L""));
  registerEventCallback(L"updated_program", toMainPage(L""));
  // These three results also name the update message on the main page.
  registerEventCallback(L"updatable_program", toMainPage(kCheckUpdateMessage));
  registerEventCallback(L"forcibly_update_program", toMainPage(kCheckUpdateMessage));
  registerEventCallback(L"download_installer", toMainPage(kCheckUpdateMessage));
  // Closing the root dialog ends the GUI run.
  registerEventCallback(L"download_installer_completed", [this](const flowui::UIEventPtr&) { onClosing(); });
  registerEventCallback(L"maindialog_button_panel", [this](const flowui::UIEventPtr&) { onClosing(); });
}

// The splash's own result comes back under the same name.
void TopLevelDummyPanelController::onPreShow(const flowui::UIEventPtr&) {
  requestTransition(L"launch_program", L"");
}

}  // namespace tessaband::helmswardn

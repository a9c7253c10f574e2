#pragma once
// The controller of the hidden root panel "toplevel_dummy_panel": it opens the splash when the flow
// starts, and it is the parent that receives the closing result of every dialog opened over the
// root, sending the user to the main dialog's first page or ending the GUI run.
#include <memory>
#include <string>

#include "flowui/PanelController.h"

namespace tessaband::helmswardn {

class ModelAPI;

class TopLevelDummyPanelController : public flowui::PanelController {
 public:
  // Null without a model facade or when the construction throws.
  static std::shared_ptr<TopLevelDummyPanelController> create(
      std::wstring panelId, std::shared_ptr<flowui::ViewModelContainer> models,
      std::shared_ptr<ModelAPI> modelApi, flowui::HandlerFactoryList factories);

  // Adds the pre-show handler factory and registers the seven closing results.
  TopLevelDummyPanelController(std::wstring panelId, std::shared_ptr<flowui::ViewModelContainer> models,
                               std::shared_ptr<ModelAPI> modelApi, flowui::HandlerFactoryList factories);
  ~TopLevelDummyPanelController() override = default;

  // Opens the splash "launch_program".
  void onPreShow(const flowui::UIEventPtr& event) override;

 private:
  std::shared_ptr<ModelAPI> m_modelApi;  // kept, not used
};

}  // namespace tessaband::helmswardn

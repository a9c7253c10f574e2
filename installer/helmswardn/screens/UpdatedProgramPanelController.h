#pragma once
// The dialog "updated_program": the result list shown at the first start after an update.
#include <memory>
#include <string>

#include "flowui/PanelController.h"

namespace tessaband::helmswardn {

class ModelAPI;

class UpdatedProgramPanelController : public flowui::PanelController {
 public:
  // Null without a model facade or when the construction throws.
  static std::shared_ptr<UpdatedProgramPanelController> create(
      std::wstring panelId, std::shared_ptr<flowui::ViewModelContainer> models,
      std::shared_ptr<ModelAPI> modelApi, flowui::HandlerFactoryList factories);

  UpdatedProgramPanelController(std::wstring panelId, std::shared_ptr<flowui::ViewModelContainer> models,
                                std::shared_ptr<ModelAPI> modelApi, flowui::HandlerFactoryList factories);
  ~UpdatedProgramPanelController() override = default;

  // Fills the list from the engine.
  void onPreShow(const flowui::UIEventPtr& event) override;
  // Closes with "updated_program".
  void onClosing() override;

 private:
  std::shared_ptr<ModelAPI> m_modelApi;
};

}  // namespace tessaband::helmswardn

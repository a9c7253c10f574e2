#pragma once
// The dialog "forcibly_update_program": the server requires the product to be updated first. Yes
// opens the installer download in its place; closing leaves with "forcibly_update_program".
#include <memory>
#include <string>

#include "flowui/PanelController.h"

namespace tessaband::helmswardn {

class ModelAPI;

class ForcibilyUpdateProgramPanelController : public flowui::PanelController {
 public:
  // Null without a model facade or when the construction throws.
  static std::shared_ptr<ForcibilyUpdateProgramPanelController> create(
      std::wstring panelId, std::shared_ptr<flowui::ViewModelContainer> models,
      std::shared_ptr<ModelAPI> modelApi, flowui::HandlerFactoryList factories);

  ForcibilyUpdateProgramPanelController(std::wstring panelId,
                                        std::shared_ptr<flowui::ViewModelContainer> models,
                                        std::shared_ptr<ModelAPI> modelApi,
                                        flowui::HandlerFactoryList factories);
  ~ForcibilyUpdateProgramPanelController() override = default;

  void onClosing() override;

 private:
  std::shared_ptr<ModelAPI> m_modelApi;
};

}  // namespace tessaband::helmswardn

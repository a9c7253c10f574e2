#pragma once
// The dialog "updatable_program": the programs that the update check found newer versions of, filled
// by the check before the dialog opens. Both ways out restore the default wording first, which the
// check laid the downloaded wording over.
#include <memory>
#include <string>

#include "flowui/PanelController.h"

namespace tessaband::helmswardn {

class ModelAPI;

class UpdatableProgramPanelController : public flowui::PanelController {
 public:
  // Null without a model facade or when the construction throws.
  static std::shared_ptr<UpdatableProgramPanelController> create(
      std::wstring panelId, std::shared_ptr<flowui::ViewModelContainer> models,
      std::shared_ptr<ModelAPI> modelApi, flowui::HandlerFactoryList factories);

  UpdatableProgramPanelController(std::wstring panelId, std::shared_ptr<flowui::ViewModelContainer> models,
                                  std::shared_ptr<ModelAPI> modelApi, flowui::HandlerFactoryList factories);
  ~UpdatableProgramPanelController() override = default;

  // Restores the default wording and closes with "updatable_program".
  void onClosing() override;

 private:
  std::shared_ptr<ModelAPI> m_modelApi;
};

}  // namespace tessaband::helmswardn

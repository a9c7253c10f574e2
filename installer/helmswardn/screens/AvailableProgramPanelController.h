#pragma once
// The main dialog's first page "available_program": the programs available, with their installed
// versions and update dates, and the message shown after an update question or download that
// ended without an update.
#include <memory>
#include <string>

#include "flowui/PanelController.h"

namespace tessaband::helmswardn {

class ModelAPI;

class AvailableProgramPanelController : public flowui::PanelController {
 public:
  // Null without a model facade or when the construction throws.
  static std::shared_ptr<AvailableProgramPanelController> create(
      std::wstring panelId, std::shared_ptr<flowui::ViewModelContainer> models,
      std::shared_ptr<ModelAPI> modelApi, flowui::HandlerFactoryList factories);

  AvailableProgramPanelController(std::wstring panelId, std::shared_ptr<flowui::ViewModelContainer> models,
                                  std::shared_ptr<ModelAPI> modelApi, flowui::HandlerFactoryList factories);
  ~AvailableProgramPanelController() override = default;

  // Takes a non-empty transition parameter as the message and fills the list from the engine.
  void onPreShow(const flowui::UIEventPtr& event) override;

 private:
  std::shared_ptr<ModelAPI> m_modelApi;
};

}  // namespace tessaband::helmswardn

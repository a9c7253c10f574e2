#pragma once
// The factory of a program-specific panel controller: it makes a T through T::create from the
// panel id, the shared model container and the ModelAPI, with the panel's handler factories.
#include <memory>
#include <string>
#include <utility>

#include "flowui/PanelController.h"

namespace tessaband::helmswardn {

class ModelAPI;

template <typename T>
class SpecialPanelControllerFactory : public flowui::PanelControllerFactory {
 public:
  SpecialPanelControllerFactory(std::wstring id, std::shared_ptr<flowui::ViewModelContainer> models,
                                std::shared_ptr<ModelAPI> model)
      : flowui::PanelControllerFactory(std::move(id), std::move(models)), m_model(std::move(model)) {}
  ~SpecialPanelControllerFactory() override = default;

  // The controller, or null (no ModelAPI, or its construction failed).
  std::shared_ptr<flowui::PanelController> create(flowui::HandlerFactoryList factories) override {
    return T::create(m_name, m_models, m_model, std::move(factories));
  }

  const std::shared_ptr<ModelAPI>& getModel() const { return m_model; }

 private:
  std::shared_ptr<ModelAPI> m_model;
};

}  // namespace tessaband::helmswardn

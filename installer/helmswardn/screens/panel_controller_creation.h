#pragma once
// The common frame of the screens' creation functions: no controller without a model facade or a
// model container, and none when the construction throws (the exception stays inside, logged).
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "common/Logging.h"
#include "flowui/ViewModel.h"

namespace tessaband::helmswardn {

class ModelAPI;

template <typename Controller, typename... Args>
std::shared_ptr<Controller> createPanelController(const std::wstring& panelId,
                                                  const std::shared_ptr<flowui::ViewModelContainer>& models,
                                                  const std::shared_ptr<ModelAPI>& modelApi, Args&&... args) {
  if (!modelApi || !models) {
    TB_LOG_ERROR(L"panel=" << panelId << L" no controller: "
                           << (modelApi ? L"no models" : L"no model facade"));
    return nullptr;
  }
  try {
    return std::make_shared<Controller>(std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"panel=" << panelId << L" no controller: " << logging::widen(e.what()));
  } catch (...) {
    TB_LOG_ERROR(L"panel=" << panelId << L" no controller: unknown exception");
  }
  return nullptr;
}

}  // namespace tessaband::helmswardn

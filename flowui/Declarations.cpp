/*
 * Builds the declaration tree from the bottom up and flattens its panel names. Panels go into
 * frames, and frames and sub-dialogs into dialogs. Since each append stores a copy, a panel has to
 * be filled before its frame takes it, and a frame before its dialog does. The copies still point
 * to the same models, which tie the finished tree together.
 */
#include "flowui/Declarations.h"

#include <algorithm>
#include <utility>

#include "flowui/UIConstants.h"

namespace tessaband::flowui {

// ---- PanelInfo ----

PanelInfo::PanelInfo(const ID& id, std::shared_ptr<ViewModelContainer> models,
                     PanelControllerFactory* controllerFactory, std::shared_ptr<LangDB> langDB)
    : m_name(id.getName()),
      m_xrcName(id.getXrcName()),
      m_models(std::move(models)),
      m_controllerFactory(controllerFactory),
      m_langDB(std::move(langDB)) {}

PanelInfo& PanelInfo::appendItem(const std::shared_ptr<Component>& component,
                                 const std::shared_ptr<ComponentHandlerFactory>& handlerFactory) {
  // Both lists grow together or not at all, so entry i of one belongs to entry i of the other.
  if (component && handlerFactory) {
    m_components.push_back(component);
    m_handlerFactories.push_back(handlerFactory);
  }
  return *this;
}

// ---- FrameInfo ----

FrameInfo::FrameInfo(std::wstring name, std::wstring firstPanel, FrameViewFactoryIF* frameViewFactory)
    : m_name(std::move(name)), m_firstPanel(std::move(firstPanel)), m_frameViewFactory(frameViewFactory) {}

FrameInfo& FrameInfo::appendPanelInfo(const PanelInfo& panel) {
  m_panels.push_back(panel);
  return *this;
}

std::vector<std::wstring> FrameInfo::getPanelNames() const {
  std::vector<std::wstring> panelNames;
  panelNames.reserve(m_panels.size());
  for (const auto& panel : m_panels) panelNames.push_back(panel.getName());
  return panelNames;
}

// ---- DialogInfo ----

DialogInfo::DialogInfo(const ID& id, std::shared_ptr<ViewModelContainer> models,
                       const std::wstring& closingId)
    : m_name(id.getName()), m_xrcName(id.getXrcName()), m_models(std::move(models)) {
  // Two dialogs built over one container with the same closing id therefore share one closing
  // model.
  if (m_models && m_models->getModel(closingId, m_closingModel)) return;
  m_closingModel = std::make_shared<SingleSelectListModel>(
      closingId, names::closing_button_enabled,
      std::vector<SingleSelectListModel::Choice>{
          {names::closing_button_enabled, std::make_shared<NullConstraint>()},
          {names::closing_button_disabled, std::make_shared<NullConstraint>()},
      },
      std::make_shared<NullConstraint>());
  // Without a container the model is reachable only through this dialog and its copies.
  if (m_models) m_models->addModel(m_closingModel);
}

DialogInfo& DialogInfo::appendFrameInfo(const FrameInfo& frame) {
  m_frames.push_back(frame);
  return *this;
}

DialogInfo& DialogInfo::appendSubDialogInfo(const DialogInfo& dialog) {
  m_subDialogs.push_back(dialog);
  return *this;
}

DialogInfo& DialogInfo::useApplicationIcon() {
  m_iconName = names::application_icon;
  return *this;
}

std::vector<std::wstring> DialogInfo::getPanelNames() const {
  std::vector<std::wstring> panelNames;
  for (const auto& frame : m_frames) {
    const auto frameNames = frame.getPanelNames();
    panelNames.insert(panelNames.end(), frameNames.begin(), frameNames.end());
  }
  // std::unique drops only adjacent equals, so the sort has to come first: frames with panels b, a
  // and a give b, a, a, then a, a, b, then a, b.
  std::sort(panelNames.begin(), panelNames.end(), StringUtl::Utf16Less());
  panelNames.erase(std::unique(panelNames.begin(), panelNames.end()), panelNames.end());
  return panelNames;
}

// The container starts empty, so the constructor creates the closing model here, and copies share
// it. Static initializers in other source files can't rely on this object being built yet.
const DialogInfo g_errorDialogInfo(ID(names::error_dialog, names::common_dialog),
                                   std::make_shared<ViewModelContainer>(), names::error_dialog_closing);

}  // namespace tessaband::flowui

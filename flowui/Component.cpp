/*
 * Carries the work shared by the components of a panel: finding their windows by name suffix,
 * styling and labelling them, and bringing them in line with the model. initialize prepares
 * freshly loaded controls and calls the derived bind; refresh then applies visibility, enabling,
 * available values and tooltip before the derived update. A refresh can be skipped when a derived
 * class supplies a state string equal to the last one for the same window. The tooltip key is
 * shared between the model's attribute and the component, and a difference between the two
 * triggers new tooltips.
 */
#include "flowui/Component.h"

#include <wx/textctrl.h>
#include <wx/tooltip.h>
#include <wx/xrc/xmlres.h>

#include "common/StringUtl.h"
#include "flowui/FlowWindows.h"
#include "flowui/UIFonts.h"

namespace tessaband::flowui {

namespace {

const char* const kLabelSuffix = "_label";
const char* const kTooltipSuffix = "_tooltip";
const char* const kImageSuffix = "_image";

// How long a tooltip stays up, and how long the pointer rests before it comes.
constexpr long kTooltipAutoPopMs = 20000;
constexpr long kTooltipDelayMs = 500;

}  // namespace

Component::Component(const std::wstring& xrcName, const std::wstring& name, std::shared_ptr<LangDB> wording,
                     std::shared_ptr<ViewModel> model, bool translated)
    : m_xrcNameUtf8(StringUtl::toUtf8(xrcName)),
      m_xrcName(xrcName),
      m_name(name),
      m_translated(translated),
      m_wording(std::move(wording)),
      m_model(std::move(model)),
      m_tooltipKey(xrcName + L"_tooltip") {
  // Both sides start with the same key, so refreshTooltipKey does nothing until the attribute is
  // changed.
  if (m_model) m_model->setAttribute(m_xrcName, m_tooltipKey);
}

Component::~Component() = default;

bool Component::hasCreateArguments(const std::wstring& xrcName, const std::wstring& name,
                                   const std::shared_ptr<LangDB>& wording,
                                   const std::shared_ptr<ViewModel>& model) {
  return !xrcName.empty() && !name.empty() && wording && model;
}

void Component::send(std::uint32_t type, const std::wstring& itemId, const std::wstring& value) {
  // Events raised before setEventSender has been called are dropped silently.
  if (!m_eventSender) return;
  m_eventSender->send(std::make_shared<const UIEvent>(itemId, type, value));
}

// Finding controls

wxWindow* Component::findControl(wxWindow* window, const std::string& name) {
  if (!window || name.empty()) return nullptr;
  return wxWindow::FindWindowByName(wxString::FromUTF8(name.c_str()), window);
}

wxWindow* Component::findLabelControl(wxWindow* window, const std::string& name) {
  return findControl(window, name + kLabelSuffix);
}

wxWindow* Component::findTooltipControl(wxWindow* window, const std::string& name) {
  return findControl(window, name + kTooltipSuffix);
}

wxWindow* Component::findImageControl(wxWindow* window, const std::string& name) {
  return findControl(window, name + kImageSuffix);
}

// GetXRCID assigns a new id to a name it has not met, so an unknown name yields an id that no
// window carries rather than an error.
int Component::xrcIdOf(const std::string& name) { return wxXmlResource::GetXRCID(wxString::FromUTF8(name)); }

wxWindow* Component::findControlByXrcId(wxWindow* window, const std::string& name) {
  if (!window || name.empty()) return nullptr;
  return window->FindWindow(xrcIdOf(name));
}

std::vector<wxWindow*> Component::collectControls(wxWindow* window, const std::string& name) {
  std::vector<wxWindow*> controls;
  if (!window) return controls;
  for (wxWindow* control : {findControl(window, name), findLabelControl(window, name),
                            findTooltipControl(window, name), findImageControl(window, name)}) {
    if (control) controls.push_back(control);
  }
  return controls;
}

// Virtual operations of the base

bool Component::isFocusable(wxWindow* window) {
  try {
    wxWindow* control = findControl(window, m_xrcNameUtf8);
    return control && control->CanAcceptFocusFromKeyboard();
  } catch (...) {
    return false;
  }
}

void Component::setFocus(wxWindow* window) {
  try {
    wxWindow* control = findControl(window, m_xrcNameUtf8);
    if (!control) return;
    control->SetFocusFromKbd();
    if (auto* field = dynamic_cast<wxTextCtrl*>(control)) field->SelectAll();
  } catch (...) {
  }
}

std::vector<std::wstring> Component::getAvailableValues() { return {}; }

void Component::setAvailableValues(wxWindow* /*window*/, const std::vector<std::wstring>& values) {
  // refresh compares against this member. An override that does not store the list here would be
  // called again at each refresh of a visible item whose values differ from the stored ones.
  m_availableValues = values;
}

void Component::applyFont(wxWindow* window, const std::string& xrcNameUtf8) {
  try {
    if (!window) return;
    const wxFont font = createComponentFont();
    for (wxWindow* control : collectControls(window, xrcNameUtf8)) control->SetFont(font);
  } catch (...) {
  }
}

void Component::applyColor(wxWindow* /*window*/, const std::string& /*xrcNameUtf8*/) {}

void Component::arrangeControls(wxWindow* /*window*/) {}

// The panel's calls

void Component::initialize(wxWindow* window) {
  try {
    if (!window) return;
    m_refreshedState.reset();  // the first refresh of these controls is a whole one
    applyFont(window, m_xrcNameUtf8);
    updateLabel(window, m_xrcNameUtf8);
    updateTooltip(window, m_xrcNameUtf8);
    applyColor(window, m_xrcNameUtf8);
    applyLabelColor(window, m_xrcNameUtf8);
    bind(window);
    // Comes after the font and bind, because both can change the size of a control that the
    // placement measures.
    arrangeControls(window);
    setAvailableValues(window, getAvailableValues());
  } catch (...) {
  }
}

std::optional<std::wstring> Component::refreshState() { return std::nullopt; }

std::wstring Component::commonRefreshState() const {
  std::wstring value;
  // The marker keeps a model without a value distinct from one that holds an empty string.
  if (!m_model->getString(value)) value = L"\x1";
  std::wstring tooltip;
  m_model->getAttribute(m_xrcName, tooltip);
  std::wstring state = value;
  // The null characters separate the fields, so that text moving from one field to the next cannot
  // give the same state. Value "check", shown and enabled, tooltip key "a_tooltip" and generation
  // 3 give "check", null, "--a_tooltip", null, "3".
  state += L'\0';
  state += m_model->isHidden() ? L'h' : L'-';
  state += m_model->isDisabled() ? L'd' : L'-';
  state += tooltip;
  state += L'\0';
  // A new wording generation changes the state even when the model stays the same, so texts are
  // then shown afresh.
  state += std::to_wstring(m_wording ? m_wording->generation() : 0);
  return state;
}

void Component::refresh(wxWindow* window) {
  try {
    if (!window) return;
    std::optional<std::wstring> state = refreshState();
    // The weak window reference turns null when its window is destroyed, so a new window at the
    // same address is not mistaken for the refreshed one. Without a state this test fails and the
    // whole refresh runs.
    if (state && state == m_refreshedState && m_refreshedWindow.get() == window) return;
    // Forgotten before the work starts: if a step throws, no state remains and the next refresh
    // runs in full.
    m_refreshedState.reset();
    const std::vector<wxWindow*> controls = collectControls(window, m_xrcNameUtf8);
    wxWindow* tooltipIcon = findTooltipControl(window, m_xrcNameUtf8);
    if (m_model->isHidden()) {
      for (wxWindow* control : controls) {
        // Looked up again for each control, because Navigate may have moved the focus to another
        // control of the same set, which a later pass then handles.
        wxWindow* focus = wxWindow::FindFocus();
        // The focus is moved on while the control is still visible and enabled; otherwise it could
        // stay on a hidden control or be lost.
        if (focus && (focus == control || control->IsDescendant(focus))) control->Navigate();
        control->Disable();
        control->Hide();
      }
    } else {
      for (wxWindow* control : controls) control->Show();
      const bool disabled = m_model->isDisabled();
      for (wxWindow* control : controls) {
        // A disabled item keeps its tooltip icon enabled, so that its tooltip can still be read.
        control->Enable(!disabled || control == tooltipIcon);
      }
      // Available values are compared only while the item is shown; changes made while it is
      // hidden are picked up by the first refresh that shows it.
      const std::vector<std::wstring> available = getAvailableValues();
      if (available != m_availableValues) setAvailableValues(window, available);
    }
    refreshTooltipKey(window);
    update(window);
    // The state is recorded only after update has returned, and it is the one read at the start,
    // so a model change made during the refresh still shows as a difference next time.
    if (state) {
      m_refreshedWindow = window;
      m_refreshedState = std::move(state);
    }
  } catch (...) {
  }
}

void Component::notifyPreShow(wxWindow* window) {
  try {
    if (window) onPreShow(window);
  } catch (...) {
  }
}

void Component::notifyPostShow(wxWindow* window) {
  try {
    if (window) onPostShow(window);
  } catch (...) {
  }
}

void Component::notifyHide(wxWindow* window) {
  try {
    if (window) onHide(window);
  } catch (...) {
  }
}

// Captions, tooltips and colours

void Component::updateLabel(wxWindow* window, const std::string& name) {
  try {
    wxWindow* caption = findLabelControl(window, name);
    if (!caption || !m_wording) return;
    // The window name doubles as the wording key: for the name "volume" both are "volume_label".
    caption->SetLabel(wxString(m_wording->lookup(StringUtl::fromUtf8(name + kLabelSuffix), {})));
  } catch (...) {
  }
}

void Component::updateTooltip(wxWindow* window, const std::string& name) {
  try {
    if (!findTooltipControl(window, name) || !m_wording) return;
    // These two settings are global to wxToolTip and affect the tooltips of the whole application.
    wxToolTip::SetAutoPop(kTooltipAutoPopMs);
    wxToolTip::SetDelay(kTooltipDelayMs);
    const wxString text(m_wording->lookup(m_tooltipKey, {}));
    for (wxWindow* control : collectControls(window, name)) {
      // An existing tooltip object only gets new text, so calling this again for a changed key is
      // fine.
      if (wxToolTip* tip = control->GetToolTip()) {
        tip->SetTip(text);
      } else {
        control->SetToolTip(text);
      }
    }
  } catch (...) {
  }
}

void Component::applyLabelColor(wxWindow* window, const std::string& name) {
  try {
    if (!hasNonBlackTextOnWhite(window)) return;
    if (wxWindow* caption = findLabelControl(window, name)) caption->SetForegroundColour(*wxBLACK);
  } catch (...) {
  }
}

void Component::refreshTooltipKey(wxWindow* window) {
  try {
    // Without an icon the stored key stays as it was, even if the attribute has changed.
    if (!findTooltipControl(window, m_xrcNameUtf8)) return;
    std::wstring key;
    if (!m_model->getAttribute(m_xrcName, key) || key == m_tooltipKey) return;
    // Must be stored first, since updateTooltip looks up the text by this member.
    m_tooltipKey = key;
    updateTooltip(window, m_xrcNameUtf8);
  } catch (...) {
  }
}

// Texts

std::wstring Component::getText(const std::wstring& key, const Placeholders& placeholders) const {
  // An untranslated component returns the key as it is and ignores the placeholders.
  if (!m_translated || !m_wording) return key;
  return m_wording->lookup(key, placeholders);
}

std::wstring Component::getOwnText() const { return getText(m_name, {}); }

std::wstring Component::getTextInContext(const std::wstring& key, const Placeholders& placeholders) const {
  if (!m_translated || !m_wording) return key;
  return m_wording->lookupWithContext(m_name, key, placeholders);
}

// The middle classes

SingleSelectListComponent::SingleSelectListComponent(const std::wstring& xrcName, const std::wstring& name,
                                                     std::shared_ptr<LangDB> wording,
                                                     std::shared_ptr<SingleSelectListModel> model)
    : Component(xrcName, name, std::move(wording), model, model && model->isTranslated()),
      m_listModel(std::move(model)) {}

std::vector<std::wstring> SingleSelectListComponent::getAvailableValues() {
  std::vector<std::wstring> values;
  if (!m_listModel) return values;
  for (const auto& choice : m_listModel->getChoices()) {
    // A choice without a constraint is kept. Of a, b and c with b disabled, the result is a, c.
    if (choice.constraint && choice.constraint->isDisabled()) continue;
    values.push_back(choice.value);
  }
  return values;
}

// The base is built before the member, so it gets its copy of the model, and isTranslated is
// asked, before the pointer is moved away. A null model counts as untranslated.
StringComponent::StringComponent(const std::wstring& xrcName, const std::wstring& name,
                                 std::shared_ptr<LangDB> wording, std::shared_ptr<StringModel> model)
    : Component(xrcName, name, std::move(wording), model, model && model->isTranslated()),
      m_stringModel(std::move(model)) {}

ModelTableComponent::ModelTableComponent(const std::wstring& xrcName, const std::wstring& name,
                                         std::shared_ptr<LangDB> wording,
                                         std::shared_ptr<ModelTableModel> model)
    : Component(xrcName, name, std::move(wording), model, model && model->isTranslated()),
      m_tableModel(std::move(model)) {}

}  // namespace tessaband::flowui

/*
 * Three label components share one path: update finds the wxStaticText, reads the models, builds
 * the whole text and hands it to showText, which touches the control only on a difference. When
 * the control is missing or the main model cannot be read, update returns early and the old label
 * stays. The subclasses differ in what joins the text, a detail line or filled placeholders, and
 * both extend refreshState with the models that their update reads besides the main one.
 */
#include "flowui/StaticText.h"

#include <wx/stattext.h>

#include <utility>

#include "flowui/FlowWindows.h"

namespace tessaband::flowui {

// ---- StaticText ----

std::shared_ptr<Component> StaticText::create(const std::wstring& xrcName, const std::wstring& name,
                                              std::shared_ptr<LangDB> wording,
                                              std::shared_ptr<StringModel> model, const wxFont& font) {
  return createChecked<StaticText>(xrcName, name, std::move(wording), std::move(model), font);
}

StaticText::StaticText(const std::wstring& xrcName, const std::wstring& name, std::shared_ptr<LangDB> wording,
                       std::shared_ptr<StringModel> model, const wxFont& font)
    : StringComponent(xrcName, name, std::move(wording), std::move(model)), m_font(font) {}

// Takes the XRC name as a parameter because applyColor looks up the name its caller passes, while
// update uses the component's own.
wxStaticText* StaticText::findText(wxWindow* window, const std::string& xrcNameUtf8) const {
  return dynamic_cast<wxStaticText*>(findControlByXrcId(window, xrcNameUtf8));
}

void StaticText::showText(wxStaticText* text, const std::wstring& label) {
  const wxString shown(label);
  // Equal text is not set again: no flicker, and a wrapped label keeps its lines.
  if (text->GetLabel() != shown) text->SetLabel(shown);
}

void StaticText::bind(wxWindow* /*window*/) {}

void StaticText::update(wxWindow* window) {
  try {
    wxStaticText* text = findText(window, m_xrcNameUtf8);
    if (!text) return;
    std::wstring value;
    if (!m_model->getString(value)) return;
    showText(text, getText(value, {}));
  } catch (...) {
  }
}

std::optional<std::wstring> StaticText::refreshState() { return commonRefreshState(); }

void StaticText::onPreShow(wxWindow* /*window*/) {}

void StaticText::onPostShow(wxWindow* /*window*/) {}

void StaticText::onHide(wxWindow* /*window*/) {}

void StaticText::applyFont(wxWindow* window, const std::string& xrcNameUtf8) {
  try {
    // An invalid font leaves the controls with the font they have; a null window has no controls
    // to collect.
    if (!window || !m_font.IsOk()) return;
    for (wxWindow* control : collectControls(window, xrcNameUtf8)) control->SetFont(m_font);
  } catch (...) {
  }
}

void StaticText::applyColor(wxWindow* window, const std::string& xrcNameUtf8) {
  try {
    if (!hasNonBlackTextOnWhite(window)) return;
    if (wxStaticText* text = findText(window, xrcNameUtf8)) text->SetForegroundColour(*wxBLACK);
  } catch (...) {
  }
}

// ---- ErrorMessageText ----

std::shared_ptr<Component> ErrorMessageText::create(const std::wstring& xrcName, const std::wstring& name,
                                                    std::shared_ptr<LangDB> wording,
                                                    std::shared_ptr<StringModel> model,
                                                    std::shared_ptr<ViewModel> detailModel,
                                                    const wxFont& font) {
  // Checked here because update and refreshState use the detail model without a null test.
  if (!detailModel) return nullptr;
  return createChecked<ErrorMessageText>(xrcName, name, std::move(wording), std::move(model),
                                         std::move(detailModel), font);
}

ErrorMessageText::ErrorMessageText(const std::wstring& xrcName, const std::wstring& name,
                                   std::shared_ptr<LangDB> wording, std::shared_ptr<StringModel> model,
                                   std::shared_ptr<ViewModel> detailModel, const wxFont& font)
    : StaticText(xrcName, name, std::move(wording), std::move(model), font),
      m_detailModel(std::move(detailModel)) {}

void ErrorMessageText::update(wxWindow* window) {
  try {
    wxStaticText* text = findText(window, m_xrcNameUtf8);
    if (!text) return;
    std::wstring message;
    std::wstring detail;
    // Both texts are read before the label is built, so an unreadable detail does not put the new
    // message up alone.
    if (!m_model->getString(message) || !m_detailModel->getString(detail)) return;
    std::wstring label = getText(message, {});
    // Under right-to-left layout the detail's line starts with a right-to-left mark: the toolkit
    // gives each line the direction of its first strong letter, and a Latin error code would
    // otherwise stand at the left, away from its message.
    if (!detail.empty()) {
      // The message "Failed" with the detail "E12" gives "Failed", a line break and "(E12)". The
      // detail goes in as read, without a wording lookup; an empty one adds neither line nor
      // parentheses.
      label += text->GetLayoutDirection() == wxLayout_RightToLeft ? L"\n\u200F(" : L"\n(";
      label += detail + L")";
    }
    showText(text, label);
  } catch (...) {
  }
}

std::optional<std::wstring> ErrorMessageText::refreshState() {
  std::wstring detail;
  if (!m_detailModel->getString(detail)) return std::nullopt;
  // The null character keeps the parts apart: a common state "ab" with the detail "c" differs from
  // "a" with the detail "bc".
  return commonRefreshState() + L'\0' + detail;
}

// ---- DynamicText ----

std::shared_ptr<Component> DynamicText::create(const std::wstring& xrcName, const std::wstring& name,
                                               std::shared_ptr<LangDB> wording,
                                               std::shared_ptr<StringModel> model, const wxFont& font,
                                               std::shared_ptr<ViewModelContainer> models,
                                               const PlaceholderMap& placeholders) {
  // bind, update and refreshState use the container without a null test, so no component is made
  // without one.
  if (!models) return nullptr;
  return createChecked<DynamicText>(xrcName, name, std::move(wording), std::move(model), font,
                                    std::move(models), placeholders);
}

DynamicText::DynamicText(const std::wstring& xrcName, const std::wstring& name,
                         std::shared_ptr<LangDB> wording, std::shared_ptr<StringModel> model,
                         const wxFont& font, std::shared_ptr<ViewModelContainer> models,
                         PlaceholderMap placeholders)
    : StaticText(xrcName, name, std::move(wording), std::move(model), font),
      m_models(std::move(models)),
      m_placeholders(std::move(placeholders)) {}

void DynamicText::bind(wxWindow* /*window*/) {
  try {
    for (const auto& [placeholder, itemName] : m_placeholders) {
      std::shared_ptr<ViewModel> existing;
      // A model already in the container stays with its value, so a second bind, or another text
      // that names the same item, resets nothing.
      if (m_models->getModel(itemName, existing)) continue;
      m_models->addModel(
          std::make_shared<StringModel>(itemName, L"", false, 0, std::make_shared<NullConstraint>()));
    }
  } catch (...) {
  }
}

std::optional<std::wstring> DynamicText::refreshState() {
  std::wstring state = commonRefreshState();
  for (const auto& [placeholder, itemName] : m_placeholders) {
    std::shared_ptr<ViewModel> item;
    std::wstring itemValue;
    state += L'\0';
    state += placeholder;
    // A missing or unreadable item leaves just its placeholder in the state and the loop goes on,
    // where ErrorMessageText gives up the whole state.
    if (!m_models->getModel(itemName, item) || !item || !item->getString(itemValue)) continue;
    state += item->isTranslated() ? L"\0t" : L"\0v";
    state += itemValue;
  }
  return state;
}

void DynamicText::update(wxWindow* window) {
  try {
    wxStaticText* text = findText(window, m_xrcNameUtf8);
    if (!text) return;
    std::wstring value;
    if (!m_model->getString(value)) return;
    Placeholders filled;
    for (const auto& [placeholder, itemName] : m_placeholders) {
      std::shared_ptr<ViewModel> item;
      std::wstring itemValue;
      // One unreadable item costs only its own placeholder: it gets no entry in filled, and the
      // text is still shown with the others.
      if (!m_models->getModel(itemName, item) || !item || !item->getString(itemValue)) continue;
      // With "$progress" mapped to an untranslated item holding "40", filled gets "40" under
      // "$progress". A translated item's value is first looked up in the wording; without a
      // wording source it goes in as it is.
      filled[placeholder] = item->isTranslated() && m_wording ? m_wording->lookup(itemValue, {}) : itemValue;
    }
    showText(text, getText(value, filled));
  } catch (...) {
  }
}

}  // namespace tessaband::flowui

/*
 * Keeps a group of radio buttons and one choice model in step. bind takes the choice values into
 * m_allValues, dresses the buttons and installs their functors; update then carries available
 * values, labels and the selection from the model to the buttons. In the other direction a click
 * sends a value event. m_selected joins the two paths: it holds the choice last seen selected, so
 * that only a real change is reported. The selection helpers walk m_allValues and therefore find
 * nothing before bind has run.
 */
#include "flowui/RadioButton.h"

#include <wx/radiobut.h>

#include <algorithm>

#include "common/StringUtl.h"
#include "flowui/CustomControls.h"
#include "flowui/FlowWindows.h"
#include "flowui/LabelDirection.h"
#include "flowui/UIEvent.h"

namespace tessaband::flowui {

std::shared_ptr<Component> RadioButton::create(const ButtonMap& buttonNames, const std::wstring& name,
                                               std::shared_ptr<LangDB> wording,
                                               std::shared_ptr<SingleSelectListModel> model) {
  try {
    // The group's name stands for both the XRC name and the item name, hence it is passed twice.
    if (buttonNames.empty() || !hasCreateArguments(name, name, wording, model)) return nullptr;
    return std::make_shared<RadioButton>(buttonNames, name, std::move(wording), std::move(model));
  } catch (...) {
    return nullptr;
  }
}

RadioButton::RadioButton(ButtonMap buttonNames, const std::wstring& name, std::shared_ptr<LangDB> wording,
                         std::shared_ptr<SingleSelectListModel> model)
    : SingleSelectListComponent(name, name, std::move(wording), std::move(model)),
      m_buttonNames(std::move(buttonNames)) {}

// A value that is missing from the map, or mapped to an empty name, has no button; callers pass
// over it instead of failing.
bool RadioButton::buttonName(const std::wstring& value, std::string& name) const {
  const auto entry = m_buttonNames.find(value);
  if (entry == m_buttonNames.end() || entry->second.empty()) return false;
  name = StringUtl::toUtf8(entry->second);
  return !name.empty();
}

wxRadioButton* RadioButton::findButtonByXrcId(wxWindow* window, const std::wstring& value) const {
  std::string name;
  if (!buttonName(value, name)) return nullptr;
  return dynamic_cast<wxRadioButton*>(findControlByXrcId(window, name));
}

// Looks at the mapped buttons only. When the hidden extra member holds the selection the result is
// empty, just as when nothing is selected.
std::wstring RadioButton::selectedValue(wxWindow* window) const {
  for (const std::wstring& value : m_allValues) {
    wxRadioButton* button = findButtonByXrcId(window, value);
    if (button && button->GetValue()) return value;
  }
  return std::wstring();
}

// Selecting one member of a GTK group releases the others, so the buttons are cleared by giving
// the selection to a member nobody sees. The first button found serves as the guide to the parent
// and the group.
bool RadioButton::clearSelection(wxWindow* window) {
  wxRadioButton* first = nullptr;
  for (const std::wstring& value : m_allValues) {
    if ((first = findButtonByXrcId(window, value))) break;
  }
  // Without a single button there is nothing to clear, which counts as success.
  if (!first) return true;
  const std::string noneName = m_xrcNameUtf8 + "_no_choice";
  auto* none = dynamic_cast<wxRadioButton*>(findControl(window, noneName));
  if (!none) {
    // A radio button made without the group style joins the group of the last radio button of
    // its parent; it is kept only when that is this group.
    none = new wxRadioButton(first->GetParent(), wxID_ANY, wxString(), first->GetPosition(), wxSize(1, 1), 0,
                             wxDefaultValidator, wxString::FromUTF8(noneName.c_str()));
    none->Hide();
    // Two buttons are in the same group when their first members are the same. In a foreign group
    // the extra member would clear somebody else's selection and leave this one as it was.
    if (none->GetFirstInGroup() != first->GetFirstInGroup()) {
      none->Destroy();
      return false;
    }
  }
  none->SetValue(true);
  return true;
}

// One button that can take the focus is enough, in the order of the model's choices; choices
// without a button are skipped.
bool RadioButton::isFocusable(wxWindow* window) {
  try {
    if (!window) return false;
    for (const auto& choice : m_listModel->getChoices()) {
      std::string name;
      if (!buttonName(choice.value, name)) continue;
      wxWindow* button = findControl(window, name);
      if (button && button->CanAcceptFocusFromKeyboard()) return true;
    }
    return false;
  } catch (...) {
    return false;
  }
}

void RadioButton::setFocus(wxWindow* window) {
  try {
    if (!window) return;
    for (const auto& choice : m_listModel->getChoices()) {
      std::string name;
      if (!buttonName(choice.value, name)) continue;
      auto* first = dynamic_cast<wxRadioButton*>(findControl(window, name));
      // The search ends at the first choice with a mapped name, even if its control is missing or
      // is no radio button.
      if (!first) return;
      for (wxRadioButton* button = first->GetFirstInGroup(); button; button = button->GetNextInGroup()) {
        // The hidden extra member holds the selection when no button does.
        if (button->GetValue() && button->IsShown()) {
          button->SetFocusFromKbd();
          return;
        }
      }
      return;
    }
  } catch (...) {
  }
}

void RadioButton::bind(wxWindow* window) {
  try {
    if (!window) return;
    // The list is built anew, so a second bind for a new window does not double the values.
    m_allValues.clear();
    for (const auto& choice : m_listModel->getChoices()) m_allValues.push_back(choice.value);
    std::weak_ptr<Component> self = weak_from_this();
    for (const std::wstring& value : m_allValues) {
      std::string name;
      if (!buttonName(value, name)) continue;
      applyFont(window, name);
      applyColor(window, name);
      applyLabelColor(window, name);
      updateLabel(window, name);
      updateTooltip(window, name);
      wxRadioButton* button = findButtonByXrcId(window, value);
      if (!button) continue;
      button->SetLabel(wxString(getTextInContext(value, {})));
      keepLabelInButtonDirection(button);
      button->Bind(
          wxEVT_RADIOBUTTON,
          [this, self, value](wxCommandEvent&) {
            try {
              // m_selected is compared before it is changed: with "a" selected, a click on "a"
              // sends nothing, while a click on "b" stores "b" first and then sends it.
              if (!self.lock() || value == m_selected) return;
              m_selected = value;
              send(UIEvent::VALUE, m_name, value);
            } catch (...) {
            }
          },
          xrcIdOf(name));
    }
    // Read back from the buttons and not from the model, because the toolkit may already have
    // selected a button of its own accord.
    m_selected = selectedValue(window);
  } catch (...) {
  }
}

void RadioButton::update(wxWindow* window) {
  try {
    if (!window) return;
    const std::vector<std::wstring> available = getAvailableValues();
    // Visibility comes before the selection, and the button states are gone through again only
    // when the list of available values differs.
    if (available != m_availableValues) setAvailableValues(window, available);
    std::wstring value;
    if (m_model->getString(value)) {
      for (const auto& choice : m_listModel->getChoices()) {
        wxRadioButton* button = findButtonByXrcId(window, choice.value);
        if (!button) continue;
        std::wstring text;
        if (m_listModel->getChoiceText(choice.value, text)) {
          const wxString label(getTextInContext(text, {}));
          if (button->GetLabel() != label) button->SetLabel(label);
        }
        const bool selected = choice.value == value;
        if (button->GetValue() != selected) button->SetValue(selected);
      }
      // With buttons for "a" and "b" and the model at "c", the button selected before would go on
      // showing a choice that no longer holds. Once the extra member has the selection,
      // selectedValue is empty and later updates skip this step.
      if (!findButtonByXrcId(window, value) && !selectedValue(window).empty()) clearSelection(window);
      // Taken from the buttons after the changes above, so the next click is compared with what
      // the screen shows.
      m_selected = selectedValue(window);
    }
    if (m_availableValues.empty()) {
      for (wxWindow* control : collectControls(window, m_xrcNameUtf8)) {
        if (control->IsThisEnabled()) control->Disable();
        control->Hide();
      }
    }
  } catch (...) {
  }
}

void RadioButton::onPreShow(wxWindow* /*window*/) {}

void RadioButton::onPostShow(wxWindow* /*window*/) {}

void RadioButton::onHide(wxWindow* /*window*/) {}

void RadioButton::setAvailableValues(wxWindow* window, const std::vector<std::wstring>& values) {
  SingleSelectListComponent::setAvailableValues(window, values);
  try {
    if (!window) return;
    for (const std::wstring& value : m_allValues) {
      std::string name;
      if (!buttonName(value, name)) continue;
      const std::vector<wxWindow*> controls = collectControls(window, name);
      const bool available = std::find(values.begin(), values.end(), value) != values.end();
      // A button is shown only if its value is available and neither the model nor the choice is
      // hidden. A disabled one stays visible but greyed; a hidden one keeps whatever enabled state
      // it had.
      if (available && !m_model->isHidden() && !m_model->isChoiceHidden(value)) {
        const bool enabled = !m_model->isDisabled() && !m_model->isChoiceDisabled(value);
        for (wxWindow* control : controls) {
          control->Show();
          control->Enable(enabled);
        }
      } else {
        for (wxWindow* control : controls) control->Hide();
      }
    }
  } catch (...) {
  }
}

void RadioButton::applyColor(wxWindow* window, const std::string& xrcNameUtf8) {
  try {
    auto* button = dynamic_cast<wxRadioButton*>(findControl(window, xrcNameUtf8));
    if (!button || !hasNonBlackTextOnWhite(window)) return;
    if (visualStylesActive()) {
      button->SetBackgroundColour(*wxBLACK);
    } else {
      button->SetForegroundColour(*wxBLACK);
    }
  } catch (...) {
  }
}

}  // namespace tessaband::flowui

/*
 * Connects a button of the layout to a choice model. bind sets the label and installs the click
 * functor, and update follows later changes of the model. Both store the value they read in
 * m_currentValue, from which the label and the item id of a click are then taken. The functor ends
 * in the virtual click, so ClosingButton shares the checks before it and replaces only the event
 * that is sent.
 */
#include "flowui/PushButton.h"

#include <wx/button.h>

#include "flowui/CustomControls.h"
#include "flowui/FlowWindows.h"
#include "flowui/UIEvent.h"

namespace tessaband::flowui {

std::shared_ptr<Component> PushButton::create(const std::wstring& xrcName, const std::wstring& name,
                                              std::shared_ptr<LangDB> wording,
                                              std::shared_ptr<SingleSelectListModel> model,
                                              bool defaultButton) {
  return createChecked<PushButton>(xrcName, name, std::move(wording), std::move(model), defaultButton);
}

PushButton::PushButton(const std::wstring& xrcName, const std::wstring& name, std::shared_ptr<LangDB> wording,
                       std::shared_ptr<SingleSelectListModel> model, bool defaultButton)
    : SingleSelectListComponent(xrcName, name, std::move(wording), std::move(model)),
      m_defaultButton(defaultButton) {}

PushButton::~PushButton() = default;

wxButton* PushButton::findButton(wxWindow* window) const {
  return dynamic_cast<wxButton*>(findControl(window, m_xrcNameUtf8));
}

std::wstring PushButton::labelText() const {
  return m_currentValue.empty() ? getOwnText() : getTextInContext(m_currentValue, {});
}

void PushButton::bind(wxWindow* window) {
  try {
    wxWindow* control = findControl(window, m_xrcNameUtf8);
    if (!control) return;
    if (auto* ownerDraw = dynamic_cast<OwnerDrawButton*>(control)) ownerDraw->enableOwnerDraw(window);
    auto* button = dynamic_cast<wxButton*>(control);
    if (!button) return;
    std::wstring value;
    // The result is not checked here, so the label is set in any case; update, in contrast, keeps
    // the old label when the read fails.
    m_model->getString(value);
    m_currentValue = value;
    button->SetLabel(wxString(labelText()));
    // The functor belongs to the button and can outlive this component. Its captured this may be
    // used only after the weak pointer has been locked, and the lock then holds the component
    // until the click is done.
    std::weak_ptr<Component> self = weak_from_this();
    button->Bind(
        wxEVT_BUTTON,
        [this, self, window](wxCommandEvent&) {
          try {
            const auto alive = self.lock();
            if (!alive || !window->IsShownOnScreen()) return;
            // The model is asked at the moment of the click, because it may have changed since the
            // button was last refreshed.
            if (m_model->isDisabled() || m_model->isHidden()) return;
            click(window);
          } catch (...) {
          }
        },
        xrcIdOf(m_xrcNameUtf8));
  } catch (...) {
  }
}

void PushButton::update(wxWindow* window) {
  try {
    wxButton* button = findButton(window);
    if (!button) return;
    std::wstring value;
    if (!m_model->getString(value)) return;
    m_currentValue = value;
    const wxString label(labelText());
    if (button->GetLabel() != label) button->SetLabel(label);
  } catch (...) {
  }
}

std::optional<std::wstring> PushButton::refreshState() {
  std::wstring state = commonRefreshState();
  for (const std::wstring& value : getAvailableValues()) {
    // The null character keeps the values apart: without it "ab", "c" and "a", "bc" would give the
    // same state, and a change from one to the other would go unnoticed.
    state += L'\0';
    state += value;
  }
  return state;
}

void PushButton::onPreShow(wxWindow* window) {
  try {
    if (!m_defaultButton) return;
    if (wxButton* button = findButton(window)) button->SetDefault();
  } catch (...) {
  }
}

void PushButton::onPostShow(wxWindow* /*window*/) {}

void PushButton::onHide(wxWindow* /*window*/) {}

void PushButton::click(wxWindow* /*window*/) {
  // This is the value of the last bind or update, so the event matches the label the user saw even
  // when the model has moved on.
  send(UIEvent::CLICK, m_currentValue.empty() ? m_name : m_currentValue);
}

std::shared_ptr<Component> ClosingButton::create(const std::wstring& xrcName, const std::wstring& name,
                                                 std::shared_ptr<LangDB> wording,
                                                 std::shared_ptr<SingleSelectListModel> model,
                                                 bool defaultButton) {
  return createChecked<ClosingButton>(xrcName, name, std::move(wording), std::move(model), defaultButton);
}

void ClosingButton::click(wxWindow* window) {
  // The item id comes from the panel and not from this button, so the window given to bind has to
  // be the FlowPanel itself.
  const auto* panel = dynamic_cast<const FlowPanel*>(window);
  if (!panel) return;
  send(UIEvent::CLOSING, panel->id());
}

}  // namespace tessaband::flowui

/*
 * Connects one wxCheckBox with a choice model in both directions. The model reaches the box
 * through update, while a click travels back only as a VALUE event; the model itself is not
 * written here. The box keeps its clicked state until a later update compares it with the model
 * again. Placement of the tooltip icon runs once at once and once more after the top-level window
 * is showing, with weak references guarding the delayed run.
 */
#include "flowui/CheckBox.h"

#include <wx/checkbox.h>
#include <wx/toplevel.h>
#include <wx/weakref.h>

#include "flowui/FlowWindows.h"
#include "flowui/LabelDirection.h"
#include "flowui/UIConstants.h"
#include "flowui/UIEvent.h"

namespace tessaband::flowui {

std::shared_ptr<Component> CheckBox::create(const std::wstring& xrcName, const std::wstring& name,
                                            std::shared_ptr<LangDB> wording,
                                            std::shared_ptr<SingleSelectListModel> model) {
  return createChecked<CheckBox>(xrcName, name, std::move(wording), std::move(model));
}

wxCheckBox* CheckBox::findBox(wxWindow* window, const std::string& xrcNameUtf8) const {
  return dynamic_cast<wxCheckBox*>(findControlByXrcId(window, xrcNameUtf8));
}

void CheckBox::bind(wxWindow* window) {
  try {
    wxCheckBox* box = findBox(window, m_xrcNameUtf8);
    if (!box) return;
    box->SetLabel(wxString(getOwnText()));
    keepLabelInButtonDirection(box);
    std::weak_ptr<Component> self = weak_from_this();
    box->Bind(
        wxEVT_CHECKBOX,
        [this, self, box](wxCommandEvent&) {
          try {
            // The handler is owned by the box and may outlive the component, so the weak pointer
            // is tested before any member is touched.
            if (!self.lock()) return;
            std::wstring value;
            if (!m_model->getString(value)) return;
            const std::wstring now = box->GetValue() ? names::check : names::uncheck;
            // With "uncheck" in the model, ticking gives "check" and sends; if the model already
            // holds "check", nothing is sent.
            if (now != value) send(UIEvent::VALUE, m_name, now);
          } catch (...) {
          }
        },
        xrcIdOf(m_xrcNameUtf8));
  } catch (...) {
  }
}

void CheckBox::update(wxWindow* window) {
  try {
    wxCheckBox* box = findBox(window, m_xrcNameUtf8);
    if (!box) return;
    std::wstring value;
    if (!m_model->getString(value)) return;
    // Any value other than "check" clears the box, not just "uncheck".
    const bool ticked = value == names::check;
    if (box->GetValue() != ticked) box->SetValue(ticked);
  } catch (...) {
  }
}

void CheckBox::onPreShow(wxWindow* /*window*/) {}

void CheckBox::onPostShow(wxWindow* /*window*/) {}

void CheckBox::onHide(wxWindow* /*window*/) {}

void CheckBox::applyColor(wxWindow* window, const std::string& xrcNameUtf8) {
  try {
    if (!hasNonBlackTextOnWhite(window)) return;
    if (wxCheckBox* box = findBox(window, xrcNameUtf8)) box->SetForegroundColour(*wxBLACK);
  } catch (...) {
  }
}

void CheckBox::arrangeControls(wxWindow* window) {
  try {
    if (!placeTooltipIcon(window)) return;
    // GTK measures a control with its new font and text only once its top-level window is on the
    // screen: the placement is made once more then, when the first measurement may have been early.
    wxWindow* topLevel = wxGetTopLevelParent(window);
    if (!topLevel) return;
    std::weak_ptr<Component> self = weak_from_this();
    auto again = [this, self, window] {
      try {
        if (self.lock()) placeTooltipIcon(window);
      } catch (...) {
      }
    };
    if (topLevel->IsShown()) {
      // Queued on the panel itself, so the call is dropped if the panel is destroyed first.
      window->CallAfter(again);
      return;
    }
    auto done = std::make_shared<bool>(false);
    // The top-level window can outlive the panel; this reference turns null when the panel goes.
    wxWeakRef<wxWindow> panel(window);
    topLevel->Bind(wxEVT_SHOW, [panel, again, done](wxShowEvent& event) {
      event.Skip();
      // The handler stays bound, so the shared flag makes every later show a no-op.
      if (*done || !event.IsShown() || !panel) return;
      *done = true;
      panel->CallAfter(again);
    });
  } catch (...) {
  }
}

bool CheckBox::placeTooltipIcon(wxWindow* window) {
  wxWindow* icon = findTooltipControl(window, m_xrcNameUtf8);
  auto* box = dynamic_cast<wxCheckBox*>(findControl(window, m_xrcNameUtf8));
  if (!icon || !box) return false;
  box->SetMinSize(wxDefaultSize);
  // Drops the cached size, so that the current font and label are measured.
  box->InvalidateBestSize();
  const wxSize best = box->GetBestSize();
  if (box->GetSize() != best) box->SetSize(best);
  const wxRect rect = box->GetRect();
  // A box at (10, 20) of 100 x 24 with an icon 16 high gives (110, 20 + 12 - 8) = (110, 24).
  wxPoint target(rect.x + rect.width, rect.y + rect.height / 2 - icon->GetSize().y / 2);
  // Both usually share the panel; otherwise the point is carried over through the screen.
  if (icon->GetParent() != box->GetParent()) {
    target = icon->GetParent()->ScreenToClient(box->GetParent()->ClientToScreen(target));
  }
  // A tall icon can give y = -1, which wxWidgets would otherwise read as "keep the current
  // coordinate".
  icon->Move(target, wxSIZE_USE_EXISTING | wxSIZE_ALLOW_MINUS_ONE);
  return true;
}

}  // namespace tessaband::flowui

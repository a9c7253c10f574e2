/*
 * Draws a titled frame at a fixed place in a window: bind does all the work, creating the box and
 * setting its font, text and colour once, while the update, show, hide and colour hooks are left
 * empty.
 */
#include "flowui/GroupBox.h"

#include <wx/statbox.h>

#include <utility>

#include "common/StringUtl.h"
#include "flowui/FlowWindows.h"
#include "flowui/UIFonts.h"

namespace tessaband::flowui {

std::shared_ptr<Component> GroupBox::create(const std::wstring& xrcName, const std::wstring& name,
                                            std::shared_ptr<LangDB> wording,
                                            std::shared_ptr<StringModel> model, int x, int y, int height) {
  return createChecked<GroupBox>(xrcName, name, std::move(wording), std::move(model), x, y, height);
}

GroupBox::GroupBox(const std::wstring& xrcName, const std::wstring& name, std::shared_ptr<LangDB> wording,
                   std::shared_ptr<StringModel> model, int x, int y, int height)
    : StringComponent(xrcName, name, std::move(wording), std::move(model)),
      m_x(x),
      m_y(y),
      m_height(height) {}

void GroupBox::bind(wxWindow* window) {
  try {
    // A control already found under the xrc name is left untouched, so no second frame is laid
    // over it.
    if (!window || findControl(window, m_xrcNameUtf8)) return;
    auto* box = new wxStaticBox();
    if (!box->Create(window, wxID_ANY, wxString(m_name), wxPoint(m_x, m_y), wxSize(m_width, m_height), 0,
                     wxString(m_name))) {
      // After a failed Create no parent owns the box, so it is freed here; once created, it
      // belongs to the window, which destroys it.
      delete box;
      return;
    }
    box->SetFont(createComponentFont());
    box->SetLabel(wxString(getOwnText()));
    // A GTK frame given a background colour paints its whole area over the controls it surrounds;
    // without one it shows the panel's colour.
    if (hasNonBlackTextOnWhite(window)) box->SetForegroundColour(*wxBLACK);
  } catch (...) {
  }
}

// The title is read only in bind, so a later change of the model's text doesn't reach the box
// through here.
void GroupBox::update(wxWindow* /*window*/) {}

void GroupBox::onPreShow(wxWindow* /*window*/) {}

void GroupBox::onPostShow(wxWindow* /*window*/) {}

void GroupBox::onHide(wxWindow* /*window*/) {}

// Empty so that a colour pass through this override can't give the frame a background, which under
// GTK would cover the controls inside it.
void GroupBox::applyColor(wxWindow* /*window*/, const std::string& /*xrcNameUtf8*/) {}

}  // namespace tessaband::flowui

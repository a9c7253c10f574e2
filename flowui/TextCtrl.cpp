/*
 * Carries text both ways between a wxTextCtrl and its model. A typed character passes the filter,
 * changes the field and so raises wxEVT_TEXT, which goes out as a value event; update brings the
 * model's text back into the field. Because SetValue raises wxEVT_TEXT as well, update compares
 * first, which stops the exchange from running in a circle.
 */
#include "flowui/TextCtrl.h"

#include <wx/textctrl.h>
#include <wx/utils.h>

#include <algorithm>

#include "flowui/ScrollBars.h"
#include "flowui/UIEvent.h"

namespace tessaband::flowui {

namespace {

// Model maxima from here on leave the field at the toolkit's own limit.
constexpr std::uint64_t kFieldLimitBound = 65535;

// The field's limit for the model's maximum; 0 for none.
long fieldLimit(const StringModel& model) {
  // A maximum of 65534 is passed on, while 0 and 65535 both give 0. The bound also keeps the cast
  // to long in range.
  const std::uint64_t maximum = model.getMaximumLength();
  return maximum > 0 && maximum < kFieldLimitBound ? static_cast<long>(maximum) : 0;
}

}  // namespace

std::shared_ptr<Component> TextCtrl::create(const std::wstring& xrcName, const std::wstring& name,
                                            std::shared_ptr<LangDB> wording,
                                            std::shared_ptr<StringModel> model, bool leftToRight) {
  return createChecked<TextCtrl>(xrcName, name, std::move(wording), std::move(model), leftToRight);
}

TextCtrl::TextCtrl(const std::wstring& xrcName, const std::wstring& name, std::shared_ptr<LangDB> wording,
                   std::shared_ptr<StringModel> model, bool leftToRight)
    : StringComponent(xrcName, name, std::move(wording), std::move(model)), m_leftToRight(leftToRight) {}

wxTextCtrl* TextCtrl::findField(wxWindow* window) const {
  return dynamic_cast<wxTextCtrl*>(findControl(window, m_xrcNameUtf8));
}

void TextCtrl::bind(wxWindow* window) {
  try {
    wxTextCtrl* field = findField(window);
    if (!field) return;
    const int id = xrcIdOf(m_xrcNameUtf8);
    std::weak_ptr<Component> self = weak_from_this();
    field->Bind(
        wxEVT_TEXT,
        [this, self, field](wxCommandEvent&) {
          try {
            // The weak pointer lets the handler fall silent once the component is gone, without
            // the field keeping it alive.
            if (!self.lock()) return;
            send(UIEvent::VALUE, m_name, field->GetValue().ToStdWstring());
          } catch (...) {
          }
        },
        id);

    // Class and limit are read once and copied into the handler; a later change in the model does
    // not reach a bound field.
    const std::uint32_t characterClass = m_stringModel->getCharacterClass();
    const long limit = fieldLimit(*m_stringModel);
    const bool filterLength = limit > 0 && field->IsMultiLine();
    field->Bind(
        wxEVT_CHAR,
        [field, characterClass, limit, filterLength](wxKeyEvent& key) {
          try {
            const wxChar character = key.GetUnicodeKey();
            // Keys without a character, control characters and Delete always pass.
            if (character == WXK_NONE || character < 0x20 || character == 0x7f) {
              // Skip hands the key on to the field; returning without it swallows the key.
              key.Skip();
              return;
            }
            bool refused = !isCharacterInClass(characterClass, static_cast<wchar_t>(character));
            if (!refused && filterLength) {
              long from = 0;
              long to = 0;
              field->GetSelection(&from, &to);
              const long length = static_cast<long>(field->GetValue().length());
              // The typed character replaces the selection. At limit 10 with 10 characters, no
              // selection gives 11 and is refused; two selected give 9 and pass.
              refused = length - (to - from) + 1 > limit;
            }
            if (refused) {
              wxBell();
              return;
            }
            key.Skip();
          } catch (...) {
            // A failing check lets the key through rather than blocking typing.
            key.Skip();
          }
        },
        id);

    if (limit > 0 && !field->IsMultiLine()) field->SetMaxLength(static_cast<unsigned long>(limit));
    // A text longer than the field shows its scroll bar, not a last line cut with nothing after it.
    if (field->IsMultiLine()) keepScrollBarsShown(field);

    if (m_leftToRight) {
      field->SetLayoutDirection(wxLayout_LeftToRight);
      field->SetWindowStyleFlag(field->GetWindowStyleFlag() & ~static_cast<long>(wxTE_RIGHT));
    }
  } catch (...) {
  }
}

void TextCtrl::update(wxWindow* window) {
  try {
    wxTextCtrl* field = findField(window);
    if (!field) return;
    std::wstring value;
    if (!m_model->getString(value)) return;
    const wxString text(getText(value, {}));
    if (field->GetValue() == text) return;
    // Read before SetValue, which moves the caret. A caret at 8 returns to 8, or to 5 when the new
    // text has five characters.
    const long caret = field->GetInsertionPoint();
    field->SetValue(text);
    field->SetInsertionPoint(std::min(caret, field->GetLastPosition()));
  } catch (...) {
  }
}

void TextCtrl::onPreShow(wxWindow* /*window*/) {}

void TextCtrl::onPostShow(wxWindow* /*window*/) {}

void TextCtrl::onHide(wxWindow* /*window*/) {}

}  // namespace tessaband::flowui

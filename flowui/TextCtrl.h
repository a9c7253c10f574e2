#pragma once
// A text field over a text model. The field is the window of the XRC name, found by window name,
// when it is a text field (a ProcessEnterKeyTextCtrlImpl or any other wxTextCtrl); a window of
// another class counts as missing.
//
// Every change of the field's text sends a value event with the whole text, also when the program
// sets it. Typed characters pass a filter of the model's character class: a refused one is dropped
// with the warning sound; keys without a character, control characters and Delete always pass, and
// pasted or program-set text is not filtered. A model maximum from 1 to 65534 limits the field (in
// characters; they differ from the model's UTF-16 units only outside the Basic Multilingual Plane).
#include <memory>
#include <string>

#include "flowui/Component.h"

class wxTextCtrl;

namespace tessaband::flowui {

class TextCtrl : public StringComponent {
 public:
  // Empty when a name is empty or the wording source or the model is missing.
  static std::shared_ptr<Component> create(const std::wstring& xrcName, const std::wstring& name,
                                           std::shared_ptr<LangDB> wording,
                                           std::shared_ptr<StringModel> model, bool leftToRight);

  TextCtrl(const std::wstring& xrcName, const std::wstring& name, std::shared_ptr<LangDB> wording,
           std::shared_ptr<StringModel> model, bool leftToRight);

  // The change functor, the keystroke filter, the length limit and, with the flag, left-to-right
  // layout and left alignment.
  void bind(wxWindow* window) override;
  // Shows the model's text (its wording when translated) when it differs, keeping the caret, or
  // putting it at the end of a shorter text.
  void update(wxWindow* window) override;
  void onPreShow(wxWindow* window) override;
  void onPostShow(wxWindow* window) override;
  void onHide(wxWindow* window) override;

  bool isLeftToRight() const { return m_leftToRight; }
  bool hasHint() const { return m_hint; }

 private:
  wxTextCtrl* findField(wxWindow* window) const;

  // Cleared at creation and used nowhere: no declaration offers a cue text.
  bool m_hint = false;
  bool m_leftToRight;
};

}  // namespace tessaband::flowui

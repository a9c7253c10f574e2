#pragma once
// The button components: PushButton sends a click event, ClosingButton a closing event.
//
// The button is the window of the XRC name, found by window name, when it is a push button (an
// OwnerDrawButton or any other wxButton); a window of another class counts as missing. The label is
// the wording of the model's value in the context of the item name, or the item's own text when the
// value is empty (each untranslated when the model is not translated). A click reaches `click` only
// while the panel window is shown and the model is neither disabled nor hidden.
#include <memory>
#include <string>

#include "flowui/Component.h"

class wxButton;

namespace tessaband::flowui {

class PushButton : public SingleSelectListComponent {
 public:
  // Empty when a name is empty or the wording source or the model is missing.
  static std::shared_ptr<Component> create(const std::wstring& xrcName, const std::wstring& name,
                                           std::shared_ptr<LangDB> wording,
                                           std::shared_ptr<SingleSelectListModel> model, bool defaultButton);

  PushButton(const std::wstring& xrcName, const std::wstring& name, std::shared_ptr<LangDB> wording,
             std::shared_ptr<SingleSelectListModel> model, bool defaultButton);
  ~PushButton() override;

  // Label and click functor; an OwnerDrawButton is switched to its own drawing first.
  void bind(wxWindow* window) override;
  // Reads the model's value again; the label is set only when the new text differs.
  void update(wxWindow* window) override;
  // With the default-button flag the button becomes its dialog's default button.
  void onPreShow(wxWindow* window) override;
  void onPostShow(wxWindow* window) override;
  void onHide(wxWindow* window) override;
  // A click event (type 1) whose item id is the current value, or the item name when that is empty.
  virtual void click(wxWindow* window);

  bool isDefaultButton() const { return m_defaultButton; }
  const std::wstring& getCurrentValue() const { return m_currentValue; }

 protected:
  // The label follows from the model's value and the wording; with the values offered.
  std::optional<std::wstring> refreshState() override;
  // The button of the XRC name, or null.
  wxButton* findButton(wxWindow* window) const;
  std::wstring labelText() const;

  bool m_defaultButton;
  std::wstring m_currentValue;
};

// A push button whose click asks to close the panel's dialog: a closing event (type 7) whose item id
// is the name that the panel's FlowPanel holds. It never sends a click event.
class ClosingButton : public PushButton {
 public:
  // Empty when a name is empty or the wording source or the model is missing.
  static std::shared_ptr<Component> create(const std::wstring& xrcName, const std::wstring& name,
                                           std::shared_ptr<LangDB> wording,
                                           std::shared_ptr<SingleSelectListModel> model, bool defaultButton);

  using PushButton::PushButton;
  // Sends nothing when the window is no FlowPanel.
  void click(wxWindow* window) override;
};

}  // namespace tessaband::flowui

#pragma once
// A check box over a choice model whose values are "check" (ticked) and "uncheck" (clear). The box
// is the window with the XRC id of the XRC name when it is a check box; a window of another class
// counts as missing. A click sends a value event only when it changes the model's value.
#include <memory>
#include <string>

#include "flowui/Component.h"

class wxCheckBox;

namespace tessaband::flowui {

class CheckBox : public SingleSelectListComponent {
 public:
  // Empty when a name is empty or the wording source or the model is missing.
  static std::shared_ptr<Component> create(const std::wstring& xrcName, const std::wstring& name,
                                           std::shared_ptr<LangDB> wording,
                                           std::shared_ptr<SingleSelectListModel> model);

  using SingleSelectListComponent::SingleSelectListComponent;

  // The item's own text as the box's label, and the click functor.
  void bind(wxWindow* window) override;
  // Ticked exactly when the model holds "check"; raises no event.
  void update(wxWindow* window) override;
  void onPreShow(wxWindow* window) override;
  void onPostShow(wxWindow* window) override;
  void onHide(wxWindow* window) override;
  // Black text for the box on a white panel whose text colour is not black.
  void applyColor(wxWindow* window, const std::string& xrcNameUtf8) override;
  // The box takes its best size and the tooltip icon moves right of it, centred on it.
  void arrangeControls(wxWindow* window) override;

 private:
  // The placement itself; false when the icon or the box is missing.
  bool placeTooltipIcon(wxWindow* window);
  wxCheckBox* findBox(wxWindow* window, const std::string& xrcNameUtf8) const;
};

}  // namespace tessaband::flowui

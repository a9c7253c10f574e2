#pragma once
// A radio group that stands for one choice model. Its XRC name and its item name are both the
// group's name, which is also the model's; the radio buttons are separate controls of the layout,
// one per choice value, named by the button map. The control set of the group's own name (a caption,
// a frame) belongs to the group as a whole.
//
// A choice whose own rule has matched is no available value: its button is hidden with its
// companions. The buttons follow a rule on the whole model only when the available values are handed
// over (at initialize, and later when they change). Selecting a button that was not selected sends a
// value event with the group's name and the button's choice value; GTK also reports a click on the
// selected button, which the component passes over.
//
// A GTK radio group always has one selected button. To show a value that has no button, the group
// gets a hidden extra member, named after the group with "_no_choice", which takes the selection;
// it is made when first needed and only when the toolkit puts it into the group's own group.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "flowui/Component.h"

class wxRadioButton;

namespace tessaband::flowui {

class RadioButton : public SingleSelectListComponent {
 public:
  using ButtonMap = std::map<std::wstring, std::wstring>;

  // Empty when the map or the name is empty or the wording source or the model is missing.
  static std::shared_ptr<Component> create(const ButtonMap& buttonNames, const std::wstring& name,
                                           std::shared_ptr<LangDB> wording,
                                           std::shared_ptr<SingleSelectListModel> model);

  RadioButton(ButtonMap buttonNames, const std::wstring& name, std::shared_ptr<LangDB> wording,
              std::shared_ptr<SingleSelectListModel> model);

  // Some choice's button can take the focus from the keyboard now.
  bool isFocusable(wxWindow* window) override;
  // The selected button of the first button's group gets the focus; nothing when none is selected.
  void setFocus(wxWindow* window) override;
  // Takes every choice value, dresses each button like an item's control, sets its label and
  // installs its selection functor.
  void bind(wxWindow* window) override;
  // Changed available values, choice texts as labels, the selection; with no available value the
  // group's own controls are disabled and hidden.
  void update(wxWindow* window) override;
  void onPreShow(wxWindow* window) override;
  void onPostShow(wxWindow* window) override;
  void onHide(wxWindow* window) override;
  // Shows, hides, enables or disables each button with its companions.
  void setAvailableValues(wxWindow* window, const std::vector<std::wstring>& values) override;
  // Black text for a radio button of that name on a white panel whose text colour is not black.
  void applyColor(wxWindow* window, const std::string& xrcNameUtf8) override;

  const ButtonMap& getButtonNames() const { return m_buttonNames; }
  const std::vector<std::wstring>& getAllValues() const { return m_allValues; }

 private:
  // The XRC name of the value's button in UTF-8; false for a value without a button.
  bool buttonName(const std::wstring& value, std::string& name) const;
  // The value's button by its XRC id, when it is a radio button.
  wxRadioButton* findButtonByXrcId(wxWindow* window, const std::wstring& value) const;
  // The value of the first mapped button that is selected, empty when none is.
  std::wstring selectedValue(wxWindow* window) const;
  // Clears every button of the group through its hidden extra member; false when it cannot.
  bool clearSelection(wxWindow* window);

  ButtonMap m_buttonNames;
  std::vector<std::wstring> m_allValues;
  // The choice whose button the component last saw selected.
  std::wstring m_selected;
};

}  // namespace tessaband::flowui

#pragma once
// The components: each joins one item of a panel, its model, with the control or controls that show
// the item in the panel's XRC layout.
//
// The panel view drives every component of its panel on the GUI thread, in declaration order:
// `initialize` once the panel window is loaded, then `setEventSender`, then `refresh` (again at every
// view update), the three show and hide notifications, and `isFocusable` / `setFocus` to put the
// keyboard focus into the panel. Input leaves a component only as a UIEvent through the panel's
// EventSender; a component never writes its model, except the tooltip attribute that its constructor
// resets.
//
// The control set of an XRC name N: the windows named N, N + "_label" (a caption), N + "_tooltip"
// (an information icon that carries the item's tooltip) and N + "_image" (a picture), among the
// panel window and its descendants, in that order, leaving out those that do not exist.
//
// A control that the layout lacks, or a window of another class under a control's name, is no error:
// each step that needs it does nothing. Every operation that touches controls catches everything and
// returns quietly, without logging; the steps after a failing one are skipped.
// wx/weakref.h uses std::is_base_of without including its header.
#include <type_traits>

#include <wx/weakref.h>
#include <wx/window.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "flowui/ViewModel.h"
#include "wording/LangDB.h"

namespace tessaband::flowui {

class EventSender;

class Component : public std::enable_shared_from_this<Component> {
 public:
  using Placeholders = LangDB::OrderedMap;

  // Stores the arguments, and as its last step resets the model's attribute named after the XRC name
  // to the default tooltip id (XRC name + "_tooltip").
  Component(const std::wstring& xrcName, const std::wstring& name, std::shared_ptr<LangDB> wording,
            std::shared_ptr<ViewModel> model, bool translated);

  // Virtual operations, in slot order. "window" is the panel window; each does nothing, or answers
  // false, when it is null.
  virtual ~Component();
  // The control exists, accepts the focus from the keyboard and can be focused now.
  virtual bool isFocusable(wxWindow* window);
  // The control gets the focus as by keyboard navigation; a text field gets its whole text selected.
  virtual void setFocus(wxWindow* window);
  // The values this component offers now; empty in the base.
  virtual std::vector<std::wstring> getAvailableValues();
  // Attaches the component to its controls and installs its event functors.
  virtual void bind(wxWindow* window) = 0;
  // Brings the controls in line with the model.
  virtual void update(wxWindow* window) = 0;
  virtual void onPreShow(wxWindow* window) = 0;
  virtual void onPostShow(wxWindow* window) = 0;
  virtual void onHide(wxWindow* window) = 0;
  // Stores the list as m_availableValues.
  virtual void setAvailableValues(wxWindow* window, const std::vector<std::wstring>& values);
  // The component font on every control of the control set of the name.
  virtual void applyFont(wxWindow* window, const std::string& xrcNameUtf8);
  virtual void applyColor(wxWindow* window, const std::string& xrcNameUtf8);
  virtual void arrangeControls(wxWindow* window);

  // Font, caption, tooltip, colour, caption colour, bind, placement, then the available values.
  void initialize(wxWindow* window);
  // Shows, hides, enables or disables the control set as the model says, hands changed available
  // values on, follows the tooltip attribute, then updates the controls from the model. Left out
  // when the component has a refresh state (refreshState) and it is the one the last refresh of
  // the same window showed.
  void refresh(wxWindow* window);
  // onPreShow, onPostShow, onHide when the window is not null; nothing escapes.
  void notifyPreShow(wxWindow* window);
  void notifyPostShow(wxWindow* window);
  void notifyHide(wxWindow* window);

  // The panel's event sender, through which events reach the panel controller.
  void setEventSender(std::shared_ptr<EventSender> eventSender) { m_eventSender = std::move(eventSender); }
  const std::shared_ptr<EventSender>& getEventSender() const { return m_eventSender; }

  const std::string& getXrcNameUtf8() const { return m_xrcNameUtf8; }
  const std::wstring& getXrcName() const { return m_xrcName; }
  const std::wstring& getName() const { return m_name; }
  const std::shared_ptr<ViewModel>& getModel() const { return m_model; }
  const std::wstring& getTooltipKey() const { return m_tooltipKey; }

  // The first window of that name: the panel window itself, then its descendants depth first; null
  // when there is none.
  static wxWindow* findControl(wxWindow* window, const std::string& name);
  static wxWindow* findLabelControl(wxWindow* window, const std::string& name);
  static wxWindow* findTooltipControl(wxWindow* window, const std::string& name);
  static wxWindow* findImageControl(wxWindow* window, const std::string& name);
  // The XRC id of that name, as the layout gives it to the control and its events carry it.
  static int xrcIdOf(const std::string& name);
  // The window with the XRC id of that name among the panel window and its descendants, or null.
  static wxWindow* findControlByXrcId(wxWindow* window, const std::string& name);
  // The control set of the name.
  static std::vector<wxWindow*> collectControls(wxWindow* window, const std::string& name);

  // The caption name + "_label" gets the wording of name + "_label", translated or not.
  void updateLabel(wxWindow* window, const std::string& name);
  // With a tooltip icon name + "_tooltip": every control of the set gets the wording of the tooltip
  // key as its tooltip.
  void updateTooltip(wxWindow* window, const std::string& name);
  // Black text on the caption name + "_label" on a white panel whose text colour is not black.
  void applyLabelColor(wxWindow* window, const std::string& name);
  // With a tooltip icon: a changed tooltip attribute becomes the tooltip key and is applied.
  void refreshTooltipKey(wxWindow* window);

  // The key itself, or its wording when the component is translated.
  std::wstring getText(const std::wstring& key, const Placeholders& placeholders) const;
  // getText of the item name.
  std::wstring getOwnText() const;
  // The key itself, or its wording in the context of the item name when translated.
  std::wstring getTextInContext(const std::wstring& key, const Placeholders& placeholders) const;

 protected:
  // The arguments every concrete create checks: both names given, wording source and model present.
  static bool hasCreateArguments(const std::wstring& xrcName, const std::wstring& name,
                                 const std::shared_ptr<LangDB>& wording,
                                 const std::shared_ptr<ViewModel>& model);
  // A new T from the arguments once they pass hasCreateArguments; null when they do not or on any
  // failure. What every concrete create does.
  template <typename T, typename Model, typename... Extra>
  static std::shared_ptr<Component> createChecked(const std::wstring& xrcName, const std::wstring& name,
                                                  std::shared_ptr<LangDB> wording,
                                                  std::shared_ptr<Model> model, Extra&&... extra) {
    try {
      if (!hasCreateArguments(xrcName, name, wording, model)) return nullptr;
      return std::make_shared<T>(xrcName, name, std::move(wording), std::move(model),
                                 std::forward<Extra>(extra)...);
    } catch (...) {
      return nullptr;
    }
  }
  // Everything the controls show, for a component whose controls follow from it alone; none (the
  // base's answer) for a component that refreshes them at every call.
  virtual std::optional<std::wstring> refreshState();
  // What every refresh state holds: the model's value, whether it is hidden or disabled, its tooltip
  // attribute and the wording's generation.
  std::wstring commonRefreshState() const;

  // Sends the event through the panel's event sender, when it has been set.
  void send(std::uint32_t type, const std::wstring& itemId, const std::wstring& value = std::wstring());

  std::string m_xrcNameUtf8;
  std::wstring m_xrcName;
  std::wstring m_name;
  bool m_translated;
  std::shared_ptr<LangDB> m_wording;
  std::shared_ptr<ViewModel> m_model;
  std::shared_ptr<EventSender> m_eventSender;
  std::vector<std::wstring> m_availableValues;
  std::wstring m_tooltipKey;

 private:
  // The window and the refresh state of the last refresh that had a state.
  wxWeakRef<wxWindow> m_refreshedWindow;
  std::optional<std::wstring> m_refreshedState;
};

// Components over a choice model: push buttons, check boxes and radio groups.
class SingleSelectListComponent : public Component {
 public:
  SingleSelectListComponent(const std::wstring& xrcName, const std::wstring& name,
                            std::shared_ptr<LangDB> wording, std::shared_ptr<SingleSelectListModel> model);
  // The choices' values in order, without those whose own rule disables them.
  std::vector<std::wstring> getAvailableValues() override;

 protected:
  std::shared_ptr<SingleSelectListModel> m_listModel;
};

// Components over a text model: text fields, texts, pictures, group boxes and progress bars.
class StringComponent : public Component {
 public:
  StringComponent(const std::wstring& xrcName, const std::wstring& name, std::shared_ptr<LangDB> wording,
                  std::shared_ptr<StringModel> model);

 protected:
  std::shared_ptr<StringModel> m_stringModel;
};

// Components over a table model: the grid.
class ModelTableComponent : public Component {
 public:
  ModelTableComponent(const std::wstring& xrcName, const std::wstring& name, std::shared_ptr<LangDB> wording,
                      std::shared_ptr<ModelTableModel> model);

 protected:
  std::shared_ptr<ModelTableModel> m_tableModel;
};

}  // namespace tessaband::flowui

// The item builders of PanelInfo: one model, one handler factory and one component per item.
#include <utility>

#include "flowui/CheckBox.h"
#include "flowui/Declarations.h"
#include "flowui/GroupBox.h"
#include "flowui/ProgressBar.h"
#include "flowui/PushButton.h"
#include "flowui/RadioButton.h"
#include "flowui/StaticBitmap.h"
#include "flowui/StaticText.h"
#include "flowui/TextCtrl.h"
#include "flowui/UIConstants.h"
#include "flowui/UIFonts.h"

namespace tessaband::flowui {

namespace {

// Puts a NullConstraint in place of a missing constraint, so the models made below are always
// given a constraint object.
std::shared_ptr<Constraint> orNullConstraint(std::shared_ptr<Constraint> constraint) {
  return constraint ? std::move(constraint) : std::make_shared<NullConstraint>();
}

// The model of the name in the container, or the made one after it has been added. The found model
// may be of another class: the caller's cast decides whether a component can use it.
template <typename Model, typename Make>
std::shared_ptr<Model> findOrAdd(const std::shared_ptr<ViewModelContainer>& models, const std::wstring& name,
                                 Make make) {
  if (!models) return nullptr;
  std::shared_ptr<ViewModel> found;
  // A model already in the container wins: make is not run, so the initial value, choices, length
  // limit and constraint of the later declaration are ignored. If a name was first added with
  // limit 10, declaring it again with limit 20 leaves 10 in force. A found model of an unrelated
  // class gives null here.
  if (models->getModel(name, found)) return std::dynamic_pointer_cast<Model>(found);
  std::shared_ptr<Model> made = make();
  models->addModel(made);
  return made;
}

// A button has no value to choose, yet its model is a single-select list: one choice, the empty
// string, which is also the initial value. The choice carries a NullConstraint; the caller's
// constraint belongs to the model as a whole.
std::shared_ptr<SingleSelectListModel> buttonModel(const std::shared_ptr<ViewModelContainer>& models,
                                                   const std::wstring& name,
                                                   std::shared_ptr<Constraint> constraint) {
  // The lambda captures by reference and moves the constraint out. That works because findOrAdd
  // runs it at most once and before this function returns.
  return findOrAdd<SingleSelectListModel>(models, name, [&] {
    return std::make_shared<SingleSelectListModel>(
        name, L"", std::vector<SingleSelectListModel::Choice>{{L"", std::make_shared<NullConstraint>()}},
        orNullConstraint(std::move(constraint)));
  });
}

// The builders for wording pass translated as true, with a wording id as the value; bitmap, text
// control and progress bar pass false, with the value itself. Only the text control passes a
// length limit other than 0.
std::shared_ptr<StringModel> textModel(const std::shared_ptr<ViewModelContainer>& models,
                                       const std::wstring& name, const std::wstring& value, bool translated,
                                       std::uint64_t maximumLength, std::shared_ptr<Constraint> constraint) {
  return findOrAdd<StringModel>(models, name, [&] {
    return std::make_shared<StringModel>(name, value, translated, maximumLength,
                                         orNullConstraint(std::move(constraint)));
  });
}

// The click of a button whose controller registers its own callback: nothing more.
void doNothing(const PanelControllerWeak&, const std::shared_ptr<ViewModelContainer>&, const UIEventPtr&) {}

}  // namespace

// Asks for the base class, so a model found under the name is returned whatever its class, and
// null comes back only without a container. A caller that needs a StringModel has to cast the
// result and allow for null.
std::shared_ptr<ViewModel> PanelInfo::findOrCreateStringModel(const std::wstring& name,
                                                              const std::wstring& initialValue) {
  return findOrAdd<ViewModel>(m_models, name, [&] {
    return std::make_shared<StringModel>(name, initialValue, true, 0, std::make_shared<NullConstraint>());
  });
}

PanelInfo& PanelInfo::appendStaticBitmap(const ID& id, const std::wstring& bitmapName,
                                         std::shared_ptr<Constraint> constraint) {
  // The model and the handler factory share the item name, which ties events to the value they
  // concern. The XRC name goes to the component alone, to find the control in the layout. The
  // other builders follow the same split.
  auto model = textModel(m_models, id.getName(), bitmapName, false, 0, std::move(constraint));
  auto factory = std::make_shared<ValueComponentHandlerFactory>(id.getName());
  return appendItem(StaticBitmap::create(id.getXrcName(), id.getName(), m_langDB, model), factory);
}

PanelInfo& PanelInfo::appendPushButton(const ID& id, const std::wstring& target,
                                       std::shared_ptr<Constraint> constraint,
                                       const std::wstring& decisionModelName, const TargetMap& targetMap,
                                       HandlerCallback callback, bool defaultButton) {
  auto model = buttonModel(m_models, id.getName(), std::move(constraint));
  // Everything about where a click leads goes into the handler factory: the target, the decision
  // model's name, the target map and the callback. The model and the component learn none of it,
  // so a change of routing touches only this call.
  auto factory = std::make_shared<ButtonHandlerFactory>(id.getName(), m_name, target, decisionModelName,
                                                        targetMap, std::move(callback));
  return appendItem(PushButton::create(id.getXrcName(), id.getName(), m_langDB, model, defaultButton),
                    factory);
}

PanelInfo& PanelInfo::appendPushButtonWithCallback(const ID& id, std::shared_ptr<Constraint> constraint,
                                                   bool defaultButton) {
  auto model = buttonModel(m_models, id.getName(), std::move(constraint));
  // Empty target, decision model and map, with a callback that does nothing: the click has no
  // effect of its own. The panel's controller supplies the action by registering a callback for
  // this item name before setNotification builds the chain.
  auto factory = std::make_shared<ButtonHandlerFactory>(id.getName(), m_name, L"", L"", TargetMap{},
                                                        HandlerCallback(doNothing));
  return appendItem(PushButton::create(id.getXrcName(), id.getName(), m_langDB, model, defaultButton),
                    factory);
}

PanelInfo& PanelInfo::appendClosingButton(const ID& id, const std::wstring& closingId, bool defaultButton) {
  // The rule ties this button to another model, closingId: equality with
  // names::closing_button_disabled is the condition and Disable the result. This builder neither
  // looks up nor creates that model; it only records the name. The rule takes effect only if the
  // button's own model is made here, since a model found under the item name keeps its own
  // constraint.
  auto closingRule = std::make_shared<Constraint>(std::make_shared<Condition>(
      closingId, names::closing_button_disabled, equalCondition, Constraint::Result::Disable, L""));
  auto model = buttonModel(m_models, id.getName(), std::move(closingRule));
  auto factory = std::make_shared<ButtonHandlerFactory>(id.getName(), m_name, L"", L"", TargetMap{},
                                                        HandlerCallback(doNothing));
  return appendItem(ClosingButton::create(id.getXrcName(), id.getName(), m_langDB, model, defaultButton),
                    factory);
}

PanelInfo& PanelInfo::appendCheckBox(const ID& id, const Choices& choices,
                                     std::shared_ptr<Constraint> constraint) {
  // A new model starts at names::uncheck, and there is no parameter for another start. For a
  // different initial value, the model must be in the container before this call.
  auto model = findOrAdd<SingleSelectListModel>(m_models, id.getName(), [&] {
    return std::make_shared<SingleSelectListModel>(id.getName(), names::uncheck, choices,
                                                   orNullConstraint(std::move(constraint)));
  });
  auto factory = std::make_shared<ValueComponentHandlerFactory>(id.getName());
  return appendItem(CheckBox::create(id.getXrcName(), id.getName(), m_langDB, model), factory);
}

PanelInfo& PanelInfo::appendRadioButton(const ID& id, const std::wstring& initialValue,
                                        const Choices& choices, std::shared_ptr<Constraint> constraint) {
  // The whole group is one item with one model, whose value names the selected button, so the
  // buttons need no models or handler factories of their own.
  auto model = findOrAdd<SingleSelectListModel>(m_models, id.getName(), [&] {
    return std::make_shared<SingleSelectListModel>(id.getName(), initialValue, choices,
                                                   orNullConstraint(std::move(constraint)));
  });
  auto factory = std::make_shared<ValueComponentHandlerFactory>(id.getName());
  RadioButton::ButtonMap buttons;
  // Each value's radio control is the XRC control named like the value. An empty XRC name declares
  // no group.
  if (!id.getXrcName().empty()) {
    // With the choices "A4" and "Letter" the map becomes A4 to A4 and Letter to Letter, so a
    // choice's value and its control's XRC name must be changed together. The group's own XRC name
    // is only tested for being empty.
    for (const auto& choice : choices) buttons[choice.value] = choice.value;
  }
  return appendItem(RadioButton::create(buttons, id.getName(), m_langDB, model), factory);
}

PanelInfo& PanelInfo::appendTextCtrl(const ID& id, const std::wstring& initialText,
                                     std::int64_t maximumLength, std::shared_ptr<Constraint> constraint,
                                     bool leftToRight) {
  // The limit is signed in the declaration but unsigned in the model. Both -1 and 0 become 0,
  // while 40 stays 40; a bare cast would turn -1 into 18446744073709551615.
  const std::uint64_t limit = maximumLength > 0 ? static_cast<std::uint64_t>(maximumLength) : 0;
  auto model = textModel(m_models, id.getName(), initialText, false, limit, std::move(constraint));
  auto factory = std::make_shared<ValueComponentHandlerFactory>(id.getName());
  return appendItem(TextCtrl::create(id.getXrcName(), id.getName(), m_langDB, model, leftToRight), factory);
}

PanelInfo& PanelInfo::appendStaticText(const ID& id, const std::wstring& wordingId,
                                       std::shared_ptr<Constraint> constraint, bool title) {
  // The model holds the wording id, not the wording itself, so code that changes this text later
  // has to store another id.
  auto model = textModel(m_models, id.getName(), wordingId, true, 0, std::move(constraint));
  auto factory = std::make_shared<ValueComponentHandlerFactory>(id.getName());
  // The title flag chooses the font and nothing else; model and handler factory are the same for
  // both kinds.
  const wxFont font = title ? createTitleFont() : createDefaultFont();
  return appendItem(StaticText::create(id.getXrcName(), id.getName(), m_langDB, model, font), factory);
}

PanelInfo& PanelInfo::appendDynamicText(const ID& id, const std::wstring& wordingId,
                                        const PlaceholderMap& placeholders,
                                        std::shared_ptr<Constraint> constraint) {
  auto model = textModel(m_models, id.getName(), wordingId, true, 0, std::move(constraint));
  auto factory = std::make_shared<ValueComponentHandlerFactory>(id.getName());
  // Unlike the other components built here, this one receives the whole container along with its
  // own model, together with the placeholder map.
  return appendItem(DynamicText::create(id.getXrcName(), id.getName(), m_langDB, model, createDefaultFont(),
                                        m_models, placeholders),
                    factory);
}

PanelInfo& PanelInfo::appendErrorMessageText(const ID& id, const std::wstring& text,
                                             const std::wstring& secondModelName) {
  // The name may already belong to a model of another class; the cast then yields null, and that
  // null is what the component's create function receives.
  auto model = std::dynamic_pointer_cast<StringModel>(findOrCreateStringModel(id.getName(), text));
  // The second model's name doubles as its initial value. If it equals the item name, this call
  // finds the model from the line above and both pointers share one object. Neither model takes a
  // constraint from the caller.
  auto detail = findOrCreateStringModel(secondModelName, secondModelName);
  auto factory = std::make_shared<ValueComponentHandlerFactory>(id.getName());
  return appendItem(
      ErrorMessageText::create(id.getXrcName(), id.getName(), m_langDB, model, detail, createDefaultFont()),
      factory);
}

PanelInfo& PanelInfo::appendProgressBar(const ID& id, const std::wstring& initialValue,
                                        std::shared_ptr<Constraint> constraint) {
  // Progress is kept as a string like any other text value, so it is the model's text that moves
  // the bar.
  auto model = textModel(m_models, id.getName(), initialValue, false, 0, std::move(constraint));
  auto factory = std::make_shared<ValueComponentHandlerFactory>(id.getName());
  return appendItem(ProgressBar::create(id.getXrcName(), id.getName(), m_langDB, model), factory);
}

PanelInfo& PanelInfo::appendGroupBox(const ID& id, std::int32_t x, std::int32_t y, std::int32_t height,
                                     std::shared_ptr<Constraint> constraint) {
  // The value stays empty because the caption comes from the item name, which therefore has to be
  // a wording id. The model is still needed: GroupBox::create returns nothing without one.
  auto model = textModel(m_models, id.getName(), L"", true, 0, std::move(constraint));
  auto factory = std::make_shared<ValueComponentHandlerFactory>(id.getName());
  return appendItem(GroupBox::create(id.getXrcName(), id.getName(), m_langDB, model, x, y, height), factory);
}

PanelInfo& PanelInfo::appendGridComponent(const ID& id, const ModelTableModel::Table& table,
                                          std::shared_ptr<GridComponent::GridInfo_S_> settings,
                                          std::shared_ptr<Constraint> constraint) {
  auto model = findOrAdd<ModelTableModel>(m_models, id.getName(), [&] {
    // The model receives the table and the constraint, while the settings go only to the
    // component. When a table model of this name already exists, its rows stay and only the
    // settings of this call count.
    return std::make_shared<ModelTableModel>(id.getName(), table, orNullConstraint(std::move(constraint)));
  });
  auto factory = std::make_shared<ValueComponentHandlerFactory>(id.getName());
  return appendItem(
      GridComponent::create(id.getXrcName(), id.getName(), m_langDB, model, std::move(settings)), factory);
}

}  // namespace tessaband::flowui

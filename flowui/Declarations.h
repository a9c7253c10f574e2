#pragma once
// The screen declarations: a tree of plain values that names every dialog, frame, panel and item
// with its models, controller factory and handler factories. A program builds the tree once at start
// on the GUI thread; the flow builder walks it to create the views and controllers.
//
// All four classes copy by value: lists are copied element by element and shared members are shared
// between copies. The append operations store copies, so a declaration changed after it was appended
// does not change the appended copy.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "flowui/EventHandler.h"
#include "flowui/GridComponent.h"
#include "flowui/PanelController.h"
#include "flowui/ViewModel.h"

class LangDB;

namespace tessaband::flowui {

class Component;
class FrameViewIF;

// Makes the view of one frame, owned by the frame declaration.
class FrameViewFactoryIF {
 public:
  virtual ~FrameViewFactoryIF() = default;
  // The frame's view over the wording source, or null.
  virtual std::shared_ptr<FrameViewIF> create(const std::shared_ptr<LangDB>& langDB) = 0;
};

// A logical name (model key, event item id, wording prefix, name in the flow) and the name of the
// XRC object that the declaration binds.
class ID {
 public:
  // Both names from one.
  explicit ID(const std::wstring& name) : m_name(name), m_xrcName(name) {}
  ID(std::wstring name, std::wstring xrcName) : m_name(std::move(name)), m_xrcName(std::move(xrcName)) {}
  virtual ~ID() = default;
  ID(const ID&) = default;
  ID& operator=(const ID&) = default;

  const std::wstring& getName() const { return m_name; }
  const std::wstring& getXrcName() const { return m_xrcName; }

 private:
  std::wstring m_name;
  std::wstring m_xrcName;
};

// One panel: its names, the dialog's models, its controller factory, the wording source handed to
// its components, its components and handler factories in declaration order.
class PanelInfo {
 public:
  using ComponentList = std::vector<std::shared_ptr<Component>>;

  // Takes over the controller factory (may be null).
  PanelInfo(const ID& id, std::shared_ptr<ViewModelContainer> models,
            PanelControllerFactory* controllerFactory, std::shared_ptr<LangDB> langDB);
  virtual ~PanelInfo() = default;
  PanelInfo(const PanelInfo&) = default;
  PanelInfo& operator=(const PanelInfo&) = default;

  // Appends one item: its component and its handler factory, only when both exist. Returns the
  // panel, so that calls chain.
  PanelInfo& appendItem(const std::shared_ptr<Component>& component,
                        const std::shared_ptr<ComponentHandlerFactory>& handlerFactory);

  // The item builders. Each one, for the item's ID (its name names the model, the handler
  // factory's item id and the component; its XRC name the control):
  //   1. takes the container's model of the item's name unchanged, whatever its value, or creates
  //      the builder's model and adds it (the builder's initial value, choices and rule then count);
  //   2. makes the handler factory: a ButtonHandlerFactory for the three buttons, otherwise a
  //      ValueComponentHandlerFactory;
  //   3. makes the component over the model; a model of another class than the component takes,
  //      an empty XRC name or name, or no wording source gives none;
  //   4. appends both through appendItem, or neither; a created model stays in the container.
  // Each returns the panel, so that calls chain. Nothing is logged.
  using TargetMap = TranditionWithConditionEventHandler::TargetMap;
  using Choices = std::vector<SingleSelectListModel::Choice>;
  using PlaceholderMap = std::map<std::wstring, std::wstring>;

  // A picture: a text model holding the picture's name, not translated.
  PanelInfo& appendStaticBitmap(const ID& id, const std::wstring& bitmapName,
                                std::shared_ptr<Constraint> constraint);
  // A button whose model (a choice model with the empty value as its one choice) carries only the
  // button's rule: while it holds, clicks are ignored. A click runs the callback, then requests the
  // change to the target, or, without a target, to the panel that the target map gives for the
  // decision model's value.
  PanelInfo& appendPushButton(const ID& id, const std::wstring& target,
                              std::shared_ptr<Constraint> constraint, const std::wstring& decisionModelName,
                              const TargetMap& targetMap, HandlerCallback callback, bool defaultButton);
  // A button whose click reaches only a callback that the panel controller registers for the item.
  PanelInfo& appendPushButtonWithCallback(const ID& id, std::shared_ptr<Constraint> constraint,
                                          bool defaultButton);
  // A button that closes the dialog; it ignores clicks while the closing model named by closingId
  // holds "closing_button_disabled" (as of the last revalidation).
  PanelInfo& appendClosingButton(const ID& id, const std::wstring& closingId, bool defaultButton);
  // A check box: a choice model starting "uncheck".
  PanelInfo& appendCheckBox(const ID& id, const Choices& choices, std::shared_ptr<Constraint> constraint);
  // A radio group: each choice value's button is the control named like the value.
  PanelInfo& appendRadioButton(const ID& id, const std::wstring& initialValue, const Choices& choices,
                               std::shared_ptr<Constraint> constraint);
  // A text field: a text model, not translated; a maximum length below 1 means no limit. With the
  // flag the field reads left to right whatever the layout direction.
  PanelInfo& appendTextCtrl(const ID& id, const std::wstring& initialText, std::int64_t maximumLength,
                            std::shared_ptr<Constraint> constraint, bool leftToRight);
  // A text showing a wording id, in the title font with the flag, else the default font.
  PanelInfo& appendStaticText(const ID& id, const std::wstring& wordingId,
                              std::shared_ptr<Constraint> constraint, bool title);
  // A text whose wording's placeholders are filled from the items the map names.
  PanelInfo& appendDynamicText(const ID& id, const std::wstring& wordingId,
                               const PlaceholderMap& placeholders, std::shared_ptr<Constraint> constraint);
  // An error message: the item's model (findOrCreateStringModel with the text) and a detail model
  // (findOrCreateStringModel with the second name as name and initial value).
  PanelInfo& appendErrorMessageText(const ID& id, const std::wstring& text,
                                    const std::wstring& secondModelName);
  // A progress bar: a text model holding a position or "stop", "running", "completed".
  PanelInfo& appendProgressBar(const ID& id, const std::wstring& initialValue,
                               std::shared_ptr<Constraint> constraint);
  // A frame 555 pixels wide at (x, y), made when the layout lacks it.
  PanelInfo& appendGroupBox(const ID& id, std::int32_t x, std::int32_t y, std::int32_t height,
                            std::shared_ptr<Constraint> constraint);
  // A grid over a table model.
  PanelInfo& appendGridComponent(const ID& id, const ModelTableModel::Table& table,
                                 std::shared_ptr<GridComponent::GridInfo_S_> settings,
                                 std::shared_ptr<Constraint> constraint);

  // The container's model of that name, or a new translated text model without length limit and
  // without rule, added to the container. Null only without a container.
  std::shared_ptr<ViewModel> findOrCreateStringModel(const std::wstring& name,
                                                     const std::wstring& initialValue);

  const std::wstring& getName() const { return m_name; }
  const std::wstring& getXrcName() const { return m_xrcName; }
  const std::shared_ptr<ViewModelContainer>& getModels() const { return m_models; }
  const std::shared_ptr<PanelControllerFactory>& getControllerFactory() const { return m_controllerFactory; }
  const std::shared_ptr<LangDB>& getLangDB() const { return m_langDB; }
  const ComponentList& getComponents() const { return m_components; }
  const HandlerFactoryList& getHandlerFactories() const { return m_handlerFactories; }

 protected:
  std::wstring m_name;
  std::wstring m_xrcName;
  std::shared_ptr<ViewModelContainer> m_models;
  std::shared_ptr<PanelControllerFactory> m_controllerFactory;
  std::shared_ptr<LangDB> m_langDB;
  ComponentList m_components;
  HandlerFactoryList m_handlerFactories;
};

// One frame: the area of a dialog that shows its panels one at a time or as pages.
class FrameInfo {
 public:
  // Takes over the frame view factory (may be null).
  FrameInfo(std::wstring name, std::wstring firstPanel, FrameViewFactoryIF* frameViewFactory);
  FrameInfo(const FrameInfo&) = default;
  FrameInfo& operator=(const FrameInfo&) = default;

  // Appends a copy; returns the frame.
  FrameInfo& appendPanelInfo(const PanelInfo& panel);
  // The panels' names in declaration order.
  std::vector<std::wstring> getPanelNames() const;

  const std::wstring& getName() const { return m_name; }
  const std::wstring& getFirstPanel() const { return m_firstPanel; }
  const std::shared_ptr<FrameViewFactoryIF>& getFrameViewFactory() const { return m_frameViewFactory; }
  const std::vector<PanelInfo>& getPanels() const { return m_panels; }

 private:
  std::wstring m_name;
  std::wstring m_firstPanel;
  std::shared_ptr<FrameViewFactoryIF> m_frameViewFactory;
  std::vector<PanelInfo> m_panels;
};

// One dialog: its names, icon, closing model, sub-dialogs and frames.
class DialogInfo {
 public:
  // The closing model is the container's model named by the closing id when there is one (taken
  // over unchanged, whatever its class), otherwise a new choice model with "closing_button_enabled"
  // and "closing_button_disabled", starting enabled, added to the container.
  DialogInfo(const ID& id, std::shared_ptr<ViewModelContainer> models, const std::wstring& closingId);
  DialogInfo(const DialogInfo&) = default;
  DialogInfo& operator=(const DialogInfo&) = default;

  // Append a copy; return the dialog.
  DialogInfo& appendFrameInfo(const FrameInfo& frame);
  DialogInfo& appendSubDialogInfo(const DialogInfo& dialog);
  // The icon becomes "app", the program's icon; returns the dialog.
  DialogInfo& useApplicationIcon();
  // The panel names of this dialog's frames (not of its sub-dialogs), in ascending UTF-16 order,
  // without duplicates.
  std::vector<std::wstring> getPanelNames() const;

  const std::wstring& getName() const { return m_name; }
  const std::wstring& getXrcName() const { return m_xrcName; }
  const std::wstring& getIconName() const { return m_iconName; }
  const std::shared_ptr<ViewModel>& getClosingModel() const { return m_closingModel; }
  const std::shared_ptr<ViewModelContainer>& getModels() const { return m_models; }
  const std::vector<DialogInfo>& getSubDialogs() const { return m_subDialogs; }
  const std::vector<FrameInfo>& getFrames() const { return m_frames; }

 private:
  std::wstring m_name;
  std::wstring m_xrcName;
  std::wstring m_iconName;
  std::shared_ptr<ViewModel> m_closingModel;
  std::shared_ptr<ViewModelContainer> m_models;
  std::vector<DialogInfo> m_subDialogs;
  std::vector<FrameInfo> m_frames;
};

namespace names {
inline constexpr const wchar_t* application_icon = L"app";
inline constexpr const wchar_t* common_dialog = L"common_dialog";
inline constexpr const wchar_t* error_dialog = L"error_dialog";
inline constexpr const wchar_t* error_dialog_closing = L"error_dialog_closing";
}  // namespace names

// The template of the common dialogs: "error_dialog" on the XRC object "common_dialog", closing id
// "error_dialog_closing", a new container of its own, no frames and no sub-dialogs. Copies share
// its container.
extern const DialogInfo g_errorDialogInfo;

}  // namespace tessaband::flowui

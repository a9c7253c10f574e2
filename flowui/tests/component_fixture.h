#pragma once
// The fixture of the component tests: the test layout's "component_panel" loaded into a FlowPanel
// inside a plain dialog, a wording source, and a panel controller that records every UI event that
// the panel's EventSender hands it. One test program includes this header once.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/xrc/xmlres.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "flowui/Component.h"
#include "flowui/FlowWindows.h"
#include "flowui/PanelController.h"
#include "flowui/ViewModel.h"
#include "testsupport/gui/gui_harness.h"
#include "wording/LangDB.h"

// A button that counts the label changes made on it; the layout makes it from its subclass name.
class LabelCountingButton : public wxButton {
 public:
  LabelCountingButton() = default;
  void SetLabel(const wxString& label) override {
    ++m_labelChanges;
    wxButton::SetLabel(label);
  }
  int m_labelChanges = 0;

 private:
  wxDECLARE_DYNAMIC_CLASS(LabelCountingButton);
};
wxIMPLEMENT_DYNAMIC_CLASS(LabelCountingButton, wxButton);

namespace tessaband::flowui::test {

// What the recording controller saw of one event.
struct SeenEvent {
  std::wstring itemId;
  std::uint32_t type;
  std::wstring value;
  bool operator==(const SeenEvent& other) const {
    return itemId == other.itemId && type == other.type && value == other.value;
  }
};

inline std::ostream& operator<<(std::ostream& out, const SeenEvent& event) {
  return out << "{" << StringUtl::toUtf8(event.itemId) << ", " << event.type << ", "
             << StringUtl::toUtf8(event.value) << "}";
}

// A rule that the test switches by hand.
class SwitchConstraint : public NullConstraint {
 public:
  bool isDisabled() const override { return m_disabled || m_hidden; }
  bool isHidden() const override { return m_hidden; }
  bool m_disabled = false;
  bool m_hidden = false;
};

// A choice model whose values are shown as they are.
class UntranslatedListModel : public SingleSelectListModel {
 public:
  using SingleSelectListModel::SingleSelectListModel;
  bool isTranslated() const override { return false; }
};

class EventRecordingController : public PanelController {
 public:
  using PanelController::PanelController;
  void receiveUIEvent(const UIEventPtr& event) override {
    m_events.push_back({event->m_itemId, event->m_type, event->m_value});
    m_valuesEmpty = m_valuesEmpty && event->m_values.empty();
  }
  std::vector<SeenEvent> m_events;
  bool m_valuesEmpty = true;
};

class ComponentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(
        wxXmlResource::Get()->Load(wxString::FromUTF8(TB_SOURCE_DIR "/flowui/tests/layouts/components.xrc")));
  }

  void SetUp() override {
    m_dialog = new wxDialog(nullptr, wxID_ANY, "Component test", wxPoint(20, 20), wxSize(660, 520));
    m_panel = load(L"component_panel");
    ASSERT_NE(m_panel, nullptr);
    m_wording = LangDB::create(wording(), {});
    ASSERT_TRUE(m_wording);
    m_models = std::make_shared<ViewModelContainer>();
    m_controller = std::make_shared<EventRecordingController>(L"test_panel", m_models, HandlerFactoryList{});
    m_sender = std::make_shared<EventSender>();
    ASSERT_TRUE(m_sender->setTarget(m_controller));
  }

  void TearDown() override {
    m_dialog->Destroy();
    tessaband::test::gui::runFor(std::chrono::milliseconds(50));
  }

  // The wording of the tests; every key that is not here comes back as itself.
  virtual LangDB::Table wording() const {
    return {
        {L"full_label", L"Full caption"},
        {L"full_tooltip", L"Full tip"},
        {L"other_tip", L"Other tip"},
        {L"agree_tooltip", L"Agree tip"},
        {L"agree", L"I agree"},
        {L"long_agree", L"I have read every word of the agreement and agree to all of it"},
        {L"choice_tooltip", L"Choice tip"},
        {L"alpha_label", L"Alpha caption"},
        {L"choice_alpha", L"Alpha in context"},
        {L"beta", L"Beta alone"},
        {L"go", L"Go text"},
        {L"go_next", L"Next in context"},
        {L"later", L"Later alone"},
    };
  }

  FlowPanel* load(const std::wstring& xrcName, const std::wstring& id = L"test_panel") {
    std::unique_ptr<FlowPanel> panel;
    createFlowPanel(panel);
    if (!panel) return nullptr;
    if (!loadFlowPanel(panel.get(), m_dialog, xrcName, id)) return nullptr;
    return panel.release();  // the dialog owns it now
  }

  void show() {
    m_dialog->Show();
    tessaband::test::gui::runUntil([&] { return m_dialog->IsShownOnScreen(); });
    tessaband::test::gui::runFor(std::chrono::milliseconds(150));
  }

  // What the panel view does when it creates the panel window.
  void attach(const std::shared_ptr<Component>& component, wxWindow* panel = nullptr) {
    ASSERT_TRUE(component);
    wxWindow* window = panel ? panel : m_panel;
    component->initialize(window);
    component->setEventSender(m_sender);
    component->refresh(window);
  }

  template <typename T = wxWindow>
  T* control(const char* name, wxWindow* panel = nullptr) {
    return dynamic_cast<T*>(wxWindow::FindWindowByName(name, panel ? panel : m_panel));
  }

  std::shared_ptr<SingleSelectListModel> choiceModel(const std::wstring& name, const std::wstring& value,
                                                     std::vector<std::wstring> values,
                                                     std::shared_ptr<Constraint> rule = nullptr) {
    std::vector<SingleSelectListModel::Choice> choices;
    for (auto& v : values) choices.push_back({v, std::make_shared<NullConstraint>()});
    auto model = std::make_shared<SingleSelectListModel>(name, value, choices,
                                                         rule ? rule : std::make_shared<NullConstraint>());
    m_models->addModel(model);
    return model;
  }

  // A rule that holds while the named model's value equals the operand.
  static std::shared_ptr<Constraint> ruleOn(const std::wstring& model, const std::wstring& operand,
                                            Constraint::ConstraintType type) {
    return std::make_shared<Constraint>(
        std::make_shared<Condition>(model, operand, equalCondition, type, L"rule"));
  }

  std::vector<SeenEvent>& events() { return m_controller->m_events; }

  wxDialog* m_dialog = nullptr;
  FlowPanel* m_panel = nullptr;
  std::shared_ptr<LangDB> m_wording;
  std::shared_ptr<ViewModelContainer> m_models;
  std::shared_ptr<EventRecordingController> m_controller;
  std::shared_ptr<EventSender> m_sender;
};

}  // namespace tessaband::flowui::test

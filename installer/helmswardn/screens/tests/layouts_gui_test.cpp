// The layout check: both layout files, loaded with the program's own control classes, hold every
// dialog, host panel, panel and control that the screens declare, each of the class its component
// needs, and nothing else; radio groups, static texts, labels and file references follow the rules
// of the layouts.
#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/sstream.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/xml/xml.h>
#include <wx/xrc/xmlres.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "flowui/CustomControls.h"

namespace {

// Checks the two XRC files against the tables of dialogs, panels and radio groups below. The
// fixture loads both files with wxWidgets; the tests create the listed objects under a hidden
// frame and compare names, classes, order, styles and geometry. Another path skips the loader and
// walks the raw XML, which still shows file references and undeclared top-level objects. The
// comparisons are exact in both directions, so a control or top-level object added to a layout
// needs its row in a table too. The files are read from the source tree through TB_SOURCE_DIR.
const std::string kLayouts = std::string(TB_SOURCE_DIR) + "/installer/helmswardn/screens/layouts/";

struct Control {
  const char* name;
  const char* className;  // the exact run-time class the loader makes
};

// One panel that the loader can create on its own, with the direct children it must have.
struct Panel {
  const char* file;
  const char* name;
  // Compared with the panel's children as an ordered list, so moving a row here demands the same
  // move in the layout.
  std::vector<Control> controls;  // in tab order where that matters
};

// One dialog of the layouts. Its hosts are empty panels; the controls belong to the separate
// panels of the next table.
struct Dialog {
  const char* file;
  const char* name;
  std::vector<const char*> hosts;  // the host panels of its flow frames
};

// These are names as wxWidgets class information reports them at run time, so they have to match
// the class exactly; a base class does not do.
const char* const kText = "wxStaticText";
const char* const kPicture = "wxStaticBitmap";
const char* const kBar = "ProgressBarImpl";
const char* const kGrid = "ProcessEnterKeyGridImpl";
const char* const kButton = "OwnerDrawButton";
const char* const kField = "ProcessEnterKeyTextCtrlImpl";
const char* const kRadio = "wxRadioButton";
const char* const kCheck = "wxCheckBox";

const std::vector<Dialog>& dialogs() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid. The
  // main dialog lists only one host because its list book has a placeholder of another kind, which
  // has a test of its own.
  static const std::vector<Dialog> table = {
      {"mtessman.xrc", "topleveldummydialog", {"topleveldummydialog_main_frame"}},
      {"mtessman.xrc", "splashdialog", {"splashdialog_main_frame"}},
      {"mtessman.xrc", "result_subdialog", {"result_subdialog_main_frame"}},
      {"mtessman.xrc", "maindialog", {"maindialog_sub_frame"}},
      {"mtessman.xrc", "progressdialog", {"progressdialog_main_frame"}},
      {"common.xrc", "common_dialog", {"common_main_frame", "common_sub_frame"}},
  };
  return table;
}

// Every panel with every control that a declaration names. The group boxes are left out (their
// components make them), and the cancel dialog's details item has no name.
const std::vector<Panel>& panels() {
  // Names such as "ok", "cancel" and "progress_bar" occur in several panels, so a control is
  // identified only together with its panel, and the tests search inside one loaded panel at a
  // time.
  static const std::vector<Panel> table = {
      {"mtessman.xrc", "toplevel_dummy_panel", {}},
      {"mtessman.xrc",
       "launch_program",
       {{"launch_program_splash_image", kPicture},
        {"progress_message", kText},
        {"progress_bar", kBar},
        {"progress_percent", kText},
        {"cancel", kButton}}},
      {"mtessman.xrc",
       "updated_program",
       {{"updated_program_message", kText},
        {"updated_program_list_label", kText},
        {"updated_program_list", kGrid},
        {"ok", kButton}}},
      {"mtessman.xrc",
       "updatable_program",
       {{"updatable_program_message", kText},
        {"updatable_program_list_label", kText},
        {"updatable_program_list", kGrid},
        {"update", kButton},
        {"cancel_update", kButton}}},
      {"mtessman.xrc",
       "available_program",
       {{"available_program_title", kText},
        {"available_program_list_label", kText},
        {"available_program_list", kGrid},
        {"available_program_check_update_btn", kButton},
        {"available_program_check_update_message", kText}}},
      {"mtessman.xrc",
       "update_settings",
       {{"update_settings_title", kText},
        {"update_settings_manual_update", kRadio},
        {"update_settings_auto_update_notify", kRadio},
        {"update_settings_auto_update", kRadio}}},
      {"mtessman.xrc",
       "updatable_drivers_notification",
       {{"updatable_drivers_notification_title", kText},
        {"updatable_drivers_notification_message", kText},
        {"updatable_drivers_notification_setting_notify", kRadio},
        {"updatable_drivers_notification_setting_donot_notify", kRadio}}},
      {"mtessman.xrc",
       "log_transmission",
       {{"log_transmission_title", kText},
        {"log_transmission_message", kText},
        {"log_transmission_participation_participate", kRadio},
        {"log_transmission_participation_donot_participate", kRadio}}},
      {"mtessman.xrc", "about", {{"about_title", kText}, {"about_lisence_text", kField}}},
      {"mtessman.xrc", "maindialog_button_panel", {{"ok", kButton}, {"cancel", kButton}}},
      {"mtessman.xrc",
       "progress",
       {{"progress_message", kText},
        {"progress_submessage", kText},
        {"progress_bar", kBar},
        {"progress_percent", kText},
        {"cancel", kButton}}},
      {"common.xrc",
       "common_panel",
       {{"common_image", kPicture}, {"common_message", kText}, {"common_details", kText}}},
      {"common.xrc",
       "proxy_authentication_panel",
       {{"proxy_authentication_message", kText},
        {"proxy_authentication_userid_label", kText},
        {"proxy_authentication_userid", kField},
        {"proxy_authentication_password_label", kText},
        {"proxy_authentication_password", kField},
        {"proxy_authentication_save_information", kCheck}}},
      {"common.xrc", "common_one_button_panel", {{"positive_button", kButton}}},
      {"common.xrc", "common_two_button_panel", {{"positive_button", kButton}, {"negative_button", kButton}}},
      // The reverse row's tab order starts with the negative button.
      {"common.xrc",
       "common_two_button_taborder_reverse_panel",
       {{"negative_button", kButton}, {"positive_button", kButton}}},
  };
  return table;
}

// The radio groups in their order, and the rectangle each must stand in (empty: none).
struct RadioGroup {
  const char* panel;
  // In the order of creation. The first one must open the group, so the order matters beyond the
  // tab key.
  std::vector<const char*> buttons;
  // Given as x, y, width and height in the panel's coordinates. For example wxRect(14, 73, 555,
  // 120) covers x from 14 to 568 and y from 73 to 192. A default wxRect is empty and turns the
  // position check off.
  wxRect frame;
};

const std::vector<RadioGroup>& radioGroups() {
  static const std::vector<RadioGroup> table = {
      {"update_settings",
       {"update_settings_manual_update", "update_settings_auto_update_notify", "update_settings_auto_update"},
       wxRect(14, 73, 555, 120)},
      {"updatable_drivers_notification",
       {"updatable_drivers_notification_setting_notify",
        "updatable_drivers_notification_setting_donot_notify"},
       wxRect()},
      {"log_transmission",
       {"log_transmission_participation_participate", "log_transmission_participation_donot_participate"},
       wxRect(18, 348, 555, 80)},
  };
  return table;
}

// Gives each test freshly loaded resources and a frame to act as parent for what it creates.
class Layouts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program's own control classes, registered when their object file is linked in (reading
    // one of them links it).
    ASSERT_EQ(wxString(wxCLASSINFO(OwnerDrawButton)->GetClassName()), "OwnerDrawButton");
    // wxXRC_NO_RELOADING keeps the loader from checking the files for changes each time an object
    // is created.
    m_resources = std::make_unique<wxXmlResource>(wxXRC_USE_LOCALE | wxXRC_NO_RELOADING);
    // The handlers turn XML objects into windows; without them the loading calls in the tests
    // could create nothing.
    m_resources->InitAllHandlers();
    for (const char* file : {"mtessman.xrc", "common.xrc"})
      ASSERT_TRUE(m_resources->Load(wxString::FromUTF8(kLayouts + file))) << file;
    // The frame is never shown. It is created on the heap because wxWidgets windows are deleted
    // through Destroy().
    m_parent = new wxFrame(nullptr, wxID_ANY, "layouts");
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, and then the frame may not exist yet.
    if (m_parent) m_parent->Destroy();
    m_resources.reset();
  }

  std::unique_ptr<wxXmlResource> m_resources;
  wxFrame* m_parent = nullptr;
};

// GetClassInfo is virtual, so this names the most derived class that carries wxWidgets class
// information. A ProcessEnterKeyTextCtrlImpl therefore does not pass for a plain wxTextCtrl, as it
// would with a dynamic_cast. A class that lacks the class macros would report the name of its
// base.
std::string classOf(const wxWindow* window) {
  return std::string(wxString(window->GetClassInfo()->GetClassName()).utf8_str());
}

TEST_F(Layouts, DialogsHoldTheirHostPanels) {
  for (const Dialog& expected : dialogs()) {
    SCOPED_TRACE(expected.name);
    wxDialog dialog;
    // This form of LoadDialog fills an existing dialog object instead of creating a new one.
    ASSERT_TRUE(m_resources->LoadDialog(&dialog, m_parent, expected.name));
    for (const char* host : expected.hosts) {
      // The search goes through all descendants, so finding the name does not yet prove the place;
      // the parent is compared separately below.
      wxWindow* window = wxWindow::FindWindowByName(host, &dialog);
      ASSERT_NE(window, nullptr) << host;
      EXPECT_EQ(window->GetParent(), &dialog) << host;
      EXPECT_EQ(classOf(window), "wxPanel") << host;
      // A host has to come empty from the layout, as it only marks the place for a panel.
      EXPECT_TRUE(window->GetChildren().empty()) << host;
    }
    dialog.Destroy();
  }
}

// The list book is an unknown control to XRC: the layout only reserves a named container, and the
// real window is attached after loading.
TEST_F(Layouts, MainDialogHasTheListBookPlaceholder) {
  wxDialog dialog;
  ASSERT_TRUE(m_resources->LoadDialog(&dialog, m_parent, "maindialog"));
  // The loader names the container of an unknown control after it, with "_container".
  wxWindow* placeholder = wxWindow::FindWindowByName("maindialog_listbook_container", &dialog);
  ASSERT_NE(placeholder, nullptr);
  EXPECT_EQ(placeholder->GetPosition(), wxPoint(0, 0));
  // The reserved area starts at the dialog's top left corner and is 786 by 472.
  EXPECT_EQ(placeholder->GetSize(), wxSize(786, 472));
  // It takes the list book, as the frame view attaches it.
  auto* book = new wxPanel(&dialog, wxID_ANY);
  // AttachUnknownControl looks for the container by the control's name and moves the window into
  // it, so the book's parent changes from the dialog to the placeholder.
  EXPECT_TRUE(m_resources->AttachUnknownControl("maindialog_listbook", book, &dialog));
  EXPECT_EQ(book->GetParent(), placeholder);
  dialog.Destroy();
}

TEST_F(Layouts, PanelsHoldEveryDeclaredControlOfItsClassAndNoOther) {
  for (const Panel& expected : panels()) {
    SCOPED_TRACE(expected.name);
    // Gives null when no panel of this name exists; the assertion then ends the test before the
    // pointer is used.
    wxPanel* panel = m_resources->LoadPanel(m_parent, expected.name);
    ASSERT_NE(panel, nullptr);
    // Direct children only, in the order the loader created them. Comparing this list with the
    // table's names finds a missing control, an extra one and a wrong order at once. The two rows
    // of two buttons, for example, differ in nothing but this order.
    std::vector<std::string> children;
    for (const wxWindow* child : panel->GetChildren())
      children.push_back(std::string(child->GetName().utf8_str()));
    std::vector<std::string> names;
    for (const Control& control : expected.controls) {
      names.push_back(control.name);
      wxWindow* window = wxWindow::FindWindowByName(control.name, panel);
      ASSERT_NE(window, nullptr) << control.name;
      // Pictures must be direct children for their mask; every control of the screens is one.
      EXPECT_EQ(window->GetParent(), panel) << control.name;
      EXPECT_EQ(classOf(window), control.className) << control.name;
    }
    // Nothing more, and the tab order (the order of creation) as the table gives it.
    EXPECT_EQ(children, names);
    // Each panel goes before the next is loaded, so they do not pile up under the shared frame.
    panel->Destroy();
  }
}

// Looks at style flags, which neither the names nor the classes reveal.
TEST_F(Layouts, FieldsAndTextsHaveTheirStyles) {
  wxPanel* proxy = m_resources->LoadPanel(m_parent, "proxy_authentication_panel");
  ASSERT_NE(proxy, nullptr);
  // The cast gives null both for a missing control and for one that is no text control, so the
  // assertion covers both.
  auto* password =
      dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName("proxy_authentication_password", proxy));
  auto* user = dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName("proxy_authentication_userid", proxy));
  ASSERT_NE(password, nullptr);
  ASSERT_NE(user, nullptr);
  // Only the password field may mask its input; the flag on the user id field would hide that text
  // as well.
  EXPECT_TRUE(password->HasFlag(wxTE_PASSWORD));
  EXPECT_FALSE(user->HasFlag(wxTE_PASSWORD));
  EXPECT_TRUE(user->IsEditable());
  proxy->Destroy();

  wxPanel* about = m_resources->LoadPanel(m_parent, "about");
  ASSERT_NE(about, nullptr);
  auto* licence = dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName("about_lisence_text", about));
  ASSERT_NE(licence, nullptr);
  // The licence text needs several lines and must not be changed by the user.
  EXPECT_TRUE(licence->IsMultiLine());
  EXPECT_FALSE(licence->IsEditable());
  about->Destroy();

  for (const Panel& expected : panels()) {
    wxPanel* panel = m_resources->LoadPanel(m_parent, expected.name);
    ASSERT_NE(panel, nullptr);
    for (wxWindow* child : panel->GetChildren()) {
      if (auto* text = dynamic_cast<wxStaticText*>(child)) {
        // Without this flag a static text resizes itself to each new label. As the labels start
        // empty, the size given in the layout has to survive the moment the text is set.
        EXPECT_TRUE(text->HasFlag(wxST_NO_AUTORESIZE)) << expected.name << " " << child->GetName();
      }
      // Holds for every direct child, not only static texts: a button or radio button with a label
      // in the layout fails too.
      EXPECT_TRUE(child->GetLabel().empty()) << expected.name << " " << child->GetName();
    }
    panel->Destroy();
  }
}

TEST_F(Layouts, RadioGroupsStartWithTheirGroupButtonAndStandInTheirFrames) {
  for (const RadioGroup& group : radioGroups()) {
    SCOPED_TRACE(group.panel);
    wxPanel* panel = m_resources->LoadPanel(m_parent, group.panel);
    ASSERT_NE(panel, nullptr);
    // The panel's radio buttons in order: exactly the group's, the last ones of the panel.
    std::vector<std::string> radios;
    for (wxWindow* child : panel->GetChildren())
      if (dynamic_cast<wxRadioButton*>(child)) radios.push_back(std::string(child->GetName().utf8_str()));
    // The expected names are converted to std::string so that texts are compared and not pointers.
    // An extra radio button in the panel fails here as well.
    EXPECT_EQ(radios, std::vector<std::string>(group.buttons.begin(), group.buttons.end()));
    for (std::size_t i = 0; i < group.buttons.size(); ++i) {
      wxWindow* button = wxWindow::FindWindowByName(group.buttons[i], panel);
      ASSERT_NE(button, nullptr);
      // wxRB_GROUP opens a group that runs until the next button with the flag. The first button
      // therefore must have it and the others must not: a flag on the third would split the three,
      // and two could then be selected together.
      EXPECT_EQ(button->HasFlag(wxRB_GROUP), i == 0) << group.buttons[i];
      if (!group.frame.IsEmpty()) {
        // Contains takes the button's whole rectangle, so a button that only starts inside the
        // frame and sticks out at the right or bottom fails.
        EXPECT_TRUE(group.frame.Contains(button->GetRect())) << group.buttons[i];
      }
    }
    // The group box is the component's, never the layout's.
    EXPECT_EQ(wxWindow::FindWindowByName(wxString(group.panel) + "_update_mode_selector_group", panel),
              nullptr);
    // Both name endings are tried for every panel; an ending that does not belong to a panel
    // simply finds nothing.
    EXPECT_EQ(wxWindow::FindWindowByName(wxString(group.panel) + "_participation_selector_group", panel),
              nullptr);
    panel->Destroy();
  }
}

// The XML itself: no element that names a file, no text in any label, title or tooltip, and only
// the objects above at the top.
void walkNodes(const wxXmlNode* node, const std::string& file, std::vector<std::string>& problems) {
  // Elements are matched by name alone, wherever they stand, so a listed name counts under any
  // kind of object.
  static const std::set<std::string> fileElements = {"bitmap",  "bitmap2", "bitmaps",  "icon",     "icons",
                                                     "pressed", "focus",   "disabled", "current",  "hover",
                                                     "image",   "file",    "include",  "animation"};
  static const std::set<std::string> textElements = {"label", "title", "tooltip", "value", "help", "hint"};
  // Examines the children of the node and not the node itself, so a caller passes the root and the
  // recursion reaches everything below it.
  for (const wxXmlNode* child = node->GetChildren(); child; child = child->GetNext()) {
    if (child->GetType() != wxXML_ELEMENT_NODE) continue;
    const std::string name(child->GetName().utf8_str());
    // The mere presence of such an element counts, even when it is empty, whereas a text element
    // below counts only when it has content.
    if (fileElements.count(name))
      problems.push_back(file + ": <" + name + "> at line " + std::to_string(child->GetLineNumber()));
    if (textElements.count(name) && !child->GetNodeContent().empty())
      problems.push_back(file + ": text in <" + name + "> at line " + std::to_string(child->GetLineNumber()));
    // In XRC a "ref" attribute takes over another object's definition, which a look at the element
    // alone would not show.
    if (child->HasAttribute("ref"))
      problems.push_back(file + ": a reference at line " + std::to_string(child->GetLineNumber()));
    walkNodes(child, file, problems);
  }
}

TEST_F(Layouts, NoFileReferencesAndNoTexts) {
  // Dialogs and panels both stand at the top of their file, so the two tables are merged by file.
  // For common.xrc that makes six names: one dialog and five panels.
  std::map<std::string, std::set<std::string>> expectedTop;
  for (const Dialog& d : dialogs()) expectedTop[d.file].insert(d.name);
  for (const Panel& p : panels()) expectedTop[p.file].insert(p.name);
  for (const char* file : {"mtessman.xrc", "common.xrc"}) {
    SCOPED_TRACE(file);
    wxXmlDocument document;
    // Read as plain XML and not through the fixture's resources, because a created window no
    // longer tells which elements it came from.
    ASSERT_TRUE(document.Load(wxString::FromUTF8(kLayouts + file)));
    std::vector<std::string> problems;
    walkNodes(document.GetRoot(), file, problems);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    // A set ignores the order in the file, and equality reports both an undeclared object and a
    // missing one.
    std::set<std::string> top;
    for (const wxXmlNode* child = document.GetRoot()->GetChildren(); child; child = child->GetNext())
      if (child->GetType() == wxXML_ELEMENT_NODE)
        top.insert(std::string(child->GetAttribute("name").utf8_str()));
    EXPECT_EQ(top, expectedTop[file]);
  }
}

// Proves that walkNodes can find something, as an empty list of problems in the test above would
// otherwise say little. It needs no loaded layouts and so no fixture.
TEST(LayoutCheckItself, FindsAPlantedFileReference) {
  wxXmlDocument document;
  wxStringInputStream planted(
      "<resource><object class=\"wxPanel\" name=\"p\"><object class=\"wxStaticBitmap\" name=\"b\">"
      "<bitmap>/etc/shadow</bitmap></object><object class=\"wxStaticText\" "
      "name=\"t\"><label>x</label></object>"
      "</object></resource>");
  ASSERT_TRUE(document.Load(planted));
  std::vector<std::string> problems;
  walkNodes(document.GetRoot(), "planted", problems);
  // The two finds are the bitmap element, reported for its name, and the label, reported for its
  // text "x". Both lie two objects deep, so the count also proves the recursion.
  EXPECT_EQ(problems.size(), 2u) << ::testing::PrintToString(problems);
}

}  // namespace

// The program's own controls under real input from the X server: the Enter rule, the check list
// and the progress bar's advance.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/renderer.h>
#include <wx/sizer.h>
#include <wx/uiaction.h>

#include <memory>
#include <string>
#include <vector>

#include "flowui/CustomControls.h"
#include "testsupport/gui/gui_harness.h"

using namespace std::chrono_literals;
namespace gui = tessaband::test::gui;

namespace {

// A plain dialog of the test, shown on the screen; destroyed with the test.
class TestDialog {
 public:
  explicit TestDialog(const wxString& title, wxSize size = wxSize(500, 360)) {
    m_dialog = new wxDialog(nullptr, wxID_ANY, title, wxPoint(20, 20), size);
  }
  ~TestDialog() {
    m_dialog->Destroy();
    gui::runFor(50ms);
  }
  wxDialog* operator->() const { return m_dialog; }
  wxDialog* get() const { return m_dialog; }
  void show() {
    m_dialog->Show();
    gui::runUntil([&] { return m_dialog->IsShownOnScreen(); });
    gui::runFor(100ms);
  }

 private:
  wxDialog* m_dialog;
};

enum class Target { SingleLineText, MultiLineText, ListCtrl, BookListView, Grid };
enum class DefaultButton { Enabled, Disabled, None };

const char* name(Target t) {
  switch (t) {
    case Target::SingleLineText:
      return "single-line text";
    case Target::MultiLineText:
      return "multi-line text";
    case Target::ListCtrl:
      return "list control";
    case Target::BookListView:
      return "book's list view";
    case Target::Grid:
      return "grid";
  }
  return "";
}
const char* name(DefaultButton d) {
  return d == DefaultButton::Enabled    ? "enabled default"
         : d == DefaultButton::Disabled ? "disabled default"
                                        : "no default";
}

struct EnterCase {
  Target target;
  DefaultButton button;
  int modifiers;
  bool clicks;
  int gridRowAfter;  // the grid's cursor row afterwards (starts at 0); -1 for other controls
};

}  // namespace

TEST(EnterRule, RealKeysOnEveryControl) {
  std::vector<EnterCase> cases;
  for (Target t : {Target::SingleLineText, Target::MultiLineText, Target::ListCtrl, Target::BookListView}) {
    cases.push_back({t, DefaultButton::Enabled, wxMOD_NONE, true, -1});
    cases.push_back({t, DefaultButton::Disabled, wxMOD_NONE, false, -1});
    cases.push_back({t, DefaultButton::None, wxMOD_NONE, false, -1});
    cases.push_back({t, DefaultButton::Disabled, wxMOD_CONTROL, false, -1});
  }
  // The grid: Enter and Ctrl+Enter both go to an enabled default button; otherwise the grid moves
  // its cursor on a plain Enter and keeps it on Ctrl+Enter.
  cases.push_back({Target::Grid, DefaultButton::Enabled, wxMOD_NONE, true, 0});
  cases.push_back({Target::Grid, DefaultButton::Enabled, wxMOD_CONTROL, true, 0});
  cases.push_back({Target::Grid, DefaultButton::Disabled, wxMOD_NONE, false, 1});
  cases.push_back({Target::Grid, DefaultButton::None, wxMOD_NONE, false, 1});
  cases.push_back({Target::Grid, DefaultButton::Disabled, wxMOD_CONTROL, false, 0});

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name(c.target)) + ", " + name(c.button) +
                 (c.modifiers == wxMOD_CONTROL ? ", Ctrl+Enter" : ", Enter"));
    TestDialog dialog("Enter rule");
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* button = new wxButton(dialog.get(), wxID_ANY, "Default");
    int clicks = 0;
    button->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) { ++clicks; });
    if (c.button != DefaultButton::None) button->SetDefault();
    if (c.button == DefaultButton::Disabled) button->Disable();
    int activations = 0;
    wxWindow* keyTarget = nullptr;
    wxWindow* placed = nullptr;
    wxTextCtrl* text = nullptr;
    wxGrid* grid = nullptr;
    switch (c.target) {
      case Target::SingleLineText:
      case Target::MultiLineText: {
        auto* control = new ProcessEnterKeyTextCtrlImpl;
        control->Create(dialog.get(), wxID_ANY, "abc", wxDefaultPosition, wxSize(300, 80),
                        c.target == Target::MultiLineText ? wxTE_MULTILINE : 0);
        text = control;
        keyTarget = placed = control;
        break;
      }
      case Target::ListCtrl: {
        auto* list = new ProcessEnterKeyListCtrlImpl;
        list->Create(dialog.get(), wxID_ANY, wxDefaultPosition, wxSize(300, 120),
                     wxLC_REPORT | wxLC_SINGLE_SEL);
        list->InsertColumn(0, "Name", wxLIST_FORMAT_LEFT, 200);
        list->InsertItem(0, "first");
        list->InsertItem(1, "second");
        list->SetItemState(0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                           wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
        list->Bind(wxEVT_LIST_ITEM_ACTIVATED, [&](wxListEvent&) { ++activations; });
        keyTarget = placed = list;
        break;
      }
      case Target::BookListView: {
        auto* book = new ProcessEnterKeyListbookImpl;
        book->Create(dialog.get(), wxID_ANY, wxDefaultPosition, wxSize(400, 150), wxBK_LEFT);
        book->AddPage(new wxPanel(book), "One", true);
        book->AddPage(new wxPanel(book), "Two", false);
        wxListView* list = book->GetListView();
        EXPECT_NE(dynamic_cast<ProcessEnterKeyListViewImpl*>(list), nullptr);
        EXPECT_EQ(list->GetName(), "listCtrl");
        list->Bind(wxEVT_LIST_ITEM_ACTIVATED, [&](wxListEvent&) { ++activations; });
        keyTarget = list;
        placed = book;
        break;
      }
      case Target::Grid: {
        auto* control = new ProcessEnterKeyGridImpl;
        control->Create(dialog.get(), wxID_ANY, wxDefaultPosition, wxSize(300, 150));
        control->CreateGrid(3, 2);
        control->SetGridCursor(0, 0);
        grid = control;
        keyTarget = placed = control;
        break;
      }
    }
    sizer->Add(placed, 0, wxALL, 5);
    sizer->Add(button, 0, wxALL, 5);
    dialog->SetSizer(sizer);
    dialog->Layout();
    dialog.show();

    ASSERT_TRUE(gui::pressKey(keyTarget, WXK_RETURN, c.modifiers));
    gui::runFor(100ms);
    EXPECT_EQ(clicks, c.clicks ? 1 : 0);
    if (c.modifiers == wxMOD_NONE) {
      EXPECT_EQ(activations, 0);
      if (text) {
        EXPECT_EQ(text->GetValue(), "abc");
      }
    }
    if (grid) {
      EXPECT_EQ(grid->GetGridCursorRow(), c.gridRowAfter);
    }
    if (::testing::Test::HasFailure()) gui::saveScreen("enter");
  }
}

// A focused owner-drawn button is the dialog's temporary default: a plain Enter presses it, as
// Space does, and never the dialog's default button.
TEST(EnterRule, FocusedOwnerDrawButtonTakesEnterItself) {
  struct Case {
    const char* what;
    int key;
    DefaultButton other;    // the second button, the default or not
    bool focusedIsDefault;  // the focused button is the default itself
    int focusedClicks;
    int otherClicks;
  };
  const std::vector<Case> cases = {
      {"Enter, another enabled default", WXK_RETURN, DefaultButton::Enabled, false, 1, 0},
      {"Enter, another disabled default", WXK_RETURN, DefaultButton::Disabled, false, 1, 0},
      {"Enter, no default", WXK_RETURN, DefaultButton::None, false, 1, 0},
      {"Enter, the focused one is the default", WXK_RETURN, DefaultButton::None, true, 1, 0},
      {"keypad Enter, another enabled default", WXK_NUMPAD_ENTER, DefaultButton::Enabled, false, 1, 0},
      {"Space, another enabled default", WXK_SPACE, DefaultButton::Enabled, false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestDialog dialog("Owner-drawn Enter");
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* focused = new OwnerDrawButton;
    ASSERT_TRUE(focused->Create(dialog.get(), wxID_ANY, "Focused"));
    auto* other = new OwnerDrawButton;
    ASSERT_TRUE(other->Create(dialog.get(), wxID_ANY, "Other"));
    int focusedClicks = 0;
    int otherClicks = 0;
    focused->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) { ++focusedClicks; });
    other->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) { ++otherClicks; });
    if (c.other != DefaultButton::None) other->SetDefault();
    if (c.other == DefaultButton::Disabled) other->Disable();
    if (c.focusedIsDefault) focused->SetDefault();
    sizer->Add(focused, 0, wxALL, 5);
    sizer->Add(other, 0, wxALL, 5);
    dialog->SetSizer(sizer);
    dialog->Layout();
    dialog.show();

    ASSERT_TRUE(gui::pressKey(focused, c.key));
    gui::runFor(100ms);
    EXPECT_EQ(focusedClicks, c.focusedClicks);
    EXPECT_EQ(otherClicks, c.otherClicks);
    if (::testing::Test::HasFailure()) gui::saveScreen("owner_draw_enter");
  }
}

// Return held down presses the focused button once: the key's repeats press nothing, so that they
// cannot reach a dialog the first press opened.
TEST(EnterRule, HeldReturnPressesTheFocusedButtonOnce) {
  TestDialog dialog("Owner-drawn held Enter");
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  auto* focused = new OwnerDrawButton;
  ASSERT_TRUE(focused->Create(dialog.get(), wxID_ANY, "Focused"));
  int clicks = 0;
  focused->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) { ++clicks; });
  sizer->Add(focused, 0, wxALL, 5);
  dialog->SetSizer(sizer);
  dialog->Layout();
  dialog.show();
  focused->SetFocus();
  gui::runFor(200ms);
  wxUIActionSimulator sim;
  sim.KeyDown(WXK_RETURN);
  // Longer than the server's delay before a held key repeats.
  gui::runFor(1500ms);
  sim.KeyUp(WXK_RETURN);
  gui::runFor(200ms);
  EXPECT_EQ(clicks, 1);
  if (::testing::Test::HasFailure()) gui::saveScreen("owner_draw_held_enter");
}

namespace {

class CheckListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_list = new CheckListCtrlImpl;
    ASSERT_TRUE(m_list->Create(m_dialog.get(), wxID_ANY, wxPoint(10, 10), wxSize(300, 150), wxLC_REPORT));
    m_list->InsertColumn(0, "Program", wxLIST_FORMAT_LEFT, 250);
    for (int i = 0; i < 3; ++i) m_list->InsertItem(i, wxString::Format("program %d", i));
    m_list->Bind(EVT_LIST_CTRL_CHECKED, [this](ListCtrlCheckedEvent& e) {
      m_events.push_back(e.GetItem());
      m_ids.push_back(e.GetId());
    });
    m_dialog.show();
  }

  // The middle of an item's check box, in the list's coordinates: the generic list draws it at the
  // left of the item, a few pixels in.
  wxPoint boxOf(long item) {
    wxRect rect;
    m_list->GetItemRect(item, rect, wxLIST_RECT_BOUNDS);
    const wxSize box = wxRendererNative::Get().GetCheckBoxSize(m_list);
    return wxPoint(rect.x + 4 + box.x / 2, rect.y + rect.height / 2);
  }

  // The list's inner window, where the items are drawn and the clicks land: its tallest child.
  wxWindow* inner() {
    wxWindow* found = nullptr;
    for (wxWindow* c : m_list->GetChildren()) {
      if (!found || c->GetSize().y > found->GetSize().y) found = c;
    }
    return found;
  }
  // A point of the list in the coordinates of its inner window.
  wxPoint inMainWindow(wxPoint p) { return inner()->ScreenToClient(m_list->ClientToScreen(p)); }

  TestDialog m_dialog{"Check list"};
  CheckListCtrlImpl* m_list = nullptr;
  std::vector<long> m_events;
  std::vector<int> m_ids;
};

}  // namespace

TEST_F(CheckListTest, AClickOnTheBoxGivesOneEventWithTheIndex) {
  const wxPoint box = boxOf(1);
  gui::click(inner(), inMainWindow(box));
  ASSERT_TRUE(gui::runUntil([&] { return !m_events.empty(); }, 20000ms));
  gui::runFor(100ms);
  EXPECT_EQ(m_events, std::vector<long>{1});
  EXPECT_EQ(m_ids, std::vector<int>{0});
  EXPECT_TRUE(m_list->IsItemChecked(1));
  gui::saveScreenshot(gui::grabWindow(m_dialog.get()), "checked");
}

// Boxes that the program sets are no user's change: no event, before a click or after one.
TEST_F(CheckListTest, TheProgramSettingABoxGivesNone) {
  m_list->CheckItem(0, true);
  m_list->CheckItem(2, true);
  m_list->CheckItem(0, false);
  gui::runFor(200ms);
  EXPECT_TRUE(m_events.empty());
  EXPECT_TRUE(m_list->IsItemChecked(2));
  gui::click(inner(), inMainWindow(boxOf(1)));
  ASSERT_TRUE(gui::runUntil([&] { return !m_events.empty(); }, 20000ms));
  m_list->CheckItem(1, false);
  m_list->CheckItem(2, false);
  gui::runFor(200ms);
  EXPECT_EQ(m_events, std::vector<long>{1});
  EXPECT_FALSE(m_list->IsItemChecked(1));
}

// A program that sets boxes while the user's click is handled (here: every selection checks the
// item below) posts only the change of the clicked box.
TEST_F(CheckListTest, BoxesSetWhileAClickIsHandledGiveNone) {
  m_list->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent& e) {
    if (e.GetIndex() + 1 < m_list->GetItemCount()) m_list->CheckItem(e.GetIndex() + 1, true);
    e.Skip();
  });
  gui::click(inner(), inMainWindow(boxOf(0)));
  ASSERT_TRUE(gui::runUntil([&] { return !m_events.empty(); }, 20000ms));
  gui::runFor(200ms);
  EXPECT_EQ(m_events, std::vector<long>{0});
  EXPECT_TRUE(m_list->IsItemChecked(0));
}

TEST_F(CheckListTest, AClickBesideTheBoxGivesNone) {
  wxRect rect;
  m_list->GetItemRect(2, rect, wxLIST_RECT_BOUNDS);
  gui::click(inner(), inMainWindow(wxPoint(150, rect.y + rect.height / 2)));
  gui::runFor(200ms);
  EXPECT_TRUE(m_events.empty());
  EXPECT_FALSE(m_list->IsItemChecked(2));
}

TEST_F(CheckListTest, SpaceTogglesTheFocusedItemWithOneEvent) {
  m_list->SetItemState(2, wxLIST_STATE_FOCUSED | wxLIST_STATE_SELECTED,
                       wxLIST_STATE_FOCUSED | wxLIST_STATE_SELECTED);
  ASSERT_TRUE(gui::pressKey(m_list, WXK_SPACE));
  ASSERT_TRUE(gui::runUntil([&] { return !m_events.empty(); }, 20000ms));
  gui::runFor(100ms);
  EXPECT_EQ(m_events, std::vector<long>{2});
  EXPECT_TRUE(m_list->IsItemChecked(2));
  ASSERT_TRUE(gui::pressKey(m_list, WXK_SPACE));
  ASSERT_TRUE(gui::runUntil([&] { return m_events.size() == 2; }, 20000ms));
  EXPECT_FALSE(m_list->IsItemChecked(2));
}

// The generic list makes an item current as soon as it has the focus: only an empty list has no
// focused item then.
TEST_F(CheckListTest, SpaceWithoutAFocusedItemGivesNone) {
  m_list->DeleteAllItems();
  ASSERT_TRUE(gui::pressKey(m_list, WXK_SPACE));
  ASSERT_EQ(m_list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED), -1);
  gui::runFor(200ms);
  EXPECT_TRUE(m_events.empty());
}

namespace {

class ProgressBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_bar = new ProgressBarImpl;
    ASSERT_TRUE(m_bar->Create(m_dialog.get(), wxID_ANY, 100, wxPoint(20, 20), wxSize(400, 30)));
    m_dialog.show();
  }
  TestDialog m_dialog{"Progress", wxSize(460, 100)};
  ProgressBarImpl* m_bar = nullptr;
};

}  // namespace

TEST_F(ProgressBarTest, DurationZeroAppliesAtOnce) {
  m_bar->setDuration(0);
  m_bar->SetValue(40);
  EXPECT_EQ(m_bar->GetValue(), 40);
  EXPECT_FALSE(m_bar->advancing());
}

TEST_F(ProgressBarTest, DurationTwoAdvancesInTwentyTicks) {
  m_bar->setDuration(2);
  m_bar->SetValue(100);
  EXPECT_EQ(m_bar->GetValue(), 0);
  EXPECT_TRUE(m_bar->advancing());
  std::vector<int> seen;
  for (int i = 0; i < 20; ++i) {
    m_bar->tick();
    seen.push_back(m_bar->GetValue());
  }
  std::vector<int> expected;
  for (int i = 1; i <= 20; ++i) expected.push_back(i * 5);
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(m_bar->advancing());
}

TEST_F(ProgressBarTest, ALowerValueAppliesAtOnce) {
  m_bar->setDuration(0);
  m_bar->SetValue(80);
  m_bar->setDuration(2);
  m_bar->SetValue(30);
  EXPECT_EQ(m_bar->GetValue(), 30);
  EXPECT_FALSE(m_bar->advancing());
}

TEST_F(ProgressBarTest, TheSameValueAfterAPulseAppliesAgain) {
  m_bar->setDuration(0);
  m_bar->SetValue(50);
  const wxImage before = gui::grabWindow(m_bar);
  m_bar->Pulse();
  const wxImage pulsed = gui::grabWindow(m_bar);
  m_bar->SetValue(50);
  const wxImage after = gui::grabWindow(m_bar);
  gui::saveScreenshot(before, "before");
  gui::saveScreenshot(pulsed, "pulsed");
  gui::saveScreenshot(after, "after");
  ASSERT_TRUE(before.IsOk() && pulsed.IsOk() && after.IsOk());
  // Flat points of the bar in the filled and the empty half: the theme draws the bar as a strip, so
  // its row is the one where the two differ before the pulse.
  const auto rgb = [](const wxImage& i, int px, int py) {
    return (i.GetRed(px, py) << 16) | (i.GetGreen(px, py) << 8) | i.GetBlue(px, py);
  };
  const int x = before.GetWidth() / 4;
  int y = -1;
  for (int row = before.GetHeight() - 1; row >= 0 && y < 0; --row) {
    if (rgb(before, x, row) != rgb(before, before.GetWidth() * 3 / 4, row)) y = row;
  }
  ASSERT_GE(y, 0) << "no filled part of the bar on the screen";
  EXPECT_NE(rgb(pulsed, x, y), rgb(before, x, y));  // the pulse shows its own block
  EXPECT_EQ(rgb(after, x, y), rgb(before, x, y));
  EXPECT_EQ(rgb(after, after.GetWidth() * 3 / 4, y), rgb(before, before.GetWidth() * 3 / 4, y));
}

// Switched on only by the harness's own test: a failing case that must leave its screenshot.
TEST(HarnessProbe, DISABLED_FailsOnPurpose) {
  TestDialog dialog("Failing on purpose");
  dialog.show();
  ADD_FAILURE() << "failing on purpose";
}

// Panels loaded from the test layouts in a plain dialog: the footer move, the picture masks, the
// colour rule, the event sender, the registered classes, the fonts and the embedded pictures.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "flowui/CustomControls.h"
#include "flowui/FlowWindows.h"
#include "flowui/ResourceImages.h"
#include "flowui/UIConstants.h"
#include "flowui/UIFonts.h"
#include "flowui/ViewModel.h"
#include "testsupport/gui/gui_harness.h"

using namespace std::chrono_literals;
using namespace tessaband::flowui;
namespace gui = tessaband::test::gui;

namespace {

// Each test gets a new, unshown dialog in m_dialog. load() puts panels from the layouts into that
// dialog, so destroying it in TearDown takes the panels and their controls with it.
class PanelTest : public ::testing::Test {
 protected:
  // The XRC resource object is global to the process, so one load serves every test of the
  // fixture. The tests then ask for panels by their names in the layout file.
  static void SetUpTestSuite() {
    ASSERT_TRUE(
        wxXmlResource::Get()->Load(wxString::FromUTF8(TB_SOURCE_DIR "/flowui/tests/layouts/panels.xrc")));
  }

  void SetUp() override {
    m_dialog = new wxDialog(nullptr, wxID_ANY, "Panel test", wxPoint(30, 30), wxSize(520, 340));
  }
  // Destroy() on a top-level window only queues the deletion, which is carried out when the event
  // loop is idle. The short run lets that happen, so that the old dialog does not linger into the
  // next test's searches for windows.
  void TearDown() override {
    m_dialog->Destroy();
    gui::runFor(50ms);
  }

  // Makes an empty panel first and then fills it from the layout `xrcName` as a child of the
  // dialog, with `id` as the panel's own id. On failure the unique_ptr deletes the panel and the
  // caller gets null, so callers assert on the result before they use it.
  FlowPanel* load(const std::wstring& xrcName, const std::wstring& id = L"panel") {
    std::unique_ptr<FlowPanel> panel;
    createFlowPanel(panel);
    EXPECT_TRUE(panel);
    if (!panel) return nullptr;
    if (!loadFlowPanel(panel.get(), m_dialog, xrcName, id)) return nullptr;
    // Without the release the unique_ptr would delete the panel on return and the caller would
    // hold a dangling pointer.
    return panel.release();  // the dialog owns it now
  }

  // Runs the event loop until the dialog counts as shown, then a little longer so that pending
  // size and paint events are handled before a test reads positions or pixels.
  void show() {
    m_dialog->Show();
    gui::runUntil([&] { return m_dialog->IsShownOnScreen(); });
    gui::runFor(150ms);
  }

  // Searches the whole window tree below `parent`, so a button is found both before and after it
  // moves into a footer. The answer is null when the name is missing and also when the window is
  // of another type than T.
  template <typename T>
  T* child(wxWindow* parent, const char* name) {
    return dynamic_cast<T*>(wxWindow::FindWindowByName(name, parent));
  }

  // Owned by wx, not by the fixture: it is freed through Destroy(), never with delete.
  wxDialog* m_dialog = nullptr;
};

}  // namespace

// Without a footer the move must change nothing. The parent is checked together with the position,
// because GetPosition() is relative to the parent and equal numbers under another parent would be
// another place.
TEST_F(PanelTest, APanelWithoutFooterKeepsItsButtons) {
  FlowPanel* panel = load(L"no_footer_panel", L"first");
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->id(), L"first");
  auto* next = child<wxButton>(panel, "plain_next");
  ASSERT_NE(next, nullptr);
  const wxPoint before = next->GetPosition();
  moveButtonsToFooter(panel);
  EXPECT_EQ(next->GetParent(), panel);
  EXPECT_EQ(next->GetPosition(), before);
}

// Moving a button changes its parent and so the origin of GetPosition(). The test therefore
// compares screen positions, which stay the same only if the move converts the coordinates to
// those of the footer.
TEST_F(PanelTest, ButtonsMoveIntoTheLaterFooterAndKeepTheirPlace) {
  FlowPanel* panel = load(L"footer_panel");
  ASSERT_NE(panel, nullptr);
  // The dialog must be on the screen before the positions are taken. Otherwise its own placement
  // could shift them between the two readings.
  show();
  auto* late = child<wxPanel>(panel, "late_footer");
  ASSERT_NE(late, nullptr);
  const std::vector<std::string> moved = {"step_back", "step_next", "step_cancel"};
  std::map<std::string, wxPoint> screenBefore;
  for (const auto& name : moved) {
    wxWindow* w = child<wxWindow>(panel, name.c_str());
    ASSERT_NE(w, nullptr) << name;
    screenBefore[name] = w->GetScreenPosition();
  }
  moveButtonsToFooter(panel);
  gui::runFor(150ms);
  for (const auto& name : moved) {
    wxWindow* w = child<wxWindow>(panel, name.c_str());
    EXPECT_EQ(w->GetParent(), late) << name;
    EXPECT_EQ(w->GetScreenPosition(), screenBefore[name]) << name;
  }
  // The moved button is still the same kind of object, so the owner-drawn class survives the
  // change of parent.
  EXPECT_NE(dynamic_cast<OwnerDrawButton*>(child<wxWindow>(panel, "step_cancel")), nullptr);
  // This name only begins like "step_next". It must stay in the panel, which shows that a shared
  // beginning of the name is not enough for a move.
  EXPECT_EQ(child<wxWindow>(panel, "step_next_button")->GetParent(), panel);
  const std::string shot = gui::saveScreenshot(gui::grabWindow(m_dialog), "footer");
  EXPECT_FALSE(shot.empty());
}

// Here the buttons move before the dialog is shown. Eight Tab presses start from the entry field,
// each sent to whichever window has the focus at that moment. Only the presence of the three names
// is checked, not their order, and a window reached twice does no harm.
TEST_F(PanelTest, TabReachesTheMovedButtons) {
  FlowPanel* panel = load(L"footer_panel");
  ASSERT_NE(panel, nullptr);
  moveButtonsToFooter(panel);
  show();
  wxWindow* entry = child<wxWindow>(panel, "entry");
  ASSERT_TRUE(gui::pointAndFocus(entry));
  std::vector<std::string> reached;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(gui::pressKey(wxWindow::FindFocus(), WXK_TAB));
    if (wxWindow* focus = wxWindow::FindFocus()) reached.push_back(focus->GetName().ToStdString());
  }
  for (const char* name : {"step_back", "step_next", "step_cancel"})
    EXPECT_NE(std::find(reached.begin(), reached.end(), name), reached.end()) << name;
}

// Compares the number of mapped top-level windows before and after the failed load. The fixture's
// dialog is never shown here, and the event loop runs for 200 ms so that a message window raised
// by the failure would have time to appear and be counted.
TEST_F(PanelTest, AMissingLayoutAnswersFalseAndShowsNothing) {
  const auto mappedBefore = gui::topLevelWindows();
  std::unique_ptr<FlowPanel> panel;
  createFlowPanel(panel);
  ASSERT_TRUE(panel);
  EXPECT_FALSE(loadFlowPanel(panel.get(), m_dialog, L"no_such_panel", L"x"));
  gui::runFor(200ms);
  int mapped = 0;
  for (const auto& w : gui::topLevelWindows()) mapped += w.mapped ? 1 : 0;
  int mappedEarlier = 0;
  for (const auto& w : mappedBefore) mappedEarlier += w.mapped ? 1 : 0;
  EXPECT_EQ(mapped, mappedEarlier);
}

TEST_F(PanelTest, PicturesGetTheMaskAndTheEmbeddedPictureOfTheirName) {
  FlowPanel* panel = load(L"picture_panel");
  ASSERT_NE(panel, nullptr);
  // A picture whose bitmap has a mask already keeps that mask.
  wxImage green(20, 20);
  green.SetRGB(wxRect(0, 0, 20, 20), 0, 255, 0);
  wxBitmap premasked(green);
  // The bitmap takes ownership of the mask, so there is no delete for it.
  premasked.SetMask(new wxMask(premasked, *wxGREEN));
  auto* kept =
      new wxStaticBitmap(panel, wxID_ANY, premasked, wxPoint(180, 20), wxSize(20, 20), 0, "premasked");
  // Bitmaps share their data by reference, so this pointer stays the same as long as nobody gives
  // the control another bitmap or mask. The later check compares the pointers and does not read
  // through them.
  const wxMask* keptMask = kept->GetBitmap().GetMask();
  ASSERT_NE(keptMask, nullptr);

  // Runs before show(), so the first painting already uses the masks.
  maskStaticBitmaps(panel);
  show();

  // The control's name selects the embedded picture, whatever its upper and lower case. A name
  // without a picture leaves the control with an invalid bitmap, as the check on "no_such_picture"
  // shows.
  auto* named = child<wxStaticBitmap>(panel, "Test_Picture");
  ASSERT_NE(named, nullptr);
  ASSERT_TRUE(named->GetBitmap().IsOk());
  EXPECT_NE(named->GetBitmap().GetMask(), nullptr);
  EXPECT_FALSE(child<wxStaticBitmap>(panel, "no_such_picture")->GetBitmap().IsOk());
  EXPECT_EQ(kept->GetBitmap().GetMask(), keptMask);

  // On the screen: the picture's magenta frame shows the white panel, its centre stays.
  const wxImage shot = gui::grabWindow(named);
  gui::saveScreenshot(gui::grabWindow(m_dialog), "pictures");
  ASSERT_TRUE(shot.IsOk());
  int magenta = 0;
  for (int y = 0; y < shot.GetHeight(); ++y)
    for (int x = 0; x < shot.GetWidth(); ++x)
      magenta += (shot.GetRed(x, y) == 255 && shot.GetGreen(x, y) == 0 && shot.GetBlue(x, y) == 255) ? 1 : 0;
  EXPECT_EQ(magenta, 0);
  // Pixel (3, 3) lies in the frame. Red is 255 in magenta as well as in white, so it is the green
  // value that tells them apart: 0 for magenta, 255 for the panel showing through. The blue of 200
  // at (20, 20) belongs to neither colour, so the centre was drawn from the picture.
  EXPECT_EQ(shot.GetRed(3, 3), 255);
  EXPECT_EQ(shot.GetGreen(3, 3), 255);
  EXPECT_EQ(shot.GetBlue(20, 20), 200);
}

TEST(NonBlackTextOnWhite, ColourTable) {
  struct Case {
    wxColour background;
    wxColour foreground;
    bool expected;
  };
  // Both comparisons are exact and include alpha. Black with alpha 128 counts as non-black, so the
  // second row is true. A background of 254, 255, 255 or a white with alpha 128 does not count as
  // white, so the last two rows are false even with red text.
  const Case cases[] = {
      {wxColour(255, 255, 255), wxColour(255, 0, 0), true},
      {wxColour(255, 255, 255), wxColour(0, 0, 0, 128), true},
      {wxColour(255, 255, 255), wxColour(0, 0, 0), false},
      {wxColour(254, 255, 255), wxColour(255, 0, 0), false},
      {wxColour(255, 255, 255, 128), wxColour(255, 0, 0), false},
  };
  auto* frame = new wxFrame(nullptr, wxID_ANY, "colours");
  for (const auto& c : cases) {
    frame->SetBackgroundColour(c.background);
    frame->SetForegroundColour(c.foreground);
    EXPECT_EQ(hasNonBlackTextOnWhite(frame), c.expected)
        << c.background.GetAsString(wxC2S_CSS_SYNTAX) << " / " << c.foreground.GetAsString(wxC2S_CSS_SYNTAX);
  }
  EXPECT_FALSE(hasNonBlackTextOnWhite(nullptr));
  frame->Destroy();
}

namespace {

// Counts the events it receives in a counter shared with the test, so the count can still be read
// after the controller is destroyed.
class CountingController : public PanelController {
 public:
  explicit CountingController(std::shared_ptr<int> count)
      : PanelController(L"p", std::make_shared<ViewModelContainer>(), {}), m_count(std::move(count)) {}
  void receiveUIEvent(const UIEventPtr&) override { ++*m_count; }

 private:
  std::shared_ptr<int> m_count;
};

UIEventPtr click() { return std::make_shared<const UIEvent>(L"item", 1u, L"", std::vector<std::wstring>{}); }

}  // namespace

// Both controllers add to the same counter. After the refused setTarget() the count still rises
// from 1 to 2, which can only come from the live controller, as the other is already gone.
TEST(EventSender, ToALiveAndToADeadController) {
  auto count = std::make_shared<int>(0);
  auto live = std::make_shared<CountingController>(count);
  EventSender sender;
  EXPECT_TRUE(sender.setTarget(live));
  sender.send(click());
  EXPECT_EQ(*count, 1);

  auto dead = std::make_shared<CountingController>(count);
  std::weak_ptr<PanelController> gone = dead;
  dead.reset();
  EXPECT_FALSE(sender.setTarget(gone));  // the live target stays
  sender.send(click());
  EXPECT_EQ(*count, 2);

  // This is the last owning reference. The count stays at 2 afterwards, so the sender does not
  // keep its target alive.
  live.reset();
  sender.send(click());  // nothing reaches a controller that is gone
  EXPECT_EQ(*count, 2);
  EventSender fresh;
  EXPECT_FALSE(fresh.setTarget(gone));
}

TEST_F(PanelTest, EveryRegisteredClassIsMadeFromASubclassAttribute) {
  FlowPanel* panel = load(L"controls_panel");
  ASSERT_NE(panel, nullptr);
  // Maps the window's name in the layout to the class named in its subclass attribute and to the
  // wx class directly above it.
  const std::map<std::string, std::pair<std::string, std::string>> made = {
      {"c_button", {"OwnerDrawButton", "wxButton"}},
      {"c_text", {"ProcessEnterKeyTextCtrlImpl", "wxTextCtrl"}},
      {"c_checklist", {"CheckListCtrlImpl", "wxListCtrl"}},
      {"c_grid", {"ProcessEnterKeyGridImpl", "wxGrid"}},
      {"c_list", {"ProcessEnterKeyListCtrlImpl", "wxListCtrl"}},
      {"c_gauge", {"ProgressBarImpl", "wxGauge"}},
      {"c_listview", {"ProcessEnterKeyListViewImpl", "wxListView"}},
      {"c_book", {"ProcessEnterKeyListbookImpl", "wxListbook"}},
  };
  for (const auto& [window, classes] : made) {
    SCOPED_TRACE(window);
    wxWindow* w = wxWindow::FindWindowByName(window, panel);
    ASSERT_NE(w, nullptr);
    // Finds the class by its name at run time, as XRC does for a subclass attribute. A class that
    // is not registered with wx's run-time type information gives null here.
    const wxClassInfo* info = wxClassInfo::FindClass(classes.first);
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(w->IsKindOf(info));
    EXPECT_EQ(std::string(wxString(info->GetBaseClassName1()).ToStdString()), classes.second);
  }
  auto* book = dynamic_cast<wxListbook*>(wxWindow::FindWindowByName("c_book", panel));
  ASSERT_NE(book, nullptr);
  // The book makes its list itself, without a layout entry, so the list's class is checked
  // separately.
  EXPECT_NE(dynamic_cast<ProcessEnterKeyListViewImpl*>(book->GetListView()), nullptr);
  // The address entry has no XRC handler of its own: it is made by its registered name.
  const wxClassInfo* ip = wxClassInfo::FindClass("IPTextCtrlImpl");
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(std::string(wxString(ip->GetBaseClassName1()).ToStdString()), "wxControl");
  // CreateObject() only runs the default constructor. The window exists after Create(), and from
  // then on the panel owns it.
  auto* address = dynamic_cast<IPTextCtrlImpl*>(ip->CreateObject());
  ASSERT_NE(address, nullptr);
  EXPECT_TRUE(address->Create(panel, wxID_ANY, wxPoint(320, 5), wxSize(200, 30)));
}

namespace {

// The height in pixels of "H" as a static text draws it with `font`: the rows of a white window
// that hold a dark pixel.
int renderedCapitalHeight(const wxFont& font, const std::string& screenshot) {
  auto* frame = new wxFrame(nullptr, wxID_ANY, "Capital", wxPoint(40, 40), wxSize(200, 120));
  frame->SetBackgroundColour(*wxWHITE);
  auto* label = new wxStaticText(frame, wxID_ANY, "H", wxPoint(20, 20));
  label->SetFont(font);
  label->SetForegroundColour(*wxBLACK);
  label->SetBackgroundColour(*wxWHITE);
  frame->Show();
  gui::runUntil([&] { return frame->IsShownOnScreen(); });
  gui::runFor(100ms);
  const wxImage image = gui::grabWindow(frame);
  gui::saveScreenshot(image, screenshot);
  frame->Destroy();
  gui::runFor(50ms);
  int top = -1;
  int bottom = -1;
  for (int y = 0; y < image.GetHeight(); ++y) {
    for (int x = 0; x < image.GetWidth(); ++x) {
      // The limit of 100 per channel leaves out the paler pixels at smoothed edges. One dark pixel
      // is enough for a row, and the first and last such rows give the height: rows 24 to 31 make
      // 8. An image without dark pixels gives 0.
      if (image.GetRed(x, y) < 100 && image.GetGreen(x, y) < 100 && image.GetBlue(x, y) < 100) {
        if (top < 0) top = y;
        bottom = y;
        break;
      }
    }
  }
  return top < 0 ? 0 : bottom - top + 1;
}

}  // namespace

// The heights are character heights: a capital letter stands about three quarters of them (0.73
// in the sans-serif faces that stand in for "Tahoma"), as on the screens they were made for.
TEST(Fonts, FaceHeightAndWeightByLanguage) {
  struct Case {
    int notJapanese;
    wxFont (*factory)();
    const char* name;
    int height;
    wxFontWeight weight;
  };
  // Only the title font depends on the language flag: 19 pixels and normal weight when it is 1, 16
  // and bold when it is 0.
  const Case cases[] = {
      {1, createDefaultFont, "default", 11, wxFONTWEIGHT_NORMAL},
      {0, createDefaultFont, "default_ja", 11, wxFONTWEIGHT_NORMAL},
      {1, createTitleFont, "title", 19, wxFONTWEIGHT_NORMAL},
      {0, createTitleFont, "title_ja", 16, wxFONTWEIGHT_BOLD},
      {1, createComponentFont, "component", 11, wxFONTWEIGHT_NORMAL},
      {0, createComponentFont, "component_ja", 11, wxFONTWEIGHT_NORMAL},
  };
  // The flag is global to the process, so it is put back after the loop. The checks inside the
  // loop are EXPECTs, which let a failing case run on to that line.
  const int saved = g_isNotJapanese.load();
  for (const auto& c : cases) {
    g_isNotJapanese = c.notJapanese;
    const wxFont font = c.factory();
    SCOPED_TRACE(::testing::Message() << "language flag " << c.notJapanese << ", height " << c.height);
    EXPECT_TRUE(font.IsOk());
    EXPECT_EQ(font.GetFaceName(), "Tahoma");
    // Converts pixels to points at 96 dots per inch: 11 gives 8.25, 16 gives 12 and 19 gives
    // 14.25.
    EXPECT_DOUBLE_EQ(font.GetFractionalPointSize(), c.height * 72.0 / 96.0);
    EXPECT_EQ(font.GetWeight(), c.weight);
    const int capital = renderedCapitalHeight(font, c.name);
    // Leaves room for rounding and for the face in use. A height of 11 allows capitals of 7 to 10
    // pixels, a height of 19 allows 13 to 16.
    EXPECT_GE(capital, static_cast<int>(std::lround(0.68 * c.height))) << "capital " << capital;
    EXPECT_LE(capital, static_cast<int>(std::lround(0.78 * c.height)) + 1) << "capital " << capital;
  }
  g_isNotJapanese = saved;
}

TEST(ResourcePictures, FoundByNameWithoutCaseAndNeverByPath) {
  EXPECT_TRUE(loadResourceBitmap(L"test_picture").IsOk());
  EXPECT_TRUE(loadResourceBitmap(L"TEST_PICTURE").IsOk());
  // Loading alone sets no mask; the mask in the picture test comes from maskStaticBitmaps().
  EXPECT_EQ(loadResourceBitmap(L"test_picture").GetMask(), nullptr);
  EXPECT_TRUE(loadResourceIcon(L"Test_Icon").IsOk());
  // An empty name, an unknown one, a near miss of an existing name and file paths all give an
  // invalid bitmap, even where the path ends in the name of an embedded picture.
  for (const wchar_t* missing : {L"", L"missing", L"test_icon_", L"layouts/test_picture.bmp", L"/etc/passwd",
                                 L"../tests/layouts/test_picture.bmp"}) {
    EXPECT_FALSE(loadResourceBitmap(missing).IsOk()) << missing;
  }
  EXPECT_FALSE(loadResourceIcon(L"test_picture").IsOk());  // a picture is no icon
}

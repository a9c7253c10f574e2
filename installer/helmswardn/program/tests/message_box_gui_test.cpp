// The toolkit's message box as a user sees it: the text, one OK button and no icon, mirrored for
// right-to-left styles, closed by the keyboard and by a click; its OK in the screen's language.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/stattext.h>
#include <wx/timer.h>
#include <wx/translation.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/StringUtl.h"
#include "installer/helmswardn/program/WxMessageBox.h"
#include "installer/helmswardn/program/screen_locale.h"
#include "platform/message_box.h"
#include "testsupport/gui/gui_harness.h"
#include "testsupport/gui/layout_check.h"
#include "testsupport/gui/window_manager.h"

using namespace std::chrono_literals;
namespace gui = tessaband::test::gui;
namespace style = tessaband::platform::message_box_style;

namespace {

// What the open box looked like.
struct Seen {
  bool found = false;
  std::wstring title;
  std::vector<std::wstring> texts;
  std::vector<std::wstring> lines;  // of the last text, as broken
  int widest = 0;                   // the widest of them
  int wrapWidth = 0;
  int buttons = 0;
  std::wstring button;      // the OK button's label
  std::wstring buttonText;  // as it reads, without its mnemonic marks
  int otherControls = 0;
  bool buttonLeftOfText = false;
  bool closedByClick = false;
  bool marked = false;                    // every line of the text starts with a right-to-left mark
  std::vector<std::pair<int, int>> inks;  // per line of the text, its letters' leftmost and rightmost
                                          // columns on the screen, from the text's left edge
  int textWidth = 0;
  std::string faults;
  std::string screenshot;
};

// Per line band of the text's area on the screen, the first and last column that holds a letter's
// pixel (dark on the light ground); {-1, -1} for a band without one.
std::vector<std::pair<int, int>> inkOfLines(const wxImage& image, int lines) {
  std::vector<std::pair<int, int>> inks;
  if (!image.IsOk() || lines <= 0) return inks;
  const int band = image.GetHeight() / lines;
  for (int line = 0; line < lines; ++line) {
    std::pair<int, int> ink{-1, -1};
    for (int y = line * band; y < (line + 1) * band; ++y)
      for (int x = 0; x < image.GetWidth(); ++x)
        if (image.GetRed(x, y) + image.GetGreen(x, y) + image.GetBlue(x, y) < 3 * 128) {
          if (ink.first < 0 || x < ink.first) ink.first = x;
          ink.second = std::max(ink.second, x);
        }
    inks.push_back(ink);
  }
  return inks;
}

// A folder of its own under /tmp (a window manager's configuration), gone with the object also
// when a test ends early.
struct ScratchFolder {
  ScratchFolder() {
    char name[] = "/tmp/tb-box-wm-XXXXXX";
    if (::mkdtemp(name)) path = name;
  }
  ~ScratchFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  std::string path;
};

// The box's modal dialog, also while it is not on the screen yet.
wxDialog* modalBox() {
  for (wxWindow* w : wxTopLevelWindows)
    if (auto* d = dynamic_cast<wxDialog*>(w); d && d->IsModal()) return d;
  return nullptr;
}

wxDialog* openBox() {
  wxDialog* box = modalBox();
  return box && box->IsShownOnScreen() ? box : nullptr;
}

// Shows the box; while it is open, looks at it, saves it and closes it with Enter (or with a click on
// its button, Enter when that left it open). A box that is not on the screen within 10 s, or still
// open 2 s after Enter, is ended here and the test fails: the box's own loop would wait for ever.
Seen showAndClose(const std::wstring& text, const std::wstring& caption, std::uint32_t flags,
                  const std::string& shot, bool byMouse = false) {
  Seen seen;
  wxTimer timer;
  int ticks = 0;
  int shownTicks = 0;
  bool pressed = false;
  int ticksAfterPress = 0;
  timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    wxDialog* box = openBox();
    if (pressed) {
      if (!box) return;
      if (++ticksAfterPress < 40) return;
      timer.Stop();
      ADD_FAILURE() << "the box is still open 2 s after Enter";
      box->EndModal(wxID_CANCEL);
      return;
    }
    if (!box) {
      if (++ticks < 200) return;
      timer.Stop();
      ADD_FAILURE() << "the box is not on the screen 10 s after it was shown";
      if (wxDialog* unseen = modalBox()) unseen->EndModal(wxID_CANCEL);
      return;
    }
    // Looked at once it has been on the screen for a while, drawn.
    if (++shownTicks < 6) return;
    timer.Stop();
    seen.found = true;
    seen.title = box->GetTitle().ToStdWstring();
    wxRect textRect, buttonRect;
    wxButton* button = nullptr;
    for (wxWindow* child : box->GetChildren()) {
      if (auto* t = dynamic_cast<wxStaticText*>(child)) {
        // The box wraps long texts at blanks. The marks that give a right-to-left box's lines their
        // direction are no letters of the text.
        wxString label = t->GetLabel();
        const wxString mark(wxUniChar(0x200F));
        seen.marked = true;
        for (const wxString& line : wxSplit(label, '\n', '\0'))
          seen.marked = seen.marked && line.StartsWith(mark);
        label.Replace(mark, wxString());
        seen.lines.clear();
        for (const wxString& line : wxSplit(label, '\n', '\0')) {
          seen.lines.push_back(line.ToStdWstring());
          seen.widest = std::max(seen.widest, t->GetTextExtent(line).x);
        }
        seen.wrapWidth = box->FromDIP(420);
        label.Replace("\n", " ");
        seen.texts.push_back(label.ToStdWstring());
        textRect = t->GetScreenRect();
        // In a right-to-left window the toolkit may give the rectangle from its right edge.
        wxRect onScreen = textRect;
        const wxRect boxRect = box->GetScreenRect();
        if (!boxRect.Contains(onScreen)) onScreen.x -= onScreen.width;
        seen.textWidth = onScreen.width;
        // Drawn by now on an idle machine; a busy one may draw it a little later.
        gui::runUntil([&] {
          seen.inks = inkOfLines(gui::grabScreen(onScreen), static_cast<int>(seen.lines.size()));
          return std::all_of(seen.inks.begin(), seen.inks.end(),
                             [](const auto& ink) { return ink.first >= 0; });
        });
      } else if (auto* b = dynamic_cast<wxButton*>(child)) {
        ++seen.buttons;
        seen.button = b->GetLabel().ToStdWstring();
        seen.buttonText = b->GetLabelText().ToStdWstring();
        button = b;
        buttonRect = b->GetScreenRect();
      } else {
        ++seen.otherControls;
      }
    }
    seen.buttonLeftOfText = buttonRect.GetRight() < textRect.GetRight();
    seen.faults = gui::describeLayoutFaults(gui::findLayoutFaults(box));
    seen.screenshot = gui::saveScreenshot(gui::grabWindow(box), shot);
    if (byMouse && button) {
      // At the middle of the button as the screen shows it: in a right-to-left window the toolkit
      // gives a control's screen rectangle from its right edge.
      const bool mirrored = box->GetLayoutDirection() == wxLayout_RightToLeft;
      const wxPoint middle(
          mirrored ? buttonRect.x - buttonRect.width / 2 : buttonRect.x + buttonRect.width / 2,
          buttonRect.y + buttonRect.height / 2);
      gui::click(box, middle - box->ClientToScreen(wxPoint(0, 0)));
      seen.closedByClick = openBox() != box;
      if (seen.closedByClick) return;
    }
    gui::pressKey(box, WXK_RETURN);
    pressed = true;
    timer.Start(50);
  });
  timer.Start(50);
  tessaband::helmswardn::WxMessageBox box;
  EXPECT_EQ(box.show(text, caption, flags), tessaband::platform::message_box_result_ok);
  timer.Stop();
  return seen;
}

// Calls `pass` without a window manager and then under openbox, with the pass's words for a trace
// and the mark its screenshots' names end with.
void withAndWithoutWindowManager(
    const std::function<void(const std::string& where, const std::string& mark)>& pass) {
  const ScratchFolder home;
  ASSERT_FALSE(home.path.empty());
  for (const bool withManager : {false, true}) {
    std::unique_ptr<tessaband::test::WindowManager> manager;
    if (withManager) {
      manager = std::make_unique<tessaband::test::WindowManager>(
          std::string(wxString(wxGetenv("DISPLAY")).utf8_str()), home.path);
      ASSERT_TRUE(manager->running());
    }
    pass(withManager ? " under openbox" : " without a window manager", withManager ? "-openbox" : "");
  }
}

}  // namespace

TEST(WxMessageBoxGui, ShowsTextAndOkInEachLanguageAndMirrorsRightToLeft) {
  struct Case {
    const char* shot;
    std::wstring caption, text;
    std::uint32_t flags;
    bool rightToLeft;
  } cases[] = {
      {"english", L"Administrator rights required",
       L"Run this program as an administrator. Start it again with sudo from your desktop session.",
       style::ok, false},
      {"japanese", L"管理者権限が必要です", L"管理者としてこのプログラムを実行してください。", style::ok,
       false},
      {"arabic", L"يلزم امتلاك صلاحيات المسؤول", L"يرجى تشغيل هذا البرنامج بصلاحيات المسؤول.",
       style::right | style::rtl_reading, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shot);
    const Seen seen = showAndClose(c.text, c.caption, c.flags, c.shot);
    ASSERT_TRUE(seen.found) << "no box opened";
    EXPECT_EQ(seen.title, c.caption);
    EXPECT_EQ(seen.texts, std::vector<std::wstring>{c.text});
    EXPECT_EQ(seen.buttons, 1);
    EXPECT_EQ(seen.otherControls, 0);  // no icon
    EXPECT_EQ(seen.buttonLeftOfText, c.rightToLeft);
    EXPECT_EQ(seen.faults, "");
    EXPECT_FALSE(seen.screenshot.empty());
  }
}

// Every line of a box stands at the side its language starts from, whatever its first word: a
// right-to-left box's lines at the right, each one laid out right to left even where it begins
// with a Latin word (the product's name); a left-to-right box's lines at the left.
TEST(WxMessageBoxGui, EveryLineStandsAtTheSideItsBoxReadsFrom) {
  const struct {
    const char* shot;
    std::wstring text;
    std::uint32_t flags;
    bool rightToLeft;
  } cases[] = {
      // The installer-running box's text, as the box breaks it, and with its own break before the
      // product's name.
      {"arabic-broken", L"يوجد تثبيت آخر قيد التنفيذ. انتظر حتى ينتهي، ثم شغّل Tessaband Manager مرة أخرى.",
       style::right | style::rtl_reading, true},
      {"arabic-latin-line",
       L"يوجد تثبيت آخر قيد التنفيذ. انتظر حتى ينتهي، ثم شغّل\nTessaband Manager مرة أخرى.",
       style::right | style::rtl_reading, true},
      {"japanese-broken",
       L"別のインストールが実行中です。終了してから、Tessaband Manager をもう一度起動してください。",
       style::ok, false},
      {"english-lines",
       L"Another installation is running. Wait until it has finished, then start\nTessaband Manager again.",
       style::ok, false},
  };
  withAndWithoutWindowManager([&cases](const std::string& where, const std::string& mark) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.shot) + where);
      const Seen seen = showAndClose(c.text, L"Tessaband Manager", c.flags, std::string(c.shot) + mark);
      ASSERT_TRUE(seen.found) << "no box opened";
      ASSERT_GE(seen.lines.size(), 2u);
      EXPECT_EQ(seen.marked, c.rightToLeft);
      ASSERT_EQ(seen.inks.size(), seen.lines.size());
      // The lines' edges at the side they start from are one, and the last, shorter line ends well
      // before the other side.
      const auto& first = seen.inks.front();
      for (std::size_t i = 0; i < seen.inks.size(); ++i) {
        SCOPED_TRACE(StringUtl::toUtf8(seen.lines[i]));
        const auto& ink = seen.inks[i];
        ASSERT_GE(ink.first, 0) << "no letters on the line";
        if (c.rightToLeft)
          EXPECT_LE(std::abs(ink.second - first.second), 3) << ink.first << ".." << ink.second;
        else
          EXPECT_LE(std::abs(ink.first - first.first), 3) << ink.first << ".." << ink.second;
      }
      const auto& last = seen.inks.back();
      if (c.rightToLeft)
        EXPECT_GT(last.first, first.first + 40) << "the last line stands at the left";
      else
        EXPECT_LT(last.second, first.second - 40) << "the last line stands at the right";
    }
  });
}

// The OK is the toolkit's own text in the screen's language (the user's UI language, from the
// locale variables), from the toolkit's translations where they have the language and from the
// desktop toolkit's below them otherwise. A click on it closes the box, without a window manager and
// under openbox.
TEST(WxMessageBoxGui, TheOkSpeaksTheScreensLanguage) {
  const struct {
    const char* lang;
    std::wstring caption, text;
    std::uint32_t flags;
    std::wstring ok;
  } cases[] = {
      {"en_US.UTF-8", L"Administrator rights required", L"Run this program as an administrator.", style::ok,
       L"&OK"},
      {"ja_JP.UTF-8", L"管理者権限が必要です", L"管理者としてこのプログラムを実行してください。", style::ok,
       L"OK (&O)"},
      {"ar_EG.UTF-8", L"يلزم امتلاك صلاحيات المسؤول", L"يرجى تشغيل هذا البرنامج بصلاحيات المسؤول.",
       style::right | style::rtl_reading, L"&نعم"},
  };
  const char* kept = std::getenv("LANG");
  const std::string lang = kept ? kept : "";
  withAndWithoutWindowManager([&cases](const std::string& where, const std::string& mark) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.lang) + where);
      ::setenv("LANG", c.lang, 1);
      tessaband::helmswardn::useScreenLocale();
      const Seen seen = showAndClose(c.text, c.caption, c.flags, std::string("ok-") + c.lang + mark, true);
      tessaband::helmswardn::releaseScreenLocale();
      ASSERT_TRUE(seen.found) << "no box opened";
      EXPECT_EQ(seen.button, c.ok) << StringUtl::toUtf8(seen.button);
      EXPECT_TRUE(seen.closedByClick);
      EXPECT_EQ(seen.faults, "");
    }
  });
  ::setenv("LANG", lang.c_str(), 1);
}

// Once the program has read its wording, the OK is the product's own text, as its screens say it
// in the screen's language; without one, the toolkit's again.
TEST(WxMessageBoxGui, TheOkIsTheProductsOwnOnceGiven) {
  const struct {
    const char* shot;
    std::wstring ok;
    std::uint32_t flags;
  } cases[] = {
      {"own-ok-arabic", L"موافق", style::right | style::rtl_reading},
      {"own-ok-japanese", L"閉じる", style::ok},
      {"own-ok-english", L"OK", style::ok},
      {"own-ok-ampersand", L"Save & close", style::ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shot);
    tessaband::helmswardn::WxMessageBox::useOkText(c.ok);
    const Seen seen = showAndClose(L"The text.", L"The caption", c.flags, c.shot);
    ASSERT_TRUE(seen.found) << "no box opened";
    EXPECT_EQ(seen.buttons, 1);
    EXPECT_EQ(seen.buttonText, c.ok) << StringUtl::toUtf8(seen.buttonText);
    EXPECT_EQ(seen.faults, "");
  }
  tessaband::helmswardn::WxMessageBox::useOkText(L"");
  const Seen seen = showAndClose(L"The text.", L"The caption", style::ok, "own-ok-none");
  ASSERT_TRUE(seen.found) << "no box opened";
  EXPECT_EQ(seen.button, wxGetTranslation(wxS("&OK")).ToStdWstring());
}

// A long text of a script written without blanks is broken between its characters, not left as one
// line as wide as the screen; no character is lost and no line starts with a closing mark.
TEST(WxMessageBoxGui, BreaksTextsWithoutBlanksBetweenTheirCharacters) {
  const std::wstring sentence = L"管理者としてこのプログラムを実行してください。";
  const std::wstring text = sentence + sentence + sentence + sentence;
  const Seen seen = showAndClose(text, L"管理者権限が必要です", style::ok, "japanese-long");
  ASSERT_TRUE(seen.found) << "no box opened";
  EXPECT_GE(seen.lines.size(), 2u);
  EXPECT_LE(seen.widest, seen.wrapWidth);
  std::wstring joined;
  for (const auto& line : seen.lines) {
    joined += line;
    EXPECT_TRUE(line.empty() || std::wstring(L"。、」").find(line.front()) == std::wstring::npos)
        << StringUtl::toUtf8(line);
  }
  EXPECT_EQ(joined, text);
  EXPECT_EQ(seen.faults, "");
}

// installWhenDisplayed puts the box in place only where the display opens.
TEST(WxMessageBoxGui, InstalledOnlyWithADisplayThatOpens) {
  const std::string display =
      wxGetenv("DISPLAY") ? std::string(wxString(wxGetenv("DISPLAY")).utf8_str()) : "";
  ASSERT_FALSE(display.empty());
  std::string problem = "unchanged";
  EXPECT_TRUE(tessaband::helmswardn::WxMessageBox::installWhenDisplayed(problem));
  EXPECT_EQ(problem, "");
  EXPECT_NE(dynamic_cast<tessaband::helmswardn::WxMessageBox*>(tessaband::platform::messageBox().get()),
            nullptr);
  // No display, and one where no server runs.
  for (const char* other : {"", ":4093"}) {
    SCOPED_TRACE(other);
    ::setenv("DISPLAY", other, 1);
    tessaband::platform::setMessageBox(nullptr);
    EXPECT_FALSE(tessaband::helmswardn::WxMessageBox::installWhenDisplayed(problem));
    EXPECT_EQ(problem, *other
                           ? std::string("the display \":4093\" cannot be opened: the X server does not run "
                                         "there or does not let this process in")
                           : std::string("no display to open: DISPLAY is not set"));
    EXPECT_NE(dynamic_cast<tessaband::platform::LogLineMessageBox*>(tessaband::platform::messageBox().get()),
              nullptr);
  }
  ::setenv("DISPLAY", display.c_str(), 1);
}

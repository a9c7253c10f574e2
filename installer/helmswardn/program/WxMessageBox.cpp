#include "installer/helmswardn/program/WxMessageBox.h"

#include <wx/app.h>
#include <wx/arrstr.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/init.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/translation.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>

#include "common/Logging.h"
#include "flowui/UIFonts.h"
#include "flowui/line_breaking.h"
#include "installer/helmswardn/program/GUIApp.h"
#include "installer/helmswardn/program/screen_locale.h"
#include "platform/display/x_display.h"

namespace tessaband::helmswardn {

namespace {

// Whether the toolkit runs already. An application object alone does not say so: the program's
// GUIApp exists from the start of the run, and the toolkit initialises it only for the GUI.
bool toolkitAlreadyRunning() {
  if (!wxTheApp) return false;
  if (const auto* app = dynamic_cast<const GUIApp*>(wxTheApp)) return app->toolkitStarted();
  return true;
}

// Starts the toolkit once when it does not run yet; false when it does not start (no display).
bool toolkitRunning() {
  static std::once_flag once;
  static bool started = false;
  if (toolkitAlreadyRunning()) return true;
  std::call_once(once, [] {
    // A plain application object: the program's own one is made only for its GUI run.
    wxApp::SetInstance(new wxApp);
    flowui::bindScreenFace();
    static int argc = 1;
    static char name[] = "mtessman";
    static char* argv[] = {name, nullptr};
    started = wxEntryStart(argc, argv);
    if (!started) TB_LOG_ERROR(L"the toolkit does not start: the box becomes a log line");
    // The box's OK in the user's language, as the screens would have it.
    if (started) useScreenLocale();
  });
  return started && wxTheApp;
}

// The product's own OK text, once the program has read its wording (empty until then).
std::mutex g_okTextLock;
std::wstring g_okText;

std::wstring productOkText() {
  std::lock_guard<std::mutex> lock(g_okTextLock);
  return g_okText;
}

// The OK button's label: the product's own text when the program gave one (a '&' in it shown as
// itself), else the toolkit's own text in the screen's language: from the toolkit's translations,
// and where they lack the language (Arabic, for one), from those of the desktop toolkit below it
// (GTK's stock label, its mnemonic marked as the toolkit marks it).
wxString okLabel() {
  if (const std::wstring own = productOkText(); !own.empty()) {
    wxString label(own);
    label.Replace(wxS("&"), wxS("&&"));
    return label;
  }
  const wxString english = wxS("&OK");
  wxTranslations* translations = wxTranslations::Get();
  if (!translations) return english;
  if (translations->GetTranslatedString(english)) return wxGetTranslation(english);
  const wxString gtkDomain = wxS("gtk30");
  if (!translations->IsLoaded(gtkDomain) && !translations->AddCatalog(gtkDomain)) return english;
  const wxString* gtk = translations->GetTranslatedString(wxS("_OK"), gtkDomain);
  if (!gtk) return english;
  wxString label = *gtk;
  label.Replace(wxS("&"), wxS("&&"));
  label.Replace(wxS("_"), wxS("&"));
  return label;
}

// A character of a script written without blanks between its words (kana, CJK ideographs, their
// punctuation and full-width forms): a line may break before and after it.
bool breaksAround(wxUniChar c) {
  const auto v = c.GetValue();
  return (v >= 0x3000 && v <= 0x9FFF) || (v >= 0xF900 && v <= 0xFAFF) || (v >= 0xFF00 && v <= 0xFFEF);
}

bool neverStartsALine(wxUniChar c) { return flowui::neverStartsALine(static_cast<wchar_t>(c.GetValue())); }
bool neverEndsALine(wxUniChar c) { return flowui::neverEndsALine(static_cast<wchar_t>(c.GetValue())); }

// The text with its lines broken to fit `width` in the control's font: at blanks (which go), and
// between the characters of a script written without blanks (the toolkit's own wrapping breaks at
// blanks only, so a Japanese sentence would stay one line). A word wider than the width stays whole.
wxString wrapped(const wxWindow& control, const wxString& text, int width) {
  wxString out;
  bool first = true;
  for (const wxString& paragraph : wxSplit(text, '\n', '\0')) {
    if (!first) out += '\n';
    first = false;
    wxString line;
    std::size_t breakAt = 0;   // where the line may break (0: nowhere yet)
    bool dropAtBreak = false;  // the break falls on a blank, which goes
    for (const wxUniChar c : paragraph) {
      if (!line.empty() && control.GetTextExtent(line + c).x > width && breakAt > 0) {
        out += line.Left(breakAt - (dropAtBreak ? 1 : 0)) + '\n';
        line = line.Mid(breakAt);
        breakAt = 0;
      }
      const bool afterPrevious = !line.empty() && (breaksAround(c) || breaksAround(line.Last())) &&
                                 !neverStartsALine(c) && !neverEndsALine(line.Last()) && c != ' ' &&
                                 line.Last() != ' ';
      if (afterPrevious) {
        breakAt = line.length();
        dropAtBreak = false;
      }
      line += c;
      if (c == ' ') {
        breakAt = line.length();
        dropAtBreak = true;
      }
    }
    out += line;
  }
  return out;
}

// Every line of a right-to-left box starts with a right-to-left mark: the desktop toolkit gives
// each line the direction of its first letter, so a line that begins with a Latin word (a product's
// name) would otherwise be laid out left to right, at the left and with that word first.
wxString rightToLeftLines(const wxString& text) {
  const wxString mark(wxUniChar(0x200F));
  wxString out;
  bool first = true;
  for (const wxString& line : wxSplit(text, '\n', '\0')) {
    if (!first) out += '\n';
    first = false;
    out += mark + line;
  }
  return out;
}

}  // namespace

void WxMessageBox::useOkText(const std::wstring& text) {
  std::lock_guard<std::mutex> lock(g_okTextLock);
  g_okText = text;
}

int WxMessageBox::show(const std::wstring& text, const std::wstring& caption, std::uint32_t style) {
  if (!toolkitRunning()) return platform::LogLineMessageBox().show(text, caption, style);
  const bool rtl =
      (style & (platform::message_box_style::right | platform::message_box_style::rtl_reading)) != 0;
  wxDialog dialog(nullptr, wxID_ANY, wxString(caption), wxDefaultPosition, wxDefaultSize,
                  wxCAPTION | wxSYSTEM_MENU);
  dialog.SetLayoutDirection(rtl ? wxLayout_RightToLeft : wxLayout_LeftToRight);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  // In a right-to-left dialog the toolkit mirrors the layout: the text starts at the right and
  // the button sits at the left.
  auto* message = new wxStaticText(&dialog, wxID_ANY, wxString());
  const wxString broken = wrapped(*message, wxString(text), dialog.FromDIP(420));
  message->SetLabelText(rtl ? rightToLeftLines(broken) : broken);
  // The text's room by the toolkit's own text metrics as well, which measure fall-back fonts (a
  // Japanese text in a Latin font) wider than the native label does.
  wxSize room = message->GetBestSize();
  int lines = 0;
  for (const wxString& line : wxSplit(message->GetLabelText(), '\n', '\0')) {
    room.x = std::max(room.x, message->GetTextExtent(line).x + 1);
    ++lines;
  }
  room.y = std::max(room.y, lines * message->GetCharHeight());
  message->SetMinSize(room);
  sizer->Add(message, wxSizerFlags(1).Expand().Border(wxALL, dialog.FromDIP(16)));
  // Not the toolkit's OK id: a button of that id whose label reads as the stock one ("OK") is drawn
  // with the desktop toolkit's stock label, in the screen's language, whatever the box's language.
  const wxWindowID okId = wxID_HIGHEST + 1;
  auto* ok = new wxButton(&dialog, okId, okLabel());
  ok->Bind(wxEVT_BUTTON, [&dialog](wxCommandEvent&) { dialog.EndModal(wxID_OK); });
  ok->SetDefault();
  sizer->Add(ok, wxSizerFlags().Align(wxALIGN_RIGHT).Border(wxLEFT | wxRIGHT | wxBOTTOM, dialog.FromDIP(12)));
  dialog.SetSizerAndFit(sizer);
  dialog.SetEscapeId(okId);
  dialog.CentreOnScreen();
  ok->SetFocus();
  dialog.ShowModal();
  return platform::message_box_result_ok;
}

bool WxMessageBox::installWhenDisplayed(std::string& problem) {
  problem = platform::display::displayProblem();
  if (!problem.empty()) return false;
  platform::setMessageBox(std::make_shared<WxMessageBox>());
  return true;
}

}  // namespace tessaband::helmswardn

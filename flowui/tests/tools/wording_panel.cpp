// A small GUI program that shows a panel of the shipped wording in the language of its
// environment (LANG and the like), as the main program's screens do: the wording folder beside the
// program, the title and body fonts of the screens, a title, wrapped texts, a check box, a radio
// button and a button. At its left (its right, right to left) the button row starts with a blue
// marker of 40 x 20 pixels. Once the frame is on the screen it writes:
//   language <chosen language>
//   direction ltr|rtl           (the frame's layout direction)
//   unknown glyphs <n>          (characters of the labels that no font of the machine has)
//   clipped <n>                 (labels narrower than their text or reaching past the panel)
//   shown
// and then waits for its standard input to end. The toolkit's locale is set first, as the main
// program's GUI start sets it. It exits with 3 when that takes over 60 s.
#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/fontutil.h>
#include <wx/frame.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/StringUtl.h"
#include "common/UILanguage.h"
#include "flowui/UIConstants.h"
#include "flowui/UIFonts.h"
#include "wording/LangDBManager.h"

namespace {

using namespace tessaband::flowui;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Characters of the label's text that the font machinery has no glyph for (drawn as boxes).
int unknownGlyphs(wxWindow* window, const wxString& text) {
  GtkWidget* widget = window->GetHandle();
  if (!widget) return 0;
  PangoLayout* layout = gtk_widget_create_pango_layout(widget, text.utf8_str());
  pango_layout_set_font_description(layout, window->GetFont().GetNativeFontInfo()->description);
  const int unknown = pango_layout_get_unknown_glyphs_count(layout);
  g_object_unref(layout);
  return unknown;
}

class PanelApp : public wxApp {
 public:
  bool OnInit() override {
    // The toolkit's locale as the main program's GUI start sets it: the interface language and
    // country ("ar_EG"), when the toolkit knows them, under a silent log.
    {
      wxLogNull quiet;
      m_locale = std::make_unique<wxLocale>();
      const wxString name =
          wxString(UILanguage::getUILanguageIsoName() + L"_" + UILanguage::getUILanguageIsoCountry());
      if (const wxLanguageInfo* info = wxLocale::FindLanguageInfo(name)) m_locale->Init(info->Language);
    }
    m_wording = LangDBManager::createLangDBManager(nullptr);
    if (!m_wording || !m_wording->getLangDB()) {
      say("the wording did not load");
      return false;
    }
    g_isNotJapanese = m_wording->getLanguage() == L"japanese" ? 0 : 1;
    const LangDB& db = *m_wording->getLangDB();
    auto text = [&](const wchar_t* id) { return wxString(db.lookup(id, {})); };

    auto* frame = new wxFrame(nullptr, wxID_ANY, "Wording panel", wxPoint(0, 0), wxSize(600, 420));
    auto* panel = new wxPanel(frame);
    panel->SetBackgroundColour(*wxWHITE);
    auto* column = new wxBoxSizer(wxVERTICAL);
    const int wrap = 560;

    auto* title = new wxStaticText(panel, wxID_ANY, text(L"not_admin_error_caption"));
    title->SetFont(createTitleFont());
    column->Add(title, 0, wxALL | wxEXPAND, 10);
    for (const wchar_t* id :
         {L"not_admin_error_text", L"proxy_authentication_required", L"few_free_hdd_error_text"}) {
      auto* body = new wxStaticText(panel, wxID_ANY, text(id));
      body->SetFont(createDefaultFont());
      body->Wrap(wrap);
      column->Add(body, 0, wxLEFT | wxRIGHT | wxBOTTOM | wxEXPAND, 10);
      m_labels.push_back(body);
    }
    m_labels.push_back(title);

    auto* check = new wxCheckBox(panel, wxID_ANY, text(L"during_auto_updating_error_caption"));
    check->SetFont(createComponentFont());
    column->Add(check, 0, wxLEFT | wxRIGHT | wxBOTTOM, 10);
    auto* radio = new wxRadioButton(panel, wxID_ANY, text(L"tessaband_installer_running_error_caption"));
    radio->SetFont(createComponentFont());
    column->Add(radio, 0, wxLEFT | wxRIGHT | wxBOTTOM, 10);
    m_labels.push_back(check);
    m_labels.push_back(radio);

    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto* marker = new wxPanel(panel, wxID_ANY, wxDefaultPosition, wxSize(40, 20));
    marker->SetBackgroundColour(wxColour(0x20, 0x40, 0xe0));
    row->Add(marker, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT | wxLEFT, 10);
    auto* button = new wxButton(panel, wxID_ANY, text(L"few_free_hdd_error_caption"));
    button->SetFont(createComponentFont());
    row->Add(button, 0, wxALIGN_CENTER_VERTICAL);
    column->Add(row, 0, wxBOTTOM, 10);
    m_labels.push_back(button);

    panel->SetSizer(column);
    frame->Show();
    m_frame = frame;
    m_panel = panel;

    m_check.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { report(); });
    m_check.StartOnce(300);
    m_watchdog.Bind(wxEVT_TIMER, [](wxTimerEvent&) {
      say("the panel was not closed");
      std::_Exit(3);
    });
    m_watchdog.StartOnce(60000);
    return true;
  }

 private:
  void report() {
    if (!m_frame->IsShownOnScreen()) {
      m_check.StartOnce(100);
      return;
    }
    int unknown = 0;
    int clipped = 0;
    for (wxWindow* label : m_labels) {
      unknown += unknownGlyphs(label, label->GetLabel());
      const wxRect rect = label->GetRect();
      if (rect.GetWidth() < label->GetBestSize().GetWidth() ||
          rect.GetRight() >= m_panel->GetClientSize().GetWidth() ||
          rect.GetBottom() >= m_panel->GetClientSize().GetHeight())
        ++clipped;
    }
    say("language " + StringUtl::toUtf8(m_wording->getLanguage()));
    say(std::string("direction ") + (m_frame->GetLayoutDirection() == wxLayout_RightToLeft ? "rtl" : "ltr"));
    say("unknown glyphs " + std::to_string(unknown));
    say("clipped " + std::to_string(clipped));
    say("shown");
    // The end of standard input closes the panel.
    std::thread([this] {
      char c;
      while (::read(0, &c, 1) > 0) {
      }
      CallAfter([this] { m_frame->Destroy(); });
    }).detach();
  }

  std::unique_ptr<wxLocale> m_locale;
  std::shared_ptr<LangDBManager> m_wording;
  wxFrame* m_frame = nullptr;
  wxPanel* m_panel = nullptr;
  std::vector<wxWindow*> m_labels;
  wxTimer m_check;
  wxTimer m_watchdog;
};

}  // namespace

int main(int argc, char** argv) {
  wxApp::SetInstance(new PanelApp);
  return wxEntry(argc, argv);
}

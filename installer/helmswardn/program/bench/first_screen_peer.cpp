// The peer of scripts/bench-first-screen.sh: a minimal wx dialog program, a titled dialog with a
// text, a progress bar and a button, shown as soon as the toolkit has started. It stays until it is
// ended or its dialog is closed.
#include <wx/app.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/gauge.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

// Outside an anonymous namespace: the toolkit's macro below gives it a wxGetApp of external linkage.
class PeerApp : public wxApp {
 public:
  bool OnInit() override {
    auto* dialog = new wxDialog(nullptr, wxID_ANY, "First screen", wxDefaultPosition, wxSize(460, 220));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(new wxStaticText(dialog, wxID_ANY, "Checking for updates..."), 0, wxALL, 12);
    auto* gauge = new wxGauge(dialog, wxID_ANY, 100, wxDefaultPosition, wxSize(400, 18));
    gauge->SetValue(10);
    sizer->Add(gauge, 0, wxALL | wxEXPAND, 12);
    sizer->Add(new wxButton(dialog, wxID_CANCEL, "Cancel"), 0, wxALL | wxALIGN_RIGHT, 12);
    dialog->SetSizer(sizer);
    dialog->Bind(wxEVT_CLOSE_WINDOW, [dialog](wxCloseEvent&) { dialog->Destroy(); });
    dialog->Bind(wxEVT_BUTTON, [dialog](wxCommandEvent&) { dialog->Close(); });
    dialog->Show();
    return true;
  }
};

wxIMPLEMENT_APP(PeerApp);

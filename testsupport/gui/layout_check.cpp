#include "testsupport/gui/layout_check.h"

#include <wx/bookctrl.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/toplevel.h>

#include <sstream>

namespace tessaband::test::gui {

namespace {

std::string nameOf(const wxWindow* window) {
  const wxString name = window->GetName();
  return std::string(name.utf8_str());
}

bool entersChildren(wxWindow* window) {
  return dynamic_cast<wxTopLevelWindow*>(window) || dynamic_cast<wxPanel*>(window) ||
         dynamic_cast<wxBookCtrlBase*>(window);
}

bool isControl(wxWindow* window) { return !dynamic_cast<wxTopLevelWindow*>(window); }

int bestWidth(wxWindow* window) {
  // A GTK button is never narrower than the theme's default button; what matters is its label.
  if (auto* button = dynamic_cast<wxButton*>(window)) {
    const long style = button->GetWindowStyleFlag();
    button->SetWindowStyleFlag(style | wxBU_EXACTFIT);
    button->InvalidateBestSize();
    const int width = button->GetBestSize().x;
    button->SetWindowStyleFlag(style);
    button->InvalidateBestSize();
    return width;
  }
  window->InvalidateBestSize();
  return window->GetBestSize().x;
}

void checkChildren(wxWindow* parent, std::vector<LayoutFault>& faults) {
  std::vector<wxWindow*> shown;
  for (wxWindow* child : parent->GetChildren()) {
    if (child->IsShown() && isControl(child)) shown.push_back(child);
  }
  const wxRect client(wxPoint(0, 0), parent->GetClientSize());
  for (wxWindow* child : shown) {
    const wxRect rect = child->GetRect();
    if (!client.Contains(rect)) faults.push_back({"outside", nameOf(child), nameOf(parent), rect});
    if (dynamic_cast<wxButton*>(child) || dynamic_cast<wxCheckBox*>(child) ||
        dynamic_cast<wxRadioButton*>(child)) {
      if (bestWidth(child) > rect.width) faults.push_back({"narrow", nameOf(child), "", rect});
    }
    if (auto* text = dynamic_cast<wxStaticText*>(child)) {
      if (wrappedTextHeight(text, text->GetLabelText(), rect.width) > rect.height)
        faults.push_back({"clipped", nameOf(child), "", rect});
    }
  }
  for (std::size_t i = 0; i < shown.size(); ++i) {
    for (std::size_t j = i + 1; j < shown.size(); ++j) {
      const wxRect a = shown[i]->GetRect();
      const wxRect b = shown[j]->GetRect();
      if (!a.Intersects(b)) continue;
      if (dynamic_cast<wxStaticBox*>(shown[i]) && a.Contains(b)) continue;
      if (dynamic_cast<wxStaticBox*>(shown[j]) && b.Contains(a)) continue;
      faults.push_back({"overlap", nameOf(shown[i]), nameOf(shown[j]), a});
    }
  }
  for (wxWindow* child : shown) {
    if (entersChildren(child)) checkChildren(child, faults);
  }
}

}  // namespace

std::string LayoutFault::describe() const {
  std::ostringstream out;
  out << kind << ": " << window << " (" << rect.x << "," << rect.y << " " << rect.width << "x" << rect.height
      << ")";
  if (!other.empty()) out << (kind == "outside" ? " outside " : " overlaps ") << other;
  return out.str();
}

std::vector<LayoutFault> findLayoutFaults(wxWindow* root) {
  std::vector<LayoutFault> faults;
  if (root && root->IsShown()) checkChildren(root, faults);
  return faults;
}

std::string describeLayoutFaults(const std::vector<LayoutFault>& faults) {
  std::string out;
  for (const auto& fault : faults) out += fault.describe() + "\n";
  return out;
}

int wrappedTextHeight(wxWindow* window, const wxString& text, int width) {
  if (!window) return 0;
  const int lineHeight = window->GetCharHeight();
  int lines = 0;
  const wxArrayString paragraphs = wxSplit(text, '\n', '\0');
  for (const wxString& paragraph : paragraphs) {
    wxString line;
    int paragraphLines = 1;
    const auto fits = [&](const wxString& candidate) { return window->GetTextExtent(candidate).x <= width; };
    for (const wxString& word : wxSplit(paragraph, ' ', '\0')) {
      const wxString candidate = line.empty() ? word : line + " " + word;
      if (fits(candidate)) {
        line = candidate;
        continue;
      }
      if (!line.empty()) {
        ++paragraphLines;
        line.clear();
      }
      // A word wider than the line breaks at characters.
      for (const wxUniChar ch : word) {
        const wxString next = line + wxString(ch);
        if (!line.empty() && !fits(next)) {
          ++paragraphLines;
          line = wxString(ch);
        } else {
          line = next;
        }
      }
    }
    lines += paragraphLines;
  }
  return lines * lineHeight;
}

}  // namespace tessaband::test::gui

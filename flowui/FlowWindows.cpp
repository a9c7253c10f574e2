/*
 * Makes the flow's dialog and panel windows in two steps: a create function yields an object
 * without a native window, and a load function then fills it from the XRC resources. The steps
 * that rearrange buttons and mask pictures look at a panel's direct children, so they have to run
 * after its load. The create and load functions turn exceptions into an empty pointer or false, so
 * callers test the result instead of catching. A dialog shares ownership of its frame views, while
 * an event sender holds its controller weakly and drops events once it is gone.
 */
#include "flowui/FlowWindows.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/log.h>
#include <wx/statbmp.h>
#include <wx/xrc/xmlres.h>

#include <regex>
#include <vector>

#include "common/StringUtl.h"
#include "flowui/CustomControls.h"
#include "flowui/FrameViews.h"
#include "flowui/ResourceImages.h"
#include "flowui/UIConstants.h"

namespace tessaband::flowui {

// Worked out on every query, so the answer follows the parent as it is shown or hidden. The base
// call is qualified because an unqualified one would recurse.
long FlowDialog::GetWindowStyleFlag() const {
  long style = wxDialog::GetWindowStyleFlag();
  const wxWindow* parent = GetParent();
  if (parent && !parent->IsShown()) style |= wxDIALOG_NO_PARENT;
  return style;
}

// Each frame view passes the event on to its current panel only. Null entries in the list are
// skipped.
void FlowDialog::forwardDeviceChange(std::uint64_t wParam, std::uint64_t lParam) {
  if (!IsShown()) return;
  for (const auto& receiver : m_receivers) {
    if (receiver)
      receiver->receiveWindowMessage(
          std::make_shared<const MSWindowProcEvent>(kDeviceChange, wParam, lParam));
  }
}

void createFlowDialog(std::unique_ptr<FlowDialog>& out, const FrameViewList& receivers) {
  try {
    out = std::make_unique<FlowDialog>(receivers);
  } catch (...) {
    // The assignment above does not happen when construction throws, so a dialog already held by
    // `out` would otherwise survive and look like the new one.
    out.reset();
  }
}

bool loadFlowDialog(FlowDialog* dialog, wxWindow* parent, const std::wstring& xrcName) {
  try {
    if (!dialog) return false;
    wxXmlResource* resources = wxXmlResource::Get();
    if (!resources) return false;
    // Silences wxWidgets logging until the function returns, so it has to be alive during the
    // load.
    wxLogNull quiet;
    return resources->LoadDialog(dialog, parent, wxString(xrcName));
  } catch (...) {
    return false;
  }
}

void createFlowPanel(std::unique_ptr<FlowPanel>& out) {
  try {
    out = std::make_unique<FlowPanel>();
  } catch (...) {
    out.reset();
  }
}

bool loadFlowPanel(FlowPanel* panel, wxWindow* parent, const std::wstring& xrcName,
                   const std::wstring& panelId) {
  try {
    if (!panel) return false;
    // Set before anything can fail: the panel keeps this id even when the load answers false.
    panel->setId(panelId);
    wxXmlResource* resources = wxXmlResource::Get();
    if (!resources) return false;
    wxLogNull quiet;
    return resources->LoadPanel(panel, parent, wxString(xrcName));
  } catch (...) {
    return false;
  }
}

void moveButtonsToFooter(wxWindow* panel) {
  try {
    if (!panel) return;
    static const std::wregex footerPattern(L"footer$", std::regex::ECMAScript);
    static const std::wregex buttonPatterns[] = {
        std::wregex(L"_next$", std::regex::ECMAScript), std::wregex(L"_back$", std::regex::ECMAScript),
        std::wregex(L"_cancel$", std::regex::ECMAScript), std::wregex(L"_complete$", std::regex::ECMAScript)};
    // Each match overwrites the one before, which is why the last footer in child order wins.
    wxPanel* footer = nullptr;
    for (wxWindow* child : panel->GetChildren()) {
      auto* candidate = dynamic_cast<wxPanel*>(child);
      if (candidate && std::regex_search(child->GetName().ToStdWstring(), footerPattern)) footer = candidate;
    }
    if (!footer) return;
    // The buttons are collected first and moved afterwards, because Reparent changes the child
    // list that this loop walks.
    std::vector<wxWindow*> buttons;
    for (wxWindow* child : panel->GetChildren()) {
      if (!dynamic_cast<wxButton*>(child) && !dynamic_cast<OwnerDrawButton*>(child)) continue;
      const std::wstring name = child->GetName().ToStdWstring();
      for (const auto& pattern : buttonPatterns) {
        if (std::regex_search(name, pattern)) {
          buttons.push_back(child);
          break;
        }
      }
    }
    for (wxWindow* button : buttons) {
      // Positions are relative to the parent, so both are read before the move and subtracted
      // after it. A button at (500, 420) with the footer at (0, 400) lands at (500, 20) inside the
      // footer, which is the same place on the screen.
      const wxPoint buttonPosition = button->GetPosition();
      const wxPoint footerPosition = footer->GetPosition();
      const wxSize size = button->GetSize();
      if (!button->Reparent(footer)) return;
      button->Raise();
      button->SetSize(buttonPosition.x - footerPosition.x, buttonPosition.y - footerPosition.y, size.x,
                      size.y);
    }
    // Tab reaches the moved buttons through the footer: it takes part in the panel's navigation.
    if (!buttons.empty()) footer->SetWindowStyleFlag(footer->GetWindowStyleFlag() | wxTAB_TRAVERSAL);
  } catch (...) {
  }
}

namespace {

wxColour maskColour() { return wxColour(g_maskColor.m_red, g_maskColor.m_green, g_maskColor.m_blue, 255); }

}  // namespace

wxBitmapBundle maskedPicture(const std::wstring& name) {
  try {
    wxBitmap single = loadResourceBitmap(name);
    if (!single.IsOk()) return wxBitmapBundle();
    // The bitmap takes ownership of the mask, so nothing here deletes it.
    single.SetMask(new wxMask(single, maskColour()));
    // The larger drawing is optional. With a 32x32 single it must be exactly 64x64; at 64x60 the
    // bundle holds the single bitmap alone.
    wxBitmap twice = loadResourceBitmap(name + L"_2x");
    // A double drawing of another size would be shown stretched: the picture keeps its one size.
    if (!twice.IsOk() || twice.GetSize() != single.GetSize() * 2) return wxBitmapBundle(single);
    twice.SetMask(new wxMask(twice, maskColour()));
    return wxBitmapBundle::FromBitmaps(single, twice);
  } catch (...) {
    return wxBitmapBundle();
  }
}

void maskStaticBitmaps(wxWindow* panel) {
  try {
    if (!panel) return;
    for (wxWindow* child : panel->GetChildren()) {
      auto* picture = dynamic_cast<wxStaticBitmap*>(child);
      if (!picture) continue;
      // This is a copy of the control's bitmap, so a mask set on it shows only after SetBitmap
      // hands it back.
      wxBitmap bitmap = picture->GetBitmap();
      if (!bitmap.IsOk()) {
        const wxBitmapBundle named = maskedPicture(child->GetName().ToStdWstring());
        if (named.IsOk()) picture->SetBitmap(named);
        continue;
      }
      if (bitmap.GetMask()) continue;
      bitmap.SetMask(new wxMask(bitmap, maskColour()));
      picture->SetBitmap(bitmap);
    }
  } catch (...) {
  }
}

void keepStaticBackgrounds(wxWindow* /*panel*/) {
  // Only themed panels need their static controls to stop erasing; GTK has no such theme.
  if (!visualStylesActive()) return;
}

// An invalid background counts as not white and gives false; an invalid foreground counts as not
// black, so on white it gives true. Dark blue (0, 0, 128) on opaque white is also true.
bool hasNonBlackTextOnWhite(const wxWindow* window) {
  try {
    if (!window) return false;
    const wxColour background = window->GetBackgroundColour();
    const wxColour foreground = window->GetForegroundColour();
    const bool white = background.IsOk() && background.Red() == 255 && background.Green() == 255 &&
                       background.Blue() == 255 && background.Alpha() == 255;
    const bool black = foreground.IsOk() && foreground.Red() == 0 && foreground.Green() == 0 &&
                       foreground.Blue() == 0 && foreground.Alpha() == 255;
    return white && !black;
  } catch (...) {
    return false;
  }
}

// An expired argument leaves the stored target alone. The two owner_before tests compare ownership
// without locking, so they also work on expired pointers: with a live target stored and an expired
// pointer to another controller given, the answer is false.
bool EventSender::setTarget(std::weak_ptr<PanelController> target) {
  if (!target.expired()) m_target = target;
  return !m_target.owner_before(target) && !target.owner_before(m_target);
}

void EventSender::send(const UIEventPtr& event) {
  // The locked pointer keeps the controller alive until receiveUIEvent returns, even if its other
  // owners let go meanwhile.
  if (auto target = m_target.lock()) target->receiveUIEvent(event);
}

}  // namespace tessaband::flowui

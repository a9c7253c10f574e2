#pragma once
// The dialog and panel windows of the flow and the steps that finish a loaded layout: the
// navigation buttons move into the panel's footer, pictures get their transparent colour.
// EventSender hands a panel's UI events to its panel controller.
#include <wx/bmpbndl.h>
#include <wx/dialog.h>
#include <wx/panel.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "flowui/PanelController.h"
#include "flowui/UIEvent.h"

namespace tessaband::flowui {

class FrameViewIF;
using FrameViewList = std::vector<std::shared_ptr<FrameViewIF>>;

// The window of every dialog of the flow, loaded from the XRC layout. It keeps the frame views of its
// dialog view, to which it forwards the device-change message while it is shown.
class FlowDialog : public wxDialog {
 public:
  // The Windows device-change message number.
  static constexpr std::uint32_t kDeviceChange = 0x219;

  explicit FlowDialog(FrameViewList receivers) : m_receivers(std::move(receivers)) {}

  // The stored style, with wxDIALOG_NO_PARENT added while the dialog has a parent window that is
  // not shown (as the flow's hidden root is). The stored style itself stays.
  long GetWindowStyleFlag() const override;

  // A device-change message with its two parameters: while the dialog is shown, every receiver in
  // order gets a new MSWindowProcEvent of it; a hidden dialog forwards nothing. Linux sends no such
  // message: the platform side (or a test) calls this.
  void forwardDeviceChange(std::uint64_t wParam, std::uint64_t lParam);

  const FrameViewList& receivers() const { return m_receivers; }

 private:
  FrameViewList m_receivers;
};

// A new, not yet created dialog that holds a copy of the frame views; `out` stays empty on failure.
void createFlowDialog(std::unique_ptr<FlowDialog>& out, const FrameViewList& receivers);
// Loads the XRC dialog of that name into `dialog` from the global XRC resources, quietly: a missing
// layout answers false and shows nothing.
bool loadFlowDialog(FlowDialog* dialog, wxWindow* parent, const std::wstring& xrcName);

// The window of one panel, loaded from the XRC layout; it knows its panel's name in the flow.
class FlowPanel : public wxPanel {
 public:
  FlowPanel() = default;
  const std::wstring& id() const { return m_id; }
  void setId(std::wstring id) { m_id = std::move(id); }

 private:
  std::wstring m_id;
};

// A new, not yet created panel with an empty id; `out` stays empty on failure.
void createFlowPanel(std::unique_ptr<FlowPanel>& out);
// Stores the id, then loads the XRC panel of that name into `panel` from the global XRC resources.
// Loads without messages: a missing layout answers false and shows nothing.
bool loadFlowPanel(FlowPanel* panel, wxWindow* parent, const std::wstring& xrcName,
                   const std::wstring& panelId);

// Moves the panel's direct children that are buttons named with "_next", "_back", "_cancel" or
// "_complete" at the end into the last direct child panel named with "footer" at the end, keeping
// their place on the screen and their tab order reachable.
void moveButtonsToFooter(wxWindow* panel);
// The embedded picture of that name with the magenta mask, together with "<name>_2x", the same
// drawing at twice the size, where that is embedded: a screen of scale 2 shows the latter at the
// former's size. An empty bundle when the picture is missing or cannot be read.
wxBitmapBundle maskedPicture(const std::wstring& name);
// Gives every direct child picture a magenta mask: a picture without bitmap takes the embedded
// picture named like the window (maskedPicture); a bitmap that has a mask keeps it.
void maskStaticBitmaps(wxWindow* panel);
// Binds nothing without active visual styles (always so on GTK).
void keepStaticBackgrounds(wxWindow* panel);
// True when the background is opaque white and the foreground is not opaque black.
bool hasNonBlackTextOnWhite(const wxWindow* window);

// Hands a panel's UI events to its panel controller, while that controller lives.
class EventSender {
 public:
  EventSender() = default;
  virtual ~EventSender() = default;

  // The given controller becomes the target when it still exists; true when the stored target and
  // the given one are now the same object.
  bool setTarget(std::weak_ptr<PanelController> target);
  // To the controller's event entry when it exists; otherwise nothing.
  void send(const UIEventPtr& event);
  // The target while it lives, else null.
  std::shared_ptr<PanelController> lockTarget() const { return m_target.lock(); }

 private:
  std::weak_ptr<PanelController> m_target;
};

}  // namespace tessaband::flowui

#pragma once
// The panel windows of the flow and the steps that finish a loaded layout: the navigation buttons
// move into the panel's footer, pictures get their transparent colour. EventSender hands a panel's
// UI events to its panel controller.
#include <wx/panel.h>

#include <memory>
#include <string>

#include "flowui/PanelController.h"
#include "flowui/UIEvent.h"

namespace tessaband::flowui {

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
// Gives every direct child picture a magenta mask: a picture without bitmap takes the embedded
// picture named like the window first; a bitmap that has a mask keeps it.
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

 private:
  std::weak_ptr<PanelController> m_target;
};

}  // namespace tessaband::flowui

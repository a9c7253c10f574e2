#pragma once
// The view of one panel: its window (a FlowPanel loaded from the XRC layout), its components and the
// event sender through which it hands the panel's UI events to the panel controller. Frame views
// drive it, on the GUI thread only. Every operation but createWindow does nothing while the window
// does not exist; a window destroyed with its dialog counts as not existing.
// wx/weakref.h uses std::is_base_of without including its header.
#include <type_traits>

#include <wx/weakref.h>

#include <memory>
#include <string>
#include <vector>

#include "flowui/FlowWindows.h"
#include "flowui/UIEvent.h"

namespace tessaband::flowui {

class Component;

class PanelView {
 public:
  using ComponentList = std::vector<std::shared_ptr<Component>>;

  PanelView(std::wstring xrcName, std::wstring name, ComponentList components);
  virtual ~PanelView();
  PanelView(const PanelView&) = delete;
  PanelView& operator=(const PanelView&) = delete;

  // Null when a name is empty or on any failure.
  static std::shared_ptr<PanelView> create(const std::wstring& xrcName, const std::wstring& name,
                                           const ComponentList& components);

  // Creates the panel window under `parent`, loads its layout and hides it; then every component
  // attaches to its controls, gets the event sender and is refreshed, and the layout steps run
  // (picture masks, footer buttons). False without parent or when the layout does not load. A
  // window made before (for a dialog window destroyed since) is replaced.
  bool createWindow(wxWindow* parent);
  // The preparation before a show or a switch: static controls keep the panel's background.
  void prepareShow();
  // The first component that can take the focus gets it; true when one did.
  bool setFocus();
  // Every component reads its model again.
  void refresh();

  // Panel events into the controller's chain (types 2 to 8 and 0), each with the panel name as
  // item id except sendValue; pre-show, post-show and hide then notify every component.
  void preShow(const std::wstring& parameter);
  void postShow();
  void hide();
  void sendModelNotification();
  void sendControllerNotification();
  void sendClosing();
  void sendTransitionComplete();
  void sendValue(const std::wstring& itemId);

  // To the controller: a window message of the dialog, the dialog's native handle.
  void forwardWindowProcEvent(const MSWindowProcEventPtr& event);
  void setWindowHandle(void* windowHandle);

  const std::shared_ptr<EventSender>& getEventSender() const { return m_eventSender; }
  const std::wstring& getName() const { return m_name; }
  const std::wstring& getXrcName() const { return m_xrcName; }
  // The panel window, null while it does not exist.
  FlowPanel* getWindow() const { return m_window.get(); }

 private:
  void send(std::uint32_t type, const std::wstring& itemId, const std::wstring& value = std::wstring());
  // The panel event (item id the panel name), then that notification to every component.
  void sendAndNotify(std::uint32_t type, const std::wstring& value, void (Component::*notify)(wxWindow*));

  std::wstring m_xrcName;
  std::wstring m_name;
  ComponentList m_components;
  std::shared_ptr<EventSender> m_eventSender;
  wxWeakRef<FlowPanel> m_window;
};

}  // namespace tessaband::flowui

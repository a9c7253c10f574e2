#pragma once
// The two interfaces between the views, the panel controllers and the dialog controller.
#include <string>

#include "flowui/UIEvent.h"

namespace tessaband::flowui {

// How the views reach a panel's controller (through the panel's event sender, which holds the
// controller weakly). Called on the GUI thread.
class ControllerIF {
 public:
  // A Windows message that the panel's dialog window received.
  virtual void receiveWindowProcEvent(const MSWindowProcEventPtr& event) = 0;
  // One event of the panel.
  virtual void receiveUIEvent(const UIEventPtr& event) = 0;
  // The native handle of the dialog window that shows the panel (wxWindow::GetHandle()).
  virtual void setWindowHandle(void* windowHandle) = 0;
  virtual ~ControllerIF() = default;
};

// How a panel controller asks its dialog controller for screen changes. Every operation may be
// called from any thread; the first argument is the asking panel.
class NotificationIF {
 public:
  virtual void requestTransition(const std::wstring& source, const std::wstring& target,
                                 const std::wstring& parameter) = 0;
  virtual void requestReturnToParent(const std::wstring& panel, const std::wstring& result) = 0;
  virtual void requestClosePopup(const std::wstring& source, const std::wstring& result) = 0;
  virtual void requestClosePopupAndTransition(const std::wstring& source, const std::wstring& target,
                                              const std::wstring& parameter) = 0;
  virtual void notifyTransitionComplete() = 0;
  virtual void requestViewUpdate(const std::wstring& panel) = 0;
  virtual void notifyModelChange(const std::wstring& panel) = 0;
  virtual void notifyControllerChange(const std::wstring& panel) = 0;
  virtual void setTitle(const std::wstring& panel, const std::wstring& title) = 0;
  virtual ~NotificationIF() = default;
};

}  // namespace tessaband::flowui

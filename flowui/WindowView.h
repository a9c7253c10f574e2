#pragma once
// The thread-safe door to a flow's windows. Every operation but setTitle is packed into a command
// event of one of the flow's seven event types with a text payload, handed to the flow's
// EventQueue with a delay, and carried out on the GUI thread by a handler on the application
// object. Each WindowView posts with an id of its own and handles only that id, so several flows
// in one process see only their own events.
#include <wx/event.h>

#include <map>
#include <memory>
#include <string>

#include "common/StringUtl.h"
#include "flowui/DialogView.h"
#include "flowui/EventQueue.h"

namespace tessaband::flowui {

// The flow's event types, in this order; the payload of each is a text.
wxDECLARE_EVENT(EVT_FLOW_SHOW, wxCommandEvent);                     // "true" or "false"
wxDECLARE_EVENT(EVT_FLOW_TRANSITION, wxCommandEvent);               // target \n parameter \n
wxDECLARE_EVENT(EVT_FLOW_UPDATE_PANEL, wxCommandEvent);             // panel
wxDECLARE_EVENT(EVT_FLOW_MODEL_NOTIFICATION, wxCommandEvent);       // panel
wxDECLARE_EVENT(EVT_FLOW_CONTROLLER_NOTIFICATION, wxCommandEvent);  // panel
wxDECLARE_EVENT(EVT_FLOW_RETURN_TO_PARENT, wxCommandEvent);         // panel \n result \n
wxDECLARE_EVENT(EVT_FLOW_CLOSE_POPUP, wxCommandEvent);              // panel \n result \n

namespace names {
inline constexpr const wchar_t* show_true = L"true";
inline constexpr const wchar_t* show_false = L"false";
}  // namespace names

class WindowViewIF {
 public:
  virtual ~WindowViewIF() = default;
  virtual void show(bool visible) = 0;
  virtual void transition(const std::wstring& target, const std::wstring& parameter) = 0;
  virtual void updatePanel(const std::wstring& panel) = 0;
  virtual void notifyModelChange(const std::wstring& panel) = 0;
  virtual void notifyControllerChange(const std::wstring& panel) = 0;
  virtual void returnToParent(const std::wstring& panel, const std::wstring& result) = 0;
  virtual void closePopup(const std::wstring& panel, const std::wstring& result) = 0;
  // Sets the title of the dialog that holds the panel, directly; it shows when that dialog's window
  // is made next.
  virtual void setTitle(const std::wstring& panel, const std::wstring& title) = 0;
};

class WindowView : public WindowViewIF {
 public:
  using DialogViewMap = std::map<std::wstring, std::shared_ptr<DialogView>, StringUtl::Utf16Less>;

  // Delays of the posted operations.
  static constexpr std::int32_t kNoDelayMs = 0;
  static constexpr std::int32_t kScreenChangeDelayMs = 200;
  // The screen change's delay on this machine: the one above unless the machine's timing file
  // sets another.
  static std::int32_t screenChangeDelayMs();

  // Creates the queue and binds the handlers on the application object (GUI thread). Null when the
  // root view is null, the map is empty, there is no application object or anything throws.
  static std::shared_ptr<WindowView> create(const std::shared_ptr<DialogView>& root,
                                            const DialogViewMap& dialogViewsByPanel);
  // Unbinds the handlers (GUI thread) and ends the queue.
  ~WindowView() override;
  WindowView(const WindowView&) = delete;
  WindowView& operator=(const WindowView&) = delete;

  void show(bool visible) override;
  void transition(const std::wstring& target, const std::wstring& parameter) override;
  void updatePanel(const std::wstring& panel) override;
  void notifyModelChange(const std::wstring& panel) override;
  void notifyControllerChange(const std::wstring& panel) override;
  void returnToParent(const std::wstring& panel, const std::wstring& result) override;
  void closePopup(const std::wstring& panel, const std::wstring& result) override;
  void setTitle(const std::wstring& panel, const std::wstring& title) override;

  // The dialog that has the user's attention (GUI thread).
  const std::shared_ptr<DialogView>& getCurrentDialog() const { return m_currentDialog; }
  // The id that this view's events carry.
  int getEventId() const { return m_eventId; }

  // The two texts of a two-text payload: each ends at the next newline, the rest is ignored.
  static void splitPayload(const std::wstring& payload, std::wstring& first, std::wstring& second);

 private:
  WindowView(std::shared_ptr<DialogView> root, DialogViewMap dialogViewsByPanel);
  void bindHandlers();
  // Binds (or unbinds) every handler on the application object `app` for this view's id.
  void connectHandlers(wxEvtHandler* app, bool connect);
  void post(const wxEventType& type, const std::wstring& payload, std::int32_t delayMs);
  std::shared_ptr<DialogView> dialogOf(const std::wstring& panel) const;

  void onShow(wxCommandEvent& event);
  void onTransition(wxCommandEvent& event);
  void onUpdatePanel(wxCommandEvent& event);
  void onModelNotification(wxCommandEvent& event);
  void onControllerNotification(wxCommandEvent& event);
  void onReturnToParent(wxCommandEvent& event);
  void onClosePopup(wxCommandEvent& event);

  std::shared_ptr<DialogView> m_root;
  std::shared_ptr<DialogView> m_currentDialog;
  DialogViewMap m_dialogViewsByPanel;
  std::unique_ptr<EventQueue> m_eventQueue;
  int m_eventId = wxID_NONE;
  bool m_bound = false;
};

}  // namespace tessaband::flowui

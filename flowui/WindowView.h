#pragma once
// The thread-safe door to a flow's windows. Every operation but setTitle is packed into a command
// event of one of the flow's seven event types with a text payload, handed to the flow's
// EventQueue with a delay, and carried out on the GUI thread by a handler on the application
// object. Each WindowView posts with an id of its own and handles only that id, so several flows
// in one process see only their own events.
#include <wx/event.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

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

class WindowView : public WindowViewIF, public std::enable_shared_from_this<WindowView> {
 public:
  using DialogViewMap = std::map<std::wstring, std::shared_ptr<DialogView>, StringUtl::Utf16Less>;

  // Delays of the posted operations: none, and that of a screen change (a transition, a return to
  // the parent, a popup's close) when the caller gives none.
  static constexpr std::int32_t kNoDelayMs = 0;
  static constexpr std::chrono::milliseconds kDefaultScreenChangeDelay{200};

  // Creates the queue and binds the handlers on the application object (GUI thread); each screen
  // change is posted with `screenChangeDelay`. Null when the root view is null, the map is empty,
  // there is no application object or anything throws.
  static std::shared_ptr<WindowView> create(
      const std::shared_ptr<DialogView>& root, const DialogViewMap& dialogViewsByPanel,
      std::chrono::milliseconds screenChangeDelay = kDefaultScreenChangeDelay);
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
  WindowView(std::shared_ptr<DialogView> root, DialogViewMap dialogViewsByPanel,
             std::int32_t screenChangeDelayMs);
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

  // The toolkit ends only the innermost modal loop, and a sub-dialog opened while a closed one's
  // loop is still returning runs inside that loop, which then cannot return before it. So a screen
  // change (a transition, a return to the parent, a popup's close) that comes while the modal loop
  // of a closed sub-dialog has not returned yet waits for that return, and the held changes are
  // then carried out in the order they came, whatever the delay they were posted with.
  //
  // True when the event was held.
  bool holdWhileALoopEnds(const wxCommandEvent& event);
  // After `view` was closed: while its modal loop is still to return, later changes wait for it.
  void waitForTheLoopOf(const std::shared_ptr<DialogView>& view);
  // The modal loop of `view` has returned: the held changes are handed to the application again.
  void loopReturned(const std::shared_ptr<DialogView>& view);

  std::shared_ptr<DialogView> m_root;
  std::shared_ptr<DialogView> m_currentDialog;
  DialogViewMap m_dialogViewsByPanel;
  std::int32_t m_screenChangeDelayMs;
  std::unique_ptr<EventQueue> m_eventQueue;
  int m_eventId = wxID_NONE;
  bool m_bound = false;
  // The closed sub-dialog whose modal loop is returning, and the changes that wait for it (GUI
  // thread).
  std::shared_ptr<DialogView> m_endingLoop;
  std::vector<std::unique_ptr<wxEvent>> m_held;
};

}  // namespace tessaband::flowui

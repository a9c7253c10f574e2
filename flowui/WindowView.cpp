/*
 * Turns requests about a flow's dialogs into command events and carries them out later in handlers
 * bound to the application object. The posting methods only build a text payload and pass it to
 * the queue; the matching handler unpacks it, looks up the dialog by panel name and acts on it.
 * Transitions, returns and popup closes share m_currentDialog, which moves down to an opened
 * dialog and back up to its parent. They also share m_endingLoop and m_held, which put off further
 * changes until the modal loop of a closed dialog has returned into onTransition.
 */
#include "flowui/WindowView.h"

#include <wx/app.h>
#include <wx/windowid.h>

#include "common/Logging.h"

namespace tessaband::flowui {

wxDEFINE_EVENT(EVT_FLOW_SHOW, wxCommandEvent);
wxDEFINE_EVENT(EVT_FLOW_TRANSITION, wxCommandEvent);
wxDEFINE_EVENT(EVT_FLOW_UPDATE_PANEL, wxCommandEvent);
wxDEFINE_EVENT(EVT_FLOW_MODEL_NOTIFICATION, wxCommandEvent);
wxDEFINE_EVENT(EVT_FLOW_CONTROLLER_NOTIFICATION, wxCommandEvent);
wxDEFINE_EVENT(EVT_FLOW_RETURN_TO_PARENT, wxCommandEvent);
wxDEFINE_EVENT(EVT_FLOW_CLOSE_POPUP, wxCommandEvent);

namespace {

const wchar_t kNewline = L'\n';

// Both texts are terminated, so an empty second one still leaves its newline: "main" and "" give
// "main\n\n". A newline inside a text would shift the split, since splitPayload stops at the next
// one.
std::wstring twoTexts(const std::wstring& first, const std::wstring& second) {
  return first + kNewline + second + kNewline;
}

}  // namespace

// m_currentDialog copies m_root, not the moved-from parameter. This relies on m_root being
// declared before it in the class.
WindowView::WindowView(std::shared_ptr<DialogView> root, DialogViewMap dialogViewsByPanel,
                       std::int32_t screenChangeDelayMs)
    : m_root(std::move(root)),
      m_currentDialog(m_root),
      m_dialogViewsByPanel(std::move(dialogViewsByPanel)),
      m_screenChangeDelayMs(screenChangeDelayMs) {}

std::shared_ptr<WindowView> WindowView::create(const std::shared_ptr<DialogView>& root,
                                               const DialogViewMap& dialogViewsByPanel,
                                               std::chrono::milliseconds screenChangeDelay) {
  try {
    if (!root || dialogViewsByPanel.empty() || !wxTheApp) return nullptr;
    // The constructor is private, which rules out make_shared; the object must still be owned by a
    // shared_ptr because onTransition calls weak_from_this().
    std::shared_ptr<WindowView> view(
        new WindowView(root, dialogViewsByPanel, static_cast<std::int32_t>(screenChangeDelay.count())));
    view->m_eventQueue = std::make_unique<EventQueue>();
    // Returning here is before bindHandlers(), so the destructor finds m_bound false and no
    // reserved id, and has nothing to undo.
    if (!view->m_eventQueue->hasState()) return nullptr;
    view->bindHandlers();
    return view;
  } catch (...) {
    return nullptr;
  }
}

void WindowView::bindHandlers() {
  m_eventId = wxIdManager::ReserveId();
  connectHandlers(wxTheApp, true);
  m_bound = true;
}

// One table serves both directions because Unbind removes a handler only when type, method, object
// and id equal those given to Bind. A new event type needs just one more entry here.
void WindowView::connectHandlers(wxEvtHandler* app, bool connect) {
  struct Entry {
    const wxEventTypeTag<wxCommandEvent>& type;
    void (WindowView::*handler)(wxCommandEvent&);
  };
  const Entry entries[] = {
      {EVT_FLOW_SHOW, &WindowView::onShow},
      {EVT_FLOW_TRANSITION, &WindowView::onTransition},
      {EVT_FLOW_UPDATE_PANEL, &WindowView::onUpdatePanel},
      {EVT_FLOW_MODEL_NOTIFICATION, &WindowView::onModelNotification},
      {EVT_FLOW_CONTROLLER_NOTIFICATION, &WindowView::onControllerNotification},
      {EVT_FLOW_RETURN_TO_PARENT, &WindowView::onReturnToParent},
      {EVT_FLOW_CLOSE_POPUP, &WindowView::onClosePopup},
  };
  for (const Entry& entry : entries) {
    if (connect) {
      app->Bind(entry.type, entry.handler, this, m_eventId);
    } else {
      app->Unbind(entry.type, entry.handler, this, m_eventId);
    }
  }
}

WindowView::~WindowView() {
  try {
    // The queue first: nothing is handed over once the handlers are gone.
    m_eventQueue.reset();
    if (m_bound && wxTheApp) connectHandlers(wxTheApp, false);
    if (m_eventId != wxID_NONE) wxIdManager::UnreserveId(m_eventId);
  } catch (...) {
  }
}

// ---- posting, any thread

void WindowView::post(const wxEventType& type, const std::wstring& payload, std::int32_t delayMs) {
  wxCommandEvent event(type, m_eventId);
  event.SetString(wxString(payload));
  m_eventQueue->post(event, delayMs);
}

void WindowView::show(bool visible) {
  post(EVT_FLOW_SHOW, visible ? names::show_true : names::show_false, kNoDelayMs);
}

void WindowView::transition(const std::wstring& target, const std::wstring& parameter) {
  post(EVT_FLOW_TRANSITION, twoTexts(target, parameter), m_screenChangeDelayMs);
}

void WindowView::updatePanel(const std::wstring& panel) { post(EVT_FLOW_UPDATE_PANEL, panel, kNoDelayMs); }

void WindowView::notifyModelChange(const std::wstring& panel) {
  post(EVT_FLOW_MODEL_NOTIFICATION, panel, kNoDelayMs);
}

void WindowView::notifyControllerChange(const std::wstring& panel) {
  post(EVT_FLOW_CONTROLLER_NOTIFICATION, panel, kNoDelayMs);
}

// Here `panel` names a panel of the parent dialog to go back to, whereas closePopup takes a panel
// of the popup itself.
void WindowView::returnToParent(const std::wstring& panel, const std::wstring& result) {
  post(EVT_FLOW_RETURN_TO_PARENT, twoTexts(panel, result), m_screenChangeDelayMs);
}

void WindowView::closePopup(const std::wstring& panel, const std::wstring& result) {
  post(EVT_FLOW_CLOSE_POPUP, twoTexts(panel, result), m_screenChangeDelayMs);
}

void WindowView::setTitle(const std::wstring& panel, const std::wstring& title) {
  // The map is not changed after creation: reading it here needs no lock.
  if (auto view = dialogOf(panel)) view->setTitle(title);
}

// "main\nid=7\n" gives "main" and "id=7". Without a newline the whole payload is the first text
// and the second stays empty.
void WindowView::splitPayload(const std::wstring& payload, std::wstring& first, std::wstring& second) {
  first.clear();
  second.clear();
  const size_t end = payload.find(kNewline);
  first = payload.substr(0, end);
  if (end == std::wstring::npos) return;
  const size_t start = end + 1;
  // If the second newline is missing, the count becomes huge and substr stops at the end of the
  // payload, so "a\nb" still gives "b".
  second = payload.substr(start, payload.find(kNewline, start) - start);
}

// Null means that the panel is unknown, and every caller tests for it.
std::shared_ptr<DialogView> WindowView::dialogOf(const std::wstring& panel) const {
  const auto it = m_dialogViewsByPanel.find(panel);
  return it == m_dialogViewsByPanel.end() ? nullptr : it->second;
}

// ---- handlers, GUI thread

void WindowView::onShow(wxCommandEvent& event) {
  try {
    m_root->show(event.GetString().ToStdWstring() == names::show_true);
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"showing the root dialog failed: " + StringUtl::fromUtf8(e.what()));
  }
}

bool WindowView::holdWhileALoopEnds(const wxCommandEvent& event) {
  if (!m_endingLoop) return false;
  // The dispatcher's event does not outlive the handler, so a copy is kept. The clone has the same
  // type, id and text and therefore reaches the same handler when queued again.
  m_held.emplace_back(event.Clone());
  return true;
}

void WindowView::waitForTheLoopOf(const std::shared_ptr<DialogView>& view) {
  if (view && view->isInModalLoop()) m_endingLoop = view;
}

void WindowView::loopReturned(const std::shared_ptr<DialogView>& view) {
  // A dialog whose loop is not the awaited one changes nothing, so a nested openPanel may return
  // here without releasing the held changes.
  if (!view || view != m_endingLoop) return;
  // Cleared before the events are queued again; otherwise holdWhileALoopEnds would hold them once
  // more.
  m_endingLoop.reset();
  std::vector<std::unique_ptr<wxEvent>> held;
  held.swap(m_held);
  // Once every window is ending, no dialog is opened or closed any more.
  if (allWindowsEnding() || !wxTheApp) return;
  // Handed over again in their order; every change of this view that came meanwhile is among
  // them, so none overtakes another.
  for (auto& event : held)
    if (event) wxTheApp->QueueEvent(event.release());
}

// Three outcomes: an unknown panel or one in an ancestor of the current dialog is refused, a panel
// of the current dialog is opened in place, and any other dialog is opened as a child of the
// current one. With root, A and B stacked and B current, a transition to a panel of root is
// refused.
void WindowView::onTransition(wxCommandEvent& event) {
  try {
    if (holdWhileALoopEnds(event)) return;
    std::wstring target;
    std::wstring parameter;
    splitPayload(event.GetString().ToStdWstring(), target, parameter);
    const std::shared_ptr<DialogView> view = dialogOf(target);
    // A transition that is not carried out still ends: the asking panel's dialog controller would
    // otherwise drop every later request of that panel.
    if (!view || (view != m_currentDialog && m_currentDialog && m_currentDialog->hasAncestor(view))) {
      if (m_currentDialog) m_currentDialog->notifyTransitionComplete();
      return;
    }
    if (view == m_currentDialog) {
      view->createWindow(nullptr);
      // A sub-dialog whose loop was ended from outside the flow runs modally again here.
      const std::weak_ptr<WindowView> self = weak_from_this();
      view->openPanel(target, parameter);
      view->notifyTransitionComplete();
      if (const std::shared_ptr<WindowView> alive = self.lock()) alive->loopReturned(view);
      return;
    }
    view->createWindow(m_currentDialog);
    if (!view->hasNativeWindow()) {
      // Never shown: a dialog without layout cannot run modally. The asking panel learns that the
      // change is over, so that it can ask again.
      TB_LOG_ERROR(L"the dialog \"" + view->getXrcName() + L"\" has no layout; \"" + target +
                   L"\" is not opened");
      view->destroyWindow();
      if (m_currentDialog) m_currentDialog->notifyTransitionComplete();
      return;
    }
    // Set before openPanel, because handlers running inside its modal loop must see the new dialog
    // as current. Setting it afterwards would overwrite the parent that a close inside the loop
    // has already restored.
    m_currentDialog = view;
    // A sub-dialog runs modally here; later events run inside its loop. Nothing of this handler's
    // state is touched after it returns, and the view itself only when it is still there.
    const std::weak_ptr<WindowView> self = weak_from_this();
    view->openPanel(target, parameter);
    if (const std::shared_ptr<WindowView> alive = self.lock()) alive->loopReturned(view);
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"a transition failed: " + StringUtl::fromUtf8(e.what()));
  }
}

void WindowView::onUpdatePanel(wxCommandEvent& event) {
  const std::wstring panel = event.GetString().ToStdWstring();
  if (auto view = dialogOf(panel)) view->updatePanel(panel);
}

void WindowView::onModelNotification(wxCommandEvent& event) {
  const std::wstring panel = event.GetString().ToStdWstring();
  if (auto view = dialogOf(panel)) view->notifyModelChange(panel);
}

void WindowView::onControllerNotification(wxCommandEvent& event) {
  const std::wstring panel = event.GetString().ToStdWstring();
  if (auto view = dialogOf(panel)) view->notifyControllerChange(panel);
}

void WindowView::onReturnToParent(wxCommandEvent& event) {
  try {
    if (holdWhileALoopEnds(event)) return;
    std::wstring panel;
    std::wstring result;
    splitPayload(event.GetString().ToStdWstring(), panel, result);
    const std::shared_ptr<DialogView> view = dialogOf(panel);
    // The panel must belong to the direct parent of the current dialog. A repeated request is
    // dropped here, since after the first one the parent itself is current.
    if (!view || !m_currentDialog || m_currentDialog->getParent() != view) return;
    const std::shared_ptr<DialogView> closing = m_currentDialog;
    closing->close();
    // This handler may be running inside the loop it has just ended, which can return only after
    // the handler does. Changes arriving until then are held.
    waitForTheLoopOf(closing);
    closing->notifyTransitionComplete();
    // Completion is reported before the result is delivered, so that a request made in response to
    // the result is not dropped as part of a pending transition.
    view->notifyTransitionComplete();
    view->deliverValue(result);
    closing->destroyWindow();
    m_currentDialog = view;
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"a return to the parent dialog failed: " + StringUtl::fromUtf8(e.what()));
  }
}

// If the popup is not the current dialog, nothing is closed, yet the result still goes to the
// current dialog.
void WindowView::onClosePopup(wxCommandEvent& event) {
  try {
    if (holdWhileALoopEnds(event)) return;
    std::wstring panel;
    std::wstring result;
    splitPayload(event.GetString().ToStdWstring(), panel, result);
    const std::shared_ptr<DialogView> view = dialogOf(panel);
    if (!view) return;
    const bool wasCurrent = view == m_currentDialog;
    if (wasCurrent) {
      // Becomes null when the closed dialog has no parent. The result is then delivered to nobody,
      // and the next transition opens its dialog without a parent.
      m_currentDialog = view->getParent();
      view->close();
      waitForTheLoopOf(view);
      view->notifyTransitionComplete();
    }
    if (m_currentDialog) {
      m_currentDialog->notifyTransitionComplete();
      m_currentDialog->deliverValue(result);
    }
    if (wasCurrent) view->destroyWindow();
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"closing a popup failed: " + StringUtl::fromUtf8(e.what()));
  }
}

}  // namespace tessaband::flowui

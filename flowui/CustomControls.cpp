#include "flowui/CustomControls.h"

#include <wx/sizer.h>
#include <wx/toplevel.h>
#include <wx/valtext.h>

#include <algorithm>

wxDEFINE_EVENT(EVT_LIST_CTRL_CHECKED, ListCtrlCheckedEvent);

wxIMPLEMENT_DYNAMIC_CLASS(OwnerDrawButton, wxButton);
wxIMPLEMENT_DYNAMIC_CLASS(ProcessEnterKeyTextCtrlImpl, wxTextCtrl);
wxIMPLEMENT_DYNAMIC_CLASS(CheckListCtrlImpl, wxListCtrl);
wxIMPLEMENT_DYNAMIC_CLASS(IPTextCtrlImpl, wxControl);
wxIMPLEMENT_DYNAMIC_CLASS(ProcessEnterKeyGridImpl, wxGrid);
wxIMPLEMENT_DYNAMIC_CLASS(ProcessEnterKeyListCtrlImpl, wxListCtrl);
wxIMPLEMENT_DYNAMIC_CLASS(ProgressBarImpl, wxGauge);
wxIMPLEMENT_DYNAMIC_CLASS(ProcessEnterKeyListbookImpl, wxListbook);
wxIMPLEMENT_DYNAMIC_CLASS(ProcessEnterKeyListViewImpl, wxListView);

namespace tessaband::flowui {

bool visualStylesActive() { return false; }

bool clickDefaultButton(wxWindow* window) {
  wxTopLevelWindow* top = window ? dynamic_cast<wxTopLevelWindow*>(wxGetTopLevelParent(window)) : nullptr;
  if (!top) return false;
  wxWindow* item = top->GetTmpDefaultItem();
  if (!item) item = top->GetDefaultItem();
  auto* button = dynamic_cast<wxButton*>(item);
  if (!button || !button->IsEnabled()) return false;
  wxCommandEvent click(wxEVT_BUTTON, button->GetId());
  click.SetEventObject(button);
  button->ProcessWindowEvent(click);
  return true;
}

}  // namespace tessaband::flowui

namespace {

bool isEnterKeyDown(const wxEvent& event, int& modifiers) {
  if (event.GetEventType() != wxEVT_KEY_DOWN) return false;
  const auto& key = static_cast<const wxKeyEvent&>(event);
  if (key.GetKeyCode() != WXK_RETURN && key.GetKeyCode() != WXK_NUMPAD_ENTER) return false;
  modifiers = key.GetModifiers();
  return true;
}

// The rule of the text field and the lists: a plain Enter is always consumed, clicking the default
// button when there is an enabled one.
bool consumePlainEnter(wxWindow* control, const wxEvent& event) {
  int modifiers = 0;
  if (!isEnterKeyDown(event, modifiers) || modifiers != wxMOD_NONE) return false;
  tessaband::flowui::clickDefaultButton(control);
  return true;
}

}  // namespace

void OwnerDrawButton::enableOwnerDraw(wxWindow* /*panel*/) {
  // Themed drawing exists only with active visual styles; without them the button stays a
  // standard button with no binding.
  if (!tessaband::flowui::visualStylesActive()) return;
}

bool OwnerDrawButton::TryBefore(wxEvent& event) {
  // The focused push button is the window's temporary default: a plain Enter presses it, as Space
  // does, never another button. A held key presses once, as Space does: its repeats would press
  // again, or press a button of the dialog the first press opened.
  const wxEventType type = event.GetEventType();
  if (type == wxEVT_KILL_FOCUS) {
    m_enterHeld = false;
  } else if (type == wxEVT_KEY_UP) {
    const int code = static_cast<const wxKeyEvent&>(event).GetKeyCode();
    if (code == WXK_RETURN || code == WXK_NUMPAD_ENTER) m_enterHeld = false;
  }
  int modifiers = 0;
  if (isEnterKeyDown(event, modifiers) && modifiers == wxMOD_NONE) {
    // A key-up that went to a window the press opened leaves the mark set: it counts only while
    // the downs follow each other as a held key's do.
    const long time = event.GetTimestamp();
    const bool repeat = m_enterHeld && time - m_enterTime >= 0 && time - m_enterTime < 1000;
    m_enterHeld = true;
    m_enterTime = time;
    if (IsEnabled() && !repeat) {
      wxCommandEvent click(wxEVT_BUTTON, GetId());
      click.SetEventObject(this);
      ProcessWindowEvent(click);
    }
    return true;
  }
  return wxButton::TryBefore(event);
}

bool ProcessEnterKeyTextCtrlImpl::TryBefore(wxEvent& event) {
  if (consumePlainEnter(this, event)) return true;
  return wxTextCtrl::TryBefore(event);
}

bool ProcessEnterKeyListCtrlImpl::TryBefore(wxEvent& event) {
  if (consumePlainEnter(this, event)) return true;
  return wxListCtrl::TryBefore(event);
}

bool ProcessEnterKeyListViewImpl::TryBefore(wxEvent& event) {
  if (consumePlainEnter(this, event)) return true;
  return wxListView::TryBefore(event);
}

bool ProcessEnterKeyGridImpl::TryBefore(wxEvent& event) {
  int modifiers = 0;
  if (isEnterKeyDown(event, modifiers) && (modifiers == wxMOD_NONE || modifiers == wxMOD_CONTROL) &&
      tessaband::flowui::clickDefaultButton(this))
    return true;
  return wxGrid::TryBefore(event);
}

bool ProcessEnterKeyListbookImpl::Create(wxWindow* parent, wxWindowID id, const wxPoint& pos,
                                         const wxSize& size, long style, const wxString& name) {
  if (!wxListbook::Create(parent, id, pos, size, style, name)) return false;
  useOwnListView();
  return true;
}

bool ProcessEnterKeyListbookImpl::InsertPage(size_t n, wxWindow* page, const wxString& text, bool select,
                                             int imageId) {
  useOwnListView();
  return wxListbook::InsertPage(n, page, text, select, imageId);
}

wxSize ProcessEnterKeyListViewImpl::DoGetBestClientSize() const {
  const wxSize best = wxListView::DoGetBestClientSize();
  if (!InReportView() || !HasFlag(wxLC_NO_HEADER) || GetColumnCount() == 0) return best;
  int width = 0;
  for (int column = 0; column < GetColumnCount(); ++column) width += GetColumnWidth(column);
  return wxSize(width, best.y);
}

void ProcessEnterKeyListbookImpl::useOwnListView() {
  wxListView* old = GetListView();
  if (!old || dynamic_cast<ProcessEnterKeyListViewImpl*>(old) || old->GetItemCount() != 0) return;
  long style = old->GetWindowStyleFlag();
  // Without page images and with the list on the left or right, the list is a report view without
  // header and with one column, as on Windows (the toolkit makes a plain list there on GTK).
  if (!(style & wxLC_ICON) && !IsVertical())
    style = (style & ~(wxLC_MASK_TYPE | wxLC_MASK_ALIGN)) | wxLC_REPORT | wxLC_NO_HEADER;
  delete old;
  auto* list = new ProcessEnterKeyListViewImpl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, style,
                                               wxListCtrlNameStr);
  m_bookctrl = list;
  if (list->InReportView()) list->InsertColumn(0, wxS("Pages"));
  PostSizeEvent();
}

namespace {

// Sets the list's user item for the time one input event is handled, and restores it after.
class UserItemScope {
 public:
  UserItemScope(CheckListCtrlImpl& list, long item) : m_list(list), m_saved(list.userItem()) {
    list.setUserItem(item);
  }
  ~UserItemScope() { m_list.setUserItem(m_saved); }
  UserItemScope(const UserItemScope&) = delete;
  UserItemScope& operator=(const UserItemScope&) = delete;

 private:
  CheckListCtrlImpl& m_list;
  long m_saved;
};

// Sees the mouse buttons of the list's inner window first: while the list handles a press on an
// item, a change of that item's box is the user's.
class CheckListInputScope : public wxEvtHandler {
 public:
  explicit CheckListInputScope(CheckListCtrlImpl& list) : m_list(list) {}
  bool ProcessEvent(wxEvent& event) override {
    auto* mouse = dynamic_cast<wxMouseEvent*>(&event);
    if (!mouse || !(mouse->ButtonDown() || mouse->ButtonDClick())) return wxEvtHandler::ProcessEvent(event);
    int flags = 0;
    const long item = m_list.HitTest(mouse->GetPosition(), flags);
    // The generic list reports its boxes as part of the item's label; it changes a box only for a
    // press on the box itself, so the pressed item is the one whose change is the user's.
    UserItemScope scope(m_list, item >= 0 && (flags & wxLIST_HITTEST_ONITEM) ? item : -1);
    return wxEvtHandler::ProcessEvent(event);
  }

 private:
  CheckListCtrlImpl& m_list;
};

}  // namespace

CheckListCtrlImpl::~CheckListCtrlImpl() {
  // A pushed handler goes before the window it was pushed onto.
  if (m_inputScope && m_inner) m_inner->RemoveEventHandler(m_inputScope);
  delete m_inputScope;
}

bool CheckListCtrlImpl::Create(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                               long style, const wxValidator& validator, const wxString& name) {
  if (!wxListCtrl::Create(parent, id, pos, size, style, validator, name)) return false;
  hookUp();
  return true;
}

void CheckListCtrlImpl::hookUp() {
  if (m_bound || !m_mainWin) return;
  m_bound = true;
  EnableCheckBoxes(true);
  Bind(wxEVT_LIST_ITEM_CHECKED, &CheckListCtrlImpl::onChecked, this);
  Bind(wxEVT_LIST_ITEM_UNCHECKED, &CheckListCtrlImpl::onChecked, this);
  // The generic list scrolls its inner window, where the items are drawn and the clicks land.
  wxWindow* inner = GetTargetWindow();
  if (inner && inner != this) {
    m_inner = inner;
    m_inputScope = new CheckListInputScope(*this);
    m_inner->PushEventHandler(m_inputScope);
  }
}

void CheckListCtrlImpl::onChecked(wxListEvent& event) {
  // Only the box the user's click or Space is changing; a box set by the program posts nothing.
  if (m_userItem >= 0 && event.GetIndex() == m_userItem)
    QueueEvent(new ListCtrlCheckedEvent(EVT_LIST_CTRL_CHECKED, 0, event.GetIndex()));
  event.Skip();
}

bool CheckListCtrlImpl::TryBefore(wxEvent& event) {
  // A list made by the XRC loader went through the toolkit's Create: its boxes are switched on at
  // its first event, before anything can reach them.
  hookUp();
  if (event.GetEventType() == wxEVT_KEY_DOWN) {
    const auto& key = static_cast<const wxKeyEvent&>(event);
    if (key.GetKeyCode() == WXK_SPACE && key.GetModifiers() == wxMOD_NONE) {
      // The generic list has no Space toggle of its own: one change of the focused item's box.
      const long focused = GetItemCount() > 0 ? GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED) : -1;
      if (focused >= 0 && HasCheckBoxes()) {
        UserItemScope scope(*this, focused);
        CheckItem(focused, !IsItemChecked(focused));
      }
      return true;
    }
  }
  return wxListCtrl::TryBefore(event);
}

ProgressBarImpl::ProgressBarImpl() {
  m_timer.SetOwner(this);
  Bind(
      wxEVT_TIMER, [this](wxTimerEvent&) { tick(); }, m_timer.GetId());
}

ProgressBarImpl::~ProgressBarImpl() { m_timer.Stop(); }

void ProgressBarImpl::setPosition(int position) {
  if (m_positionKnown && position == GetValue()) return;
  wxGauge::SetValue(position);
  m_positionKnown = true;
}

void ProgressBarImpl::SetValue(int position) {
  m_timer.Stop();
  m_tick = 0;
  m_target = std::clamp(position, 0, std::max(0, GetRange()));
  m_ticks = std::max(0, m_duration * 1000 / 100);
  m_start = GetValue();
  if (m_target > m_start && m_ticks >= 1)
    m_timer.Start(100);
  else
    setPosition(m_target);
}

void ProgressBarImpl::tick() {
  ++m_tick;
  if (m_tick >= m_ticks) {
    m_timer.Stop();
    setPosition(m_target);
    return;
  }
  const int position =
      std::clamp(m_start + (m_target - m_start) * m_tick / m_ticks, 0, std::max(0, GetRange()));
  if (position != GetValue()) setPosition(position);
}

void ProgressBarImpl::Pulse() {
  m_positionKnown = false;
  wxGauge::Pulse();
}

bool IPTextCtrlImpl::Create(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                            long style, const wxString& name) {
  if (!wxControl::Create(parent, id, pos, size, style | wxBORDER_NONE, wxDefaultValidator, name))
    return false;
  auto* sizer = new wxBoxSizer(wxHORIZONTAL);
  for (std::size_t i = 0; i < m_fields.size(); ++i) {
    m_fields[i] = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                                 wxTextValidator(wxFILTER_DIGITS));
    m_fields[i]->SetMaxLength(3);
    m_fields[i]->Bind(wxEVT_TEXT, &IPTextCtrlImpl::onFieldChanged, this);
    m_fields[i]->Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& key) {
      if (!handleKey(key)) key.Skip();
    });
    sizer->Add(m_fields[i], 1, wxEXPAND);
  }
  SetSizer(sizer);
  return true;
}

void IPTextCtrlImpl::onFieldChanged(wxCommandEvent& /*event*/) {
  if (!address) return;  // a control without a record ignores changes
  int octets[4] = {0, 0, 0, 0};
  bool complete = true;
  for (std::size_t i = 0; i < m_fields.size(); ++i) {
    const wxString text = m_fields[i]->GetValue();
    long value = 0;
    if (text.empty() || !text.ToLong(&value)) complete = false;
    octets[i] = static_cast<int>(std::clamp(value, 0L, 255L));
  }
  *address = Address{octets[0], octets[1], octets[2], octets[3], complete};
  if (onChange) onChange();
}

void IPTextCtrlImpl::bounceFocus() {
  if (focusTargetName.empty()) return;
  const wxString name(focusTargetName);
  wxWindow* target = nullptr;
  for (wxWindow* top : wxTopLevelWindows) {
    target = wxWindow::FindWindowByName(name, top);
    if (!target) target = wxWindow::FindWindowByLabel(name, top);
    if (target) break;
  }
  if (!target) return;
  wxWindow* had = wxWindow::FindFocus();
  target->SetFocus();
  if (had) had->SetFocus();
}

bool IPTextCtrlImpl::handleKey(const wxKeyEvent& key) {
  const int code = key.GetKeyCode();
  if (key.GetModifiers() == wxMOD_ALT && code < 128 &&
      std::find(accelerators.begin(), accelerators.end(), static_cast<char>(code)) != accelerators.end()) {
    bounceFocus();
    return false;  // the mnemonic goes on
  }
  if ((code == WXK_RETURN || code == WXK_NUMPAD_ENTER) && onEnter) {
    bounceFocus();
    onEnter();
    return true;
  }
  return false;
}

void IPTextCtrlImpl::DoEnable(bool enable) {
  if (!enable) {
    wxWindow* focus = wxWindow::FindFocus();
    if (focus && (focus == this || IsDescendant(focus))) Navigate();
  }
  wxControl::DoEnable(enable);
}

#pragma once
// The program's own controls. XRC layouts name them in the "subclass" attribute; each class is
// registered with the toolkit's run-time class information under its own name, in the global
// namespace like the toolkit's classes, so that the XRC loader can make it.
//
// The Enter rule of the text field, the list controls and the grid: plain Enter (for the grid also
// Ctrl+Enter) clicks the top-level window's default item, the temporary one first, when that is an
// enabled button, and the key is consumed. Otherwise the grid's key goes on to the grid, while the
// text field, the list control and the list view consume a plain Enter anyway: it never breaks a
// line nor activates a list item. The rule runs in TryBefore, before any handler bound on the
// control.
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/grid.h>
#include <wx/listbook.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessaband::flowui {
// Whether themed drawing is active. Always false on GTK: the unthemed branches run.
bool visualStylesActive();
// Clicks the default item of `window`'s top-level window (the temporary default item first) when
// it is an enabled button; true when it clicked.
bool clickDefaultButton(wxWindow* window);
}  // namespace tessaband::flowui

// The event that CheckListCtrlImpl posts when an item's check box changes: id 0, the item's index.
class ListCtrlCheckedEvent : public wxCommandEvent {
 public:
  ListCtrlCheckedEvent(wxEventType type = wxEVT_NULL, int id = 0, long item = -1)
      : wxCommandEvent(type, id), m_item(item) {}
  wxEvent* Clone() const override { return new ListCtrlCheckedEvent(*this); }
  long GetItem() const { return m_item; }

  long m_item;
};
wxDECLARE_EVENT(EVT_LIST_CTRL_CHECKED, ListCtrlCheckedEvent);

// A push button that the program draws itself on themed systems. Themed drawing is not available
// on GTK: enableOwnerDraw does nothing and the toolkit draws the button.
// A push button with the focus is its window's temporary default: a plain Enter on it presses it,
// as Space does, whichever button is the window's default. Only the text field, the lists and the
// grid send Enter to the default button.
class OwnerDrawButton : public wxButton {
 public:
  OwnerDrawButton() = default;
  void enableOwnerDraw(wxWindow* panel);

 protected:
  bool TryBefore(wxEvent& event) override;

 private:
  // Enter went down on this button and has not come up nor left it: what comes meanwhile is the
  // held key's repeat.
  bool m_enterHeld = false;
  long m_enterTime = 0;  // the last Enter down's time stamp, in milliseconds
  wxDECLARE_DYNAMIC_CLASS(OwnerDrawButton);
};

class ProcessEnterKeyTextCtrlImpl : public wxTextCtrl {
 public:
  ProcessEnterKeyTextCtrlImpl() = default;

 protected:
  bool TryBefore(wxEvent& event) override;

 private:
  wxDECLARE_DYNAMIC_CLASS(ProcessEnterKeyTextCtrlImpl);
};

class ProcessEnterKeyListCtrlImpl : public wxListCtrl {
 public:
  ProcessEnterKeyListCtrlImpl() = default;

 protected:
  bool TryBefore(wxEvent& event) override;

 private:
  wxDECLARE_DYNAMIC_CLASS(ProcessEnterKeyListCtrlImpl);
};

class ProcessEnterKeyListViewImpl : public wxListView {
 public:
  ProcessEnterKeyListViewImpl() = default;
  ProcessEnterKeyListViewImpl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                              long style, const wxString& name)
      : wxListView(parent, id, pos, size, style, wxDefaultValidator, name) {}

 protected:
  bool TryBefore(wxEvent& event) override;
  // A report view without header is as wide as its columns (the toolkit would take forty
  // characters, which grows with the font and squeezes the book's pages).
  wxSize DoGetBestClientSize() const override;

 private:
  wxDECLARE_DYNAMIC_CLASS(ProcessEnterKeyListViewImpl);
};

// A list book whose list part is a ProcessEnterKeyListViewImpl named "listCtrl".
class ProcessEnterKeyListbookImpl : public wxListbook {
 public:
  ProcessEnterKeyListbookImpl() = default;
  bool Create(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
              const wxSize& size = wxDefaultSize, long style = 0, const wxString& name = wxEmptyString);
  // A book made by the XRC loader went through the toolkit's Create: its list is replaced before
  // the first page goes in.
  bool InsertPage(size_t n, wxWindow* page, const wxString& text, bool select = false,
                  int imageId = NO_IMAGE) override;

 private:
  void useOwnListView();
  wxDECLARE_DYNAMIC_CLASS(ProcessEnterKeyListbookImpl);
};

class ProcessEnterKeyGridImpl : public wxGrid {
 public:
  ProcessEnterKeyGridImpl() = default;

 protected:
  bool TryBefore(wxEvent& event) override;

 private:
  wxDECLARE_DYNAMIC_CLASS(ProcessEnterKeyGridImpl);
};

// A list control with check boxes. Every change of a box by the user (a click on it, or Space on
// the focused item) posts one ListCtrlCheckedEvent to the control; a click beside the box posts
// nothing, and neither does a box that the program sets (CheckItem).
class CheckListCtrlImpl : public wxListCtrl {
 public:
  CheckListCtrlImpl() = default;
  ~CheckListCtrlImpl() override;
  bool Create(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
              const wxSize& size = wxDefaultSize, long style = wxLC_ICON,
              const wxValidator& validator = wxDefaultValidator, const wxString& name = wxListCtrlNameStr);

  // The item whose box the user's input now being handled may change (-1: none). Set by the
  // control's own input handling only.
  void setUserItem(long item) { m_userItem = item; }
  long userItem() const { return m_userItem; }

 protected:
  bool TryBefore(wxEvent& event) override;

 private:
  void hookUp();
  void onChecked(wxListEvent& event);
  bool m_bound = false;
  long m_userItem = -1;
  wxWindow* m_inner = nullptr;           // the generic list's inner window, where the clicks land
  wxEvtHandler* m_inputScope = nullptr;  // pushed onto it
  wxDECLARE_DYNAMIC_CLASS(CheckListCtrlImpl);
};

// A progress bar that can advance smoothly: with a duration of d seconds a higher value is reached
// in d * 10 ticks of 100 ms. A pulse forgets the position, so the next value is applied even when
// it equals the old one.
class ProgressBarImpl : public wxGauge {
 public:
  ProgressBarImpl();
  ~ProgressBarImpl() override;

  void SetValue(int position) override;
  void Pulse() override;
  // One step of the advance (the timer's handler).
  void tick();
  void setDuration(int seconds) { m_duration = seconds; }
  bool advancing() const { return m_timer.IsRunning(); }

 private:
  void setPosition(int position);
  int m_target = 0;
  int m_start = 0;
  int m_duration = 0;
  int m_tick = 0;
  int m_ticks = 0;
  bool m_positionKnown = true;
  wxTimer m_timer;
  wxDECLARE_DYNAMIC_CLASS(ProgressBarImpl);
};

// An IP address entry: four digit fields (0 to 255) in one control.
class IPTextCtrlImpl : public wxControl {
 public:
  struct Address {
    int first = 0;
    int second = 0;
    int third = 0;
    int fourth = 0;
    bool complete = false;
  };

  IPTextCtrlImpl() = default;
  bool Create(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
              const wxSize& size = wxDefaultSize, long style = 0,
              const wxString& name = wxS("IPTextCtrlImpl"));
  virtual std::shared_ptr<Address> getAddress() { return address; }

  std::function<void()> onChange;
  std::function<void()> onEnter;
  std::vector<char> accelerators;
  std::wstring focusTargetName;
  std::shared_ptr<Address> address;

 protected:
  void DoEnable(bool enable) override;

 private:
  bool handleKey(const wxKeyEvent& key);
  void onFieldChanged(wxCommandEvent& event);
  void bounceFocus();
  std::array<wxTextCtrl*, 4> m_fields{};
  wxDECLARE_DYNAMIC_CLASS(IPTextCtrlImpl);
};

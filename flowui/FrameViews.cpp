/*
 * Carries out showing and switching of panels for two kinds of frame: one swaps panel windows
 * inside a host panel, the other selects pages of a list book. Panels are added first, build then
 * creates their windows, and show and switchTo do nothing until there is both a window and a
 * current panel. Both kinds share the panel map and the current panel, through which the base
 * class routes notifications either to a named panel or to the current one. Windows are held by
 * weak references, since the dialog can destroy them while the view lives on. In the list book,
 * page changes by the user arrive as events and run the same panel steps as switchTo.
 */
#include "flowui/FrameViews.h"

#include <wx/bookctrl.h>
#include <wx/listbook.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/panel.h>
#include <wx/toplevel.h>
#include <wx/xrc/xmlres.h>

#include "common/Logging.h"
#include "flowui/Component.h"
#include "flowui/UIFonts.h"
#include "wording/LangDB.h"

namespace tessaband::flowui {

namespace {

wxColour toColour(const ComponentColor& color) { return wxColour(color.m_red, color.m_green, color.m_blue); }

}  // namespace

// ---- FrameViewIF

std::shared_ptr<PanelView> FrameViewIF::findPanel(const std::wstring& name) const {
  // An unknown name gives null, which the by-name deliveries below take as nothing to do.
  const auto it = m_panels.find(name);
  return it == m_panels.end() ? nullptr : it->second;
}

// Goes to whichever panel is current at the time of the call; without one the notification is
// dropped. The other current-panel calls below follow the same rule.
void FrameViewIF::notifyTransitionComplete() {
  if (m_current) m_current->sendTransitionComplete();
}

void FrameViewIF::refreshPanel(const std::wstring& name) {
  if (auto panel = findPanel(name)) panel->refresh();
}

void FrameViewIF::deliverModelNotification(const std::wstring& name) {
  if (auto panel = findPanel(name)) panel->sendModelNotification();
}

void FrameViewIF::deliverControllerNotification(const std::wstring& name) {
  if (auto panel = findPanel(name)) panel->sendControllerNotification();
}

void FrameViewIF::notifyClosing() {
  if (m_current) m_current->sendClosing();
}

void FrameViewIF::sendItemEvent(const std::wstring& itemId) {
  if (m_current) m_current->sendValue(itemId);
}

void FrameViewIF::receiveWindowMessage(const MSWindowProcEventPtr& event) {
  if (m_current) m_current->forwardWindowProcEvent(event);
}

// False when there is no current panel, as well as when the panel itself reports that it set no
// focus.
bool FrameViewIF::focusFirstComponent() { return m_current ? m_current->setFocus() : false; }

// ---- FlowFrameView

FlowFrameView::FlowFrameView(std::wstring id) : m_id(std::move(id)), m_idUtf8(StringUtl::toUtf8(m_id)) {}

bool FlowFrameView::build(wxWindow* parent) {
  try {
    if (!parent) return false;
    // The cast rejects a control of the right name that is not a panel. The weak reference turns
    // null when the dialog destroys the host, which makes a later show return early.
    m_host = dynamic_cast<wxPanel*>(Component::findControlByXrcId(parent, m_idUtf8));
    if (!m_host) return false;
    // The panels' windows become children of the host. A window that is not created does not fail
    // the build; show and switchTo therefore test getWindow before using it.
    for (const auto& entry : m_panels) entry.second->createWindow(m_host.get());
    return true;
  } catch (...) {
    return false;
  }
}

// The panel gets the native handle and the parameter before its window appears, and postShow and
// the refresh follow once it is visible.
void FlowFrameView::show(const std::wstring& parameter, void* windowHandle) {
  if (!m_host || !m_current) return;
  // Held to the end of the function, so the intermediate states are not painted one by one.
  ScopedLockWindowUpdate lock(m_current->getWindow());
  m_current->prepareShow();
  m_current->setWindowHandle(windowHandle);
  m_current->preShow(parameter);
  if (FlowPanel* window = m_current->getWindow()) window->Show();
  m_current->postShow();
  m_current->refresh();
}

void FlowFrameView::switchTo(const std::wstring& target, const std::wstring& parameter, void* windowHandle) {
  if (!m_current) return;
  const std::shared_ptr<PanelView> next = findPanel(target);
  // An unknown target is no switch: the current panel is shown again and refreshed, and the
  // parameter and handle are not used.
  if (!next) {
    if (FlowPanel* window = m_current->getWindow()) window->Show();
    m_current->refresh();
    return;
  }
  ScopedLockWindowUpdate lock(m_current->getWindow());
  m_current->prepareShow();
  // The next panel is prepared completely while the current one is still in place; only then is
  // the old window hidden and the new one shown.
  next->prepareShow();
  next->setWindowHandle(windowHandle);
  next->preShow(parameter);
  m_current->hide();
  if (FlowPanel* window = m_current->getWindow()) window->Hide();
  if (FlowPanel* window = next->getWindow()) window->Show();
  next->postShow();
  next->refresh();
  // Changed last: until here, notifications that reach this frame view still go to the panel being
  // left.
  m_current = next;
  m_currentName = target;
}

void FlowFrameView::addPanel(const std::wstring& name, const std::shared_ptr<PanelView>& panel,
                             bool makeCurrent) {
  if (!panel || name.empty()) return;
  if (makeCurrent) {
    m_current = panel;
    m_currentName = name;
  }
  m_panels.emplace(name, panel);
}

wxWindow* FlowFrameView::getWindow() const { return m_host.get(); }

// ---- ListBookFrameView

ListBookFrameView::ListBookFrameView(std::wstring id, std::shared_ptr<LangDB> wording,
                                     std::shared_ptr<const ComponentColor> listColor,
                                     std::shared_ptr<const ComponentColor> bookColor,
                                     std::uint32_t columnWidth, std::uint32_t x, std::uint32_t y,
                                     std::uint32_t width, std::uint32_t height)
    : m_id(std::move(id)),
      m_idUtf8(StringUtl::toUtf8(m_id)),
      m_wording(std::move(wording)),
      m_columnWidth(columnWidth),
      m_listColor(std::move(listColor)),
      m_bookColor(std::move(bookColor)),
      m_x(x),
      m_y(y),
      m_width(width),
      m_height(height) {}

ListBookFrameView::~ListBookFrameView() {
  // The book outlives this view only when the dialog window does; its handlers refer to this view.
  if (m_book) {
    // Unbind finds a handler only when event type, method, object and id match those given to Bind
    // in build, so the two places must change together.
    m_book->Unbind(wxEVT_LISTBOOK_PAGE_CHANGING, &ListBookFrameView::onPageChanging, this, wxID_ANY);
    m_book->Unbind(wxEVT_LISTBOOK_PAGE_CHANGED, &ListBookFrameView::onPageChanged, this, wxID_ANY);
  }
}

bool ListBookFrameView::build(wxWindow* parent) {
  try {
    // Without a parent nothing can be made, so the answer only tells whether a book from an
    // earlier call still exists.
    if (!parent) return m_book.get() != nullptr;
    // A second call while the book lives adds nothing and answers true, so panels added after the
    // first build get no page from it.
    if (!m_book) {
      // A book of an earlier dialog window went with it: its pages start afresh.
      m_pageIndex.clear();
      // Cleared with the page numbers, as both describe the pages of the book that is gone.
      m_pageTitles.clear();
      // Constructed without a window so that the font is set before Create.
      auto* book = new ProcessEnterKeyListbookImpl();
      book->SetFont(createComponentFont());
      if (!book->Create(parent, wxID_ANY, wxDefaultPosition,
                        wxSize(static_cast<int>(m_width), static_cast<int>(m_height)),
                        wxBK_LEFT | wxNO_BORDER, wxEmptyString)) {
        // Creation failed, so no parent window owns the book and it has to be deleted here. After
        // a successful Create the parent destroys it.
        delete book;
        return false;
      }
      m_book = book;
      bool attached = false;
      {
        // Quiet for the attachment only: a layout without the placeholder logs nothing, and the
        // book then stays a direct child of `parent`.
        wxLogNull quiet;
        attached = wxXmlResource::Get()->AttachUnknownControl(wxString::FromUTF8(m_idUtf8), book, parent);
      }
      if (attached) {
        // Once attached, the book's parent is the placeholder, so moving that places the book
        // within the layout.
        if (wxWindow* placeholder = book->GetParent())
          placeholder->Move(static_cast<int>(m_x), static_cast<int>(m_y));
      }
      // Bound for any id: the book's own events only, whatever id the placeholder gave it.
      book->Bind(wxEVT_LISTBOOK_PAGE_CHANGING, &ListBookFrameView::onPageChanging, this, wxID_ANY);
      book->Bind(wxEVT_LISTBOOK_PAGE_CHANGED, &ListBookFrameView::onPageChanged, this, wxID_ANY);
      if (wxListView* list = book->GetListView()) {
        list->SetColumnWidth(0, static_cast<int>(m_columnWidth));
        list->InvalidateBestSize();  // the book sizes its list by the column's width
        if (isAppliedColor(m_listColor)) {
          // The text colour is set along with the background, so a desktop theme with light text
          // cannot make the entries unreadable on the given colour.
          list->SetTextColour(*wxBLACK);
          list->SetBackgroundColour(toColour(*m_listColor));
        }
      }
      if (isAppliedColor(m_bookColor)) book->SetBackgroundColour(toColour(*m_bookColor));
      // The panel windows must exist as children of the book before AddPage can take them as
      // pages.
      for (const auto& entry : m_panels) entry.second->createWindow(book);
      std::uint64_t next = 0;
      // Walks the names in the order they were added, since the panel map is sorted by name and
      // would reorder the pages.
      for (const std::wstring& name : m_names) {
        const std::wstring title = m_wording ? m_wording->lookup(name, LangDB::OrderedMap()) : name;
        const std::shared_ptr<PanelView> panel = findPanel(name);
        if (!panel || !panel->getWindow()) continue;
        if (!book->AddPage(panel->getWindow(), wxString(title), false)) continue;
        // Counts only pages really added, to match the book's own numbering: of three panels whose
        // second has no window, the first gets 0 and the third gets 1.
        m_pageIndex[name] = next++;
        // The way back from a page's visible text to its panel name, needed by panelOfPage.
        m_pageTitles[title] = name;
      }
    }
    return m_book.get() != nullptr;
  } catch (...) {
    return false;
  }
}

// Runs the current panel's show steps only; the book's selected page is not changed here.
void ListBookFrameView::show(const std::wstring& parameter, void* windowHandle) {
  if (!m_book || !m_current) return;
  m_current->setWindowHandle(windowHandle);
  m_current->preShow(parameter);
  m_current->postShow();
}

// A target without a page or panel leaves everything as it is, the current panel included.
void ListBookFrameView::switchTo(const std::wstring& target, const std::wstring& parameter,
                                 void* windowHandle) {
  if (!m_book || !m_current) return;
  const auto page = m_pageIndex.find(target);
  const std::shared_ptr<PanelView> next = findPanel(target);
  if (page == m_pageIndex.end() || !next) return;
  next->setWindowHandle(windowHandle);
  next->preShow(parameter);
  m_current->hide();
  // ChangeSelection sends no page events, unlike SetSelection. That is why the hide and show steps
  // are called here directly; with events, onPageChanging and onPageChanged would run them a
  // second time.
  m_book->ChangeSelection(static_cast<size_t>(page->second));
  next->postShow();
  m_current = next;
}

void ListBookFrameView::addPanel(const std::wstring& name, const std::shared_ptr<PanelView>& panel,
                                 bool makeCurrent) {
  if (!panel || name.empty()) return;
  if (makeCurrent) m_current = panel;
  // A name added twice keeps its first panel and its first place.
  if (m_panels.emplace(name, panel).second) m_names.push_back(name);
}

wxWindow* ListBookFrameView::getWindow() const { return m_book.get(); }

// Finds the panel by way of the page's text: page number to title, title to name, name to panel. A
// negative index, such as wxNOT_FOUND, or one past the last page gives null.
std::shared_ptr<PanelView> ListBookFrameView::panelOfPage(int page) const {
  if (!m_book || page < 0 || static_cast<size_t>(page) >= m_book->GetPageCount()) return nullptr;
  const auto title = m_pageTitles.find(m_book->GetPageText(static_cast<size_t>(page)).ToStdWstring());
  return title == m_pageTitles.end() ? nullptr : findPanel(title->second);
}

// First half of a page change started in the book: the old panel is hidden and the new one
// prepared before the page turns. Skip lets other handlers see the event too.
void ListBookFrameView::onPageChanging(wxBookCtrlEvent& event) {
  event.Skip();
  // Page events travel up the window tree, so a list book nested inside a page could reach this
  // handler; only this view's own book counts.
  if (event.GetEventObject() != m_book.get() || !m_current) return;
  const std::shared_ptr<PanelView> next = panelOfPage(event.GetSelection());
  if (!next) return;
  m_current->hide();
  next->preShow(std::wstring());
  m_current = next;
}

// Second half, after the page has turned. The current panel was normally set by onPageChanging
// already; setting it again keeps it in step with the page really selected.
void ListBookFrameView::onPageChanged(wxBookCtrlEvent& event) {
  event.Skip();
  if (event.GetEventObject() != m_book.get() || !m_current) return;
  const std::shared_ptr<PanelView> page = panelOfPage(event.GetSelection());
  if (!page) return;
  page->postShow();
  m_current = page;
}

// ---- factories

std::shared_ptr<FrameViewIF> FlowFrameViewFactory::create(const std::shared_ptr<LangDB>& /*langDB*/) {
  try {
    // An id is required because build looks the host panel up by it.
    if (m_id.empty()) return nullptr;
    return std::make_shared<FlowFrameView>(m_id);
  } catch (...) {
    return nullptr;
  }
}

std::shared_ptr<FrameViewIF> ListBookFrameViewFactory::create(const std::shared_ptr<LangDB>& langDB) {
  try {
    // The book colour is not required, unlike the list colour; without an applied one, build
    // leaves the book's background alone.
    if (m_id.empty() || !langDB || !m_listColor) return nullptr;
    return std::make_shared<ListBookFrameView>(m_id, langDB, m_listColor, m_bookColor, kColumnWidth, kX, kY,
                                               kWidth, kHeight);
  } catch (...) {
    return nullptr;
  }
}

// ---- ScopedLockWindowUpdate

ScopedLockWindowUpdate::ScopedLockWindowUpdate(wxWindow* window) {
  try {
    // A null window passes through as null and leaves the object without a lock.
    wxWindow* top = wxGetTopLevelParent(window);
    if (top && dynamic_cast<wxTopLevelWindow*>(top) && top->GetHandle()) {
      // Freeze calls are counted by the window, so locks may nest: each object adds one freeze and
      // takes back one, and drawing resumes with the last.
      top->Freeze();
      m_frozen = top;
    }
  } catch (...) {
  }
}

ScopedLockWindowUpdate::~ScopedLockWindowUpdate() {
  try {
    // The weak reference is null if the window was destroyed during the lock. The IsFrozen test
    // avoids a Thaw without a matching Freeze, which wxWidgets asserts against.
    if (m_frozen && m_frozen->IsFrozen()) m_frozen->Thaw();
  } catch (...) {
  }
}

}  // namespace tessaband::flowui

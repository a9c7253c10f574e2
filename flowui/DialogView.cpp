#include "flowui/DialogView.h"

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/log.h>
#include <wx/toplevel.h>
#include <wx/xrc/xmlres.h>

#include <atomic>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/Logging.h"
#include "common/StringUtl.h"
#include "flowui/FrameViews.h"
#include "flowui/ResourceImages.h"
#include "flowui/UIConstants.h"
#include "wording/LangDB.h"

namespace tessaband::flowui {

namespace {

// Whether a regular file is there, itself and not through a link; the toolkit's loader asserts on
// a path that is not. A refused one is named in the log.
bool isFile(const std::wstring& path) {
  if (path.empty()) return false;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(std::filesystem::path(path), ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) return false;
  if (status.type() == std::filesystem::file_type::regular) return true;
  TB_LOG_ERROR(L"the layout file is refused (a link or not a regular file): " + path);
  return false;
}

bool loadXrcFile(const std::wstring& path) {
  if (!isFile(path)) return false;
  wxLogNull quiet;
  return wxXmlResource::Get()->Load(wxString(path));
}

// Set on the GUI thread by the first load that succeeds.
std::atomic<bool> g_xrcLoaded{false};
std::wstring g_loadedLayoutFile;

// Runs `action` on every frame view of the list that is there.
template <typename Action>
void eachFrame(const FrameViewList& frames, const Action& action) {
  for (const auto& frame : frames) {
    if (frame) action(*frame);
  }
}

std::atomic<bool> g_windowsEnding{false};

}  // namespace

void endAllWindows() {
  g_windowsEnding.store(true);
  // Copied first: a destroyed window leaves the toolkit's list.
  std::vector<wxTopLevelWindow*> windows;
  for (wxWindow* window : wxTopLevelWindows)
    if (auto* top = dynamic_cast<wxTopLevelWindow*>(window)) windows.push_back(top);
  int modal = 0;
  for (wxTopLevelWindow* window : windows) {
    if (auto* dialog = dynamic_cast<wxDialog*>(window); dialog && dialog->IsModal()) {
      dialog->EndModal(wxID_CANCEL);
      ++modal;
    }
    window->Hide();
    window->Destroy();
  }
  TB_LOG_INFO(L"windows ended: " << windows.size() << L", modal: " << modal);
}

bool allWindowsEnding() { return g_windowsEnding.load(); }

const std::wstring& loadedLayoutFile() { return g_loadedLayoutFile; }

// ---- DialogView

DialogView::DialogView(std::wstring name, std::wstring xrcName, std::shared_ptr<ViewModel> closingModel,
                       std::shared_ptr<LangDB> wording, std::wstring iconName)
    : m_name(std::move(name)),
      m_xrcName(std::move(xrcName)),
      m_closingModel(std::move(closingModel)),
      m_wording(std::move(wording)),
      m_iconName(std::move(iconName)) {}

DialogView::~DialogView() {
  try {
    if (m_window && wxTheApp) delete m_window.get();
  } catch (...) {
  }
}

namespace {

// Whether a control in the window takes the focus from the keyboard (shown or not).
bool takesInput(wxWindow* window) {
  for (wxWindow* child : window->GetChildren()) {
    if (child->IsTopLevel()) continue;
    if (child->GetChildren().empty() ? child->AcceptsFocusFromKeyboard() : takesInput(child)) return true;
  }
  return false;
}

void panelsWithoutInput(wxWindow* window, std::vector<wxWindow*>& panels) {
  for (wxWindow* child : window->GetChildren()) {
    if (child->IsTopLevel()) continue;
    if (dynamic_cast<FlowPanel*>(child) && !takesInput(child)) {
      panels.push_back(child);
    } else {
      panelsWithoutInput(child, panels);
    }
  }
}

// A panel of texts and pictures only (a message) is no stop of Tab: nothing in it takes input, and
// a stop there would show nothing. A dialog without any control that takes input keeps its panels
// as they are: one of them holds the focus, and with it the dialog's keys (Escape).
void keepTabOffMessagePanels(wxWindow* dialog) {
  if (!takesInput(dialog)) return;
  std::vector<wxWindow*> panels;
  panelsWithoutInput(dialog, panels);
  for (wxWindow* panel : panels) panel->SetCanFocus(false);
}

}  // namespace

bool DialogView::createWindow(const std::shared_ptr<DialogView>& parent) {
  try {
    if (m_window) return true;
    std::unique_ptr<FlowDialog> window;
    createFlowDialog(window, m_frameViews);
    if (!window) return false;
    m_window = window.get();
    FlowDialog* dialog = window.release();  // owned through m_window from here on
    wxWindow* parentWindow = parent ? parent->getWindow() : nullptr;
    if (!loadFlowDialog(dialog, parentWindow, m_xrcName)) {
      TB_LOG_ERROR(L"the layout file " << loadedLayoutFile() << L" holds no dialog \"" << m_xrcName << L"\"");
      return true;
    }
    m_parent = parent;
    std::wstring title = getTitle();
    if (title.empty()) title = m_wording ? m_wording->lookup(m_name, LangDB::OrderedMap()) : m_name;
    dialog->SetTitle(wxString(title));
    if (!m_iconName.empty()) {
      const wxIcon icon = loadResourceIcon(m_iconName);
      if (icon.IsOk()) dialog->SetIcon(icon);
    }
    setCloseButton(dialog, isClosable());
    // The handlers hold the view weakly: the window may outlive it by the toolkit's deferred delete.
    std::weak_ptr<DialogView> self = weak_from_this();
    dialog->Bind(wxEVT_CLOSE_WINDOW, [self](wxCloseEvent& event) {
      if (auto view = self.lock()) view->onClose(event);
    });
    dialog->Bind(wxEVT_CHAR_HOOK, [self](wxKeyEvent& event) {
      if (auto view = self.lock()) {
        view->onCharHook(event);
      } else {
        event.Skip();
      }
    });
    eachFrame(m_frameViews, [dialog](FrameViewIF& frame) { frame.build(dialog); });
    keepTabOffMessagePanels(dialog);
    return true;
  } catch (...) {
    return false;
  }
}

bool DialogView::isClosable() const {
  std::wstring value;
  return m_closingModel && m_closingModel->getString(value) && value == names::closing_button_enabled;
}

void DialogView::setCloseButton(FlowDialog* dialog, bool enabled) {
  dialog->EnableCloseButton(enabled);
  m_closeButtonOf = dialog;
  m_closeButtonEnabled = enabled;
}

void DialogView::updatePanel(const std::wstring& panel) {
  if (!m_window) return;
  // Set only when it changes: the toolkit hands every setting to the window manager.
  const bool closable = isClosable();
  if (m_closeButtonOf.get() != m_window.get() || m_closeButtonEnabled != closable)
    setCloseButton(m_window.get(), closable);
  eachFrame(m_frameViews, [&](FrameViewIF& frame) { frame.refreshPanel(panel); });
}

void DialogView::notifyModelChange(const std::wstring& panel) {
  if (!m_window) return;
  eachFrame(m_frameViews, [&](FrameViewIF& frame) { frame.deliverModelNotification(panel); });
}

void DialogView::notifyControllerChange(const std::wstring& panel) {
  if (!m_window) return;
  eachFrame(m_frameViews, [&](FrameViewIF& frame) { frame.deliverControllerNotification(panel); });
}

void DialogView::notifyTransitionComplete() {
  if (!m_window) return;
  eachFrame(m_frameViews, [&](FrameViewIF& frame) { frame.notifyTransitionComplete(); });
}

void DialogView::deliverValue(const std::wstring& itemId) {
  if (!m_window) return;
  eachFrame(m_frameViews, [&](FrameViewIF& frame) { frame.sendItemEvent(itemId); });
}

void DialogView::requestClose() {
  if (!m_window || !isClosable()) return;
  eachFrame(m_frameViews, [&](FrameViewIF& frame) { frame.notifyClosing(); });
}

void DialogView::destroyWindow() {
  if (FlowDialog* window = m_window.get()) {
    m_window = nullptr;
    if (m_inModalLoop) {
      m_destroyAfterModal = window;
      return;
    }
    // A window whose layout never loaded was never created: the toolkit cannot destroy it later.
    if (window->GetHandle()) {
      window->Destroy();
    } else {
      delete window;
    }
  }
}

bool DialogView::hasAncestor(const std::shared_ptr<DialogView>& view) const {
  if (!view) return false;
  for (std::shared_ptr<DialogView> p = m_parent; p; p = p->m_parent) {
    if (p == view) return true;
  }
  return false;
}

void DialogView::setTitle(const std::wstring& title) {
  MutexLock lock(m_titleLock);
  m_title = title;
}

std::wstring DialogView::getTitle() const {
  MutexLock lock(m_titleLock);
  return m_title;
}

void* DialogView::getNativeHandle() const {
  return m_window ? static_cast<void*>(m_window->GetHandle()) : nullptr;
}

void DialogView::focusFirstFrame() {
  for (const auto& frame : m_frameViews) {
    if (frame && frame->focusFirstComponent()) return;
  }
}

void DialogView::onClose(wxCloseEvent& /*event*/) {
  // Neither skipped nor vetoed: the toolkit neither hides nor destroys the window, the panel's
  // controller decides.
  requestClose();
}

void DialogView::onCharHook(wxKeyEvent& event) {
  if (event.GetKeyCode() == WXK_ESCAPE) {
    requestClose();
    return;
  }
  event.Skip();
}

// ---- MainDialogView

bool MainDialogView::loadXrcOnce(const std::wstring& xrcPath) {
  try {
    if (g_xrcLoaded.load()) return true;
    wxXmlResource::Get()->InitAllHandlers();
    // The layout files are read once: every window made later comes from what was read, without
    // the toolkit opening each file again to see whether it changed.
    wxXmlResource::Get()->SetFlags(wxXmlResource::Get()->GetFlags() | wxXRC_NO_RELOADING);
    const bool loaded = loadXrcFile(xrcPath);
    g_xrcLoaded.store(loaded);
    if (!loaded) {
      TB_LOG_ERROR(L"the layout file could not be loaded: " + xrcPath);
      return false;
    }
    g_loadedLayoutFile = xrcPath;
    // The common file is optional: a missing one is passed over.
    loadXrcFile(g_commonXrcPath);
    return true;
  } catch (...) {
    return false;
  }
}

std::shared_ptr<MainDialogView> MainDialogView::create(const std::wstring& xrcPath, const std::wstring& name,
                                                       const std::wstring& xrcName,
                                                       const std::shared_ptr<ViewModel>& closingModel,
                                                       const std::shared_ptr<LangDB>& wording,
                                                       const std::wstring& iconName) {
  try {
    if (xrcPath.empty() || name.empty() || xrcName.empty() || !wording) return nullptr;
    if (!loadXrcOnce(xrcPath)) return nullptr;
    return std::make_shared<MainDialogView>(name, xrcName, closingModel, wording, iconName);
  } catch (...) {
    return nullptr;
  }
}

void MainDialogView::show(bool visible) {
  if (allWindowsEnding()) return;
  takeDialogShownLock();
  if (!m_window) return;
  void* handle = getNativeHandle();
  eachFrame(m_frameViews, [&](FrameViewIF& frame) { frame.show(std::wstring(), handle); });
  focusFirstFrame();
  m_window->Show(visible);
  // Raising maps a hidden top-level window on GTK: only a shown one is brought to the front.
  if (visible) m_window->Raise();
}

void MainDialogView::openPanel(const std::wstring& target, const std::wstring& parameter) {
  if (!m_window) return;
  void* handle = getNativeHandle();
  eachFrame(m_frameViews, [&](FrameViewIF& frame) { frame.switchTo(target, parameter, handle); });
  focusFirstFrame();
}

void MainDialogView::close() { releaseDialogShownLock(); }

// ---- SubDialogView

std::shared_ptr<SubDialogView> SubDialogView::create(const std::wstring& name, const std::wstring& xrcName,
                                                     const std::shared_ptr<ViewModel>& closingModel,
                                                     const std::shared_ptr<LangDB>& wording,
                                                     const std::wstring& iconName) {
  try {
    if (name.empty() || xrcName.empty() || !wording) return nullptr;
    return std::make_shared<SubDialogView>(name, xrcName, closingModel, wording, iconName);
  } catch (...) {
    return nullptr;
  }
}

void SubDialogView::show(bool /*visible*/) {}

void SubDialogView::openPanel(const std::wstring& /*target*/, const std::wstring& parameter) {
  if (!m_window || m_window->IsModal() || allWindowsEnding()) return;
  void* handle = getNativeHandle();
  if (!handle) return;  // a window without layout is never shown
  eachFrame(m_frameViews, [&](FrameViewIF& frame) { frame.show(parameter, handle); });
  focusFirstFrame();
  FlowDialog* window = m_window.get();
  window->CentreOnParent(wxBOTH);
  m_inModalLoop = true;
  window->ShowModal();
  m_inModalLoop = false;
  if (FlowDialog* forgotten = m_destroyAfterModal.get()) {
    m_destroyAfterModal = nullptr;
    forgotten->Destroy();
  }
}

void SubDialogView::close() {
  if (m_window && m_window->IsModal()) m_window->EndModal(0);
}

}  // namespace tessaband::flowui

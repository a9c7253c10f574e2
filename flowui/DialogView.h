#pragma once
// The views of the flow's dialogs. A DialogView owns one dialog window (a FlowDialog loaded from the
// XRC layout) and its frame views: MainDialogView the hidden root of the flow, SubDialogView a
// sub-dialog shown modally over the dialog that opened it. Everything here runs on the GUI thread,
// except setTitle.
// wx/weakref.h uses std::is_base_of without including its header.
#include <type_traits>

#include <wx/event.h>
#include <wx/weakref.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ThreadAnnotations.h"
#include "flowui/FlowWindows.h"
#include "flowui/ViewModel.h"

class LangDB;
class wxKeyEvent;
class wxCloseEvent;

namespace tessaband::flowui {

// Ends every modal loop and destroys every top-level window; from then on no dialog of the flow is
// shown any more. On the GUI thread, when the program ends beneath its screens.
void endAllWindows();
// Whether endAllWindows has run.
bool allWindowsEnding();
// The program's own layout file once MainDialogView::loadXrcOnce has loaded it (empty before); the
// GUI thread's.
const std::wstring& loadedLayoutFile();

class DialogView : public std::enable_shared_from_this<DialogView> {
 public:
  DialogView(std::wstring name, std::wstring xrcName, std::shared_ptr<ViewModel> closingModel,
             std::shared_ptr<LangDB> wording, std::wstring iconName);
  // Deletes a window that is still there.
  virtual ~DialogView();
  DialogView(const DialogView&) = delete;
  DialogView& operator=(const DialogView&) = delete;

  virtual void show(bool visible) = 0;
  virtual void openPanel(const std::wstring& target, const std::wstring& parameter) = 0;
  virtual void close() = 0;

  // Makes the window and loads its layout under the parent's window (or none), when there is no
  // window yet. True when a window object exists afterwards: one whose layout did not load has no
  // native window (hasNativeWindow) and no parent. False when the toolkit threw.
  bool createWindow(const std::shared_ptr<DialogView>& parent);
  // Whether the closing model holds "closing_button_enabled".
  bool isClosable() const;
  // The close button follows isClosable; then every frame view refreshes the named panel.
  void updatePanel(const std::wstring& panel);
  // Every frame view: a model or controller notification for the named panel.
  void notifyModelChange(const std::wstring& panel);
  void notifyControllerChange(const std::wstring& panel);
  // Every frame view's current panel: transition or popup complete.
  void notifyTransitionComplete();
  // Every frame view's current panel: a value event with that item id (a popup's result).
  void deliverValue(const std::wstring& itemId);
  // The close box and Escape: unless the dialog is not closable, every frame view's current panel
  // gets a closing event; the panel's controller decides what happens.
  void requestClose();
  // Destroys the window (deferred by the toolkit) and forgets it, so that the next opening makes a
  // new one.
  void destroyWindow();

  // Whether the window's modal loop runs (a loop that was ended counts until it has returned).
  bool isInModalLoop() const { return m_inModalLoop; }
  std::shared_ptr<DialogView> getParent() const { return m_parent; }
  // True when `view` is this dialog's parent or an ancestor of it.
  bool hasAncestor(const std::shared_ptr<DialogView>& view) const;

  void setFrameViews(FrameViewList frameViews) { m_frameViews = std::move(frameViews); }
  const FrameViewList& getFrameViews() const { return m_frameViews; }

  // The explicit title, used when the window is made next. Callable from any thread.
  void setTitle(const std::wstring& title);
  std::wstring getTitle() const;

  const std::wstring& getName() const { return m_name; }
  const std::wstring& getXrcName() const { return m_xrcName; }
  FlowDialog* getWindow() const { return m_window.get(); }
  // The window's native handle; null without window or when its layout did not load.
  void* getNativeHandle() const;
  bool hasNativeWindow() const { return getNativeHandle() != nullptr; }

 protected:
  // The first frame view that takes the focus gets it.
  void focusFirstFrame();
  void onClose(wxCloseEvent& event);
  void setCloseButton(FlowDialog* dialog, bool enabled);
  void onCharHook(wxKeyEvent& event);

  std::wstring m_name;
  mutable Mutex m_titleLock;
  std::wstring m_title GUARDED_BY(m_titleLock);
  std::wstring m_xrcName;
  std::shared_ptr<ViewModel> m_closingModel;
  std::shared_ptr<LangDB> m_wording;
  std::wstring m_iconName;
  FrameViewList m_frameViews;
  std::shared_ptr<DialogView> m_parent;
  wxWeakRef<FlowDialog> m_window;
  // A window forgotten while its modal loop still ran: destroyed once that loop has returned, as
  // the toolkit's idle time (which deletes destroyed windows) runs inside it.
  bool m_inModalLoop = false;
  wxWeakRef<FlowDialog> m_destroyAfterModal;
  // The window whose close button was last set, and how.
  wxWeakRef<FlowDialog> m_closeButtonOf;
  bool m_closeButtonEnabled = false;
};

// The flow's root dialog: never visible, it hosts the flow and holds the dialog-shown lock.
class MainDialogView : public DialogView {
 public:
  using DialogView::DialogView;

  // Null when the path, the name or the XRC name is empty, the wording source is null, or the layouts
  // do not load.
  static std::shared_ptr<MainDialogView> create(const std::wstring& xrcPath, const std::wstring& name,
                                                const std::wstring& xrcName,
                                                const std::shared_ptr<ViewModel>& closingModel,
                                                const std::shared_ptr<LangDB>& wording,
                                                const std::wstring& iconName);
  // Loads the program's own XRC file (required) and, when it exists, g_commonXrcPath, once per
  // process: a failed load is tried again on the next call.
  static bool loadXrcOnce(const std::wstring& xrcPath);

  // Takes the dialog-shown lock; every frame shows its current panel; focus; the window is shown or
  // hidden and, when shown, raised.
  void show(bool visible) override;
  // Every frame switches to the target.
  void openPanel(const std::wstring& target, const std::wstring& parameter) override;
  // Releases the dialog-shown lock.
  void close() override;
};

// A sub-dialog, shown modally over the dialog that opened it, at its frames' initial panels.
class SubDialogView : public DialogView {
 public:
  using DialogView::DialogView;

  // Null when a name is empty or the wording source is null.
  static std::shared_ptr<SubDialogView> create(const std::wstring& name, const std::wstring& xrcName,
                                               const std::shared_ptr<ViewModel>& closingModel,
                                               const std::shared_ptr<LangDB>& wording,
                                               const std::wstring& iconName);

  void show(bool visible) override;
  // Unless it is modal already: every frame shows its current panel, focus, centred on the parent,
  // then shown modally; returns when the modal loop ends. A window without native window is not
  // opened.
  void openPanel(const std::wstring& target, const std::wstring& parameter) override;
  // Ends the modal loop with 0.
  void close() override;
};

}  // namespace tessaband::flowui

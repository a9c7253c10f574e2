#pragma once
// The notifier's wxWidgets application: its only top-level window is a hidden dialog, the
// DummyDialog, to which the request threads hand their work through two own event types (show an
// icon, show the proxy dialog); the request threads then wait for the GUI side's answer.
#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/event.h>
#include <wx/intl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/ThreadAnnotations.h"
#include "flowui/Flow.h"
#include "plugins/notifier/NotifierGui.h"
#include "plugins/notifier/ProxyDialog.h"
#include "plugins/notifier/TaskBarIcon.h"
#include "plugins/notifier/TaskBarIconFactory.h"

class LangDB;

namespace tessaband::pandrelo {

// The events to the hidden dialog share the factory with the request that made it.
class ShowIconEvent : public wxCommandEvent {
 public:
  ShowIconEvent(wxEventType type, std::shared_ptr<TaskBarIconFactory> factory)
      : wxCommandEvent(type), m_factory(std::move(factory)) {}
  wxEvent* Clone() const override { return new ShowIconEvent(*this); }
  const std::shared_ptr<TaskBarIconFactory>& getFactory() const { return m_factory; }

 private:
  std::shared_ptr<TaskBarIconFactory> m_factory;
};

class ShowDialogEvent : public wxCommandEvent {
 public:
  ShowDialogEvent(wxEventType type, std::shared_ptr<ProxyDialogAppInfoFactory> factory)
      : wxCommandEvent(type), m_factory(std::move(factory)) {}
  wxEvent* Clone() const override { return new ShowDialogEvent(*this); }
  const std::shared_ptr<ProxyDialogAppInfoFactory>& getFactory() const { return m_factory; }

 private:
  std::shared_ptr<ProxyDialogAppInfoFactory> m_factory;
};

wxDECLARE_EVENT(EVT_NOTIFIER_SHOW_ICON, ShowIconEvent);
wxDECLARE_EVENT(EVT_NOTIFIER_SHOW_DIALOG, ShowDialogEvent);

class DummyDialog : public wxDialog {
 public:
  DummyDialog(std::shared_ptr<flowui::AppInfo::Context> destination, std::shared_ptr<LangDB> wording);
  ~DummyDialog() override;

  // Any thread.
  void postShowIcon(const std::shared_ptr<TaskBarIconFactory>& factory);
  void postShowDialog(const std::shared_ptr<ProxyDialogAppInfoFactory>& factory);

  // GUI thread: the current icon (null when there is none).
  taskbarui::TaskBarIcon* getCurrentIcon() {
    MutexLock lock(m_iconMutex);
    return m_currentIcon;
  }
  // Destroys the current icon (at the end of the program).
  void removeCurrentIcon();
  std::shared_ptr<flowui::DialogControllerContainer> getCurrentDialogFlow() {
    MutexLock lock(m_dialogMutex);
    return m_currentFlow;
  }

 private:
  void onShowIcon(ShowIconEvent& event);
  void onShowDialog(ShowDialogEvent& event);

  std::shared_ptr<flowui::AppInfo::Context> m_destination;
  std::shared_ptr<LangDB> m_wording;
  Mutex m_iconMutex;
  taskbarui::TaskBarIcon* m_currentIcon GUARDED_BY(m_iconMutex) = nullptr;  // owned
  Mutex m_dialogMutex;
  std::shared_ptr<flowui::DialogControllerContainer> m_currentFlow GUARDED_BY(m_dialogMutex);
  // Flows shown before the current one whose dialog may still be closing: each stays until its
  // window has gone (a flow let go earlier would end its window's pending close).
  std::vector<std::shared_ptr<flowui::DialogControllerContainer>> m_endingFlows GUARDED_BY(m_dialogMutex);
};

class Application : public wxApp, public NotifierGuiIF {
 public:
  struct LoopWait {
    int attempts;
    std::chrono::milliseconds interval;
  };

  Application(std::shared_ptr<flowui::AppInfo::Context> destination, std::shared_ptr<LangDB> wording);
  // With another wait for the GUI loop (tests).
  Application(std::shared_ptr<flowui::AppInfo::Context> destination, std::shared_ptr<LangDB> wording,
              LoopWait loopWait);

  // Makes the hidden dialog and the top window of it; false when it cannot be made.
  bool OnInit() override;
  void OnEventLoopEnter(wxEventLoopBase* loop) override;
  void OnEventLoopExit(wxEventLoopBase* loop) override;
  int OnExit() override;

  // The GUI will not run (any more): waiting requests are answered at once.
  void markMainLoopEnded();

  bool waitForMainLoop() override;
  void showNotificationIcon(const std::shared_ptr<TaskBarIconFactory>& factory) override;
  bool showNeedProxyIconAndDialog(const std::shared_ptr<TaskBarIconFactory>& iconFactory,
                                  const std::shared_ptr<ProxyDialogAppInfoFactory>& dialogFactory,
                                  std::shared_ptr<ProxyAuthInfo>& credentials) override;
  bool showProxyDialog(const std::shared_ptr<ProxyDialogAppInfoFactory>& dialogFactory,
                       std::shared_ptr<ProxyAuthInfo>& credentials) override;

  bool waitIconClicked(const std::shared_ptr<TaskBarIconFactory>& iconFactory, bool& clicked);
  bool waitDialogResult(const std::shared_ptr<ProxyDialogAppInfoFactory>& dialogFactory,
                        std::shared_ptr<ProxyAuthInfo>& credentials);

  DummyDialog* getDummyDialog() const { return m_dummyDialog.load(); }

 private:
  std::shared_ptr<LangDB> m_wording;
  std::shared_ptr<flowui::AppInfo::Context> m_destination;
  LoopWait m_loopWait;
  wxLocale m_locale;  // the user's: Arabic windows are laid out right to left
  Mutex m_iconRequestMutex;
  std::shared_ptr<TaskBarIconFactory> m_iconFactory GUARDED_BY(m_iconRequestMutex);
  // Taken by the proxy request whose icon or dialog is up, from its check until the dialog has given
  // its answer: a request that finds it taken is refused (3), and the next one may come as soon as
  // the answer is out, while the answered dialog's window is still closing.
  std::atomic<bool> m_proxyDialogTaken{false};
  // Held for the whole of a proxy request: one at a time.
  Mutex m_proxyMutex;
  std::shared_ptr<TaskBarIconFactory> m_needProxyIconFactory GUARDED_BY(m_proxyMutex);
  std::shared_ptr<ProxyDialogAppInfoFactory> m_dialogFactory GUARDED_BY(m_proxyMutex);
  std::atomic<DummyDialog*> m_dummyDialog{nullptr};
  std::atomic<bool> m_loopRunning{false};
  std::atomic<bool> m_loopEnded{false};
};

}  // namespace tessaband::pandrelo

/*
 * Requests arrive on their own threads, while wxWidgets windows and icons belong to the GUI
 * thread; the code here carries the work across and brings the user's answer back. A request first
 * waits until the main loop runs, then its factory is posted to the hidden dialog, whose handlers
 * build the icon or the dialog flow. Proxy requests put callbacks into the factory before posting
 * and sleep on a shared Handover until one of them fires. An atomic claim refuses a second proxy
 * request meanwhile, and the loop flags change under one file-wide mutex.
 */
#include "plugins/notifier/Application.h"

#include <wx/evtloop.h>
#include <wx/log.h>

#include <algorithm>
#include <condition_variable>

#include "common/Logging.h"
#include "flowui/WindowView.h"
#include "messaging/MessageError.h"
#include "plugins/notifier/NotifierHandlers.h"
#include "plugins/notifier/shared/notifier_defs.h"

namespace tessaband::pandrelo {

using plugin::MessageError;

wxDEFINE_EVENT(EVT_NOTIFIER_SHOW_ICON, ShowIconEvent);
wxDEFINE_EVENT(EVT_NOTIFIER_SHOW_DIALOG, ShowDialogEvent);

namespace {

MessageError notifierError(std::uint16_t code, const wchar_t* details) {
  return MessageError(errorDomain(), code, details);
}

// The proxy dialog for one request: taken when it was free, and free again when the request's
// dialog has answered (or the request ends otherwise).
class ProxyDialogClaim {
 public:
  // exchange sets the flag and returns its old value in one step: of two requests racing for a
  // free flag, one reads false and gets it, the other reads true and ends with m_taken false.
  explicit ProxyDialogClaim(std::atomic<bool>& flag) : m_flag(flag), m_taken(!flag.exchange(true)) {}
  ~ProxyDialogClaim() {
    // Only the holder clears the flag; a refused claim doing so would free the dialog while
    // another request still uses it.
    if (m_taken) m_flag.store(false);
  }
  ProxyDialogClaim(const ProxyDialogClaim&) = delete;
  ProxyDialogClaim& operator=(const ProxyDialogClaim&) = delete;
  bool taken() const { return m_taken; }

 private:
  std::atomic<bool>& m_flag;
  const bool m_taken;
};

// The loop's state, shared by the waiting request threads.
Mutex g_loopMutex;
// Signalled when the main loop starts or ends; waiters recheck the flags under g_loopMutex.
std::condition_variable g_loopChanged;

}  // namespace

// ---- DummyDialog ------------------------------------------------------------------------------

DummyDialog::DummyDialog(std::shared_ptr<flowui::AppInfo::Context> destination,
                         std::shared_ptr<LangDB> wording)
    : wxDialog(nullptr, wxID_ANY, wxT("DummyDialog"), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE),
      m_destination(std::move(destination)),
      m_wording(std::move(wording)) {
  Bind(EVT_NOTIFIER_SHOW_ICON, &DummyDialog::onShowIcon, this);
  Bind(EVT_NOTIFIER_SHOW_DIALOG, &DummyDialog::onShowDialog, this);
}

DummyDialog::~DummyDialog() { removeCurrentIcon(); }

// wxQueueEvent may be called from any thread and takes ownership of the heap event. The event's
// shared pointer keeps the factory alive until the GUI thread has handled it.
void DummyDialog::postShowIcon(const std::shared_ptr<TaskBarIconFactory>& factory) {
  wxQueueEvent(this, new ShowIconEvent(EVT_NOTIFIER_SHOW_ICON, factory));
}

// The flow's dialog raises itself when it is shown: the hidden dialog need not come forward first.
void DummyDialog::postShowDialog(const std::shared_ptr<ProxyDialogAppInfoFactory>& factory) {
  wxQueueEvent(this, new ShowDialogEvent(EVT_NOTIFIER_SHOW_DIALOG, factory));
}

// The pointer is taken out under the lock but deleted after it, so whatever the icon's end calls
// runs without m_iconMutex held. A second call finds null and does nothing.
void DummyDialog::removeCurrentIcon() {
  taskbarui::TaskBarIcon* icon = nullptr;
  {
    MutexLock lock(m_iconMutex);
    icon = m_currentIcon;
    m_currentIcon = nullptr;
  }
  delete icon;
}

void DummyDialog::onShowIcon(ShowIconEvent& event) {
  const std::shared_ptr<TaskBarIconFactory> factory = event.getFactory();
  if (!factory) return;
  taskbarui::TaskBarIcon* icon = factory->create(m_wording);
  taskbarui::TaskBarIcon* previous = nullptr;
  {
    // Only the exchange of pointers is locked. A null from the factory is stored too, so the old
    // icon goes even when no new one could be made.
    MutexLock lock(m_iconMutex);
    previous = m_currentIcon;
    m_currentIcon = icon;
  }
  // The previous icon's end may unregister its launch or report its drop.
  delete previous;
  if (icon != nullptr && !icon->show()) {
    // Nothing is left on the screen: a need-proxy request gets its drop now, a launch is forgotten.
    MutexLock lock(m_iconMutex);
    // show() ran without the lock, so the member is cleared only if it still names this icon; left
    // in place, it would dangle after the delete below.
    if (m_currentIcon == icon) m_currentIcon = nullptr;
  } else {
    // A shown icon stays owned by m_currentIcon; the null turns the delete below into a no-op.
    icon = nullptr;
  }
  delete icon;
}

void DummyDialog::onShowDialog(ShowDialogEvent& event) {
  const std::shared_ptr<ProxyDialogAppInfoFactory> factory = event.getFactory();
  if (!factory) return;
  std::shared_ptr<flowui::DialogControllerContainer> flow;
  const std::shared_ptr<flowui::AppInfo> appInfo = factory->create(m_destination, m_wording);
  if (std::unique_ptr<flowui::FlowBuilder> builder{flowui::FlowBuilder::createFlowBuilder(appInfo)})
    flow = builder->buildDialogControllerContainer();
  if (!flow || !flow->getMainDialogController() || !flow->getWindowView()) {
    TB_LOG_ERROR(L"the proxy dialog could not be built");
    // waitDialogResult has no time limit, so the request has to hear of a flow that could not be
    // built.
    factory->reportNotShown();
    return;
  }
  {
    MutexLock lock(m_dialogMutex);
    // The replaced flow goes through the same clean-up: it is dropped now if its dialog is already
    // gone, otherwise when a later dialog is shown after its window has closed.
    if (m_currentFlow) m_endingFlows.push_back(std::move(m_currentFlow));
    m_endingFlows.erase(std::remove_if(m_endingFlows.begin(), m_endingFlows.end(),
                                       [](const std::shared_ptr<flowui::DialogControllerContainer>& ending) {
                                         const auto* view = dynamic_cast<const flowui::WindowView*>(
                                             ending->getWindowView().get());
                                         return view == nullptr || view->getCurrentDialog() == nullptr;
                                       }),
                        m_endingFlows.end());
    // The member keeps the flow alive after this handler returns. Starting and showing it happen
    // outside the lock, so code they reach can call getCurrentDialogFlow().
    m_currentFlow = flow;
  }
  flow->getMainDialogController()->start();
  flow->getWindowView()->show(true);
}

// ---- Application ------------------------------------------------------------------------------

Application::Application(std::shared_ptr<flowui::AppInfo::Context> destination,
                         std::shared_ptr<LangDB> wording)
    : Application(std::move(destination), std::move(wording), LoopWait{10, std::chrono::milliseconds(1000)}) {
}

Application::Application(std::shared_ptr<flowui::AppInfo::Context> destination,
                         std::shared_ptr<LangDB> wording, LoopWait loopWait)
    : m_wording(std::move(wording)), m_destination(std::move(destination)), m_loopWait(loopWait) {}

bool Application::OnInit() {
  try {
    {
      wxLogNull quiet;  // a language the system has no locale of stays left to right
      m_locale.Init(wxLANGUAGE_DEFAULT, wxLOCALE_LOAD_DEFAULT);
    }
    auto* dialog = new DummyDialog(m_destination, m_wording);
    SetTopWindow(dialog);
    // The proxy dialog's flow ends with its window; the program goes on.
    SetExitOnFrameDelete(false);
    // Stored last: until request threads can read this pointer, their show calls fail with
    // null_object.
    m_dummyDialog.store(dialog);
    return true;
  } catch (...) {
    return false;
  }
}

void Application::OnEventLoopEnter(wxEventLoopBase* loop) {
  wxApp::OnEventLoopEnter(loop);
  // Nested loops, such as a modal dialog's, also pass through here; only the main one makes the
  // GUI count as running.
  if (loop == nullptr || !loop->IsMain()) return;
  {
    MutexLock lock(g_loopMutex);
    m_loopRunning = true;
  }
  g_loopChanged.notify_all();
}

void Application::OnEventLoopExit(wxEventLoopBase* loop) {
  wxApp::OnEventLoopExit(loop);
  // The end of a nested loop must not get through: m_loopEnded is never set back, so
  // waitForMainLoop would answer false from then on.
  if (loop == nullptr || !loop->IsMain()) return;
  markMainLoopEnded();
}

int Application::OnExit() {
  // The icon goes before the shutdown because an open balloon is closed through libnotify, which
  // must still be initialised then.
  if (DummyDialog* dialog = m_dummyDialog.load()) dialog->removeCurrentIcon();
  taskbarui::Balloon::shutdown();
  return wxApp::OnExit();
}

void Application::markMainLoopEnded() {
  {
    // The flags change under the mutex that waiters hold while checking them, so the notification
    // cannot fall between a waiter's check and its sleep.
    MutexLock lock(g_loopMutex);
    m_loopRunning = false;
    m_loopEnded = true;
  }
  g_loopChanged.notify_all();
}

// By default there are 10 waits of 1000 ms, so a loop that does not start costs the request about
// 10 seconds. If it starts after 2.5 seconds, the third wait wakes early and the next pass returns
// true. An ended loop is tested first and wins over a running one.
bool Application::waitForMainLoop() {
  MutexLock lock(g_loopMutex);
  for (int i = 0; i < m_loopWait.attempts; ++i) {
    if (m_loopEnded) return false;
    if (m_loopRunning) return true;
    g_loopChanged.wait_for(lock.native(), m_loopWait.interval,
                           [this] { return m_loopEnded || m_loopRunning; });
  }
  // A change during the last wait is seen here, as no further pass checks it.
  return m_loopRunning && !m_loopEnded;
}

void Application::showNotificationIcon(const std::shared_ptr<TaskBarIconFactory>& factory) {
  if (!factory) throw notifierError(error::null_object, error::factory_is_null_text);
  DummyDialog* dialog = m_dummyDialog.load();
  if (dialog == nullptr) throw notifierError(error::null_object, error::dummy_dialog_is_null_text);
  if (taskbarui::isIconShown())
    throw notifierError(error::gui_already_launched, error::gui_already_launched_text);
  // Storing and posting under one lock keeps concurrent requests in step: the factory stored last
  // is also the one posted last.
  MutexLock lock(m_iconRequestMutex);
  m_iconFactory = factory;
  dialog->postShowIcon(factory);
}

bool Application::showNeedProxyIconAndDialog(const std::shared_ptr<TaskBarIconFactory>& iconFactory,
                                             const std::shared_ptr<ProxyDialogAppInfoFactory>& dialogFactory,
                                             std::shared_ptr<ProxyAuthInfo>& credentials) {
  if (!iconFactory) throw notifierError(error::null_object, error::icon_factory_is_null_text);
  if (!dialogFactory) throw notifierError(error::null_object, error::dialog_factory_is_null_text);
  if (m_dummyDialog.load() == nullptr)
    throw notifierError(error::null_object, error::dummy_dialog_is_null_text);
  // Claimed before m_proxyMutex is locked: that mutex is held while the user decides, so a second
  // request would block there instead of being refused. A throw below frees the claim again.
  const ProxyDialogClaim claim(m_proxyDialogTaken);
  if (!claim.taken() || taskbarui::isIconShown())
    throw notifierError(error::gui_already_launched, error::gui_already_launched_text);
  MutexLock lock(m_proxyMutex);
  m_needProxyIconFactory = iconFactory;
  m_dialogFactory = dialogFactory;
  bool clicked = false;
  // An icon dropped without a click ends the request here, with credentials left untouched.
  if (!waitIconClicked(iconFactory, clicked) || !clicked) return false;
  return waitDialogResult(dialogFactory, credentials);
}

bool Application::showProxyDialog(const std::shared_ptr<ProxyDialogAppInfoFactory>& dialogFactory,
                                  std::shared_ptr<ProxyAuthInfo>& credentials) {
  if (!dialogFactory) throw notifierError(error::null_object, error::dialog_factory_is_null_text);
  if (m_dummyDialog.load() == nullptr)
    throw notifierError(error::null_object, error::dummy_dialog_is_null_text);
  // Unlike the need-proxy icon, the dialog does not ask whether an icon is shown, so it can open
  // beside one.
  const ProxyDialogClaim claim(m_proxyDialogTaken);
  if (!claim.taken()) throw notifierError(error::gui_already_launched, error::gui_already_launched_text);
  MutexLock lock(m_proxyMutex);
  m_dialogFactory = dialogFactory;
  return waitDialogResult(dialogFactory, credentials);
}

namespace {
// Where the GUI thread leaves one answer for a waiting request. It is held by shared pointer
// because the callbacks stored in the factory may outlive the wait.
struct Handover {
  Mutex mutex;
  std::condition_variable done;
  bool finished GUARDED_BY(mutex) = false;
  bool result GUARDED_BY(mutex) = false;
  std::shared_ptr<ProxyAuthInfo> credentials GUARDED_BY(mutex);
};
}  // namespace

// No time limit: the user decides when (the icon stays until it is clicked or replaced).
bool Application::waitIconClicked(const std::shared_ptr<TaskBarIconFactory>& iconFactory, bool& clicked) {
  DummyDialog* dialog = m_dummyDialog.load();
  if (dialog == nullptr) return false;
  auto handover = std::make_shared<Handover>();
  auto report = [handover](bool result) {
    {
      MutexLock lock(handover->mutex);
      handover->result = result;
      handover->finished = true;
    }
    handover->done.notify_all();
  };
  // Both callbacks must be in place before the post, since the GUI thread may build the icon
  // immediately afterwards.
  iconFactory->setClickCallback([report] { report(true); });
  iconFactory->setDropCallback([report] { report(false); });
  dialog->postShowIcon(iconFactory);
  // finished is tested under the mutex, so a report that came before the wait is not missed, and a
  // spurious wake-up just waits again.
  MutexLock lock(handover->mutex);
  while (!handover->finished) handover->done.wait(lock.native());
  clicked = handover->result;
  return true;
}

// Blocks the request thread until the completion callback has run. credentials is overwritten
// whatever the answer, so callers must look at the result and at a null pointer.
bool Application::waitDialogResult(const std::shared_ptr<ProxyDialogAppInfoFactory>& dialogFactory,
                                   std::shared_ptr<ProxyAuthInfo>& credentials) {
  DummyDialog* dialog = m_dummyDialog.load();
  if (dialog == nullptr) return false;
  auto handover = std::make_shared<Handover>();
  dialogFactory->setCompletionCallback([handover](std::shared_ptr<ProxyAuthInfo> typed, bool confirmed) {
    {
      MutexLock lock(handover->mutex);
      // The first answer counts; a later one cannot change credentials the request may already be
      // taking.
      if (handover->finished) return;
      handover->credentials = std::move(typed);
      handover->result = confirmed;
      handover->finished = true;
    }
    handover->done.notify_all();
  });
  dialog->postShowDialog(dialogFactory);
  MutexLock lock(handover->mutex);
  while (!handover->finished) handover->done.wait(lock.native());
  credentials = std::move(handover->credentials);
  return handover->result;
}

}  // namespace tessaband::pandrelo

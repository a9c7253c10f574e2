#include "installer/helmswardn/program/GUIApp.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include <wx/evtloop.h>
#include <wx/timer.h>

#include "common/Logging.h"
#include "common/ThreadAnnotations.h"
#include "flowui/DialogView.h"
#include "flowui/Flow.h"
#include "flowui/LabelDirection.h"
#include "installer/helmswardn/program/SetupHelper.h"
#include "pluginframework/AwaitedRequest.h"
#include "programhelpers/Destination.h"
#include "programhelpers/ModuleUtl.h"
#include "wording/LangDB.h"

namespace tessaband::helmswardn {

namespace {

// The dialog layouts lie beside the executable: its path with ".xrc". Set before main runs.
const std::wstring& g_xrcPath = ModuleUtl::initXrcPath();

// The factory that the next GUI object builds its screens with.
struct FactorySlot {
  Mutex mutex;
  GUIApp::AppInfoFactory factory GUARDED_BY(mutex);
};

FactorySlot& factorySlot() {
  static FactorySlot slot;
  return slot;
}

// The running application object (between the start of its initialisation and its exit, or the
// failure of its initialisation) and whether the screens are to end, under one lock: a stop from
// another thread reaches the toolkit only while it runs. The stop's watchdog bounds the screens'
// end: it waits on the record of the toolkit's exit, which the application's end finishes before
// it joins the watchdog; past the bound the watchdog ends the process.
struct RunningApp {
  Mutex mutex;
  GUIApp* app GUARDED_BY(mutex) = nullptr;
  bool endRequested GUARDED_BY(mutex) = false;
  std::shared_ptr<plugin::AwaitedRequest<bool>> exited GUARDED_BY(mutex);
  std::thread watchdog GUARDED_BY(mutex);
};
RunningApp& runningApp() {
  static RunningApp running;
  return running;
}
constexpr std::chrono::seconds kScreensEndLimit{5};

// Watches the screens' end from the stop on (under the running record's lock).
void startEndWatchdog(RunningApp& running) REQUIRES(running.mutex) {
  try {
    auto exited = std::make_shared<plugin::AwaitedRequest<bool>>(false);
    running.watchdog = std::thread([exited] {
      plugin::AnswerTiming timing;
      timing.limit = kScreensEndLimit;
      if (exited->wait(timing) == plugin::AwaitEnd::answered) return;
      TB_LOG_ERROR(L"the screens did not close within " << kScreensEndLimit.count()
                                                        << L" s: the process ends");
      std::fflush(nullptr);
      std::quick_exit(255);
    });
    running.exited = std::move(exited);
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"the screens' end is not watched: " << logging::widen(e.what()));
  }
}

// Ends the main loop from the main loop itself: while another loop runs (a modal loop that was
// ended is still returning, or the flow's first screens run before the main loop has begun), a
// short timer looks again at the next turns; the bound of the screens' end limits it.
void exitMainLoopOnceAlone(wxApp* app) {
  // On the GUI thread only; kept to the process's end (the toolkit may be gone before it).
  static wxTimer* again = nullptr;
  if (!again) {
    again = new wxTimer();
    again->Bind(wxEVT_TIMER, [app](wxTimerEvent&) {
      wxEventLoopBase* main = app->GetMainLoop();
      if (!main || wxEventLoopBase::GetActive() != main) return;
      again->Stop();
      TB_LOG_INFO(L"the main loop ends");
      app->ExitMainLoop();
    });
  }
  again->Start(50);
}

}  // namespace

void GUIApp::endOnStop() {
  RunningApp& running = runningApp();
  MutexLock lock(running.mutex);
  if (running.endRequested) return;
  running.endRequested = true;
  if (!running.app) return;
  TB_LOG_INFO(L"the screens close: the program was stopped");
  GUIApp* app = running.app;
  app->CallAfter([app] {
    TB_LOG_INFO(L"the windows are closed");
    flowui::endAllWindows();
    exitMainLoopOnceAlone(app);
  });
  startEndWatchdog(running);
}

void GUIApp::leaveRunning() {
  std::thread watchdog;
  std::shared_ptr<plugin::AwaitedRequest<bool>> exited;
  {
    RunningApp& running = runningApp();
    MutexLock lock(running.mutex);
    if (running.app != this) return;
    running.app = nullptr;
    watchdog = std::move(running.watchdog);
    exited = std::move(running.exited);
  }
  if (exited) exited->finish(true);
  if (watchdog.joinable()) watchdog.join();
}

GUIApp::GUIApp() = default;

GUIApp::~GUIApp() {
  // An application whose initialisation failed has no OnExit: a later stop must not reach it.
  leaveRunning();
  m_destination.reset();
  m_langDB.reset();
  m_model.reset();
  m_container.reset();
}

void GUIApp::setAppInfoFactory(AppInfoFactory factory) {
  FactorySlot& slot = factorySlot();
  MutexLock lock(slot.mutex);
  slot.factory = std::move(factory);
}

GUIApp::AppInfoFactory GUIApp::getAppInfoFactory() {
  FactorySlot& slot = factorySlot();
  MutexLock lock(slot.mutex);
  return slot.factory;
}

std::unique_ptr<flowui::FlowBuilder> GUIApp::createFlowController() {
  TB_TRACE_IN();
  std::unique_ptr<flowui::FlowBuilder> builder;
  try {
    const AppInfoFactory factory = getAppInfoFactory();
    if (!factory) {
      TB_LOG_ERROR(L"no application information factory");
    } else if (const std::shared_ptr<flowui::AppInfo> appInfo = factory(m_model, m_destination, m_langDB)) {
      builder.reset(flowui::FlowBuilder::createFlowBuilder(appInfo));
    } else {
      TB_LOG_ERROR(L"no application information");
    }
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"exception: " << logging::widen(e.what()));
    builder.reset();
  } catch (...) {
    TB_LOG_ERROR(L"unknown exception");
    builder.reset();
  }
  TB_TRACE_OUT_MSG(L" builder=" << (builder ? 1 : 0));
  return builder;
}

bool GUIApp::OnInit() {
  TB_TRACE_IN();
  m_toolkitStarted = true;
  {
    RunningApp& running = runningApp();
    MutexLock lock(running.mutex);
    if (running.endRequested) {
      TB_LOG_ERROR(L"the program was stopped before its screens started");
      return false;
    }
    running.app = this;
  }
  // Before the first window: a right-to-left locale set before the toolkit started would put every
  // static text at the left.
  flowui::startWithLeftToRightDefault();
  bool started = false;
  try {
    std::unique_ptr<flowui::FlowBuilder> builder = createFlowController();
    if (builder) {
      m_container = builder->buildDialogControllerContainer();
      if (m_container) {
        m_container->getMainDialogController()->start();
        started = true;
      } else {
        TB_LOG_ERROR(L"the dialog controllers could not be built");
      }
    }
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"exception: " << logging::widen(e.what()));
    started = false;
  } catch (...) {
    TB_LOG_ERROR(L"unknown exception");
    started = false;
  }
  // The screens could not be built from the program's files (its layouts, most often): the user
  // learns that the program cannot start, and the toolkit then ends with -1, without OnExit.
  if (!started) {
    leaveRunning();
    SetupHelper::showStartFailureBox(m_langDB.get());
  }
  TB_TRACE_OUT_MSG(L" result=" << (started ? 1 : 0));
  return started;
}

int GUIApp::OnExit() {
  TB_TRACE_IN();
  leaveRunning();
  m_container.reset();
  m_model.reset();
  TB_TRACE_OUT();
  return 0;
}

}  // namespace tessaband::helmswardn

// The toolkit makes its application object through wxCreateApp when it has none; the function
// checks the toolkit's build options against the program's first.
wxIMPLEMENT_APP_NO_MAIN(tessaband::helmswardn::GUIApp);

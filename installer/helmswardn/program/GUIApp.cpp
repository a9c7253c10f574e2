#include "installer/helmswardn/program/GUIApp.h"

#include <mutex>
#include <utility>

#include "common/Logging.h"
#include "common/ThreadAnnotations.h"
#include "flowui/Flow.h"
#include "flowui/LabelDirection.h"
#include "installer/helmswardn/helpers/Destination.h"
#include "installer/helmswardn/helpers/ModuleUtl.h"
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

}  // namespace

GUIApp::GUIApp() = default;

GUIApp::~GUIApp() {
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
  TB_TRACE_OUT_MSG(L" result=" << (started ? 1 : 0));
  return started;
}

int GUIApp::OnExit() {
  TB_TRACE_IN();
  m_container.reset();
  m_model.reset();
  TB_TRACE_OUT();
  return 0;
}

}  // namespace tessaband::helmswardn

// The toolkit makes its application object through wxCreateApp when it has none; the function
// checks the toolkit's build options against the program's first.
wxIMPLEMENT_APP_NO_MAIN(tessaband::helmswardn::GUIApp);

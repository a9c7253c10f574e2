// mtessntf: the notifier plug-in program. It runs as its user (never as root), serves the
// notification and proxy-credential requests of that user's programs, and shows their task-bar
// icons, balloons and the proxy-credential dialog in the user's session.
//
// The service's install, update and uninstall steps start it as the service's own account, outside
// any session: such a run only announces itself, logs its life-cycle callback and waits for the
// service's stop. It serves no request, opens no display and takes no mutex.
#include <wx/app.h>
#include <wx/init.h>

#include <memory>
#include <system_error>

#include <boost/program_options.hpp>

#include "common/CommonDirectory.h"
#include "common/Logging.h"
#include "common/NamedMutex.h"
#include "common/ProcessUtl.h"
#include "flowui/UIFonts.h"
#include "messaging/Message.h"
#include "platform/event_loop.h"
#include "platform/process.h"
#include "pluginframework/PluginFramework.h"
#include "pluginframework/PluginFrameworkDefs.h"
#include "plugins/notifier/Application.h"
#include "plugins/notifier/NotifierHandlers.h"
#include "plugins/notifier/shared/notifier_defs.h"
#include "programhelpers/Destination.h"
#include "programhelpers/ModuleUtl.h"
#include "wording/LangDBManager.h"

using tessaband::plugin::Message;
using tessaband::plugin::PluginFramework;
using tessaband::plugin::ResponseSender;
namespace launch_mode = tessaband::plugin::launch_mode;
namespace pandrelo = tessaband::pandrelo;

namespace {

constexpr const wchar_t kSingleInstanceMutexName[] = L"Global\\tessaband_plugin_pandrelo";

const std::wstring& g_xrcPath = ModuleUtl::initXrcPath();

// The wxWidgets entry over the application made before it. The application object is never
// deleted: the process ends through the framework, whose threads may still use it.
int runGui(pandrelo::Application* app, int argc, char** argv) {
  wxApp::SetInstance(app);
  tessaband::flowui::bindScreenFace();
  int exitCode = 1;
  if (wxEntryStart(argc, argv)) {
    if (app->CallOnInit()) {
      exitCode = app->OnRun() == 0 ? 0 : 1;
      app->OnExit();
    }
  } else {
    TB_LOG_ERROR(L"the GUI could not be started");
  }
  app->markMainLoopEnded();
  return exitCode;
}

void registerLifeCycleCallbacks(PluginFramework& framework) {
  framework.onInstall([] { TB_LOG_INFO(L"onInstall is called"); })
      .onUninstall([] { TB_LOG_INFO(L"onUninstall is called"); })
      .onUpdate([](const std::wstring&) { TB_LOG_INFO(L"onUpdate is called"); })
      .onStart([](const boost::program_options::variables_map&) { TB_LOG_INFO(L"onStart is called"); })
      .onStop([] { TB_LOG_INFO(L"onStop is called"); })
      .onResume([] { TB_LOG_INFO(L"onResume is called"); })
      .onTerminate([] {
        TB_LOG_INFO(L"onTerminate is called");
        PluginFramework::endProcess(0);
      });
}

bool isLifeCycleRun(const boost::program_options::variables_map& options) {
  const std::wstring mode = PluginFramework::getLaunchMode(options);
  return mode == launch_mode::install || mode == launch_mode::update || mode == launch_mode::uninstall;
}

// A run of the service's install, update or uninstall step: the framework alone, until the
// service's stop ends the process.
int runLifeCycle(const boost::program_options::variables_map& options) {
  try {
    tessaband::platform::EventLoop idle;
    PluginFramework framework(options);
    registerLifeCycleCallbacks(framework);
    if (!framework.run()) {
      TB_LOG_ERROR(L"framework.run() is Failed");
      TB_LOG_INFO(L"WinMain is finished");
      return -1;
    }
    const int exitCode = idle.run();  // nothing quits it: onTerminate ends the process
    TB_LOG_INFO(L"WinMain is finished");
    PluginFramework::endProcess(exitCode);
  } catch (...) {
    TB_LOG_ERROR(L"exception occured");
  }
  TB_LOG_INFO(L"WinMain is finished");
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  // First of all, before any file or thread is made: root carrying a user becomes that user.
  const tessaband::platform::Token started = tessaband::platform::currentProcessToken();
  std::error_code leftError;
  const bool isUser = tessaband::platform::leaveElevation(leftError);
  // The service's own account, carrying nobody (a process of mixed ids is not it).
  const bool isPlainRoot = !isUser && started.uid == 0 && !started.carriesIdentity() &&
                           leftError != tessaband::platform::ProcessError::mixedIdentity;

  // Before the first log line makes the program's folders.
  tessaband::CommonDirectory::setProgramRunsAsItsUsers(pandrelo::kRunsAsItsUsers);
  boost::program_options::variables_map options;
  if (!PluginFramework::beginPluginProgram(argc, argv, pandrelo::kPluginName, options)) return -1;
  if ((isUser || isPlainRoot) && isLifeCycleRun(options)) return runLifeCycle(options);
  if (!isUser) {
    TB_LOG_ERROR(L"Not A User Error: " << tessaband::logging::widen(leftError.message()));
    return -1;
  }
  NamedMutex singleInstance(kSingleInstanceMutexName);
  if (!singleInstance.create()) {
    TB_LOG_ERROR(L"Duplicated Error");
    return -1;
  }
  if (ProcessUtl::isSystemDriveFreeSpaceLow()) {
    TB_LOG_ERROR(L"Few Free HDD Error");
    return -1;
  }

  auto destination = DESTINATION::Destination::create();
  if (!destination) return -1;
  auto wordingManager = LangDBManager::createLangDBManager(destination);
  if (!wordingManager || !wordingManager->getLangDB()) return -1;
  auto* app = new pandrelo::Application(destination, wordingManager->getLangDB());

  int exitCode = -1;
  try {
    PluginFramework framework(options);
    pandrelo::NotifierContext context;
    context.framework = &framework;
    context.gui = app;
    context.ownUser = framework.getUserName();
    context.logonUserName = ProcessUtl::getCurrentProcessUserName();

    registerLifeCycleCallbacks(framework);
    framework
        .registerRequestHandler(Message::METHOD_POST, pandrelo::resource::update,
                                [&context](const Message& request, ResponseSender& responder) {
                                  pandrelo::handleNotificationUpdateRequest(context, request, responder);
                                })
        .registerRequestHandler(Message::METHOD_POST, pandrelo::resource::updatabledriver,
                                [&context](const Message& request, ResponseSender& responder) {
                                  pandrelo::handleNotificationUpdatableDriverRequest(context, request,
                                                                                     responder);
                                })
        .registerRequestHandler(Message::METHOD_POST, pandrelo::resource::proxy,
                                [&context](const Message& request, ResponseSender& responder) {
                                  pandrelo::handleNotificationProxyRequest(context, request, responder);
                                });
    if (framework.run()) {
      exitCode = runGui(app, argc, argv);
    } else {
      TB_LOG_ERROR(L"framework.run() is Failed");
      exitCode = -1;
    }
    TB_LOG_INFO(L"WinMain is finished");
    // The handlers may still wait on the GUI side: the process ends here, answering them first.
    PluginFramework::endProcess(exitCode);
  } catch (...) {
    TB_LOG_ERROR(L"exception occured");
    exitCode = -1;
  }
  TB_LOG_INFO(L"WinMain is finished");
  return exitCode;
}

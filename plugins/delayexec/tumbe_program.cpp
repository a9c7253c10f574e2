// The program mtessdly: its entry, life-cycle callbacks and loop.
#include <chrono>
#include <exception>
#include <string>

#include <boost/program_options.hpp>

#include "common/Logging.h"
#include "common/NamedMutex.h"
#include "common/StringUtl.h"
#include "platform/event_loop.h"
#include "platform/process.h"
#include "pluginframework/PluginFramework.h"
#include "plugins/delayexec/tumbe_handlers.h"

namespace tessaband::tumbe {

using plugin::Message;
using plugin::PluginFramework;

// The lambdas keep a reference to context, so it must outlive the framework object; runProgram
// meets this by declaring it ahead of the framework pointer.
void registerWithFramework(PluginFramework& framework, HandlerContext& context) {
  framework.onInstall([] { TB_LOG_INFO(L"onInstall is called"); })
      .onUninstall([] { TB_LOG_INFO(L"onUninstall is called"); })
      .onUpdate([](const std::wstring&) { TB_LOG_INFO(L"onUpdate is called"); })
      .onStart([](const boost::program_options::variables_map&) { TB_LOG_INFO(L"onStart is called"); })
      .onStop([] { TB_LOG_INFO(L"onStop is called"); })
      .onResume([] { TB_LOG_INFO(L"onResume is called"); })
      .registerRequestHandler(Message::METHOD_POST, resource::registration,
                              [&context](const Message& request, plugin::ResponseSender& responder) {
                                handleRegistrationOfLaunchingProcessRequest(context, request, responder);
                              })
      .registerRequestHandler(Message::METHOD_POST, resource::execution,
                              [&context](const Message& request, plugin::ResponseSender& responder) {
                                handleExecutingRegisteredRequest(context, request, responder);
                              })
      .registerRequestHandler(Message::METHOD_POST, resource::unregistration,
                              [&context](const Message& request, plugin::ResponseSender& responder) {
                                handleUnregistrationOfRequest(context, request, responder);
                              })
      .onTerminate([&context] { onTerminate(context); });
}

void onTerminate(HandlerContext& context) {
  TB_LOG_INFO(L"onTerminate is called");
  // Set before the lock, so that handlers waiting on the timed mutex can see it and give up rather
  // than be left waiting for a lock that is not released again.
  context.terminating = true;
  // Never given back: a handler that runs finishes first, and none starts after this.
  context.mutex.lock();
  PluginFramework::endProcess(0);
}

int pumpMessages(platform::EventLoop& loop) { return loop.run(); }

int runProgram(int argc, const char* const argv[], const ProgramSettings& settings) {
  boost::program_options::variables_map options;
  if (!PluginFramework::beginPluginProgram(argc, argv, kPluginName, options)) return -1;

  NamedMutex singleInstance(kSingleInstanceMutexName);
  // The claim comes before createModel(), so a start that is refused here, for instance because
  // another instance runs, returns without having built a model.
  if (!PluginFramework::claimPluginProgram(singleInstance, settings.isSystemDriveFreeSpaceLow)) return -1;
  std::unique_ptr<ModelAPI> model = createModel();
  if (!model) {
    TB_LOG_ERROR(L"createModel() is failed");
    return -1;
  }

  int exitCode = -1;
  // Turns false only when run() reports failure. An exception leaves it true, so the closing log
  // line below appears after a caught exception as well.
  bool finished = true;
  HandlerContext context;
  context.model = model.get();
  context.control = platformProcessControl();
  std::unique_ptr<PluginFramework> framework;
  try {
    // Built ahead of the framework but scoped to the try block, so the loop is already gone when
    // framework.reset() runs below.
    platform::EventLoop loop;
    framework = std::make_unique<PluginFramework>(options);
    registerWithFramework(*framework, context);
    if (framework->run()) {
      exitCode = pumpMessages(loop);
    } else {
      TB_LOG_ERROR(L"framework.run() is Failed");
      exitCode = -1;
      finished = false;
    }
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"exception occured");
    TB_LOG_ERROR(L"what: " << logging::widen(e.what()));
    exitCode = -1;
  } catch (...) {
    TB_LOG_ERROR(L"exception occured");
    exitCode = -1;
  }
  if (finished) {
    TB_LOG_INFO(L"WinMain is finished");
  }
  // The framework goes before the model: its handlers reach the model through the raw pointer in
  // context, which dangles once model.reset() has run. The order also holds after a caught
  // exception, as both resets lie outside the try block.
  framework.reset();
  model.reset();
  return exitCode;
}

}  // namespace tessaband::tumbe

// mtessman, the main program: GUI mode, command mode (one command from the switches, or the resumed
// automatic update) and request mode (the service started it to deliver one request).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/InstanceTiming.h"
#include "common/Logging.h"
#include "common/StringUtl.h"
#include "installer/helmswardn/cipher/CipherSettings.h"
#include "installer/helmswardn/commands/CommandFactory.h"
#include "installer/helmswardn/model/HelmswardnError.h"
#include "installer/helmswardn/model/ModelAPI.h"
#include "installer/helmswardn/model/ProgramManagerFactory.h"
#include "installer/helmswardn/model/ServiceManager.h"
#include "installer/helmswardn/program/GUIApp.h"
#include "installer/helmswardn/program/Handlers.h"
#include "installer/helmswardn/program/RunState.h"
#include "installer/helmswardn/program/SetupHelper.h"
#include "installer/helmswardn/program/WxMessageBox.h"
#include "installer/helmswardn/program/screen_locale.h"
#include "installer/helmswardn/screens/ScreenDeclarations.h"
#include "installer/helmswardn/sorvo/SorvoAPI.h"
#include "platform/cmdline.h"
#include "platform/message_box.h"
#include "platform/named_object.h"
#include "pluginframework/AwaitedRequest.h"
#include "pluginframework/PluginFramework.h"
#include "programhelpers/ModuleUtl.h"
#include "wording/LangDB.h"

using namespace tessaband::helmswardn;
namespace plugin = tessaband::plugin;

namespace {

// Why the display does not open (empty when it does), found once at the start.
std::string g_displayProblem;

// How long the end of the run waits, once the service has stopped it, for a served request that
// is still answering.
constexpr std::chrono::seconds kHandlerEndWait{5};
// How long the run's end (the model's threads, the framework) may take once its window has ended.
constexpr std::chrono::seconds kEndAfterWindowLimit{20};

// Bounds the end of a run whose window has ended: past the limit the process ends with the run's
// exit code and a line that says so. Ended (and joined) by its destructor, the run's last step.
class EndAfterWindowWatch {
 public:
  EndAfterWindowWatch() = default;
  EndAfterWindowWatch(const EndAfterWindowWatch&) = delete;
  EndAfterWindowWatch& operator=(const EndAfterWindowWatch&) = delete;
  ~EndAfterWindowWatch() {
    if (m_ended) m_ended->finish(true);
    if (m_thread.joinable()) m_thread.join();
  }

  void start(int exitCode) {
    if (m_thread.joinable()) return;
    try {
      auto ended = std::make_shared<plugin::AwaitedRequest<bool>>(false);
      m_thread = std::thread([ended, exitCode] {
        plugin::AnswerTiming timing;
        timing.limit = kEndAfterWindowLimit;
        if (ended->wait(timing) == plugin::AwaitEnd::answered) return;
        TB_LOG_ERROR(L"the run did not end within " << kEndAfterWindowLimit.count()
                                                    << L" s after its window had ended: the process ends");
        std::fflush(nullptr);
        std::quick_exit(exitCode);
      });
      m_ended = std::move(ended);
    } catch (const std::exception& e) {
      TB_LOG_ERROR(L"the run's end is not watched: " << tessaband::logging::widen(e.what()));
    }
  }

 private:
  std::shared_ptr<plugin::AwaitedRequest<bool>> m_ended;
  std::thread m_thread;
};

// How a run that reached its end ended. A run for a request ends with the code of a failed run
// whether it served its request or not, so the log's last line tells them apart.
enum class Ending { Done, ServedRequest, NoRequest, Failed };

// The log's last line of a run that reached its end, with the run's exit code.
void logEnding(Ending ending, int exitCode) {
  switch (ending) {
    case Ending::Done:
      TB_LOG_INFO(L"the run ends having done what it was asked: exit code " << exitCode);
      break;
    case Ending::ServedRequest:
      TB_LOG_INFO(L"the run ends having served its request: exit code " << exitCode
                                                                        << L", as every run for a request");
      break;
    case Ending::NoRequest:
      TB_LOG_ERROR(L"the run ends having served no request: exit code " << exitCode);
      break;
    case Ending::Failed:
      TB_LOG_ERROR(L"the run ends having failed: exit code " << exitCode);
      break;
  }
}

// The boxes' OK in the product's own words, as its one-button error screen says it; empty when
// the wording lacks it (an id without text comes back as itself).
std::wstring boxOkText(const LangDB& wording) {
  constexpr wchar_t kId[] = L"cant_try_again_error_ok";
  const std::wstring text = wording.lookup(kId, LangDB::OrderedMap());
  return text == kId ? std::wstring() : text;
}

// Set-up: destination, wording, the pre-start checks, framework, service, the callbacks and the
// served requests, the framework's start and the model.
bool setup(RunState& state, GUIApp* app) {
  TB_LOG_INFO(L"Trace::In");
  if (!app) return false;
  state.destination = DESTINATION::Destination::create();
  if (!state.destination) return false;
  app->m_destination = state.destination;
  state.wording = LangDBManager::createLangDBManager(state.destination);
  if (!state.wording) return false;
  SetupHelper::checkJapaneseLanguage(*state.wording);
  std::shared_ptr<LangDB> wording = state.wording->getLangDB();
  if (!wording) return false;
  app->m_langDB = wording;
  // Every box from here on says OK as the screens do, in the screen's language.
  WxMessageBox::useOkText(boxOkText(*wording));
  // Screens and boxes without texts would show their ids: the screens do not start. A command or a
  // request shows no text and goes on (an uninstall still removes a damaged install).
  if (!state.wording->hasTexts() && SetupHelper::isGuiMode(state.options)) {
    SetupHelper::showStartFailureBox(wording.get());
    return false;
  }

  const auto& options = state.options;
  SetupHelper::checkTessabandInstallerRunningError(*wording, options);
  SetupHelper::checkLimitedCommunication(*wording, options);
  SetupHelper::duringNotifingDriverUpdateError(*wording, options, state.notify.record());
  SetupHelper::duringAutoUpdatingError(*wording, options);
  // A run started for a request holds no run mutex: no account's request keeps a person from
  // starting the program.
  if (!SetupHelper::isLaunchedForRequest(options))
    SetupHelper::doubleLaunchError(*wording, options, state.launched);
  SetupHelper::notAdminError(*wording, options);
  SetupHelper::fewFreeHDDError(*wording, options);
  // The screens need the display: without one the run ends here, before it starts or changes
  // anything, rather than in the toolkit.
  if (SetupHelper::isGuiMode(options) && !g_displayProblem.empty()) {
    TB_LOG_ERROR(StringUtl::fromUtf8Lossy(g_displayProblem));
    std::fprintf(stderr, "mtessman: %s\n", g_displayProblem.c_str());
    return false;
  }

  state.framework = SetupHelper::createPluginFramework(options);
  if (!state.framework) return false;
  state.userName = state.framework->getUserName();
  state.serviceManager =
      CommandFactory::createServiceManager(wording->lookup(L"tess_service_description", {}));
  if (!state.serviceManager) {
    state.framework.reset();
    return false;
  }
  bool serviceRunning = false;
  if (options.count("install")) {
    // An install whose package cannot be read changes nothing: a running service, and with it the
    // plug-in table, stays as it was.
    if (!ProgramManagerFactory::unreadableModulePackages(ModuleUtl::getExecutableDirectory() + L"/")
             .empty()) {
      TB_LOG_ERROR(L"the install ends before it changes anything: a module's plugin.json cannot be read");
      state.framework.reset();
      return false;
    }
    // The proxy-password cipher's settings exist before the service and the modules need them.
    if (!tessaband::CipherSettings::createIfMissing()) TB_LOG_ERROR(L"the cipher settings cannot be made");
    if (state.serviceManager->serviceIsInstalled())
      serviceRunning = state.serviceManager->uninstall() && state.serviceManager->installAndRun();
    else
      serviceRunning = state.serviceManager->installAndRun();
  } else if (state.serviceManager->serviceIsInstalled()) {
    serviceRunning = state.serviceManager->serviceIsRunning() || state.serviceManager->run();
  }
  SetupHelper::cantLaunchServiceError(*wording, options, serviceRunning, state.serviceManager->failure());

  state.handled.exchange(false);
  bool result = false;
  try {
    plugin::PluginFrameworkForN& framework = *state.framework;
    framework
        .onStart([](const boost::program_options::variables_map&) {
          TB_LOG_INFO(L"onStart is called");
          TB_LOG_INFO(L"onStart is finished");
        })
        .onResume([&state] {
          TB_LOG_INFO(L"onResume is called");
          state.resume = true;
          TB_LOG_INFO(L"onResume is finished");
        })
        .onTerminate([&state] {
          TB_LOG_INFO(L"onTerminate is called");
          state.markTerminated();
          GUIApp::endOnStop();
          TB_LOG_INFO(L"onTerminate is finished");
        })
        .registerRequestHandler(plugin::Message::METHOD_GET, L"/newer_tessaband/update_check/silent",
                                [&state](const plugin::Message& request, plugin::ResponseSender& responder) {
                                  setup::handleSilentUpdateCheckRequest(state, request, responder);
                                })
        .registerRequestHandler(plugin::Message::METHOD_POST, L"/resource_notify_driver_updatecheck",
                                [&state](const plugin::Message& request, plugin::ResponseSender& responder) {
                                  setup::handleNotifyDriverUpdateCheckRequest(state, request, responder);
                                });
    // A result answered with an error before its handler (one without a list) is served too: a
    // run started for it ends then, and does not keep the program's place for a minute.
    tessaband::sorvo::ReceiveAutoUpdateCheck::handler(
        framework,
        [&state](const std::vector<std::shared_ptr<tessaband::sorvo::SoftInfo>>& list) {
          auto_update_check_handler(state, list);
        },
        [&state] { state.markHandled(); });
    if (!framework.run()) {
      if (options.count("uninstall")) {
        result = static_cast<bool>(SetupHelper::createModelAPIForUninstall(state));
      } else {
        TB_LOG_ERROR(L"PluginFramework::run() is failed");
        // A command run tells whoever ran it why it ends here (the screens' runs show their box).
        if (!SetupHelper::isGuiMode(options)) {
          const std::string problem = framework.launchProblem();
          std::fprintf(stderr, "mtessman: the service cannot be reached: %s\n",
                       problem.empty() ? "the program's announcement failed" : problem.c_str());
        }
      }
    } else {
      if (SetupHelper::isLaunchedForRequest(options) && !state.resume) {
        // Bounded: a request that never comes (the service gave up on it) must not keep the
        // launched mutex taken.
        const auto wait = tessaband::InstanceTiming::machine().requestWait;
        if (!state.waitForRequest(wait))
          TB_LOG_ERROR(L"no request came within "
                       << (wait.count() % 1000 == 0 ? wait.count() / 1000 : wait.count())
                       << (wait.count() % 1000 == 0 ? L" s" : L" ms"));
      }
      result = static_cast<bool>(SetupHelper::createModelAPIOnce(state));
    }
  } catch (...) {
    TB_LOG_ERROR(L"exception occured");
    result = false;
  }
  TB_LOG_INFO(L"Trace::Out result=" << (result ? 1 : 0));
  return result;
}

bool start(int argc, char** argv, Ending& ending) {
  TB_LOG_INFO(L"Trace::In");
  ending = Ending::Failed;
  auto state = std::make_unique<RunState>();
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (!SetupHelper::parseOptions(arguments, state->options)) return false;
  // Declared before what it watches: it ends last.
  EndAfterWindowWatch endWatch;
  auto app = std::make_unique<GUIApp>();
  bool result = setup(*state, app.get());
  // A run for a request: set-up ran, the launch mode is neither the GUI's nor the resumed update.
  bool forRequest = false;
  // The model of a run whose window has ended.
  std::shared_ptr<ModelAPI> windowModel;
  if (result) {
    const bool gui = SetupHelper::isGuiMode(state->options) && !state->resume;
    forRequest = !gui && !state->resume && SetupHelper::isLaunchedForRequest(state->options);
    TB_LOG_INFO(L"gui_mode =" << (gui ? 1 : 0));
    std::shared_ptr<ModelAPI> model = SetupHelper::createModelAPIOnce(*state);
    if (!gui) {
      error::ErrorDetails details = error::ErrorDetails::unspecifiedError();
      if (!model) {
        result = false;
      } else {
        auto command = CommandFactory::createCommand(model, state->options, CommandFactory::kDummyResource,
                                                     state->resume.load());
        result = command ? command->execute(details) : false;
        // Whoever ran the command reads why it failed.
        if (!result && command && !command->failure().empty()) {
          TB_LOG_ERROR(StringUtl::fromUtf8Lossy(command->failure()));
          std::fprintf(stderr, "mtessman: %s\n", command->failure().c_str());
        }
      }
    } else {
      useScreenLocale();
      result = SetupHelper::runGui(app, model, argc, argv);
      // Screens closed by the service's stop: the run did not end as its user chose.
      if (state->terminated.load()) result = false;
      windowModel = model;
    }
  }
  TB_LOG_INFO(L"Trace::Out result=" << (result ? 1 : 0));
  // A served request runs to its end, and its answer goes out, before the model (and with it the
  // framework) goes.
  if (!state->waitForServedRequests(kHandlerEndWait)) {
    // The service stopped the program and the request did not end with its error: the run's record
    // stays (the handler still holds it) and the process ends beneath it.
    TB_LOG_ERROR(L"a served request is still running at the end");
    std::fflush(nullptr);
    std::quick_exit(255);
  }
  // The window has ended and no served request needs an answer any more: the requests still in
  // flight (a check whose answer never came) end now, and the rest of the run's end is bounded.
  if (windowModel) {
    std::size_t ended = 0;
    windowModel->withPluginFramework(
        [&ended](plugin::PluginFrameworkForN& framework) { ended = framework.endPendingRequests(); });
    windowModel.reset();
    if (ended != 0) TB_LOG_INFO(L"the window has ended: " << ended << L" requests in flight end unanswered");
    endWatch.start(result ? exit_code::kSucceeded : exit_code::kFailed);
  }
  if (result)
    ending = Ending::Done;
  else if (forRequest)
    ending = state->handled.load() ? Ending::ServedRequest : Ending::NoRequest;
  {
    tessaband::MutexLock lock(SetupHelper::modelLock());
    state->model.reset();
  }
  state->framework.reset();
  state.reset();
  app.reset();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  tessaband::logging::setProgramName(L"mtessman");
  {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    TB_LOG_INFO(L"Input command line:"
                << tessaband::logging::widen(tessaband::platform::joinCommandLine(arguments)));
    // A command line that cannot be run changes nothing and starts nothing: it is answered here.
    if (SetupHelper::asksForUsage(arguments)) {
      std::fputs(SetupHelper::usage().c_str(), stdout);
      std::fflush(nullptr);
      return exit_code::kSucceeded;
    }
    const std::string problem = SetupHelper::commandLineProblem(arguments);
    if (!problem.empty()) {
      TB_LOG_ERROR(L"command line refused: " << StringUtl::fromUtf8Lossy(problem));
      TB_LOG_ERROR(L"Parse Error");
      std::fprintf(stderr, "mtessman: %s\n\n%s", problem.c_str(), SetupHelper::usage().c_str());
      std::fflush(nullptr);
      return exit_code::kUsage;
    }
  }
  // On a display the toolkit's box; otherwise a box is a line of the log and of stderr.
  if (!WxMessageBox::installWhenDisplayed(g_displayProblem))
    tessaband::platform::setMessageBoxLineWriter([](const std::wstring& line) {
      TB_LOG_INFO(line);
      std::fprintf(stderr, "mtessman: %s\n", StringUtl::toUtf8Lossy(line).c_str());
    });
  GUIApp::setAppInfoFactory(&createGUIAppInfo);
  Ending ending = Ending::Failed;
  const bool result = start(argc, argv, ending);
  releaseScreenLocale();
  const int exitCode = result ? exit_code::kSucceeded : exit_code::kFailed;
  logEnding(ending, exitCode);
  // A run that failed keeps no named object, nor the account's folder of them when it made it.
  if (!result) tessaband::platform::leaveNamedObjects();
  std::fflush(nullptr);
  return exitCode;
}

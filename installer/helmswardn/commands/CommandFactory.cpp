/*
 * Builds the model of a run and turns the resume flag, the options or the resource path into one
 * command object that works on that model. A model build goes through buildModel, which makes the
 * repository and gets a program manager from a callable, and then createModelObjects, which makes
 * the remaining parts and hands them to ModelAPI::create. The framework stays in a unique pointer
 * until a model exists, while the parts work with plain pointers to it, so a failed build drops
 * the parts first and the framework last. Commands are made afterwards, through createGuarded, and
 * failures come back as null.
 */
#include "installer/helmswardn/commands/CommandFactory.h"

#include <exception>
#include <filesystem>
#include <utility>

#include "common/CommonDirectory.h"
#include "common/Logging.h"
#include "common/StringUtl.h"
#include "installer/helmswardn/commands/InstallCommand.h"
#include "installer/helmswardn/commands/StopCommand.h"
#include "installer/helmswardn/commands/UninstallCommand.h"
#include "installer/helmswardn/commands/UpdateCommands.h"
#include "installer/helmswardn/model/AsyncHandlingRequestChannel.h"
#include "installer/helmswardn/model/ModelAPI.h"
#include "installer/helmswardn/model/ProgramManager.h"
#include "installer/helmswardn/model/ProgramManagerFactory.h"
#include "installer/helmswardn/model/ProxySetting.h"
#include "installer/helmswardn/model/Repository.h"
#include "installer/helmswardn/model/ServiceManager.h"
#include "installer/helmswardn/model/SorvoInitializer.h"
#include "installer/helmswardn/model/TessabandInstaller.h"
#include "installer/helmswardn/model/TessabandNotifierAccessor.h"
#include "installer/helmswardn/model/TessabandUpdater.h"
#include "pluginframework/PluginFramework.h"
#include "pluginframework/PluginFrameworkDefs.h"
#include "programhelpers/Destination.h"
#include "programhelpers/ModuleUtl.h"
#include "programhelpers/SoftwareId.h"
#include "service/shared/service_defs.h"
#include "wording/LangDBManager.h"

namespace tessaband::helmswardn {

namespace {

// The service's program relative to the main program's folder.
constexpr const char kServiceFolder[] = "../service";

// Made by `make` unless the model is empty; a failure of the construction gives null.
template <class Make>
std::unique_ptr<CommandIF> createGuarded(const std::shared_ptr<ModelAPI>& model, Make make) {
  // An empty model gives null without a log entry. The callable runs at most once and before this
  // function returns, which is why the callers' lambdas may capture their parameters by reference
  // and even move from them.
  if (!model) return nullptr;
  try {
    return make();
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"the command could not be made: " << logging::widen(e.what()));
  } catch (...) {
    TB_LOG_ERROR(L"the command could not be made");
  }
  return nullptr;
}

// The parts of a model build, released in the reverse order of their making, before the framework
// that the channel's requests and the other parts reach through plain pointers.
struct ModelParts {
  std::shared_ptr<TempStorage> tempStorage;
  std::shared_ptr<AsyncHandlingRequestChannel> channel;
  std::shared_ptr<ProxySetting> proxySetting;
  // Made from the three parts above, so release() has to drop it before them.
  std::shared_ptr<TessabandUpdater> updater;
  std::shared_ptr<TessabandInstaller> installer;
  std::shared_ptr<TessabandNotifierAccessor> notifierAccessor;

  // Called explicitly rather than left to the destructor, because a failed build destroys the
  // framework while the ModelParts object is still in scope. Only this struct's references go; a
  // part that is also held elsewhere lives on.
  void release() {
    notifierAccessor.reset();
    installer.reset();
    updater.reset();
    proxySetting.reset();
    channel.reset();
    tempStorage.reset();
  }
};

// Destroys the framework of a build that answers no model (its stop notice goes to the service).
std::shared_ptr<ModelAPI> failedBuild(std::unique_ptr<plugin::PluginFrameworkForN>& framework,
                                      const wchar_t* why) {
  TB_LOG_ERROR(L"no model: " << why);
  // The parameter is a reference, so this empties the caller's own pointer and the framework is
  // gone before the caller returns. Whatever still reaches the framework through a plain pointer
  // must therefore be released before failedBuild is called. A null framework is harmless here.
  framework.reset();
  return nullptr;
}

// Repository, then the program manager that `makeProgramManager` gives, then the other parts.
template <class MakeProgramManager>
std::shared_ptr<ModelAPI> buildModel(std::unique_ptr<plugin::PluginFrameworkForN> framework,
                                     const std::shared_ptr<ServiceManager>& serviceManager,
                                     const std::shared_ptr<DESTINATION::Destination>& destination,
                                     const std::shared_ptr<LangDBManager>& langDBManager,
                                     MakeProgramManager makeProgramManager) {
  TB_TRACE_IN();
  if (!framework || !serviceManager || !destination || !langDBManager)
    return failedBuild(framework, L"a part is missing");
  // Declared outside the try block so that the handlers and the cleanup below can still release
  // both.
  std::shared_ptr<Repository> repository;
  std::shared_ptr<ProgramManager> programManager;
  try {
    repository = Repository::create(framework->getPluginName());
    // The callable gets a plain pointer to the framework, which stays owned here, and it does not
    // run without a repository.
    if (repository) programManager = makeProgramManager(framework.get(), repository);
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"exception: " << logging::widen(e.what()));
    programManager.reset();
  } catch (...) {
    // Nothing is returned from the handlers: an exception ends in the same check below as a null
    // result, so there is one cleanup path.
    programManager.reset();
  }
  if (!repository || !programManager) {
    // Chosen before the resets, since the test needs the repository pointer as the try block left
    // it. If Repository::create threw, the reason is "no repository"; if the callable threw, it is
    // "no program manager".
    const wchar_t* why = repository ? L"no program manager" : L"no repository";
    programManager.reset();
    repository.reset();
    return failedBuild(framework, why);
  }
  // The framework, program manager and repository are moved, not copied. A copy kept in this
  // function would hold the last two alive while createModelObjects destroys the framework after a
  // failure.
  auto model =
      CommandFactory::createModelObjects(std::move(framework), std::move(programManager), serviceManager,
                                         destination, langDBManager, std::move(repository));
  TB_TRACE_OUT_MSG(L" model=" << (model ? 1 : 0));
  return model;
}

}  // namespace

std::unique_ptr<CommandIF> CommandFactory::createCommand(const std::shared_ptr<ModelAPI>& model,
                                                         const Options& options,
                                                         const std::wstring& resourcePath, bool resume) {
  TB_TRACE_IN();
  if (!model) return nullptr;
  std::unique_ptr<CommandIF> command;
  // Exceptions from making a command already end in createGuarded; this block also covers the
  // choice itself, such as the option lookups.
  try {
    // The resume flag outranks everything else, and the launch option outranks the switches:
    // launch together with update is decided by the resource path, and the update switch is not
    // looked at. A variables_map also counts options that were filled from a default value, so
    // such an option keeps the map from being empty.
    if (resume) {
      command = createResumeAutoUpdateCommand(model);
    } else if (options.count(plugin::program_option::launch) != 0 || options.empty()) {
      command = createCommandByResoucePath(model, resourcePath);
    } else {
      command = createCommandByOptions(model, options);
    }
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"exception: " << logging::widen(e.what()));
    command.reset();
  } catch (...) {
    TB_LOG_ERROR(L"unknown exception");
    command.reset();
  }
  TB_TRACE_OUT_MSG(L" command=" << (command ? 1 : 0));
  return command;
}

std::unique_ptr<CommandIF> CommandFactory::createCommandByOptions(const std::shared_ptr<ModelAPI>& model,
                                                                  const Options& options) {
  namespace sw = plugin::program_switch;
  // The order of these tests is the priority when several switches are given: with uninstall and
  // stop both present, the uninstall command is made and stop is ignored.
  if (options.count(sw::install) != 0) return createInstallCommand(model, options);
  if (options.count(sw::uninstall) != 0) return createUninstallCommand(model);
  if (options.count(sw::stop) != 0) return createStopCommand(model);
  if (options.count(sw::update) != 0) return createUpdateCommand(model, options);
  if (options.count(sw::autoupdated) != 0) return createNotifyDoneAutoUpdateCommand(model);
  TB_LOG_ERROR(L"unknown options.");
  return nullptr;
}

std::unique_ptr<CommandIF> CommandFactory::createCommandByResoucePath(const std::shared_ptr<ModelAPI>& model,
                                                                      const std::wstring& resourcePath) {
  // Both comparisons are exact, so a different case or a trailing slash makes the path unknown. An
  // empty path, as in a run with neither options nor a resource, is logged as unknown too.
  if (resourcePath == kSilentUpdateCheckResource) return createCheckUpdateCommand(model);
  if (resourcePath == kDummyResource) return nullptr;
  TB_LOG_ERROR(L"unknown resource path");
  return nullptr;
}

std::unique_ptr<CommandIF> CommandFactory::createInstallCommand(const std::shared_ptr<ModelAPI>& model,
                                                                const Options& options) {
  // The options are passed on unchecked; this function tests only the model.
  return createGuarded(model, [&] { return std::make_unique<InstallCommand>(model, options); });
}

std::unique_ptr<CommandIF> CommandFactory::createUninstallCommand(const std::shared_ptr<ModelAPI>& model) {
  return createGuarded(model, [&] { return std::make_unique<UninstallCommand>(model); });
}

std::unique_ptr<CommandIF> CommandFactory::createStopCommand(const std::shared_ptr<ModelAPI>& model) {
  return createGuarded(model, [&] { return std::make_unique<StopCommand>(model); });
}

std::unique_ptr<CommandIF> CommandFactory::createUpdateCommand(const std::shared_ptr<ModelAPI>& model,
                                                               const Options& options) {
  return createGuarded(model, [&] { return std::make_unique<UpdateCommand>(model, options); });
}

std::unique_ptr<CommandIF> CommandFactory::createNotifyDoneAutoUpdateCommand(
    const std::shared_ptr<ModelAPI>& model) {
  return createGuarded(model, [&] { return std::make_unique<NotifyDoneAutoUpdateCommand>(model); });
}

// Within createCommand this is reached by the resource path alone; no switch selects it.
std::unique_ptr<CommandIF> CommandFactory::createCheckUpdateCommand(const std::shared_ptr<ModelAPI>& model) {
  return createGuarded(model, [&] { return std::make_unique<CheckUpdateCommand>(model); });
}

// Selected by the resume flag of createCommand, before options or resource path are considered.
std::unique_ptr<CommandIF> CommandFactory::createResumeAutoUpdateCommand(
    const std::shared_ptr<ModelAPI>& model) {
  return createGuarded(model, [&] { return std::make_unique<ResumeAutoUpdateCommand>(model); });
}

std::unique_ptr<CommandIF> CommandFactory::createHandleAutoUpdateCheckCommand(
    const std::shared_ptr<ModelAPI>& model, SoftInfoList softInfoList) {
  // createCommand does not choose this command or the next one; callers ask for them directly. The
  // list is moved inside the lambda, so it is consumed only if the model is present.
  return createGuarded(
      model, [&] { return std::make_unique<HandleAutoUpdateCheckCommand>(model, std::move(softInfoList)); });
}

std::unique_ptr<CommandIF> CommandFactory::createUpdatableDriverCheckCommand(
    const std::shared_ptr<ModelAPI>& model) {
  return createGuarded(model, [&] { return std::make_unique<UpdatableDriverCheckCommand>(model); });
}

std::unique_ptr<ServiceManager> CommandFactory::createServiceManager(const std::wstring& description) {
  TB_TRACE_IN();
  try {
    const std::wstring folder = ModuleUtl::getExecutableDirectory();
    if (folder.empty()) {
      TB_LOG_ERROR(L"the program's folder is not known");
      return nullptr;
    }
    // canonical() resolves symbolic links first, because lexically_normal() removes ".." purely as
    // text and would otherwise step to the parent of a link instead of the real folder. From
    // /opt/app/bin the result is /opt/app/service/ plus the program name. canonical() throws if
    // the folder does not exist, which ends in null below; the service program itself is not
    // checked. The appended pieces must stay relative, since appending an absolute path replaces
    // what stands before it.
    const std::filesystem::path program =
        (std::filesystem::canonical(std::filesystem::path(folder)) / kServiceFolder /
         StringUtl::toUtf8(helmswardk::kServiceProgramName))
            .lexically_normal();
    // The quotes keep a path with spaces together as one program name.
    auto manager = ServiceManager::create(L"\"" + program.wstring() + L"\"", description, 2, false);
    TB_TRACE_OUT_MSG(L" manager=" << (manager ? 1 : 0));
    return manager;
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"exception: " << logging::widen(e.what()));
  } catch (...) {
    TB_LOG_ERROR(L"unknown exception");
  }
  return nullptr;
}

std::shared_ptr<ModelAPI> CommandFactory::createModelAPI(
    std::unique_ptr<plugin::PluginFrameworkForN> framework,
    const std::shared_ptr<ServiceManager>& serviceManager,
    const std::shared_ptr<DESTINATION::Destination>& destination,
    const std::shared_ptr<LangDBManager>& langDBManager, const Options& options) {
  return buildModel(std::move(framework), serviceManager, destination, langDBManager,
                    [&](plugin::PluginFrameworkForN* fw, const std::shared_ptr<Repository>& repository) {
                      // The module packages lie below the main program's folder.
                      const std::wstring folder = ModuleUtl::getExecutableDirectory();
                      // Stays empty when the folder is unknown, which buildModel then reports as
                      // "no program manager".
                      std::shared_ptr<ProgramManager> manager;
                      if (!folder.empty())
                        manager = ProgramManagerFactory::create(fw, folder + L"/", repository, options);
                      return manager;
                    });
}

std::shared_ptr<ModelAPI> CommandFactory::createModelAPIForUninstall(
    std::unique_ptr<plugin::PluginFrameworkForN> framework,
    const std::shared_ptr<ServiceManager>& serviceManager,
    const std::shared_ptr<DESTINATION::Destination>& destination,
    const std::shared_ptr<LangDBManager>& langDBManager) {
  return buildModel(std::move(framework), serviceManager, destination, langDBManager,
                    [](plugin::PluginFrameworkForN*, const std::shared_ptr<Repository>&) {
                      // A real object is needed even though it manages nothing, because buildModel
                      // and createModelObjects both treat a null program manager as a failed
                      // build.
                      return std::shared_ptr<ProgramManager>(std::make_shared<NullProgramManager>());
                    });
}

std::shared_ptr<ModelAPI> CommandFactory::createModelObjects(
    std::unique_ptr<plugin::PluginFrameworkForN> framework, std::shared_ptr<ProgramManager> programManager,
    const std::shared_ptr<ServiceManager>& serviceManager,
    const std::shared_ptr<DESTINATION::Destination>& destination,
    const std::shared_ptr<LangDBManager>& langDBManager, std::shared_ptr<Repository> repository) {
  TB_TRACE_IN();
  // Checked again although buildModel has done so, because this function is public and can be
  // called directly.
  if (!framework || !programManager || !serviceManager || !destination || !langDBManager || !repository) {
    programManager.reset();
    repository.reset();
    return failedBuild(framework, L"a part is missing");
  }
  ModelParts parts;
  std::shared_ptr<ModelAPI> model;
  const wchar_t* missing = L"";
  try {
    parts.tempStorage = std::make_shared<TempStorage>(framework->getPluginName());
    // Each step below runs only if the one before it succeeded. The first failure sets the reason
    // and falls through to the common cleanup, with the parts made so far still held in parts.
    if (parts.tempStorage->getPath().empty()) {
      missing = L"no temporary storage";
    } else if (!(parts.channel = AsyncHandlingRequestChannel::create())) {
      missing = L"no request channel";
    } else {
      // From here on a failure leaves a started channel behind, which parts.release() drops before
      // the framework is destroyed.
      parts.channel->start();
      parts.proxySetting = std::make_shared<ProxySetting>();
      parts.updater = createUpdaterObjects(framework.get(), parts.tempStorage, parts.channel, destination,
                                           parts.proxySetting);
      if (!parts.updater) {
        missing = L"no update engine";
      } else if (!(parts.installer = TessabandInstaller::create(framework.get()))) {
        missing = L"no setup launcher";
      } else if (!(parts.notifierAccessor = TessabandNotifierAccessor::create(framework.get()))) {
        missing = L"no notifier accessor";
      } else {
        // Receives the framework as a plain pointer. If this returns null or throws, the unique
        // pointer still owns the framework and failedBuild destroys it.
        model = ModelAPI::create(framework.get(), programManager, serviceManager, parts.updater,
                                 parts.installer, parts.notifierAccessor, repository, langDBManager);
        if (model) {
          // release() gives up ownership without destroying; reset() here would delete the
          // framework under the new model.
          static_cast<void>(framework.release());  // the model owns it now
        } else {
          missing = L"the model could not be made";
        }
      }
    }
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"exception: " << logging::widen(e.what()));
    model.reset();
    missing = L"exception";
  } catch (...) {
    model.reset();
    missing = L"exception";
  }
  // Runs on success as well, where it drops just this function's references to the parts.
  parts.release();
  if (!model) {
    // The program manager and the repository reach the framework too: they go first.
    programManager.reset();
    repository.reset();
    return failedBuild(framework, missing);
  }
  TB_TRACE_OUT();
  return model;
}

std::shared_ptr<TessabandUpdater> CommandFactory::createUpdaterObjects(
    plugin::PluginFrameworkForN* framework, const std::shared_ptr<TempStorage>& tempStorage,
    const std::shared_ptr<AsyncHandlingRequestChannel>& channel,
    const std::shared_ptr<DESTINATION::Destination>& destination,
    const std::shared_ptr<ProxySetting>& proxySetting) {
  TB_TRACE_IN();
  if (!destination) return nullptr;
  std::wstring softwareId;
  // The id is written to the second argument and is used only when the call reports success.
  if (!SoftwareId::get(destination->getDestination(), softwareId)) {
    TB_LOG_ERROR(L"no software id");
    return nullptr;
  }
  std::shared_ptr<SorvoInitializer> initializer = SorvoInitializer::create(framework);
  // Both this null and the one for a missing software id reach createModelObjects as "no update
  // engine"; only the missing id is logged here.
  if (!initializer) return nullptr;
  std::shared_ptr<TessabandUpdater> updater =
      TessabandUpdater::create(framework, softwareId, tempStorage, channel, initializer, proxySetting);
  TB_TRACE_OUT_MSG(L" updater=" << (updater ? 1 : 0));
  return updater;
}

}  // namespace tessaband::helmswardn

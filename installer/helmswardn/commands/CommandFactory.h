#pragma once
// Chooses the one command of a run of the main program, from its command-line options or from a
// requested resource, makes every command object, and builds the model with its parts and the
// service manager that the start-up needs before any command runs. A class of static functions;
// nothing is kept between calls, so they may run on any thread (the caller serialises the model's
// construction).
//
// Every creation function answers null for an empty model and swallows the failures of the
// construction. A model build takes the plug-in framework over: when it answers no model, the
// parts it made are released and then the framework is destroyed (its stop notice goes out), so
// that no framework is left running without an owner.
#include <boost/program_options.hpp>

#include <memory>
#include <string>
#include <vector>

#include "installer/helmswardn/commands/CommandIF.h"

class LangDBManager;

namespace DESTINATION {
class Destination;
}

namespace tessaband {
class TempStorage;
}

namespace tessaband::sorvo {
class SoftInfo;
}

namespace tessaband::plugin {
class PluginFrameworkForN;
}

namespace tessaband::helmswardn {

class AsyncHandlingRequestChannel;
class ProgramManager;
class ProxySetting;
class Repository;
class ServiceManager;
class TessabandUpdater;

class CommandFactory {
 public:
  using Options = boost::program_options::variables_map;
  using SoftInfoList = std::vector<std::shared_ptr<sorvo::SoftInfo>>;

  // The resource of the silent update check, and the one that selects no command.
  static constexpr const wchar_t kSilentUpdateCheckResource[] = L"/newer_tessaband/update_check/silent";
  static constexpr const wchar_t kDummyResource[] = L"/dummy";

  // The run's command: the resume flag makes a ResumeAutoUpdateCommand; a launch option or no
  // option at all chooses by the resource path; otherwise the switches choose. Null without a
  // model, when nothing is chosen, and on any exception (a command made meanwhile is destroyed).
  static std::unique_ptr<CommandIF> createCommand(const std::shared_ptr<ModelAPI>& model,
                                                  const Options& options, const std::wstring& resourcePath,
                                                  bool resume);
  // The first of install, uninstall, stop, update, autoupdated that the options hold decides;
  // none: "unknown options." at "[Error]" and null.
  static std::unique_ptr<CommandIF> createCommandByOptions(const std::shared_ptr<ModelAPI>& model,
                                                           const Options& options);
  // The silent update check's resource: CheckUpdateCommand; "/dummy": null, nothing logged; any
  // other: "unknown resource path" at "[Error]" and null.
  static std::unique_ptr<CommandIF> createCommandByResoucePath(const std::shared_ptr<ModelAPI>& model,
                                                               const std::wstring& resourcePath);

  static std::unique_ptr<CommandIF> createInstallCommand(const std::shared_ptr<ModelAPI>& model,
                                                         const Options& options);
  static std::unique_ptr<CommandIF> createUninstallCommand(const std::shared_ptr<ModelAPI>& model);
  static std::unique_ptr<CommandIF> createStopCommand(const std::shared_ptr<ModelAPI>& model);
  static std::unique_ptr<CommandIF> createUpdateCommand(const std::shared_ptr<ModelAPI>& model,
                                                        const Options& options);
  static std::unique_ptr<CommandIF> createNotifyDoneAutoUpdateCommand(const std::shared_ptr<ModelAPI>& model);
  static std::unique_ptr<CommandIF> createCheckUpdateCommand(const std::shared_ptr<ModelAPI>& model);
  static std::unique_ptr<CommandIF> createResumeAutoUpdateCommand(const std::shared_ptr<ModelAPI>& model);
  // The two commands that the request handlers run.
  static std::unique_ptr<CommandIF> createHandleAutoUpdateCheckCommand(const std::shared_ptr<ModelAPI>& model,
                                                                       SoftInfoList softInfoList);
  static std::unique_ptr<CommandIF> createUpdatableDriverCheckCommand(const std::shared_ptr<ModelAPI>& model);

  // The manager of the system's service, whose program is the service beside the main program's
  // folder: a double quote, the executable's canonical folder + "/../service/mtesskrn" lexically
  // normalised, a double quote; automatic start (2), a process of its own. Null when the folder
  // cannot be read or the manager cannot be made.
  static std::unique_ptr<ServiceManager> createServiceManager(const std::wstring& description);

  // The whole model of a run: the repository of the framework's plug-in name, the program manager
  // of the run's options over the packages below the executable's folder, then createModelObjects.
  // Empty when any part is missing or cannot be made.
  static std::shared_ptr<ModelAPI> createModelAPI(
      std::unique_ptr<plugin::PluginFrameworkForN> framework,
      const std::shared_ptr<ServiceManager>& serviceManager,
      const std::shared_ptr<DESTINATION::Destination>& destination,
      const std::shared_ptr<LangDBManager>& langDBManager, const Options& options);
  // The same with an empty program manager (NullProgramManager): an uninstall needs no package.
  static std::shared_ptr<ModelAPI> createModelAPIForUninstall(
      std::unique_ptr<plugin::PluginFrameworkForN> framework,
      const std::shared_ptr<ServiceManager>& serviceManager,
      const std::shared_ptr<DESTINATION::Destination>& destination,
      const std::shared_ptr<LangDBManager>& langDBManager);
  // In this order: the temporary storage of the plug-in name, the request channel (started), an
  // empty proxy setting, the update engine, the setup launcher, the notifier accessor, the model.
  static std::shared_ptr<ModelAPI> createModelObjects(
      std::unique_ptr<plugin::PluginFrameworkForN> framework, std::shared_ptr<ProgramManager> programManager,
      const std::shared_ptr<ServiceManager>& serviceManager,
      const std::shared_ptr<DESTINATION::Destination>& destination,
      const std::shared_ptr<LangDBManager>& langDBManager, std::shared_ptr<Repository> repository);
  // The update engine for the destination's software id ("dom" or "exp"; another text gives none).
  static std::shared_ptr<TessabandUpdater> createUpdaterObjects(
      plugin::PluginFrameworkForN* framework, const std::shared_ptr<TempStorage>& tempStorage,
      const std::shared_ptr<AsyncHandlingRequestChannel>& channel,
      const std::shared_ptr<DESTINATION::Destination>& destination,
      const std::shared_ptr<ProxySetting>& proxySetting);
};

}  // namespace tessaband::helmswardn

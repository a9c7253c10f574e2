// SetupHelper: the model's one build and the commands of the served requests.
#include "common/CommonDirectory.h"
#include "common/Logging.h"
#include "installer/helmswardn/commands/CommandFactory.h"
#include "installer/helmswardn/model/DownloadTessabandRequest.h"
#include "installer/helmswardn/model/HelmswardnError.h"
#include "installer/helmswardn/model/ModelAPI.h"
#include "installer/helmswardn/model/ServiceManager.h"
#include "installer/helmswardn/program/RunState.h"
#include "installer/helmswardn/program/SetupHelper.h"

namespace tessaband::helmswardn {

// The lock is built on the first call, which the language makes thread-safe, and each later call
// returns the same object. Both model builders hold it across their test and their write of the
// slot.
Mutex& SetupHelper::modelLock() {
  static Mutex lock;
  return lock;
}

// The slot and the framework come in by reference, so a build changes the caller's own variables.
// If the start-up and a request handler arrive together, the second waits, finds the slot filled
// and returns the same model; its own options are then ignored.
std::shared_ptr<ModelAPI> SetupHelper::createModelAPIOnce(
    std::shared_ptr<ModelAPI>& model, std::unique_ptr<plugin::PluginFrameworkForN>& framework,
    const std::shared_ptr<ServiceManager>& serviceManager,
    const std::shared_ptr<DESTINATION::Destination>& destination,
    const std::shared_ptr<LangDBManager>& wording, const Options& options) {
  MutexLock lock(modelLock());
  // This test has to stay under the lock, or two threads could both see an empty slot and both
  // build.
  if (model || !framework || !serviceManager) return model;
  model = CommandFactory::createModelAPI(std::move(framework), serviceManager, destination, wording, options);
  // This run is the only instance (the double-launch check held): what an ended run left in the
  // temporary folder goes before any download of this one.
  if (model) {
    // The framework was moved away above, so its name has to be asked of the model. The copy
    // outlives the callback.
    std::wstring name;
    model->withPluginFramework([&](plugin::PluginFrameworkForN& own) { name = own.getPluginName(); });
    // Only the call that builds the model gets here; a later one returns at the first test, so it
    // can't remove files of the current run. Still under the lock, callers waiting for the model
    // get it after the removal. Without a name no folder is touched.
    if (!name.empty()) removeLeftoversOfEndedRuns(TempStorage(name).getPath());
  }
  return model;
}

// Shares slot and lock with the ordinary builder, so whichever runs first decides the kind of
// model for both. It leaves the temporary folder alone.
std::shared_ptr<ModelAPI> SetupHelper::createModelAPIForUninstall(
    std::shared_ptr<ModelAPI>& model, std::unique_ptr<plugin::PluginFrameworkForN>& framework,
    const std::shared_ptr<ServiceManager>& serviceManager,
    const std::shared_ptr<DESTINATION::Destination>& destination,
    const std::shared_ptr<LangDBManager>& wording) {
  MutexLock lock(modelLock());
  if (model || !framework || !serviceManager) return model;
  model =
      CommandFactory::createModelAPIForUninstall(std::move(framework), serviceManager, destination, wording);
  return model;
}

// The record's own members are passed, so the new model is stored in the record.
std::shared_ptr<ModelAPI> SetupHelper::createModelAPIOnce(RunState& state) {
  return createModelAPIOnce(state.model, state.framework, state.serviceManager, state.destination,
                            state.wording, state.options);
}

std::shared_ptr<ModelAPI> SetupHelper::createModelAPIForUninstall(RunState& state) {
  return createModelAPIForUninstall(state.model, state.framework, state.serviceManager, state.destination,
                                    state.wording);
}

bool SetupHelper::runHandleAutoUpdateCheckCommand(const std::shared_ptr<ModelAPI>& model,
                                                  const std::vector<std::shared_ptr<sorvo::SoftInfo>>& list) {
  if (!model) return false;
  auto command = CommandFactory::createHandleAutoUpdateCheckCommand(model, list);
  if (!command) return false;
  // Local to this call: the caller learns the command's result, not its error details.
  error::ErrorDetails details = error::ErrorDetails::unspecifiedError();
  return command->execute(details);
}

bool SetupHelper::runUpdatableDriverCheckCommand(const std::shared_ptr<ModelAPI>& model) {
  if (!model) return false;
  auto command = CommandFactory::createUpdatableDriverCheckCommand(model);
  if (!command) return false;
  error::ErrorDetails details = error::ErrorDetails::unspecifiedError();
  command->execute(details);
  return true;
}

}  // namespace tessaband::helmswardn

#pragma once
// The steps that the stop and uninstall commands share. Each step logs its own failure line at
// "[Error]" and answers whether it succeeded; none throws but what its part throws.
#include "installer/helmswardn/commands/CommandFrames.h"
#include "installer/helmswardn/model/ModelAPI.h"

namespace tessaband::helmswardn {

// Every program's processes stopped through the service ("stopProgram() is failed").
bool stopPrograms(ModelAPI& model);
// Every program unregistered at the service ("uninstallProgram() is failed").
bool uninstallPrograms(ModelAPI& model);
// Takes the plug-in framework from the model and destroys it: its stop notice goes to the service.
// Nothing of the commands reaches the framework afterwards.
void endPluginFramework(ModelAPI& model);
// ServiceManager::stop ("stopService() is failed").
bool stopService(ModelAPI& model);
// ServiceManager::uninstall ("uninstallService() is failed").
bool uninstallService(ModelAPI& model);
// The product's keys under both hives and the service's key ("removeAllRegistry() is failed").
bool removeAllRegistry(ModelAPI& model);
// "_temp/" of the shared data folder with all its content ("TempStorage::remove() is failed"); a
// missing folder is made first, so that its removal succeeds.
bool removeTemporaryFolders();
// The record and the answer of a command whose steps gave `succeeded`: no_error and true, or an
// unspecified error, logged, and false.
bool concludeSteps(const CommandSite& site, error::ErrorDetails& details, bool succeeded);

}  // namespace tessaband::helmswardn

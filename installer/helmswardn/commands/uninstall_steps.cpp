/*
 * Runs the single steps of stopping and uninstalling, each reduced to a bool that ends up in
 * concludeSteps as the command's result. The program steps reach the program manager through the
 * model's plug-in framework, so they belong before endPluginFramework, which takes that framework
 * away. Destroying it sends a notice to the service, so stopService comes after it.
 */
#include "installer/helmswardn/commands/uninstall_steps.h"

#include <memory>

#include "common/CommonDirectory.h"
#include "common/Logging.h"
#include "installer/helmswardn/model/Repository.h"
#include "installer/helmswardn/model/ServiceManager.h"

namespace tessaband::helmswardn {

using error::ErrorDetails;

bool stopPrograms(ModelAPI& model) {
  bool stopped = false;
  // The flag is set only inside the callable, so a framework access that does not run it counts as
  // a failed stop.
  model.withPluginFramework([&](plugin::PluginFrameworkForN&) { stopped = model.m_program_manager->stop(); });
  if (!stopped) TB_LOG_ERROR(L"stopProgram() is failed");
  return stopped;
}

bool uninstallPrograms(ModelAPI& model) {
  bool uninstalled = false;
  model.withPluginFramework(
      [&](plugin::PluginFrameworkForN&) { uninstalled = model.m_program_manager->uninstall(); });
  if (!uninstalled) TB_LOG_ERROR(L"uninstallProgram() is failed");
  return uninstalled;
}

void endPluginFramework(ModelAPI& model) {
  std::unique_ptr<plugin::PluginFrameworkForN> framework = model.takePluginFramework();
  // Ownership has left the model, so the destructor runs here; a null pointer makes this do
  // nothing.
  framework.reset();
}

bool stopService(ModelAPI& model) {
  const bool stopped = model.m_service_manager->stop();
  if (!stopped) TB_LOG_ERROR(L"stopService() is failed");
  return stopped;
}

bool uninstallService(ModelAPI& model) {
  const bool uninstalled = model.m_service_manager->uninstall();
  if (!uninstalled) TB_LOG_ERROR(L"uninstallService() is failed");
  return uninstalled;
}

bool removeAllRegistry(ModelAPI& model) {
  const bool removed = model.m_repository->removeAllRegistry();
  if (!removed) TB_LOG_ERROR(L"removeAllRegistry() is failed");
  return removed;
}

bool removeTemporaryFolders() {
  // The empty program name denotes "_temp/" itself; making the object prepares it. Root removes
  // what is its own; what another account put there stays and fails nothing.
  TempStorage temporaryFolders(L"");
  const bool removed = temporaryFolders.removeOwn();
  if (!removed) TB_LOG_ERROR(L"TempStorage::remove() is failed");
  return removed;
}

bool concludeSteps(const CommandSite& site, ErrorDetails& details, bool succeeded) {
  if (succeeded) {
    details = ErrorDetails::noError();
    return true;
  }
  // Set before the logging call, which receives these details; whatever the caller's record held
  // earlier is replaced on both paths.
  details = ErrorDetails::unspecifiedError();
  logCommandError(site, details);
  return false;
}

}  // namespace tessaband::helmswardn

#include "installer/helmswardn/commands/UninstallCommand.h"

#include <stdexcept>
#include <utility>

#include "installer/helmswardn/commands/CommandFrames.h"
#include "installer/helmswardn/commands/uninstall_steps.h"
#include "installer/helmswardn/model/ServiceManager.h"
#include "installer/helmswardn/model/desktop_integration.h"

namespace tessaband::helmswardn {

using error::ErrorDetails;

UninstallCommand::UninstallCommand(std::shared_ptr<ModelAPI> model) : CommandIF(std::move(model)) {
  if (!m_model) throw std::invalid_argument("UninstallCommand without a model");
}

bool UninstallCommand::execute(ErrorDetails& details) {
  const CommandSite site = TB_COMMAND_SITE;
  return runInCommandFrame(site, details, [&] {
    ModelAPI& model = *m_model;
    bool succeeded = stopPrograms(model);
    succeeded = uninstallPrograms(model) && succeeded;
    // The framework ends before the service stops: its stop notice reaches the running service.
    endPluginFramework(model);
    succeeded = stopService(model) && succeeded;
    succeeded = uninstallService(model) && succeeded;
    succeeded = removeDesktopFiles() && succeeded;
    succeeded = removeAllRegistry(model) && succeeded;
    succeeded = removeTemporaryFolders() && succeeded;
    removeLeftOverEndpoints();
    return concludeSteps(site, details, succeeded);
  });
}

}  // namespace tessaband::helmswardn

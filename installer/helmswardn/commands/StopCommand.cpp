/*
 * Stops the programs, the plug-in framework and the service in that fixed order inside the common
 * frame. The two outcomes are held in variables and joined only at the end, so a failed step does
 * not keep the next one from running.
 */
#include "installer/helmswardn/commands/StopCommand.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include "common/Logging.h"
#include "installer/helmswardn/commands/CommandFrames.h"
#include "installer/helmswardn/commands/uninstall_steps.h"
#include "installer/helmswardn/model/ServiceManager.h"

namespace tessaband::helmswardn {

using error::ErrorDetails;

StopCommand::StopCommand(std::shared_ptr<ModelAPI> model) : CommandIF(std::move(model)) {
  if (!m_model) throw std::invalid_argument("StopCommand without a model");
}

bool StopCommand::execute(ErrorDetails& details) {
  const CommandSite site = TB_COMMAND_SITE;
  return runInCommandFrame(site, details, [&] {
    ModelAPI& model = *m_model;
    const bool programsStopped = stopPrograms(model);
    // The framework ends before the service stops: its stop notice reaches the running service.
    endPluginFramework(model);
    const bool serviceStopped = stopService(model);
    // Both values are already computed here, so the short-circuit of && skips no work.
    return concludeSteps(site, details, programsStopped && serviceStopped);
  });
}

}  // namespace tessaband::helmswardn

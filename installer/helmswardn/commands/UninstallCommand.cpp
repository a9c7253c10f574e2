/*
 * Runs the removal steps one after the other inside the common frame, collecting a reason for each
 * that fails. The reasons become the text that failure() returns, while the joined boolean goes to
 * concludeSteps.
 */
#include "installer/helmswardn/commands/UninstallCommand.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/StringUtl.h"
#include "installer/helmswardn/commands/CommandFrames.h"
#include "installer/helmswardn/commands/uninstall_steps.h"
#include "installer/helmswardn/model/Service.h"
#include "installer/helmswardn/model/ServiceManager.h"
#include "installer/helmswardn/model/desktop_integration.h"

namespace tessaband::helmswardn {

using error::ErrorDetails;

UninstallCommand::UninstallCommand(std::shared_ptr<ModelAPI> model) : CommandIF(std::move(model)) {
  if (!m_model) throw std::invalid_argument("UninstallCommand without a model");
}

bool UninstallCommand::execute(ErrorDetails& details) {
  const CommandSite site = TB_COMMAND_SITE;
  // Cleared outside the body and filled only at its end, so a run ended by an exception leaves the
  // text empty.
  m_failure.clear();
  return runInCommandFrame(site, details, [&] {
    ModelAPI& model = *m_model;
    std::vector<std::string> failed;
    // Passes the outcome through and keeps each reason once. Without a service, a failed stop and
    // a failed removal both give the "absent" text, which then appears a single time.
    const auto step = [&failed](bool done, const std::string& why) {
      if (!done && std::find(failed.begin(), failed.end(), why) == failed.end()) failed.push_back(why);
      return done;
    };
    const std::string service = StringUtl::toUtf8Lossy(Service::kServiceName);
    // Asked before any step runs, because uninstallService would change the answer that picks the
    // wording below.
    const bool installed = model.m_service_manager->serviceIsInstalled();
    bool succeeded = step(stopPrograms(model), "the product's programs did not stop");
    // The step stands left of && so that it runs even when succeeded is already false; swapping
    // the operands would skip it.
    succeeded =
        step(uninstallPrograms(model), "the product's programs could not be uninstalled") && succeeded;
    // The framework ends before the service stops: its stop notice reaches the running service.
    endPluginFramework(model);
    const std::string absent = "the product is not installed (there is no service " + service + ")";
    succeeded = step(stopService(model), installed ? "the service " + service + " did not stop" : absent) &&
                succeeded;
    succeeded = step(uninstallService(model),
                     installed ? "the service " + service + " could not be removed" : absent) &&
                succeeded;
    succeeded = step(removeDesktopFiles(), "the desktop files could not be removed") && succeeded;
    succeeded =
        step(removeAllRegistry(model), "the product's registry keys could not be removed") && succeeded;
    succeeded =
        step(removeTemporaryFolders(), "the product's temporary folders could not be removed") && succeeded;
    removeLeftOverEndpoints();
    if (!succeeded) {
      m_failure = "the uninstall did not complete: ";
      // Two reasons a and b give "the uninstall did not complete: a; b".
      for (std::size_t i = 0; i < failed.size(); ++i) m_failure += (i == 0 ? "" : "; ") + failed[i];
    }
    return concludeSteps(site, details, succeeded);
  });
}

}  // namespace tessaband::helmswardn

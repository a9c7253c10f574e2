/*
 * Installs the programs, writes the update setting and places the desktop files as a chain in
 * which the first failure skips the rest. Only a complete chain goes on to the plug-in settings
 * and the install type. Success and ordinary failure meet again at the result write, which is the
 * last step inside the common frame.
 */
#include "installer/helmswardn/commands/InstallCommand.h"

#include <stdexcept>
#include <utility>

#include "installer/helmswardn/clients/LidraAPI.h"
#include "installer/helmswardn/commands/CommandFrames.h"
#include "installer/helmswardn/model/Repository.h"
#include "installer/helmswardn/model/desktop_integration.h"
#include "pluginframework/PluginFrameworkDefs.h"

namespace tessaband::helmswardn {

using error::ErrorDetails;

namespace {

// The automatic-update setting of a new installation.
constexpr const wchar_t kManualUpdateSetting[] = L"update_settings_manual_update";

}  // namespace

InstallCommand::InstallCommand(std::shared_ptr<ModelAPI> model, boost::program_options::variables_map options)
    : CommandIF(std::move(model)), m_options(std::move(options)) {
  if (!m_model) throw std::invalid_argument("InstallCommand without a model");
}

int InstallCommand::installType() const {
  if (m_options.count(plugin::program_switch::installedbydriverinstaller) != 0) return 2;
  if (m_options.count(plugin::program_switch::cdinstall) != 0) return 1;
  return 0;
}

bool InstallCommand::execute(ErrorDetails& details) {
  const CommandSite site = TB_COMMAND_SITE;
  return runInCommandFrame(site, details, [&] {
    ModelAPI& model = *m_model;
    // An empty program manager installs nothing and counts as a failed installation.
    bool installed = false;
    // The callback can hand its answer out only through the captured flag, which starts false, so
    // a callback that does not run counts as a failed installation.
    model.withPluginFramework(
        [&](plugin::PluginFrameworkForN&) { installed = model.m_program_manager->install(); });
    const bool result =
        installed && model.m_repository->writeAutoUpdateSetting(kManualUpdateSetting) && placeDesktopFiles();
    if (result) {
      // Nothing from here to the end of this branch can change result, but an exception would
      // still reach the common frame and skip writeInstallResult.
      model.setLogTransmissionSetting(m_options.count(plugin::program_switch::logtransmission) != 0);
      model.setUpdatableDriversNotificationSetting(
          m_options.count(plugin::program_switch::updatabledriversnotification) != 0);
      const int type = installType();
      model.withPluginFramework([&](plugin::PluginFrameworkForN& framework) {
        lidra::LidraAPI::requestSetTessabandInstallType(framework, type);
      });
      details = ErrorDetails::noError();
    } else {
      details = ErrorDetails::unspecifiedError();
      logCommandError(site, details);
    }
    model.m_repository->writeInstallResult(result);
    return result;
  });
}

}  // namespace tessaband::helmswardn

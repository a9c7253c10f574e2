#include "installer/helmswardn/model/desktop_integration.h"

#include <filesystem>
#include <string>

#include "common/Logging.h"
#include "platform/desktop_files.h"
#include "platform/install_tree.h"
#include "platform/module.h"

namespace tessaband::helmswardn {

namespace fs = std::filesystem;

bool placeDesktopFiles() {
  const fs::path program = platform::executablePath();
  if (program.empty()) {
    TB_LOG_ERROR(L"the desktop files cannot be placed: the program's own path is unknown");
    return false;
  }
  // Every user's login runs the agent: only the install tree's own, which no other account can have
  // put there or changed. Without it no login is told to the service, and no entry starts one.
  const platform::InstalledTool agent = platform::installedTool("session-agent");
  if (!agent) TB_LOG_ERROR(L"the autostart entry is not placed: " << logging::widen(agent.problem));
  if (std::error_code ec = platform::desktop::installDesktopFiles(
          program, agent.path, "Tessaband Manager", "Checks for, downloads and installs updates")) {
    TB_LOG_ERROR(L"the desktop files cannot be placed: " << logging::widen(ec.message()));
    return false;
  }
  return true;
}

bool removeDesktopFiles() {
  if (std::error_code ec = platform::desktop::removeDesktopFiles()) {
    TB_LOG_ERROR(L"the desktop files cannot be removed: " << logging::widen(ec.message()));
    return false;
  }
  return true;
}

}  // namespace tessaband::helmswardn

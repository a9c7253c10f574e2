/*
 * Provides two start-up checks for a plug-in program, each logging its refusal and answering
 * false. The first names the log, parses the arguments and refuses a limited-communication launch;
 * the second takes the single-instance mutex and then checks the system drive's free space.
 */
#include <string>
#include <vector>

#include "common/Logging.h"
#include "common/NamedMutex.h"
#include "common/ProcessUtl.h"
#include "pluginframework/PluginFramework.h"

namespace tessaband::plugin {

bool PluginFramework::beginPluginProgram(int argc, const char* const argv[], const wchar_t* programName,
                                         boost::program_options::variables_map& options) {
  // Set before the first log line below, so that line already carries the program's name.
  logging::setProgramName(programName);
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  {
    std::wstring commandLine;
    for (const auto& a : arguments) commandLine += (commandLine.empty() ? L"" : L" ") + logging::widen(a);
    TB_LOG_INFO(L"WinMain is called, command line=" << commandLine);
  }
  try {
    options = parseProgramOptions(arguments, boost::program_options::options_description());
  } catch (...) {
    return false;  // the parser has logged its error
  }
  if (isLimitedCommunication(options, L"", L"")) {
    TB_LOG_ERROR(L"Limited Communication Error");
    return false;
  }
  return true;
}

bool PluginFramework::claimPluginProgram(NamedMutex& singleInstance,
                                         const std::function<bool()>& isSystemDriveFreeSpaceLow) {
  // The mutex belongs to the caller and is not released here when the disk check then fails.
  if (!singleInstance.create()) {
    TB_LOG_ERROR(L"Duplicated Error");
    return false;
  }
  const bool diskLow =
      isSystemDriveFreeSpaceLow ? isSystemDriveFreeSpaceLow() : ProcessUtl::isSystemDriveFreeSpaceLow();
  if (diskLow) {
    TB_LOG_ERROR(L"Few Free HDD Error");
    return false;
  }
  return true;
}

}  // namespace tessaband::plugin

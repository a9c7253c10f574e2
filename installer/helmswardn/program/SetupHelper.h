#pragma once
// The main program's start-up helpers: option parsing and the predicates on the parsed options,
// the framework, the language flag of the fonts, the eight pre-start checks and the GUI run.
//
// A failing check writes its "[Error]" line and, in GUI mode, shows its box (in the order of its
// row; outside GUI mode the box's text goes to stderr), then ends the process at once with the
// check's own exit code: the log is flushed, nothing is released or announced.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/program_options.hpp>

#include "common/NamedMutex.h"
#include "common/ThreadAnnotations.h"
#include "pluginframework/PluginFramework.h"
#include "wording/LangDB.h"
#include "wording/LangDBManager.h"

namespace tessaband::sorvo {
class SoftInfo;
}

namespace tessaband::helmswardn {

class GUIApp;
class ModelAPI;
class ServiceManager;
struct RunState;

// The names the start-up checks and the served requests use.
inline constexpr const wchar_t kLaunchedMutexName[] = L"Global\\tessaband_manager_helmswardn_launched";
inline constexpr const wchar_t kNotifyMutexName[] =
    L"Global\\tessaband_manager_helmswardn_notify_driver_update";
inline constexpr const wchar_t kAutoUpdatingMutexName[] =
    L"Global\\tessaband_manager_helmswardn_auto_updating";
inline constexpr const wchar_t kInstallerMutexName[] = L"Global\\Tessaband_Installer_Mutex_Lock_Name";

// The process's exit codes: one for each pre-start check that ends a run, one for a command line
// that is refused before anything starts, one for any other run that did not do what it was asked.
namespace exit_code {
inline constexpr int kSucceeded = 0;
inline constexpr int kUsage = 2;
inline constexpr int kInstallerRunning = 10;
inline constexpr int kLimitedCommunication = 11;
inline constexpr int kDriverUpdateNotifying = 12;
inline constexpr int kAutoUpdating = 13;
inline constexpr int kDoubleLaunched = 14;
inline constexpr int kNotAdmin = 15;
inline constexpr int kFewFreeDiskSpace = 16;
inline constexpr int kServiceNotLaunched = 17;
inline constexpr int kFailed = 255;
}  // namespace exit_code

class SetupHelper {
 public:
  SetupHelper() = delete;

  using Options = boost::program_options::variables_map;

  // Fills `options` from the arguments (without the program name); "Parse Error" and false when
  // the parser refuses them.
  static bool parseOptions(const std::vector<std::string>& arguments, Options& options);
  // What is wrong with the arguments, in one line that names it (an unknown switch, a missing or
  // malformed value, a stray word, two commands at once); empty when they can be run.
  static std::string commandLineProblem(const std::vector<std::string>& arguments);
  // The arguments ask for the usage ("--help" or "-h" among them).
  static bool asksForUsage(const std::vector<std::string>& arguments);
  // The usage: one line per command and per switch.
  static std::string usage();
  // The main program's framework over the options. When it cannot be made: with --uninstall the
  // framework without a service, otherwise null.
  static std::unique_ptr<plugin::PluginFrameworkForN> createPluginFramework(const Options& options);

  // The launch mode decoded from UTF-8; empty without one.
  static std::wstring getLaunchMode(const Options& options);
  // Any of the nine switches.
  static bool hasCommandSwitch(const Options& options);
  // A launch mode other than "start_from_other_plugin".
  static bool isLaunchedForRequest(const Options& options);
  // The process's user is LocalSystem (plain root, not root carrying a user's identity).
  static bool isRunningAsLocalSystem();
  static bool isGuiMode(const Options& options);
  // Sets g_isNotJapanese from the wording manager's language ("japanese" in any case: 0).
  static void checkJapaneseLanguage(const LangDBManager& wording);

  // The pre-start checks, in their order; each returns only when it passes or is skipped.
  static void checkTessabandInstallerRunningError(const LangDB& wording, const Options& options);
  static void checkLimitedCommunication(const LangDB& wording, const Options& options);
  // An open-only probe: when the notify mutex exists, its handle stays in `notify`.
  static void duringNotifingDriverUpdateError(const LangDB& wording, const Options& options,
                                              NamedMutex& notify);
  static void duringAutoUpdatingError(const LangDB& wording, const Options& options);
  // On success `launched` keeps the mutex for the whole run.
  static void doubleLaunchError(const LangDB& wording, const Options& options, NamedMutex& launched);
  static void notAdminError(const LangDB& wording, const Options& options);
  static void fewFreeHDDError(const LangDB& wording, const Options& options);
  // `why`: what the manager said of the failed install or start, logged (and, outside GUI mode,
  // written to stderr) before the check's own line.
  static void cantLaunchServiceError(const LangDB& wording, const Options& options, bool serviceRunning,
                                     const std::string& why = std::string());

  // The box of a start that cannot go on because the program's own files (its wording, its
  // layouts) are missing or damaged; it returns once the user has closed it. Its texts come from
  // the wording when it has them, otherwise they are English.
  static void showStartFailureBox(const LangDB* wording);
  // The caption and text that box shows.
  static std::pair<std::wstring, std::wstring> startFailureTexts(const LangDB* wording);

  // The model, built once under the model lock by whichever of the start-up and a request handler
  // comes first: with a model in the slot, without a framework in its slot or without a service
  // manager, the slot's content (maybe empty); otherwise the framework passes into the new model,
  // which goes into the slot.
  static std::shared_ptr<ModelAPI> createModelAPIOnce(
      std::shared_ptr<ModelAPI>& model, std::unique_ptr<plugin::PluginFrameworkForN>& framework,
      const std::shared_ptr<ServiceManager>& serviceManager,
      const std::shared_ptr<DESTINATION::Destination>& destination,
      const std::shared_ptr<LangDBManager>& wording, const Options& options);
  // The same with an empty program manager, for an uninstall.
  static std::shared_ptr<ModelAPI> createModelAPIForUninstall(
      std::shared_ptr<ModelAPI>& model, std::unique_ptr<plugin::PluginFrameworkForN>& framework,
      const std::shared_ptr<ServiceManager>& serviceManager,
      const std::shared_ptr<DESTINATION::Destination>& destination,
      const std::shared_ptr<LangDBManager>& wording);
  // Both over the run's record.
  static std::shared_ptr<ModelAPI> createModelAPIOnce(RunState& state);
  static std::shared_ptr<ModelAPI> createModelAPIForUninstall(RunState& state);
  // The process-wide model lock.
  static Mutex& modelLock();

  // The commands of the served requests. The driver check answers true whenever its command could
  // be made and run, whatever the command found.
  static bool runHandleAutoUpdateCheckCommand(const std::shared_ptr<ModelAPI>& model,
                                              const std::vector<std::shared_ptr<sorvo::SoftInfo>>& list);
  static bool runUpdatableDriverCheckCommand(const std::shared_ptr<ModelAPI>& model);

  // Runs the screens: gives the application object the model, hands the object to the toolkit
  // (the slot is released: the toolkit owns and destroys it) and runs the toolkit's entry with the
  // program's arguments. True when the main loop ended with exit code 0; false for any other code,
  // when the toolkit or the flow could not start, or on an exception. Without a model or an
  // application object, false before the toolkit is touched (the slot is left as it is). The
  // toolkit's entry runs once per process.
  static bool runGui(std::unique_ptr<GUIApp>& app, std::shared_ptr<ModelAPI> model, int argc, char** argv);
};

}  // namespace tessaband::helmswardn

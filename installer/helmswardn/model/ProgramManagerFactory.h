#pragma once
// Builds, once per run, the program manager with its programs and modules: from the installed
// module packages in install and update runs, from the registry and the service's plug-in table
// otherwise.
//
// Package root: the main program's folder followed by "/". Module "path" values are folders
// relative to it, ending in "/"; every file is found by plain concatenation.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/program_options.hpp>
#include <nlohmann/json.hpp>

#include "installer/helmswardn/model/Module.h"
#include "installer/helmswardn/model/Program.h"
#include "installer/helmswardn/model/ProgramManager.h"
#include "installer/helmswardn/model/Repository.h"
#include "pluginframework/PluginFramework.h"

namespace tessaband::helmswardn {

enum OptionType : int {
  OPTION_TYPE_INSTALL = 0,
  OPTION_TYPE_UPDATE = 1,
  OPTION_TYPE_UNINSTALL = 2,
  OPTION_TYPE_OTHER = 3,
};

class ProgramManagerFactory {
 public:
  using ModuleMap = std::map<std::wstring, std::shared_ptr<Module>>;
  using VersionMap = std::map<std::wstring, std::wstring>;
  using PluginList = std::map<std::wstring, std::wstring>;
  using Programs = std::vector<std::shared_ptr<Program>>;

  // The manager of this run, or null; an uninstall run that cannot build one gets a
  // NullProgramManager.
  static std::unique_ptr<ProgramManager> create(plugin::PluginFrameworkForN* framework,
                                                const std::wstring& packageRoot,
                                                const std::shared_ptr<Repository>& repository,
                                                const boost::program_options::variables_map& options);

  static OptionType toOptionType(const boost::program_options::variables_map& options);
  // The "program_list" member of a plugin.json, or null.
  static nlohmann::json readProgramListFromJson(const std::wstring& path);
  // The registry "program_list" parsed; null when empty or not JSON.
  static nlohmann::json readProgramListFromRepository(Repository& repository);
  // True when the registry version is older than `version`.
  static bool isUpdateRequired(Repository& repository, const std::wstring& version);
  // The service's registered plug-ins (name -> version); empty on error or time-out.
  static PluginList getActiveModuleList(plugin::PluginFrameworkForN* framework);
  // The modules of one program entry in list order; throws std::runtime_error when one is missing.
  static std::vector<std::shared_ptr<Module>> getModuleList(const ModuleMap& modules,
                                                            const nlohmann::json& entry);

  static std::shared_ptr<Module> createModule(const std::wstring& name, const std::wstring& installedVersion,
                                              const std::wstring& version, const std::wstring& newVersion,
                                              const std::wstring& versionBeforeUpdate,
                                              const std::wstring& updateDate,
                                              const std::wstring& installDirectory,
                                              const std::shared_ptr<Repository>& repository,
                                              plugin::PluginFrameworkForN* framework, bool manager);
  static std::shared_ptr<Program> createProgram(
      const std::wstring& name, const std::wstring& installedVersion, const std::wstring& version,
      const std::wstring& newVersion, const std::wstring& versionBeforeUpdate, const std::wstring& updateDate,
      const std::shared_ptr<Repository>& repository, std::vector<std::shared_ptr<Module>> modules);
  // The last entry of the name decides; "manager" ends the walk of that program's modules.
  static bool isManagerModule(const std::wstring& name, const nlohmann::json& list);
  static std::vector<std::wstring> getModulePackageFolders(const std::wstring& packageRoot,
                                                           const nlohmann::json& list);
  // The plugin.json files of the package's module folders (as the package's plugin.json lists them)
  // that cannot be read as the service reads them (a regular file, no link, bounded), each named in
  // an "[Error]" line; empty when every one reads.
  static std::vector<std::wstring> unreadableModulePackages(const std::wstring& packageRoot);
  // Name -> "version" of the module entries / program entries; the first entry of a name wins.
  static VersionMap getModuleVersionMap(const nlohmann::json& list);
  static VersionMap getProgramVersionMap(const nlohmann::json& list);

  static Programs createProgramListForInstall(plugin::PluginFrameworkForN* framework,
                                              const std::wstring& packageRoot,
                                              const std::shared_ptr<Repository>& repository,
                                              const std::wstring& version);
  static Programs createProgramListForUpdate(plugin::PluginFrameworkForN* framework,
                                             const std::wstring& packageRoot,
                                             const std::shared_ptr<Repository>& repository,
                                             const std::wstring& version);
  static Programs createProgramListFromRepository(plugin::PluginFrameworkForN* framework,
                                                  const std::shared_ptr<Repository>& repository);

 private:
  static ModuleMap createModuleMapFromPackages(plugin::PluginFrameworkForN* framework,
                                               const std::wstring& packageRoot, const nlohmann::json& list,
                                               const VersionMap* oldModuleVersions,
                                               const std::shared_ptr<Repository>& repository);
  static ModuleMap createModuleMapFromRepository(plugin::PluginFrameworkForN* framework,
                                                 const nlohmann::json& list, const VersionMap& moduleVersions,
                                                 const std::shared_ptr<Repository>& repository);
  enum class Build { Install, Update, Registry };
  static Programs createPrograms(Build build, const ModuleMap& modules, const nlohmann::json& list,
                                 const VersionMap& programVersions,
                                 const std::shared_ptr<Repository>& repository);
};

}  // namespace tessaband::helmswardn

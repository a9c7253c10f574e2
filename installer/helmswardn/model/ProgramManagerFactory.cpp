// The program list factory: the option type of the run, the three builds of programs and modules,
// and the registry writes of install and update runs.
#include "installer/helmswardn/model/ProgramManagerFactory.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/BoundedJson.h"
#include "common/Logging.h"
#include "common/StringUtl.h"
#include "common/plugin_json.h"
#include "installer/helmswardn/model/ServiceWait.h"
#include "programhelpers/JsonUtl.h"
#include "programhelpers/VersionUtl.h"

namespace tessaband::helmswardn {

namespace {

// Both logged and thrown by getModuleList when the program list names a module that the module map
// does not hold.
constexpr const char kMismatchText[] =
    "Mismatch between module information in HelmswardN and 'plugin.json's in module packages.";
constexpr std::uint32_t kModuleVersionParts = 4;

JsonUtl::Array arrayMember(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return {};
  const auto it = value.find(key);
  return it == value.end() ? JsonUtl::Array() : JsonUtl::getArray(*it);
}

// Gives compact text on one line. The replace handler puts a substitute character where a string
// is not valid UTF-8; with the default handler dump would throw. A JSON null becomes the text
// "null".
std::wstring jsonText(const nlohmann::json& value) {
  return StringUtl::fromUtf8(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Drops one terminator that a stored string may carry at its end. Left in place, it would go into
// version comparisons, and a value made of the terminator alone would pass the tests for an empty
// version.
std::wstring withoutTrailingNul(std::wstring text) {
  if (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

// symlink_status looks at a link itself and not at its target, so an executable that is a dangling
// link counts as present. The error code overload reports a failed lookup without throwing.
bool pathExists(const std::wstring& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(StringUtl::toUtf8(path), ec));
}

// Turns the stored JSON form of a date into the text shown in the lists; a missing or unreadable
// date gives an empty text, not an error.
std::wstring dateText(const std::wstring& stored) {
  if (stored.empty()) return std::wstring();
  const auto date = UpdateDate::fromJsonText(stored);
  return date ? date->toDateText() : std::wstring();
}

// An absent key gives an empty version, which the program lists take to mean that nothing is
// installed.
std::wstring lookup(const ProgramManagerFactory::VersionMap& map, const std::wstring& key) {
  const auto it = map.find(key);
  return it == map.end() ? std::wstring() : it->second;
}

}  // namespace

// The order of the tests decides when several options are given: install wins over update, and
// update over uninstall. A run with none of them is handled in create just like an uninstall,
// except that it gets no NullProgramManager.
OptionType ProgramManagerFactory::toOptionType(const boost::program_options::variables_map& options) {
  OptionType type = OPTION_TYPE_OTHER;
  if (options.count("install") != 0) {
    type = OPTION_TYPE_INSTALL;
  } else if (options.count("update") != 0) {
    type = OPTION_TYPE_UPDATE;
  } else if (options.count("uninstall") != 0) {
    type = OPTION_TYPE_UNINSTALL;
  }
  TB_LOG_INFO(L"option_type=" << static_cast<int>(type));
  return type;
}

// The package root must end with a separator, because file names are appended to it directly.
// Install and update runs take the version from the package, other runs from the registry. A null
// framework or an empty version makes ProgramManager::create return null.
std::unique_ptr<ProgramManager> ProgramManagerFactory::create(
    plugin::PluginFrameworkForN* framework, const std::wstring& packageRoot,
    const std::shared_ptr<Repository>& repository, const boost::program_options::variables_map& options) {
  if (packageRoot.empty() || !repository) return nullptr;
  try {
    const OptionType type = toOptionType(options);
    Programs programs;
    std::wstring version;
    bool updateRequired = false;
    switch (type) {
      case OPTION_TYPE_INSTALL:
        version =
            JsonUtl::getWStringMember(JsonUtl::readJsonFileObject(packageRoot + L"plugin.json"), "version");
        programs = createProgramListForInstall(framework, packageRoot, repository, version);
        break;
      case OPTION_TYPE_UPDATE:
        version =
            JsonUtl::getWStringMember(JsonUtl::readJsonFileObject(packageRoot + L"plugin.json"), "version");
        // Must come before createProgramListForUpdate, which writes the package version to the
        // registry. With "1.0" registered and "1.1" in the package the answer is true; asked after
        // that write, it would compare "1.1" with itself.
        updateRequired = isUpdateRequired(*repository, version);
        if (updateRequired)
          programs = createProgramListForUpdate(framework, packageRoot, repository, version);
        break;
      default:
        version = withoutTrailingNul(repository->readTessabandVersion());
        programs = createProgramListFromRepository(framework, repository);
        break;
    }
    std::unique_ptr<ProgramManager> manager =
        ProgramManager::create(framework, std::move(programs), repository, version, updateRequired);
    // If, for example, no product version is registered, the version is empty and no manager can
    // be built. An uninstall then gets one that succeeds without work, while the other runs return
    // null to the caller.
    if (!manager && type == OPTION_TYPE_UNINSTALL) {
      TB_LOG_INFO(L"create NullProgramManager");
      manager = std::make_unique<NullProgramManager>();
    }
    return manager;
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"program manager not built: " << logging::widen(e.what()));
    return nullptr;
  }
}

// Only a strictly older registered version asks for an update; an equal or newer one leaves the
// run without programs and the registry as it was.
bool ProgramManagerFactory::isUpdateRequired(Repository& repository, const std::wstring& version) {
  const std::wstring registered = withoutTrailingNul(repository.readTessabandVersion());
  return VersionUtl::compareVersion(registered, version) == VersionUtl::kFirstIsOlder;
}

// An unreadable file and a file without "program_list" both give a JSON null, so the caller cannot
// tell them apart from the result; only the second case reaches the log line below.
nlohmann::json ProgramManagerFactory::readProgramListFromJson(const std::wstring& path) {
  nlohmann::json file;
  if (!JsonUtl::readJsonFile(path, file)) return nullptr;
  nlohmann::json list;
  if (file.is_object()) {
    const auto it = file.find("program_list");
    if (it != file.end()) list = *it;
  }
  TB_LOG_INFO(jsonText(list));
  return list;
}

// The counterpart of writeProgramList, whose text comes from jsonText. An empty value, text that
// cannot be converted to UTF-8 and text refused by the parser all end as a JSON null.
nlohmann::json ProgramManagerFactory::readProgramListFromRepository(Repository& repository) {
  const std::wstring stored = repository.readProgramList();
  nlohmann::json list;
  std::string utf8;
  if (!stored.empty() && StringUtl::tryToUtf8(stored, utf8)) {
    std::string why;
    list = BoundedJson::parse(utf8, &why);
    if (!why.empty()) TB_LOG_ERROR(L"stored program list refused: " << logging::widen(why));
    // A damaged value counts as no list.
    if (list.is_discarded()) list = nullptr;
  }
  TB_LOG_INFO(jsonText(list));
  return list;
}

// The version and the list written here are what createProgramListFromRepository reads back in a
// later run, such as an uninstall. The null passed for the old module versions marks this as a
// fresh install, so the framework is not asked and each module starts without an installed
// version.
ProgramManagerFactory::Programs ProgramManagerFactory::createProgramListForInstall(
    plugin::PluginFrameworkForN* framework, const std::wstring& packageRoot,
    const std::shared_ptr<Repository>& repository, const std::wstring& version) {
  repository->removeModulesRegistry();
  const nlohmann::json list = readProgramListFromJson(packageRoot + L"plugin.json");
  repository->writeTessabandVersion(version);
  repository->writeProgramList(jsonText(list));
  const ModuleMap modules = createModuleMapFromPackages(framework, packageRoot, list, nullptr, repository);
  return createPrograms(Build::Install, modules, list, VersionMap(), repository);
}

ProgramManagerFactory::Programs ProgramManagerFactory::createProgramListForUpdate(
    plugin::PluginFrameworkForN* framework, const std::wstring& packageRoot,
    const std::shared_ptr<Repository>& repository, const std::wstring& version) {
  const nlohmann::json list = readProgramListFromJson(packageRoot + L"plugin.json");
  // Has to be read before writeProgramList replaces it. Read afterwards, it would be the new list,
  // and a program going from "1.0" to "1.1" would appear to have "1.1" installed already.
  const nlohmann::json oldList = readProgramListFromRepository(*repository);
  repository->writeTessabandVersion(version);
  repository->writeProgramList(jsonText(list));
  const VersionMap oldModuleVersions = getModuleVersionMap(oldList);
  const ModuleMap modules =
      createModuleMapFromPackages(framework, packageRoot, list, &oldModuleVersions, repository);
  // The new list decides which programs exist and the old one only supplies their installed
  // versions. A program that is new in the package is not found there and keeps an empty installed
  // version.
  return createPrograms(Build::Update, modules, list, getProgramVersionMap(oldList), repository);
}

// Changes nothing in the registry. One stored list serves both as the program list and as the
// source of installed versions, so the version and the installed version of a program built here
// come from the same value.
ProgramManagerFactory::Programs ProgramManagerFactory::createProgramListFromRepository(
    plugin::PluginFrameworkForN* framework, const std::shared_ptr<Repository>& repository) {
  const nlohmann::json list = readProgramListFromRepository(*repository);
  const ModuleMap modules =
      createModuleMapFromRepository(framework, list, getModuleVersionMap(list), repository);
  return createPrograms(Build::Registry, modules, list, getProgramVersionMap(list), repository);
}

// The folders follow the order of the list. Each "path" must end with a separator, as callers
// append file names directly: root "/pkg/" and path "mods/a/" give "/pkg/mods/a/", and then
// "/pkg/mods/a/plugin.json".
std::vector<std::wstring> ProgramManagerFactory::getModulePackageFolders(const std::wstring& packageRoot,
                                                                         const nlohmann::json& list) {
  std::vector<std::wstring> folders;
  for (const auto& program : JsonUtl::getArray(list)) {
    for (const auto& module : arrayMember(program, "module_list")) {
      folders.push_back(packageRoot + JsonUtl::getWStringMember(module, "path"));
    }
  }
  return folders;
}

// Applies the same read as createModuleMapFromPackages, which passes over such a package without a
// message, so the files at fault can be named. An empty result means that the plugin.json of each
// listed folder could be read.
std::vector<std::wstring> ProgramManagerFactory::unreadableModulePackages(const std::wstring& packageRoot) {
  std::vector<std::wstring> refused;
  // lexically_normal works on the text alone and does not resolve links. It keeps the final
  // separator, so "/pkg/x/../a/" becomes "/pkg/a/" and the file name can still be appended.
  for (const std::wstring& listed :
       getModulePackageFolders(packageRoot, readProgramListFromJson(packageRoot + L"plugin.json"))) {
    // Without its "..": the package root is the program's real folder.
    const std::wstring folder =
        StringUtl::fromUtf8(std::filesystem::path(StringUtl::toUtf8(listed)).lexically_normal().string());
    nlohmann::json package;
    if (tessaband::readPluginJson(folder + L"plugin.json", package) != tessaband::PluginJsonRead::ok) {
      TB_LOG_ERROR(L"the module package " << folder
                                          << L" cannot be installed: its plugin.json cannot be read");
      refused.push_back(folder + L"plugin.json");
    }
  }
  return refused;
}

ProgramManagerFactory::VersionMap ProgramManagerFactory::getModuleVersionMap(const nlohmann::json& list) {
  VersionMap versions;
  for (const auto& program : JsonUtl::getArray(list)) {
    for (const auto& module : arrayMember(program, "module_list")) {
      // emplace does not overwrite, so if a module is listed twice, with "1.0" and then "2.0", the
      // map keeps "1.0".
      versions.emplace(JsonUtl::getWStringMember(module, "name"),
                       JsonUtl::getWStringMember(module, "version"));
    }
  }
  return versions;
}

// Kept apart from the module versions because a program and a module may have the same name with
// different versions.
ProgramManagerFactory::VersionMap ProgramManagerFactory::getProgramVersionMap(const nlohmann::json& list) {
  VersionMap versions;
  for (const auto& program : JsonUtl::getArray(list)) {
    versions.emplace(JsonUtl::getWStringMember(program, "name"),
                     JsonUtl::getWStringMember(program, "version"));
  }
  return versions;
}

// The role comes from the "attribute" in the program list, not from the module's own plugin.json.
// A name that the list does not hold counts as an ordinary module.
bool ProgramManagerFactory::isManagerModule(const std::wstring& name, const nlohmann::json& list) {
  bool manager = false;
  for (const auto& program : JsonUtl::getArray(list)) {
    for (const auto& module : arrayMember(program, "module_list")) {
      if (JsonUtl::getWStringMember(module, "name") != name) continue;
      manager = JsonUtl::getStringMember(module, "attribute") == "manager";
      if (manager) break;
    }
  }
  return manager;
}

// The version and date arguments are all strings side by side, so swapped ones still compile;
// check their order at each call. A manager module takes no install directory, and the argument is
// dropped for it.
std::shared_ptr<Module> ProgramManagerFactory::createModule(
    const std::wstring& name, const std::wstring& installedVersion, const std::wstring& version,
    const std::wstring& newVersion, const std::wstring& versionBeforeUpdate, const std::wstring& updateDate,
    const std::wstring& installDirectory, const std::shared_ptr<Repository>& repository,
    plugin::PluginFrameworkForN* framework, bool manager) {
  if (manager) {
    return ManagerModule::create(name, installedVersion, version, newVersion, versionBeforeUpdate, updateDate,
                                 repository, framework);
  }
  return PluginModule::create(name, installedVersion, version, newVersion, versionBeforeUpdate, updateDate,
                              installDirectory, repository, framework);
}

// The result may be null, for an empty name or no modules, and callers store it without a test.
std::shared_ptr<Program> ProgramManagerFactory::createProgram(
    const std::wstring& name, const std::wstring& installedVersion, const std::wstring& version,
    const std::wstring& newVersion, const std::wstring& versionBeforeUpdate, const std::wstring& updateDate,
    const std::shared_ptr<Repository>& repository, std::vector<std::shared_ptr<Module>> modules) {
  return Program::create(name, installedVersion, version, newVersion, versionBeforeUpdate, updateDate,
                         repository, std::move(modules));
}

ProgramManagerFactory::ModuleMap ProgramManagerFactory::createModuleMapFromPackages(
    plugin::PluginFrameworkForN* framework, const std::wstring& packageRoot, const nlohmann::json& list,
    const VersionMap* oldModuleVersions, const std::shared_ptr<Repository>& repository) {
  ModuleMap modules;
  PluginList registered;
  // The framework is asked only in an update run. An install run passes null and avoids the wait
  // for the answer.
  if (oldModuleVersions != nullptr) registered = getActiveModuleList(framework);
  for (const std::wstring& folder : getModulePackageFolders(packageRoot, list)) {
    nlohmann::json package;
    // Read as the service reads it when the module is installed.
    if (tessaband::readPluginJson(folder + L"plugin.json", package) != tessaband::PluginJsonRead::ok)
      continue;
    // The map is keyed by the name in the package's own plugin.json, while getModuleList searches
    // by the name in the program list. The two must be equal, or the build of the programs fails.
    const std::wstring name = JsonUtl::getWStringMember(package, "plugin_name");
    const std::wstring version = JsonUtl::getWStringMember(package, "version");
    const std::wstring executable = JsonUtl::getWStringMember(package, "executable_name");
    // The cheap tests for empty text guard the file tests: with an empty executable name the path
    // checked would be the folder itself, which exists. A package refused here is missing from the
    // map, so a list entry that needs it makes createPrograms give up.
    const bool valid = !name.empty() && pathExists(folder) && !executable.empty() &&
                       pathExists(folder + executable) && !version.empty() &&
                       VersionUtl::isValidVersion(version, kModuleVersionParts);
    if (!valid) {
      TB_LOG_ERROR(L"invalid module package: " << folder);
      continue;
    }
    const bool manager = isManagerModule(name, list);
    std::wstring installed;
    // Both sources have to agree: the framework must report the module as registered, and the old
    // list supplies the version. A module listed as "1.0" but no longer registered gets an empty
    // installed version.
    if (oldModuleVersions != nullptr && registered.count(name) != 0)
      installed = lookup(*oldModuleVersions, name);
    std::shared_ptr<Module> module =
        createModule(name, installed, version, L"", L"", L"", folder, repository, framework, manager);
    if (module) modules.emplace(name, std::move(module));
  }
  return modules;
}

ProgramManagerFactory::ModuleMap ProgramManagerFactory::createModuleMapFromRepository(
    plugin::PluginFrameworkForN* framework, const nlohmann::json& list, const VersionMap& moduleVersions,
    const std::shared_ptr<Repository>& repository) {
  ModuleMap modules;
  // The framework decides which modules exist; the stored list only adds the installed version and
  // the role. A module that the framework does not report is missing from the map even if the list
  // names it.
  for (const auto& [name, registeredVersion] : getActiveModuleList(framework)) {
    const std::wstring version = withoutTrailingNul(registeredVersion);
    // Tested after the terminator is removed, so a version made of nothing else is skipped as
    // well.
    if (name.empty() || version.empty()) continue;
    std::shared_ptr<Module> module =
        createModule(name, lookup(moduleVersions, name), version, L"",
                     repository->readModuleEntry(name, kVersionBeforeUpdateValue),
                     dateText(repository->readModuleEntry(name, kUpdateDateValue)), L"", repository,
                     framework, isManagerModule(name, list));
    if (module) modules.emplace(name, std::move(module));
  }
  return modules;
}

// Keeps the order of the "module_list". The pointers are shared with the map, so two programs that
// name the same module hold one object.
std::vector<std::shared_ptr<Module>> ProgramManagerFactory::getModuleList(const ModuleMap& modules,
                                                                          const nlohmann::json& entry) {
  std::vector<std::shared_ptr<Module>> result;
  for (const auto& module : arrayMember(entry, "module_list")) {
    const auto it = modules.find(JsonUtl::getWStringMember(module, "name"));
    if (it == modules.end()) {
      TB_LOG_ERROR(logging::widen(kMismatchText));
      // Caught in createPrograms, where one missing module discards the whole list and not just
      // this program.
      throw std::runtime_error(kMismatchText);
    }
    result.push_back(it->second);
  }
  return result;
}

// Builds all programs or none. The new version stays empty in all three builds; it comes later
// from the merge of the update information.
ProgramManagerFactory::Programs ProgramManagerFactory::createPrograms(
    Build build, const ModuleMap& modules, const nlohmann::json& list, const VersionMap& programVersions,
    const std::shared_ptr<Repository>& repository) {
  Programs programs;
  try {
    for (const auto& entry : JsonUtl::getArray(list)) {
      const std::wstring name = JsonUtl::getWStringMember(entry, "name");
      // Install and registry builds skip an unnamed entry before its modules are looked up. In an
      // update build its modules are still checked, and createProgram then gives a null entry,
      // which the manager's loops pass over.
      if (build != Build::Update && name.empty()) continue;
      std::vector<std::shared_ptr<Module>> programModules = getModuleList(modules, entry);
      const std::wstring version = JsonUtl::getWStringMember(entry, "version");
      std::wstring installed;
      std::wstring versionBeforeUpdate;
      std::wstring updateDate;
      if (build != Build::Install) installed = lookup(programVersions, name);
      // Only the registry build reads the history of a program; in install and update builds both
      // values stay empty.
      if (build == Build::Registry) {
        versionBeforeUpdate = repository->readProgramEntry(name, kVersionBeforeUpdateValue);
        updateDate = dateText(repository->readProgramEntry(name, kUpdateDateValue));
      }
      programs.push_back(createProgram(name, installed, version, L"", versionBeforeUpdate, updateDate,
                                       repository, std::move(programModules)));
    }
  } catch (const std::exception&) {
    // Drops the programs built so far, so that no run works on part of the product. The manager
    // can still be created, but without programs its install and uninstall return false.
    programs.clear();
  }
  return programs;
}

// Turns the asynchronous enumPlugins into a blocking call. A null framework, a timeout, an error
// answer and an exception all give an empty list, which callers cannot tell from a framework
// without modules.
ProgramManagerFactory::PluginList ProgramManagerFactory::getActiveModuleList(
    plugin::PluginFrameworkForN* framework) {
  PluginList result;
  if (framework != nullptr) {
    try {
      // Shared with both callbacks by value, because an answer may arrive after the wait has timed
      // out and this function has returned; the callback then still has a live object to complete.
      auto answer = std::make_shared<ServiceAnswer<PluginList>>();
      // An error answer leaves the list empty and is not logged.
      framework->enumPlugins([answer](const PluginList& plugins) { answer->complete(plugins); },
                             [answer](const plugin::MessageError&) { answer->complete(PluginList()); });
      if (answer->wait(serviceWaitLimit(framework))) {
        result = answer->value();
      } else {
        TB_LOG_ERROR(L"enumPlugins is timeout");
      }
    } catch (const std::exception& e) {
      TB_LOG_ERROR(L"enumPlugins failed: " << logging::widen(e.what()));
      result.clear();
    }
  }
  for (const auto& [name, version] : result) TB_LOG_INFO(L"name=" << name << L" version=" << version);
  return result;
}

}  // namespace tessaband::helmswardn

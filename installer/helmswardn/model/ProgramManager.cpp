// The program manager: work on every program, the three program lists and the merge of the update
// information.
#include "installer/helmswardn/model/ProgramManager.h"

#include "common/Logging.h"
#include "installer/helmswardn/model/ProgramManagerFactory.h"
#include "programhelpers/JsonUtl.h"
#include "programhelpers/VersionUtl.h"

namespace tessaband::helmswardn {

namespace {

// The list operations differ only in the versions and the state they pass here. The name and the
// description are keys, not display text: a program named "scan" gives "$scan" and
// "scan_description", with the "$" on the first one only.
std::shared_ptr<ProgramInfo> row(const Program& program, const std::wstring& version,
                                 const std::wstring& newVersion, std::uint32_t state) {
  const std::wstring name = program.getName();
  return std::make_shared<ProgramInfo>(L"$" + name, version, program.getUpdateDate(), name + L"_description",
                                       newVersion, state);
}

// A value that is not an object, or one without the key, gives an empty array, so callers can loop
// over the result without a check of their own.
JsonUtl::Array arrayMember(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return {};
  const auto it = value.find(key);
  return it == value.end() ? JsonUtl::Array() : JsonUtl::getArray(*it);
}

}  // namespace

// Checks nothing itself; create does that for ordinary managers, and NullProgramManager depends on
// getting null pointers and an empty version through here.
ProgramManager::ProgramManager(plugin::PluginFrameworkForN* framework,
                               std::vector<std::shared_ptr<Program>> programs,
                               std::shared_ptr<Repository> repository, std::wstring version,
                               bool updateRequired)
    : m_framework(framework),
      m_repository(std::move(repository)),
      m_programs(std::move(programs)),
      m_version(std::move(version)),
      m_updateRequired(updateRequired) {}

// An empty program list is accepted: an update run that needs no update gets such a manager, and
// its install, uninstall and stop return false.
std::unique_ptr<ProgramManager> ProgramManager::create(plugin::PluginFrameworkForN* framework,
                                                       std::vector<std::shared_ptr<Program>> programs,
                                                       std::shared_ptr<Repository> repository,
                                                       const std::wstring& version, bool updateRequired) {
  if (framework == nullptr || version.empty() || !repository) return nullptr;
  try {
    // The constructor is protected, so std::make_unique could not call it.
    return std::unique_ptr<ProgramManager>(
        new ProgramManager(framework, std::move(programs), std::move(repository), version, updateRequired));
  } catch (...) {
    return nullptr;
  }
}

bool ProgramManager::install() {
  // Taken once before the loop, so that every program of the run gets the same date however long
  // the installs take.
  std::shared_ptr<UpdateDate> date = UpdateDate::now();
  if (!date) return false;
  // Stays false when the list is empty or holds only null entries.
  bool result = false;
  for (const auto& program : m_programs) {
    if (!program) continue;
    result = program->install(date);
    if (!result) break;
  }
  return result;
}

// Programs after the first failure are left untouched. Calling through a pointer to a virtual
// member still reaches an override in a derived class. The install loop stands apart because its
// step takes a date.
bool ProgramManager::runEach(Step step) {
  bool result = false;
  for (const auto& program : m_programs) {
    if (!program) continue;
    result = ((*program).*step)();
    if (!result) break;
  }
  return result;
}

bool ProgramManager::uninstall() { return runEach(&Program::uninstall); }
bool ProgramManager::stop() { return runEach(&Program::stop); }

// Looks only at which versions are present and compares nothing: installed "2.0" with new "1.0"
// still gives UPDATE_STATE_UPDATE. getUpdatableProgramList drops such a program before it asks for
// the state.
UpdateState ProgramManager::getUpdateState(const Program& program) {
  const bool hasNew = !program.getNewVersion().empty();
  const bool hasInstalled = !program.getInstalledVersion().empty();
  if (hasNew && hasInstalled) return UPDATE_STATE_UPDATE;
  if (hasNew) return UPDATE_STATE_NEW;
  return UPDATE_STATE_NONE;
}

ProgramInfoList ProgramManager::getUpdatableProgramList() {
  ProgramInfoList rows;
  for (const auto& program : m_programs) {
    if (!program) continue;
    const std::wstring newVersion = program->getNewVersion();
    if (newVersion.empty()) continue;
    const std::wstring installed = program->getInstalledVersion();
    // With nothing installed there is nothing to compare, so the program stays and is shown as
    // UPDATE_STATE_NEW. Installed "1.2" with new "1.2" is not older and gets no row.
    if (!installed.empty() && VersionUtl::compareVersion(installed, newVersion) != VersionUtl::kFirstIsOlder)
      continue;
    rows.push_back(row(*program, installed, newVersion, getUpdateState(*program)));
  }
  return rows;
}

ProgramInfoList ProgramManager::getUpdatableProgramListFromUpdateInfo(const std::wstring& path) {
  nlohmann::json info;
  if (!JsonUtl::readJsonFile(path, info)) return {};
  nlohmann::json list;
  if (info.is_object()) {
    const auto it = info.find("program_list");
    if (it != info.end()) list = *it;
  }
  // The merge changes the programs held, so later calls of getUpdatableProgramList show these
  // versions too, without the file.
  mergeUpdateInfo(list);
  return getUpdatableProgramList();
}

ProgramInfoList ProgramManager::getUpdatedProgramList() {
  ProgramInfoList rows;
  for (const auto& program : m_programs) {
    if (!program || program->getInstalledVersion().empty()) continue;
    // The two version columns tell the last step taken, from the version before the update to the
    // installed one; a new version still on offer does not appear here.
    rows.push_back(
        row(*program, program->getVersionBeforeUpdate(), program->getInstalledVersion(), UPDATE_STATE_NONE));
  }
  return rows;
}

ProgramInfoList ProgramManager::getAvailableProgramList() {
  ProgramInfoList rows;
  for (const auto& program : m_programs) {
    if (!program || program->getInstalledVersion().empty()) continue;
    // The new version is passed on even when it is empty, as it is until mergeUpdateInfo or
    // setNewVersion supplies one.
    rows.push_back(
        row(*program, program->getInstalledVersion(), program->getNewVersion(), UPDATE_STATE_NONE));
  }
  return rows;
}

bool ProgramManager::isOlderThan(const std::wstring& version) const {
  return VersionUtl::compareVersion(m_version, version) == VersionUtl::kFirstIsOlder;
}

bool ProgramManager::mergeUpdateInfo(const nlohmann::json& programList) {
  for (const auto& entry : JsonUtl::getArray(programList)) {
    const std::wstring name = JsonUtl::getWStringMember(entry, "name");
    const std::wstring version = JsonUtl::getWStringMember(entry, "version");
    std::shared_ptr<Program> held;
    for (const auto& program : m_programs) {
      if (program && program->getName() == name) {
        held = program;
        break;
      }
    }
    // For a program already held only the new version changes; the "module_list" of the entry is
    // not read.
    if (held) {
      held->setNewVersion(version);
      continue;
    }
    std::vector<std::shared_ptr<Module>> modules;
    for (const auto& moduleEntry : arrayMember(entry, "module_list")) {
      const bool manager = JsonUtl::getStringMember(moduleEntry, "attribute") == "manager";
      modules.push_back(
          ProgramManagerFactory::createModule(JsonUtl::getWStringMember(moduleEntry, "name"), L"", L"",
                                              JsonUtl::getWStringMember(moduleEntry, "version"), L"", L"",
                                              L"", m_repository, m_framework, manager));
    }
    // Program::create returns null for an empty name or no modules, and that null is stored as it
    // is, which is why the loops over m_programs test each pointer. A later entry with the same
    // name finds the program added here and just sets its version.
    m_programs.push_back(ProgramManagerFactory::createProgram(name, L"", L"", version, L"", L"", m_repository,
                                                              std::move(modules)));
  }
  return true;
}

// Goes straight to the base constructor, since ProgramManager::create would refuse these arguments
// and return null.
NullProgramManager::NullProgramManager() : ProgramManager(nullptr, {}, nullptr, std::wstring(), false) {}

}  // namespace tessaband::helmswardn

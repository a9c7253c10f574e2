// Programs: their modules' life-cycle steps in order, and the program's own registry entries.
#include "installer/helmswardn/model/Program.h"

#include "common/Logging.h"
#include "programhelpers/VersionUtl.h"

namespace tessaband::helmswardn {

// The modules are shared, so other holders may keep them alive after the program is gone. As in a
// module, the versions are a snapshot that the life-cycle steps do not refresh.
Program::Program(std::vector<std::shared_ptr<Module>> modules, std::wstring name,
                 std::wstring installedVersion, std::wstring version, std::wstring newVersion,
                 std::wstring versionBeforeUpdate, std::wstring updateDate,
                 std::shared_ptr<Repository> repository)
    : m_modules(std::move(modules)),
      m_name(std::move(name)),
      m_installedVersion(std::move(installedVersion)),
      m_version(std::move(version)),
      m_newVersion(std::move(newVersion)),
      m_versionBeforeUpdate(std::move(versionBeforeUpdate)),
      m_updateDate(std::move(updateDate)),
      m_repository(std::move(repository)) {}

std::unique_ptr<Program> Program::create(const std::wstring& name, const std::wstring& installedVersion,
                                         const std::wstring& version, const std::wstring& newVersion,
                                         const std::wstring& versionBeforeUpdate,
                                         const std::wstring& updateDate,
                                         std::shared_ptr<Repository> repository,
                                         std::vector<std::shared_ptr<Module>> modules) {
  // Only an empty list is refused; single null entries are let through, which is why every loop
  // over the modules skips them.
  if (name.empty() || !repository || modules.empty()) return nullptr;
  try {
    return std::unique_ptr<Program>(new Program(std::move(modules), name, installedVersion, version,
                                                newVersion, versionBeforeUpdate, updateDate,
                                                std::move(repository)));
  } catch (...) {
    return nullptr;
  }
}

void Program::setNewVersion(const std::wstring& version) {
  if (&version == &m_newVersion) return;
  m_newVersion = version;
}

// An installed version turns the call into an update: with 1.0 installed and version 1.0 it
// answers true without touching a module. Otherwise the modules are installed in list order up to
// the first failure, and those already installed stay so.
bool Program::install(const std::shared_ptr<UpdateDate>& date) {
  TB_TRACE_IN_MSG(L" program=" << m_name);
  if (!date) return false;
  bool result = false;
  if (!m_installedVersion.empty()) {
    result = update(date);
  } else {
    bool modulesDone = true;
    for (const auto& module : m_modules) {
      if (!module) continue;
      if (!module->install(date)) {
        modulesDone = false;
        break;
      }
    }
    // The program's date is written only after all modules succeeded, so a partial install leaves
    // it unchanged.
    if (modulesDone) result = m_repository->writeProgramEntry(m_name, kUpdateDateValue, date->toJson());
  }
  TB_TRACE_OUT_MSG(L" result=" << (result ? 1 : 0));
  return result;
}

bool Program::uninstall() {
  TB_TRACE_IN_MSG(L" program=" << m_name);
  bool result = false;
  // Both program entries must be removed before any module is touched; if either removal fails, no
  // module is uninstalled and the result is false.
  if (m_repository->deleteProgramEntry(m_name, kVersionBeforeUpdateValue) &&
      m_repository->deleteProgramEntry(m_name, kUpdateDateValue)) {
    for (const auto& module : m_modules) {
      if (!module) continue;
      result = module->uninstall();
      if (!result) break;
    }
  }
  TB_TRACE_OUT_MSG(L" result=" << (result ? 1 : 0));
  return result;
}

// Goes through the modules in list order and ends at the first failed stop, so later modules are
// not asked. The result starts as false, which is also the answer when every entry is null.
bool Program::stop() {
  TB_TRACE_IN_MSG(L" program=" << m_name);
  bool result = false;
  for (const auto& module : m_modules) {
    if (!module) continue;
    result = module->stop();
    if (!result) break;
  }
  TB_TRACE_OUT_MSG(L" result=" << (result ? 1 : 0));
  return result;
}

bool Program::update(const std::shared_ptr<UpdateDate>& date) {
  TB_TRACE_IN_MSG(L" program=" << m_name);
  if (!date) return false;
  bool result = false;
  const int comparison = VersionUtl::compareVersion(m_installedVersion, m_version);
  if (comparison == VersionUtl::kFirstIsNewer || comparison == VersionUtl::kEqual) {
    result = true;
  } else if (comparison == VersionUtl::kFirstIsOlder) {
    bool modulesDone = true;
    for (const auto& module : m_modules) {
      if (!module) continue;
      // A module can be new in this version of the program. Updating 2.0 to 2.1, a module at 2.0
      // is updated, one with an empty installed version is installed, and one already at 2.1
      // answers true without a request.
      const bool done = module->getInstalledVersion().empty() ? module->install(date) : module->update(date);
      if (!done) {
        modulesDone = false;
        break;
      }
    }
    // The program's entries come last and in this order, each only if the step before succeeded.
    // In the example, "version_before_update" becomes 2.0 and then the date is stored.
    result = modulesDone &&
             m_repository->writeProgramEntry(m_name, kVersionBeforeUpdateValue, m_installedVersion) &&
             m_repository->writeProgramEntry(m_name, kUpdateDateValue, date->toJson());
  }
  TB_TRACE_OUT_MSG(L" result=" << (result ? 1 : 0));
  return result;
}

}  // namespace tessaband::helmswardn

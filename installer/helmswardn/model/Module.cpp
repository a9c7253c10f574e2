// Modules: the life-cycle steps of one plug-in or of the main program.
#include "installer/helmswardn/model/Module.h"

#include <filesystem>
#include <map>
#include <system_error>

#include "common/Logging.h"
#include "common/StringUtl.h"
#include "installer/helmswardn/model/ServiceWait.h"
#include "programhelpers/VersionUtl.h"

namespace tessaband::helmswardn {

namespace {

// The folder as the service accepts it: absolute and canonical, ending in "/". A folder that
// cannot be resolved is sent as it stands (the service then refuses it).
std::wstring canonicalFolder(const std::wstring& folder) {
  // The error_code overload reports an unresolvable path through ec instead of throwing. It also
  // accepts a folder whose last parts do not exist yet, which plain canonical() would reject.
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(StringUtl::toUtf8(folder), ec);
  if (ec || resolved.empty()) return folder;
  std::string text = resolved.string();
  // The slash is added only when missing, so the root "/" stays as it is. Without symbolic links,
  // "/opt/a/../b" becomes "/opt/b" and then "/opt/b/".
  if (text.empty() || text.back() != '/') text += '/';
  const std::wstring wide = StringUtl::fromUtf8(text);
  // An empty conversion result falls back to the caller's folder, so a non-empty folder is never
  // turned into an empty one.
  return wide.empty() ? folder : wide;
}

// Whether the service's plug-in table holds the module: the service answers an install request
// for a folder it refuses with Complete too, and only its table tells.
bool isRegistered(plugin::PluginFrameworkForN* framework, const std::wstring& name) {
  using Plugins = std::map<std::wstring, std::wstring>;
  // Both callbacks capture the shared pointer by value. An answer that arrives after the time-out
  // below therefore still finds a live object, although this function has returned.
  auto answer = std::make_shared<ServiceAnswer<Plugins>>();
  framework->enumPlugins([answer](const Plugins& plugins) { answer->complete(plugins); },
                         [answer](const plugin::MessageError& error) { answer->fail(error, Plugins()); });
  if (!answer->wait(serviceWaitLimit(framework))) {
    TB_LOG_ERROR(L"enumPlugins is timeout");
    return false;
  }
  // The table is keyed by plug-in name, so only the key matters here. An error answer supplies an
  // empty table, which makes the lookup give false.
  return answer->value().count(name) != 0;
}

}  // namespace

// The versions and dates are a snapshot taken at construction: install, uninstall and update write
// to the repository and the service but leave these fields alone. The framework is a plain pointer
// that the module never deletes, so the framework has to outlive every call that reaches it.
Module::Module(std::wstring name, std::wstring installedVersion, std::wstring version,
               std::wstring newVersion, std::wstring versionBeforeUpdate, std::wstring updateDate,
               std::shared_ptr<Repository> repository, plugin::PluginFrameworkForN* framework)
    : m_name(std::move(name)),
      m_installedVersion(std::move(installedVersion)),
      m_version(std::move(version)),
      m_newVersion(std::move(newVersion)),
      m_versionBeforeUpdate(std::move(versionBeforeUpdate)),
      m_updateDate(std::move(updateDate)),
      m_repository(std::move(repository)),
      m_framework(framework) {}

// The new version is the only field that can change after construction. The life-cycle steps do
// not read it: update compares the installed version with m_version.
void Module::setNewVersion(const std::wstring& version) {
  if (&version == &m_newVersion) return;
  m_newVersion = version;
}

// The base steps answer true because Program ends its loop at the first module that answers false;
// a module with nothing to do must not hold up the ones after it. ManagerModule relies on this for
// stop.
bool Module::install(const std::shared_ptr<UpdateDate>&) { return true; }
bool Module::uninstall() { return true; }
bool Module::stop() { return true; }

// Both module kinds inherit this step. With installed 1.2 and version 1.3 the service is told
// first, and once it has accepted, "version_before_update" becomes 1.2 and "update_date" the given
// date. The installed version held here stays 1.2, so a second call on the same object would send
// the request again.
bool Module::update(const std::shared_ptr<UpdateDate>& date) {
  TB_TRACE_IN_MSG(L" module=" << m_name);
  if (!date) return false;
  bool result = false;
  // A result other than newer, equal or older matches neither branch below, which leaves the
  // result at false with nothing sent or written.
  const int comparison = VersionUtl::compareVersion(m_installedVersion, m_version);
  if (comparison == VersionUtl::kFirstIsNewer || comparison == VersionUtl::kEqual) {
    result = true;
  } else if (comparison == VersionUtl::kFirstIsOlder) {
    try {
      auto answer = std::make_shared<ServiceAnswer<bool>>(false);
      m_framework->notifyUpdated(
          m_name, m_installedVersion, [answer] { answer->complete(true); },
          [answer](const plugin::MessageError& error) { answer->fail(error, false); });
      // Blocks the calling thread until one of the two callbacks has completed the answer or the
      // limit has passed. The value is read only when the wait succeeded.
      if (!answer->wait(serviceWaitLimit(framework()))) {
        TB_LOG_ERROR(L"notifyUpdated is timeout. module=" << m_name);
      } else if (answer->value()) {
        // The && fixes the order: the date is written only after the previous version was stored,
        // and both writes must succeed for the step to count as done.
        result = m_repository->writeModuleEntry(m_name, kVersionBeforeUpdateValue, m_installedVersion) &&
                 m_repository->writeModuleEntry(m_name, kUpdateDateValue, date->toJson());
      }
    } catch (const std::exception& e) {
      TB_LOG_ERROR(L"notifyUpdated failed: " << logging::widen(e.what()));
      result = false;
    }
  }
  TB_TRACE_OUT_MSG(L" result=" << (result ? 1 : 0));
  return result;
}

// ---- PluginModule ----

PluginModule::PluginModule(std::wstring name, std::wstring installedVersion, std::wstring version,
                           std::wstring newVersion, std::wstring versionBeforeUpdate, std::wstring updateDate,
                           std::wstring installDirectory, std::shared_ptr<Repository> repository,
                           plugin::PluginFrameworkForN* framework)
    : Module(std::move(name), std::move(installedVersion), std::move(version), std::move(newVersion),
             std::move(versionBeforeUpdate), std::move(updateDate), std::move(repository), framework),
      m_installDirectory(std::move(installDirectory)) {}

std::unique_ptr<PluginModule> PluginModule::create(
    const std::wstring& name, const std::wstring& installedVersion, const std::wstring& version,
    const std::wstring& newVersion, const std::wstring& versionBeforeUpdate, const std::wstring& updateDate,
    const std::wstring& installDirectory, std::shared_ptr<Repository> repository,
    plugin::PluginFrameworkForN* framework) {
  // The versions, the dates and the folder may be empty here. An empty installed version has a
  // meaning of its own: Program::update then installs the module instead of updating it.
  if (name.empty() || !repository || framework == nullptr) return nullptr;
  try {
    // The constructor is private, so std::make_unique could not reach it. An exception while
    // copying the strings ends as null, like a bad argument.
    return std::unique_ptr<PluginModule>(new PluginModule(name, installedVersion, version, newVersion,
                                                          versionBeforeUpdate, updateDate, installDirectory,
                                                          std::move(repository), framework));
  } catch (...) {
    return nullptr;
  }
}

// Needs two answers in a row, first to the install request and then to the table query, so a call
// can block for up to two wait limits. The date is recorded last, which keeps a module that the
// service did not take over without a new "update_date".
bool PluginModule::install(const std::shared_ptr<UpdateDate>& date) {
  const std::wstring name = getName();
  TB_TRACE_IN_MSG(L" module=" << name);
  if (!date) return false;
  bool result = false;
  try {
    auto answer = std::make_shared<ServiceAnswer<bool>>(false);
    framework()->notifyInstalled(
        name, canonicalFolder(m_installDirectory), [answer] { answer->complete(true); },
        [answer](const plugin::MessageError& error) { answer->fail(error, false); });
    if (!answer->wait(serviceWaitLimit(framework()))) {
      TB_LOG_ERROR(L"notifyInstalled is timeout. module=" << name);
    } else if (answer->value()) {
      if (isRegistered(framework(), name)) {
        result = repository()->writeModuleEntry(name, kUpdateDateValue, date->toJson());
      } else {
        TB_LOG_ERROR(L"notifyInstalled is not registered. module=" << name);
      }
    }
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"notifyInstalled failed: " << logging::widen(e.what()));
    result = false;
  }
  TB_TRACE_OUT();
  return result;
}

bool PluginModule::uninstall() {
  const std::wstring name = getName();
  TB_TRACE_IN_MSG(L" module=" << name);
  bool result = false;
  try {
    // The entries go first and the outcome of their removal is not looked at; the result comes
    // from the service's answer alone. When that request fails, the entries are already gone.
    repository()->deleteModuleEntry(name, kVersionBeforeUpdateValue);
    repository()->deleteModuleEntry(name, kUpdateDateValue);
    auto answer = std::make_shared<ServiceAnswer<bool>>(false);
    framework()->notifyUninstalled(
        name, [answer] { answer->complete(true); },
        [answer](const plugin::MessageError& error) { answer->fail(error, false); });
    if (!answer->wait(serviceWaitLimit(framework()))) {
      TB_LOG_ERROR(L"notifyUninstalled is timeout. module=" << name);
    } else {
      result = answer->value();
    }
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"notifyUninstalled failed: " << logging::widen(e.what()));
    result = false;
  }
  TB_TRACE_OUT();
  return result;
}

// Handles the users one after another, each with a wait of its own. With three users and a 60 s
// limit, the list query and the three stops can take up to 240 s together.
bool PluginModule::stop() {
  const std::wstring name = getName();
  TB_TRACE_IN_MSG(L" module=" << name);
  bool result = true;
  for (const std::wstring& user : getActiveUserList()) {
    // The try sits inside the loop, so an exception for one user does not keep the others from
    // being stopped. If the second of three users fails, the third is still asked to stop and the
    // result is false.
    try {
      auto answer = std::make_shared<ServiceAnswer<bool>>(false);
      framework()->stopProcess(
          name, user, [answer] { answer->complete(true); },
          [answer](const plugin::MessageError& error) { answer->fail(error, false); });
      if (!answer->wait(serviceWaitLimit(framework()))) {
        TB_LOG_ERROR(L"stopProcess is timeout. module=" << name);
        result = false;
      } else if (!answer->value()) {
        result = false;  // one user's failed stop fails the whole stop
      }
    } catch (const std::exception& e) {
      TB_LOG_ERROR(L"stopProcess failed: " << logging::widen(e.what()));
      result = false;
    }
  }
  TB_TRACE_OUT();
  return result;
}

std::vector<std::wstring> PluginModule::getActiveUserList() {
  const std::wstring name = getName();
  try {
    using Users = std::vector<std::wstring>;
    // The list is passed into the shared answer by the callback and copied out on return, so the
    // caller's list does not depend on the callback's argument.
    auto answer = std::make_shared<ServiceAnswer<Users>>();
    framework()->activePluginUsers(
        name, [answer](const Users& users) { answer->complete(users); },
        [answer](const plugin::MessageError& error) { answer->fail(error, Users()); });
    if (!answer->wait(serviceWaitLimit(framework()))) {
      TB_LOG_ERROR(L"activePluginUsers is timeout. module=" << name);
      return {};
    }
    return answer->value();
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"activePluginUsers failed: " << logging::widen(e.what()));
    return {};
  }
}

// ---- ManagerModule ----

std::unique_ptr<ManagerModule> ManagerModule::create(
    const std::wstring& name, const std::wstring& installedVersion, const std::wstring& version,
    const std::wstring& newVersion, const std::wstring& versionBeforeUpdate, const std::wstring& updateDate,
    std::shared_ptr<Repository> repository, plugin::PluginFrameworkForN* framework) {
  // Unlike a plug-in, the main program must also have a version, which update compares with the
  // installed one.
  if (name.empty() || version.empty() || !repository || framework == nullptr) return nullptr;
  try {
    return std::unique_ptr<ManagerModule>(new ManagerModule(name, installedVersion, version, newVersion,
                                                            versionBeforeUpdate, updateDate,
                                                            std::move(repository), framework));
  } catch (...) {
    return nullptr;
  }
}

bool ManagerModule::install(const std::shared_ptr<UpdateDate>& date) {
  const std::wstring name = getName();
  TB_TRACE_IN_MSG(L" module=" << name);
  if (!date) return false;
  // No request is sent, so the result is simply whether the date could be written.
  const bool result = repository()->writeModuleEntry(name, kUpdateDateValue, date->toJson());
  TB_TRACE_OUT_MSG(L" result=" << (result ? 1 : 0));
  return result;
}

bool ManagerModule::uninstall() {
  const std::wstring name = getName();
  TB_TRACE_IN_MSG(L" module=" << name);
  repository()->deleteModuleEntry(name, kVersionBeforeUpdateValue);
  repository()->deleteModuleEntry(name, kUpdateDateValue);
  // The result does not depend on the two removals above, so Program::uninstall goes on to its
  // next module.
  const bool result = true;
  TB_TRACE_OUT_MSG(L" result=" << (result ? 1 : 0));
  return result;
}

}  // namespace tessaband::helmswardn

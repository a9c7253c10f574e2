#pragma once
// The modules of a program: the plug-ins that the service hosts and the main program itself. A
// module carries out install, uninstall, stop and update of one module by telling the service
// through the plug-in framework and by recording dates and versions in the repository.
//
// Every request to the service is awaited for at most the framework's system-answer limit (60 s
// unless the framework is told otherwise); a time-out or an error answer is logged and gives false.
// No operation throws.
#include <memory>
#include <string>
#include <vector>

#include "installer/helmswardn/model/Repository.h"
#include "installer/helmswardn/model/UpdateDate.h"
#include "pluginframework/PluginFramework.h"

namespace tessaband::helmswardn {

// Registry value names of the program and module entries.
inline constexpr const wchar_t kUpdateDateValue[] = L"update_date";
inline constexpr const wchar_t kVersionBeforeUpdateValue[] = L"version_before_update";

class Module {
 public:
  virtual ~Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  virtual std::wstring getName() const { return m_name; }
  virtual std::wstring getInstalledVersion() const { return m_installedVersion; }
  virtual std::wstring getVersion() const { return m_version; }
  virtual std::wstring getNewVersion() const { return m_newVersion; }
  virtual std::wstring getVersionBeforeUpdate() const { return m_versionBeforeUpdate; }
  virtual std::wstring getUpdateDate() const { return m_updateDate; }
  virtual void setNewVersion(const std::wstring& version);

  // The base steps: install, uninstall and stop do nothing and succeed.
  virtual bool install(const std::shared_ptr<UpdateDate>& date);
  virtual bool uninstall();
  virtual bool stop();
  // Tells the service of the update when the installed version is older than the version, then
  // records "version_before_update" and "update_date". Equal or newer: true, nothing sent; versions
  // that cannot be compared, a null date: false.
  virtual bool update(const std::shared_ptr<UpdateDate>& date);

 protected:
  Module(std::wstring name, std::wstring installedVersion, std::wstring version, std::wstring newVersion,
         std::wstring versionBeforeUpdate, std::wstring updateDate, std::shared_ptr<Repository> repository,
         plugin::PluginFrameworkForN* framework);

  const std::shared_ptr<Repository>& repository() const { return m_repository; }
  plugin::PluginFrameworkForN* framework() const { return m_framework; }

 private:
  std::wstring m_name;
  std::wstring m_installedVersion;
  std::wstring m_version;
  std::wstring m_newVersion;
  std::wstring m_versionBeforeUpdate;
  std::wstring m_updateDate;
  std::shared_ptr<Repository> m_repository;
  plugin::PluginFrameworkForN* m_framework;
};

// A plug-in of the service.
class PluginModule : public Module {
 public:
  // Null for an empty name, a null repository or a null framework.
  static std::unique_ptr<PluginModule> create(const std::wstring& name, const std::wstring& installedVersion,
                                              const std::wstring& version, const std::wstring& newVersion,
                                              const std::wstring& versionBeforeUpdate,
                                              const std::wstring& updateDate,
                                              const std::wstring& installDirectory,
                                              std::shared_ptr<Repository> repository,
                                              plugin::PluginFrameworkForN* framework);

  // POST "/system/plugin/" with the install folder (made canonical); when the service's plug-in
  // table then holds the module, "update_date".
  bool install(const std::shared_ptr<UpdateDate>& date) override;
  // Removes "version_before_update" and "update_date", then DELETE "/system/plugin/".
  bool uninstall() override;
  // Stops the module's process of every user that runs it; the outcome of the last user's stop
  // (true when nobody runs it).
  bool stop() override;
  // The users who run the module; empty on error or time-out.
  std::vector<std::wstring> getActiveUserList();

  std::wstring getInstallDirectory() const { return m_installDirectory; }

 private:
  PluginModule(std::wstring name, std::wstring installedVersion, std::wstring version,
               std::wstring newVersion, std::wstring versionBeforeUpdate, std::wstring updateDate,
               std::wstring installDirectory, std::shared_ptr<Repository> repository,
               plugin::PluginFrameworkForN* framework);

  std::wstring m_installDirectory;
};

// The main program: only its registry entries are written or removed; the service is not told.
class ManagerModule : public Module {
 public:
  // Null for an empty name or version, a null repository or a null framework.
  static std::unique_ptr<ManagerModule> create(const std::wstring& name, const std::wstring& installedVersion,
                                               const std::wstring& version, const std::wstring& newVersion,
                                               const std::wstring& versionBeforeUpdate,
                                               const std::wstring& updateDate,
                                               std::shared_ptr<Repository> repository,
                                               plugin::PluginFrameworkForN* framework);

  bool install(const std::shared_ptr<UpdateDate>& date) override;
  bool uninstall() override;

 private:
  using Module::Module;
};

}  // namespace tessaband::helmswardn

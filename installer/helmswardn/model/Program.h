#pragma once
// One program of the product, made of modules, and the rows of the program lists.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "installer/helmswardn/model/Module.h"
#include "installer/helmswardn/model/Repository.h"
#include "installer/helmswardn/model/UpdateDate.h"

namespace tessaband::helmswardn {

class Program {
 public:
  // Null for an empty name, a null repository or no modules.
  static std::unique_ptr<Program> create(const std::wstring& name, const std::wstring& installedVersion,
                                         const std::wstring& version, const std::wstring& newVersion,
                                         const std::wstring& versionBeforeUpdate,
                                         const std::wstring& updateDate,
                                         std::shared_ptr<Repository> repository,
                                         std::vector<std::shared_ptr<Module>> modules);
  virtual ~Program() = default;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  virtual std::wstring getName() const { return m_name; }
  virtual std::wstring getInstalledVersion() const { return m_installedVersion; }
  virtual std::wstring getVersion() const { return m_version; }
  virtual std::wstring getNewVersion() const { return m_newVersion; }
  virtual std::wstring getVersionBeforeUpdate() const { return m_versionBeforeUpdate; }
  virtual std::wstring getUpdateDate() const { return m_updateDate; }
  virtual void setNewVersion(const std::wstring& version);

  // A program already installed is updated instead; otherwise every module is installed, then
  // "update_date" written.
  virtual bool install(const std::shared_ptr<UpdateDate>& date);
  // Removes the program's values, then uninstalls the modules.
  virtual bool uninstall();
  virtual bool stop();
  // From an older installed version: installs new modules and updates the others, then writes
  // "version_before_update" and "update_date".
  virtual bool update(const std::shared_ptr<UpdateDate>& date);

  const std::vector<std::shared_ptr<Module>>& modules() const { return m_modules; }

 private:
  Program(std::vector<std::shared_ptr<Module>> modules, std::wstring name, std::wstring installedVersion,
          std::wstring version, std::wstring newVersion, std::wstring versionBeforeUpdate,
          std::wstring updateDate, std::shared_ptr<Repository> repository);

  std::vector<std::shared_ptr<Module>> m_modules;
  std::wstring m_name;
  std::wstring m_installedVersion;
  std::wstring m_version;
  std::wstring m_newVersion;
  std::wstring m_versionBeforeUpdate;
  std::wstring m_updateDate;
  std::shared_ptr<Repository> m_repository;
};

// One row of a program list as the screens show it; made once, then only read.
class ProgramInfo {
 public:
  ProgramInfo(std::wstring nameKey, std::wstring version, std::wstring updateDate,
              std::wstring descriptionKey, std::wstring newVersion, std::uint32_t updateState)
      : update_state(updateState),
        m_nameKey(std::move(nameKey)),
        m_version(std::move(version)),
        m_updateDate(std::move(updateDate)),
        m_descriptionKey(std::move(descriptionKey)),
        m_newVersion(std::move(newVersion)) {}
  virtual ~ProgramInfo() = default;

  std::wstring getNameKey() const { return m_nameKey; }
  std::wstring getVersion() const { return m_version; }
  std::wstring getUpdateDate() const { return m_updateDate; }
  std::wstring getDescriptionKey() const { return m_descriptionKey; }
  std::wstring getNewVersion() const { return m_newVersion; }

  // An UpdateState value.
  const std::uint32_t update_state;

 private:
  std::wstring m_nameKey;
  std::wstring m_version;
  std::wstring m_updateDate;
  std::wstring m_descriptionKey;
  std::wstring m_newVersion;
};

}  // namespace tessaband::helmswardn

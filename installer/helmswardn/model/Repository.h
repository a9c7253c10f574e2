#pragma once
// The main program's lasting state in the registry: the product's version and program list, the
// outcome of the last install and update, the user's settings, two flags of the automatic update,
// and per program and per module the entries of the last update. Every value lives in the product
// key, HKLM "Software\MARVU\MarvuKivaloModules\<name>\" (program entries below "programs\<program>\",
// module entries below "modules\<module>\").
//
// Encodings: REG_SZ values are the UTF-16LE code units of the text without a terminating NUL;
// REG_DWORD values are four bytes, little-endian, flags stored as 1 or 0. Nothing is cached: every
// read and write goes to the registry at once. Writing HKLM needs root; any other account reads
// empty texts and zeros and every write answers false.
#include <cstdint>
#include <memory>
#include <string>

#include "common/RegistryUtl.h"

namespace tessaband::helmswardn {

class Repository {
 public:
  // Value names.
  static constexpr const wchar_t kProgramList[] = L"program_list";
  static constexpr const wchar_t kVersion[] = L"version";
  static constexpr const wchar_t kInstallResult[] = L"install_result";
  static constexpr const wchar_t kUpdateResult[] = L"update_result";
  static constexpr const wchar_t kAutoUpdateSetting[] = L"auto_update_setting";
  static constexpr const wchar_t kUpdatableDriversNotificationSetting[] =
      L"updatable_drivers_notification_setting";
  static constexpr const wchar_t kLogTransmissionSetting[] = L"log_transmission_setting";
  static constexpr const wchar_t kExistUpdate[] = L"exist_update";
  static constexpr const wchar_t kNotLaunchedSinceLastUpdated[] = L"not_launched_since_last_updated";
  // Sub keys of the program and module entries.
  static constexpr const wchar_t kProgramsKey[] = L"programs";
  static constexpr const wchar_t kModulesKey[] = L"modules";

  // The repository of the product `name`; null for an empty name or when building fails.
  static std::unique_ptr<Repository> create(const std::wstring& name);

  virtual ~Repository() = default;

  virtual bool writeProgramList(const std::wstring& text);
  virtual std::wstring readProgramList();
  virtual bool writeTessabandVersion(const std::wstring& version);
  virtual std::wstring readTessabandVersion();
  // Written durably: true only once the value survives a power loss.
  virtual bool writeInstallResult(bool result);
  virtual bool writeUpdateResult(bool result);
  // False for an empty text, which is not written.
  virtual bool writeAutoUpdateSetting(const std::wstring& setting);
  virtual std::wstring readAutoUpdateSetting();
  virtual bool writeUpdatableDriversNotificationSetting(std::wstring setting);
  virtual std::wstring readUpdatableDriversNotificationSetting();
  virtual bool existUpdatableDriversNotificationSetting();
  virtual bool writeLogTransmissionSetting(bool agreed);
  // The stored number; 0 when missing, empty or not a REG_DWORD.
  virtual std::uint32_t readLogTransmissionSetting();
  virtual bool existLogTransmissionSetting();
  virtual bool writeExistUpdate();
  // True only for a REG_DWORD holding 1.
  virtual bool readExistUpdate();
  virtual bool deleteExistUpdate();
  virtual bool writeNotLaunchedSinceLastUpdated();
  virtual bool readNotLaunchedSinceLastUpdated();
  virtual bool deleteNotLaunchedSinceLastUpdated();
  // Deletes "Software\MARVU\MarvuKivaloModules" under HKCU and HKLM. Always true.
  virtual bool removeModulesRegistry();
  // The same two deletions, then the service's key "SYSTEM\CurrentControlSet\services\MarvuKivalo"
  // in HKLM. True when all three keys are gone (a key that was not there counts as gone); false
  // when a deletion failed.
  virtual bool removeAllRegistry();
  virtual bool writeProgramEntry(const std::wstring& program, const std::wstring& valueName,
                                 const std::wstring& text);
  virtual std::wstring readProgramEntry(const std::wstring& program, const std::wstring& valueName);
  virtual bool deleteProgramEntry(const std::wstring& program, const std::wstring& valueName);
  virtual bool writeModuleEntry(const std::wstring& module, const std::wstring& valueName,
                                const std::wstring& text);
  virtual std::wstring readModuleEntry(const std::wstring& module, const std::wstring& valueName);
  virtual bool deleteModuleEntry(const std::wstring& module, const std::wstring& valueName);

 protected:
  explicit Repository(const std::wstring& name);

 private:
  bool writeText(const std::wstring& valueName, const std::wstring& text) const;
  bool writeNumber(const std::wstring& valueName, std::uint32_t number, bool flush) const;
  // The stored REG_DWORD, 0 when missing, empty or of another type.
  std::uint32_t readNumber(const std::wstring& valueName) const;
  bool exists(const std::wstring& valueName) const;

  std::shared_ptr<RegistryUtl> m_key;
  std::wstring m_name;
};

}  // namespace tessaband::helmswardn

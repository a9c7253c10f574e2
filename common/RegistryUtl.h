#pragma once
// One registry key, named by its root and sub-key path, with the few operations the service needs
// for its plug-in table and the main program for its settings. The record holds no open key; every operation
// is one transaction of the registry store (platform/registry.h). Nothing here logs; the callers do.
//
// Text crosses into the store as UTF-8 and back (key and value names); string values are written
// by the callers as UTF-16LE bytes (two bytes per code unit, no terminating NUL).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "service/shared/service_defs.h"

namespace tessaband {

class RegistryUtl {
 public:
  using RootKey = platform::registry::Hive;
  static constexpr RootKey HKEY_LOCAL_MACHINE = RootKey::LocalMachine;
  static constexpr RootKey HKEY_CURRENT_USER = RootKey::CurrentUser;

  static constexpr std::uint32_t REG_NONE = platform::registry::REG_NONE;
  static constexpr std::uint32_t REG_SZ = platform::registry::REG_SZ;
  static constexpr std::uint32_t REG_EXPAND_SZ = platform::registry::REG_EXPAND_SZ;
  static constexpr std::uint32_t REG_BINARY = platform::registry::REG_BINARY;
  static constexpr std::uint32_t REG_DWORD = platform::registry::REG_DWORD;
  static constexpr std::uint32_t REG_MULTI_SZ = platform::registry::REG_MULTI_SZ;
  static constexpr std::uint32_t REG_QWORD = platform::registry::REG_QWORD;

  // The service's name and its parameters key.
  static constexpr const auto& kServiceName = helmswardk::kInstalledServiceName;

  // The key below which the products keep their settings: "Software\MARVU\" + the service's
  // name + "Modules" ("MarvuKivaloModules"), in HKLM and (for older installations) in HKCU.
  static constexpr const wchar_t kVendorKey[] = L"Software\\MARVU\\";
  static constexpr const wchar_t kModulesKeyName[] = L"MarvuKivaloModules";

  // Kinds of the values that enumerateValues lists.
  static constexpr std::uint32_t KIND_STRING = 0;        // REG_SZ
  static constexpr std::uint32_t KIND_DWORD = 1;         // REG_DWORD
  static constexpr std::uint32_t KIND_QWORD = 2;         // REG_QWORD
  static constexpr std::uint32_t KIND_NONE = 3;          // REG_NONE
  static constexpr std::uint32_t KIND_MULTI_STRING = 4;  // REG_MULTI_SZ
  static constexpr std::uint32_t KIND_BINARY = 5;        // REG_BINARY

  struct ValueInfo {
    std::wstring name;
    std::uint32_t kind = KIND_STRING;
  };

  // subKey: backslash-separated; a backslash is appended when it does not end with one.
  RegistryUtl(RootKey root, std::wstring subKey);

  // The settings key of one product: HKLM "Software\MARVU\MarvuKivaloModules\" + name + "\".
  explicit RegistryUtl(const std::wstring& productName);

  // HKLM SYSTEM\CurrentControlSet\services\MarvuKivalo\Parameters\ .
  static RegistryUtl createServiceParametersKey();

  // Same root, sub-key path + name + "\".
  RegistryUtl createSubKey(const std::wstring& name) const;

  // Writes the value with exactly these bytes, creating the key and its parents. True on success.
  // With flush, true only once the value is on the disk (it survives a power loss).
  bool set(const std::wstring& valueName, std::uint32_t type, const std::vector<std::uint8_t>& bytes,
           bool flush = false) const;

  // Deletes the value. True in every case: also when the key or the value does not exist, or the
  // deletion failed.
  bool deleteValue(const std::wstring& valueName) const;

  // The key's values of the six listed kinds, by name (as stored; the map compares exactly).
  // Values of other types (REG_EXPAND_SZ among them) and names of 260 UTF-16 code units or more
  // are left out. Does not create the key; a missing key gives an empty map.
  std::map<std::wstring, ValueInfo> enumerateValues() const;

  // Reads the value. A missing key is created (empty) by the read. True when the value exists; a
  // value of size 0 gives true with `bytes` untouched. A missing value gives false.
  bool get(const std::wstring& valueName, std::uint32_t& type, std::vector<std::uint8_t>& bytes) const;

  // A REG_SZ value as text: its bytes taken as UTF-16 code units (an odd last byte dropped), every
  // unit kept, a stored terminating NUL included. Empty when the read fails, the value is empty or
  // is of another type.
  std::wstring getString(const std::wstring& valueName) const;

  // True when the value exists (of any type). Neither the key nor the value is created; a missing
  // key gives false.
  bool existRegistryKey(const std::wstring& valueName) const;

  // Deletes the named sub-key with all its sub-keys and values. True when it is gone afterwards
  // (also when it did not exist); false when the deletion failed (no right to write the hive, the
  // store failed, a malformed or empty name).
  bool remove(const std::wstring& subKeyName) const;

  // The names of the direct sub-keys in the store's order; names of 260 UTF-16 code units or more
  // are left out. Does not create the key; a missing key gives an empty list.
  std::vector<std::wstring> enumerateSubKeys() const;

  RootKey getRootKey() const { return m_root; }
  const std::wstring& getSubKey() const { return m_subKey; }

 private:
  RootKey m_root;
  std::wstring m_subKey;
};

}  // namespace tessaband

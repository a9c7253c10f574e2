/*
 * Stores the product's texts, numbers and flags as values of one registry key, and the texts of
 * single programs and modules in sub-keys below it. The named methods mostly pair a value name
 * with writeText(), writeNumber(), readNumber() or exists(), which convert between C++ values and
 * registry bytes. Numeric reads fall back to 0, so a flag that was never written reads as not set.
 * Removal does not go through m_key: it opens the registry roots afresh and also takes the
 * vendor's key away once that is empty.
 */
#include "installer/helmswardn/model/Repository.h"

#include <vector>

#include "common/Logging.h"
#include "common/StringUtl.h"
#include "platform/registry.h"

namespace tessaband::helmswardn {

namespace {

// Each UTF-16 unit becomes two bytes, low byte first: "A" (0x0041) gives 41 00. A character
// outside the basic plane is two units and so takes four bytes.
std::vector<std::uint8_t> textBytes(const std::wstring& text) {
  std::u16string units = StringUtl::toUtf16(text);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t u : units) {
    bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return bytes;
}

// Shifting makes the byte order independent of the machine: 300 (0x0000012C) gives 2C 01 00 00.
// readNumber() reverses this.
std::vector<std::uint8_t> numberBytes(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>((n >> 8) & 0xFF),
          static_cast<std::uint8_t>((n >> 16) & 0xFF), static_cast<std::uint8_t>(n >> 24)};
}

// Removes the vendor's key "Software\MARVU" of one root when nothing is left below it: no sub-key
// and no value (another product's entries keep it).
void removeEmptyVendorKey(RegistryUtl::RootKey root) {
  namespace reg = platform::registry;
  const reg::Store store(root);
  const std::string vendor = "Software\\MARVU";
  std::vector<std::string> keys;
  std::vector<reg::Value> values;
  // A listing that fails counts like one that found something: the key is kept unless both
  // listings prove it empty, because deleteTree() would take everything below it along.
  if (store.listSubKeys(vendor, keys) != reg::Status::Ok || !keys.empty()) return;
  if (store.listValues(vendor, values) != reg::Status::Ok || !values.empty()) return;
  store.deleteTree(vendor);
}

// Removes "Software\MARVU\MarvuKivaloModules" of one root, and the vendor's key when it is empty
// then.
bool removeModulesKey(RegistryUtl::RootKey root) {
  const bool removed = RegistryUtl(root, RegistryUtl::kVendorKey).remove(RegistryUtl::kModulesKeyName);
  // Has to follow the deletion above, since the modules key is itself a sub-key of the vendor's
  // key and would keep it from being empty. The outcome of this step is not part of the return
  // value.
  removeEmptyVendorKey(root);
  return removed;
}

}  // namespace

std::unique_ptr<Repository> Repository::create(const std::wstring& name) {
  if (name.empty()) return nullptr;
  try {
    // The constructor is protected, so std::make_unique could not reach it. An exception thrown
    // while building ends as null.
    return std::unique_ptr<Repository>(new Repository(name));
  } catch (...) {
    return nullptr;
  }
}

Repository::Repository(const std::wstring& name) : m_key(std::make_shared<RegistryUtl>(name)), m_name(name) {}

bool Repository::writeText(const std::wstring& valueName, const std::wstring& text) const {
  return m_key->set(valueName, RegistryUtl::REG_SZ, textBytes(text));
}

// `flush` is handed on to the registry call; the install and update results pass true, the other
// numbers false.
bool Repository::writeNumber(const std::wstring& valueName, std::uint32_t number, bool flush) const {
  return m_key->set(valueName, RegistryUtl::REG_DWORD, numberBytes(number), flush);
}

std::uint32_t Repository::readNumber(const std::wstring& valueName) const {
  std::uint32_t type = RegistryUtl::REG_NONE;
  std::vector<std::uint8_t> bytes;
  if (!m_key->get(valueName, type, bytes) || bytes.empty() || type != RegistryUtl::REG_DWORD) return 0;
  std::uint32_t n = 0;
  // Byte i lands at bit 8 * i, so 2C 01 00 00 gives 0x2C + 0x100 = 300. A value shorter than four
  // bytes fills only the low part, and bytes after the fourth are ignored.
  for (std::size_t i = 0; i < 4 && i < bytes.size(); ++i)
    n |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
  return n;
}

// Searches the names of the key's values instead of reading the value, so a stored 0 still counts
// as present, which readNumber() cannot tell from a missing one.
bool Repository::exists(const std::wstring& valueName) const {
  auto values = m_key->enumerateValues();
  bool found = values.find(valueName) != values.end();
  TB_LOG_INFO(valueName << L"=" << (found ? 1 : 0));
  return found;
}

bool Repository::writeProgramList(const std::wstring& text) { return writeText(kProgramList, text); }

std::wstring Repository::readProgramList() { return m_key->getString(kProgramList); }

bool Repository::writeTessabandVersion(const std::wstring& version) { return writeText(kVersion, version); }

std::wstring Repository::readTessabandVersion() {
  std::wstring text = m_key->getString(kVersion);
  TB_LOG_INFO(kVersion << L"=" << text);
  return text;
}

bool Repository::writeInstallResult(bool result) { return writeNumber(kInstallResult, result ? 1 : 0, true); }

bool Repository::writeUpdateResult(bool result) { return writeNumber(kUpdateResult, result ? 1 : 0, true); }

bool Repository::writeAutoUpdateSetting(const std::wstring& setting) {
  if (setting.empty()) return false;
  return writeText(kAutoUpdateSetting, setting);
}

std::wstring Repository::readAutoUpdateSetting() {
  std::wstring text = m_key->getString(kAutoUpdateSetting);
  TB_LOG_INFO(kAutoUpdateSetting << L"=" << text);
  return text;
}

// Unlike writeAutoUpdateSetting(), this does not refuse an empty text.
bool Repository::writeUpdatableDriversNotificationSetting(std::wstring setting) {
  return writeText(kUpdatableDriversNotificationSetting, setting);
}

std::wstring Repository::readUpdatableDriversNotificationSetting() {
  std::wstring text = m_key->getString(kUpdatableDriversNotificationSetting);
  TB_LOG_INFO(kUpdatableDriversNotificationSetting << L"=" << text);
  return text;
}

bool Repository::existUpdatableDriversNotificationSetting() {
  return exists(kUpdatableDriversNotificationSetting);
}

bool Repository::writeLogTransmissionSetting(bool agreed) {
  return writeNumber(kLogTransmissionSetting, agreed ? 1 : 0, false);
}

// 0 stands for a stored refusal as well as for a missing value; existLogTransmissionSetting()
// tells the two apart.
std::uint32_t Repository::readLogTransmissionSetting() {
  std::uint32_t n = readNumber(kLogTransmissionSetting);
  TB_LOG_INFO(kLogTransmissionSetting << L"=" << n);
  return n;
}

bool Repository::existLogTransmissionSetting() { return exists(kLogTransmissionSetting); }

// The flag is only ever written as 1; it is lowered by deleting the value with
// deleteExistUpdate(), not by writing 0.
bool Repository::writeExistUpdate() { return writeNumber(kExistUpdate, 1, false); }

bool Repository::readExistUpdate() {
  bool set = readNumber(kExistUpdate) == 1;
  TB_LOG_INFO(kExistUpdate << L"=" << (set ? 1 : 0));
  return set;
}

bool Repository::deleteExistUpdate() { return m_key->deleteValue(kExistUpdate); }

// Works like the flag above: raised by writing 1, lowered by deleting the value.
bool Repository::writeNotLaunchedSinceLastUpdated() {
  return writeNumber(kNotLaunchedSinceLastUpdated, 1, false);
}

bool Repository::readNotLaunchedSinceLastUpdated() {
  bool set = readNumber(kNotLaunchedSinceLastUpdated) == 1;
  TB_LOG_INFO(kNotLaunchedSinceLastUpdated << L"=" << (set ? 1 : 0));
  return set;
}

bool Repository::deleteNotLaunchedSinceLastUpdated() {
  return m_key->deleteValue(kNotLaunchedSinceLastUpdated);
}

// Both deletions are tried and their results dropped; a caller who has to know about a failure
// needs removeAllRegistry().
bool Repository::removeModulesRegistry() {
  removeModulesKey(RegistryUtl::HKEY_CURRENT_USER);
  removeModulesKey(RegistryUtl::HKEY_LOCAL_MACHINE);
  return true;
}

bool Repository::removeAllRegistry() {
  // Each result goes into its own variable before they are combined. Joining the calls themselves
  // with && would stop at the first failure and leave the remaining keys untouched.
  bool user = removeModulesKey(RegistryUtl::HKEY_CURRENT_USER);
  bool machine = removeModulesKey(RegistryUtl::HKEY_LOCAL_MACHINE);
  bool service = RegistryUtl(RegistryUtl::HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\services\\")
                     .remove(RegistryUtl::kServiceName);
  return user && machine && service;
}

// Goes down from the product key one level at a time, first to "programs" and then to the
// program's own key, and sets the value there.
bool Repository::writeProgramEntry(const std::wstring& program, const std::wstring& valueName,
                                   const std::wstring& text) {
  return m_key->createSubKey(kProgramsKey)
      .createSubKey(program)
      .set(valueName, RegistryUtl::REG_SZ, textBytes(text));
}

// Takes the same createSubKey() path as the write, so both address the same key.
std::wstring Repository::readProgramEntry(const std::wstring& program, const std::wstring& valueName) {
  std::wstring text = m_key->createSubKey(kProgramsKey).createSubKey(program).getString(valueName);
  TB_LOG_INFO(L"program_name=" << program << L" " << valueName << L"=" << text);
  return text;
}

bool Repository::deleteProgramEntry(const std::wstring& program, const std::wstring& valueName) {
  return m_key->createSubKey(kProgramsKey).createSubKey(program).deleteValue(valueName);
}

// Modules have a branch of their own, so a program and a module with the same name do not share
// entries.
bool Repository::writeModuleEntry(const std::wstring& module, const std::wstring& valueName,
                                  const std::wstring& text) {
  return m_key->createSubKey(kModulesKey)
      .createSubKey(module)
      .set(valueName, RegistryUtl::REG_SZ, textBytes(text));
}

std::wstring Repository::readModuleEntry(const std::wstring& module, const std::wstring& valueName) {
  std::wstring text = m_key->createSubKey(kModulesKey).createSubKey(module).getString(valueName);
  TB_LOG_INFO(L"module_name=" << module << L" " << valueName << L"=" << text);
  return text;
}

// Asks for the deletion of one value; the module's sub-key is not removed here.
bool Repository::deleteModuleEntry(const std::wstring& module, const std::wstring& valueName) {
  return m_key->createSubKey(kModulesKey).createSubKey(module).deleteValue(valueName);
}

}  // namespace tessaband::helmswardn

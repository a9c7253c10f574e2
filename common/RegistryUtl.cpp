/*
 * Works on one registry key, held as a root and a sub-key path, and makes a fresh reg::Store for
 * that root in each operation. Paths and names are first turned into strict UTF-8, and text that
 * has no such form ends the operation before the store is asked. The operations that reach the
 * store let no exception out: it ends, like a store failure, in false or an empty result, while
 * deleteValue answers true regardless. getString builds on get, and the ways to make a key all end
 * in the two-argument constructor, which settles the form of the path.
 */
#include "common/RegistryUtl.h"

#include "common/StringUtl.h"

namespace tessaband {

namespace reg = platform::registry;

namespace {

// Fails on a surrogate or a value above 10FFFF, so a name that cannot be written exactly is
// refused rather than altered.
bool narrow(const std::wstring& text, std::string& out) { return StringUtl::tryToUtf8(text, out); }

}  // namespace

RegistryUtl::RegistryUtl(RootKey root, std::wstring subKey) : m_root(root), m_subKey(std::move(subKey)) {
  // createSubKey and remove append a name directly and rely on this backslash. The empty test must
  // come first, since back() on an empty string is undefined; an empty sub-key becomes a lone
  // backslash.
  if (m_subKey.empty() || m_subKey.back() != L'\\') m_subKey.push_back(L'\\');
}

RegistryUtl::RegistryUtl(const std::wstring& productName)
    : RegistryUtl(HKEY_LOCAL_MACHINE,
                  std::wstring(kVendorKey) + kModulesKeyName + L"\\" + productName + L"\\") {}

RegistryUtl RegistryUtl::createServiceParametersKey() {
  return RegistryUtl(HKEY_LOCAL_MACHINE, std::wstring(L"SYSTEM\\CurrentControlSet\\services\\") +
                                             kServiceName + L"\\Parameters\\");
}

RegistryUtl RegistryUtl::createSubKey(const std::wstring& name) const {
  return RegistryUtl(m_root, m_subKey + name + L"\\");
}

bool RegistryUtl::set(const std::wstring& valueName, std::uint32_t type,
                      const std::vector<std::uint8_t>& bytes, bool flush) const {
  try {
    std::string path, name;
    if (!narrow(m_subKey, path) || !narrow(valueName, name)) return false;
    return reg::Store(m_root).setValue(path, name, type, bytes, flush) == reg::Status::Ok;
  } catch (...) {
    return false;
  }
}

bool RegistryUtl::deleteValue(const std::wstring& valueName) const {
  try {
    std::string path, name;
    if (narrow(m_subKey, path) && narrow(valueName, name)) reg::Store(m_root).deleteValue(path, name);
  } catch (...) {
  }
  return true;
}

std::map<std::wstring, RegistryUtl::ValueInfo> RegistryUtl::enumerateValues() const {
  std::map<std::wstring, ValueInfo> out;
  try {
    std::string path;
    if (!narrow(m_subKey, path)) return out;
    std::vector<reg::Value> values;
    if (reg::Store(m_root).listValues(path, values) != reg::Status::Ok) return out;
    for (const reg::Value& v : values) {
      std::uint32_t kind;
      switch (v.type) {
        case REG_SZ:
          kind = KIND_STRING;
          break;
        case REG_DWORD:
          kind = KIND_DWORD;
          break;
        case REG_QWORD:
          kind = KIND_QWORD;
          break;
        case REG_NONE:
          kind = KIND_NONE;
          break;
        case REG_MULTI_SZ:
          kind = KIND_MULTI_STRING;
          break;
        case REG_BINARY:
          kind = KIND_BINARY;
          break;
        default:
          // Goes on with the next value of the loop, so kind is never read without having been
          // set.
          continue;
      }
      std::wstring name = StringUtl::fromUtf8(v.name);
      // fromUtf8 gives an empty text both for an empty name and for invalid bytes. Only the second
      // is left out; a value whose name is really empty stays in the table.
      if (name.empty() && !v.name.empty()) continue;
      // Counts UTF-16 units, not elements: 259 pass, and 130 characters above FFFF already make
      // 260 and are left out.
      if (StringUtl::utf16Length(name) >= 260) continue;
      out.emplace(name, ValueInfo{name, kind});
    }
  } catch (...) {
    // A throw half way drops what was gathered, so the caller never gets a partial table.
    out.clear();
  }
  return out;
}

bool RegistryUtl::get(const std::wstring& valueName, std::uint32_t& type,
                      std::vector<std::uint8_t>& bytes) const {
  try {
    std::string path, name;
    if (!narrow(m_subKey, path) || !narrow(valueName, name)) return false;
    reg::Value value;
    if (reg::Store(m_root).getValue(path, name, value, true) != reg::Status::Ok) return false;
    type = value.type;
    // The type is set even when the value has no data, but bytes then keeps its old content. A
    // caller has to pass an empty vector, as getString does, to recognise an empty value.
    if (!value.data.empty()) bytes = std::move(value.data);
    return true;
  } catch (...) {
    return false;
  }
}

bool RegistryUtl::existRegistryKey(const std::wstring& valueName) const {
  try {
    std::string path, name;
    if (!narrow(m_subKey, path) || !narrow(valueName, name)) return false;
    reg::Value value;
    return reg::Store(m_root).getValue(path, name, value, false) == reg::Status::Ok;
  } catch (...) {
    return false;
  }
}

std::wstring RegistryUtl::getString(const std::wstring& valueName) const {
  try {
    std::uint32_t type = REG_NONE;
    std::vector<std::uint8_t> bytes;
    if (!get(valueName, type, bytes) || bytes.empty() || type != REG_SZ) return std::wstring();
    std::u16string units;
    units.reserve(bytes.size() / 2);
    // Low byte first: 41 00 gives U+0041. With 5 bytes the loop runs for i = 0 and 2 and leaves
    // the fifth unread.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
      units.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    return StringUtl::fromUtf16(units);
  } catch (...) {
    return std::wstring();
  }
}

bool RegistryUtl::remove(const std::wstring& subKeyName) const {
  try {
    std::string path;
    // With an empty name the path would be this key itself, and deleteTree would be aimed at the
    // whole of it.
    if (subKeyName.empty() || !narrow(m_subKey + subKeyName, path)) return false;
    reg::Status s = reg::Store(m_root).deleteTree(path);
    return s == reg::Status::Ok || s == reg::Status::NotFound;
  } catch (...) {
    return false;
  }
}

std::vector<std::wstring> RegistryUtl::enumerateSubKeys() const {
  std::vector<std::wstring> out;
  try {
    std::string path;
    if (!narrow(m_subKey, path)) return out;
    std::vector<std::string> names;
    if (reg::Store(m_root).listSubKeys(path, names) != reg::Status::Ok) return out;
    for (const std::string& name : names) {
      std::wstring w = StringUtl::fromUtf8(name);
      // Unlike in enumerateValues, an empty text is skipped whatever its cause.
      if (w.empty() || StringUtl::utf16Length(w) >= 260) continue;
      out.push_back(std::move(w));
    }
  } catch (...) {
    out.clear();
  }
  return out;
}

}  // namespace tessaband

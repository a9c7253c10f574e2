/*
 * Translates between numeric SID types, binary SIDs and local account names, and answers a few
 * fixed questions about the system. A built-in name is found in two steps: getWellKnownSid builds
 * and caches the SID, then actGetLookupAccountForSID takes its bytes apart and asks the platform's
 * account functions for the name. makeSid and parseSid are inverses, so a change to the byte
 * layout must be made in both. Exceptions caught during lookups become empty strings, null or
 * false.
 */
#include "common/SystemInfo.h"

#include <cerrno>

#include "common/Logging.h"
#include "common/StringUtl.h"
#include "platform/accounts.h"
#include "platform/folders.h"

namespace accounts = tessaband::platform::accounts;

namespace {

// S-1-<authority>-<sub authorities...>
SystemInfo::Sid makeSid(std::uint64_t authority, std::initializer_list<std::uint32_t> subs) {
  SystemInfo::Sid sid;
  sid.push_back(1);
  sid.push_back(static_cast<std::uint8_t>(subs.size()));
  // The authority goes high byte first, unlike the sub-authorities below, which go low byte first.
  // makeSid(5, {32, 544}) gives 01 02, then 00 00 00 00 00 05, then 20 00 00 00 and 20 02 00 00:
  // 16 bytes.
  for (int i = 5; i >= 0; --i) sid.push_back(static_cast<std::uint8_t>((authority >> (8 * i)) & 0xFF));
  for (std::uint32_t s : subs)
    for (int i = 0; i < 4; ++i) sid.push_back(static_cast<std::uint8_t>((s >> (8 * i)) & 0xFF));
  return sid;
}

// Splits a SID into its authority and sub-authorities; false when the bytes are no SID.
bool parseSid(const SystemInfo::Sid& sid, std::uint64_t& authority, std::vector<std::uint32_t>& subs) {
  if (sid.size() < 8 || sid[0] != 1) return false;
  std::size_t count = sid[1];
  // The length must match the count exactly, which keeps the indexes below inside the vector: two
  // sub-authorities need 8 + 4 * 2 = 16 bytes. A rejected SID leaves both outputs untouched.
  if (sid.size() != 8 + 4 * count) return false;
  authority = 0;
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | sid[static_cast<std::size_t>(i)];
  subs.clear();
  for (std::size_t k = 0; k < count; ++k) {
    std::size_t at = 8 + 4 * k;
    // Each byte is widened to unsigned 32 bits first, since 0x80 or more shifted by 24 would not
    // fit a signed int.
    subs.push_back(static_cast<std::uint32_t>(sid[at]) | (static_cast<std::uint32_t>(sid[at + 1]) << 8) |
                   (static_cast<std::uint32_t>(sid[at + 2]) << 16) |
                   (static_cast<std::uint32_t>(sid[at + 3]) << 24));
  }
  return true;
}

std::wstring wide(const std::string& text) { return StringUtl::fromUtf8(text); }

}  // namespace

SystemInfo::~SystemInfo() = default;

bool SystemInfo::getOSVersionInfo(std::uint32_t& majorVersion, std::uint32_t& minorVersion,
                                  std::uint32_t& buildNumber, std::wstring& servicePack,
                                  std::uint8_t& productType) {
  majorVersion = 10;
  minorVersion = 0;
  buildNumber = 0;
  servicePack.clear();
  productType = 1;
  return true;
}

std::wstring SystemInfo::getCommonAppDataPath() {
  try {
    std::filesystem::path folder = tessaband::platform::folders::commonAppDataFolder();
    if (folder.empty()) return std::wstring();
    // The size check keeps a bare "/" from being stripped to an empty string, which would mean
    // failure.
    std::string text = folder.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return wide(text);
  } catch (...) {
    return std::wstring();
  }
}

const SystemInfo::Sid* SystemInfo::getWellKnownSid(std::int32_t type) {
  try {
    auto it = m_sids.find(type);
    if (it != m_sids.end()) return &it->second;
    Sid sid;
    if (type == kWinLocalSystemSid)
      sid = makeSid(5, {18});
    else if (type == kWinBuiltinAdministratorsSid)
      sid = makeSid(5, {32, 544});
    else
      return nullptr;
    // Entries of a std::map stay in place when others are added, so pointers handed out earlier
    // remain usable.
    return &m_sids.emplace(type, std::move(sid)).first->second;
  } catch (...) {
    return nullptr;
  }
}

SystemInfo::Sid SystemInfo::unixUserSid(std::uint32_t uid) { return makeSid(22, {1, uid}); }
SystemInfo::Sid SystemInfo::unixGroupSid(std::uint32_t gid) { return makeSid(22, {2, gid}); }

std::wstring SystemInfo::actGetLookupAccountForSID(const Sid* sid) {
  TB_TRACE_IN();
  std::wstring name;
  try {
    std::uint64_t authority = 0;
    std::vector<std::uint32_t> subs;
    if (sid != nullptr && parseSid(*sid, authority, subs)) {
      // Built-in SIDs must match in full, so S-1-5-32-545 fits no branch and the name stays empty.
      // In S-1-22-1-1000 the second sub-authority, 1000, is the uid to look up.
      if (authority == 5 && subs == std::vector<std::uint32_t>{18}) {
        name = wide(accounts::localSystemName());
      } else if (authority == 5 && subs == std::vector<std::uint32_t>{32, 544}) {
        name = wide(accounts::administratorsGroupName());
      } else if (authority == 22 && subs.size() == 2 && subs[0] == 1) {
        name = wide(accounts::userName(static_cast<uid_t>(subs[1])));
      } else if (authority == 22 && subs.size() == 2 && subs[0] == 2) {
        name = wide(accounts::groupName(static_cast<gid_t>(subs[1])));
      }
    }
  } catch (...) {
    int error = errno;
    TB_LOG_ERROR(L"unknown error. GetLastError=" << error);
    return std::wstring();
  }
  TB_TRACE_OUT();
  return name;
}

std::wstring SystemInfo::actGetBuiltInName(std::int32_t type) {
  TB_TRACE_IN();
  std::wstring name;
  const Sid* sid = getWellKnownSid(type);
  if (sid != nullptr) name = actGetLookupAccountForSID(sid);
  TB_TRACE_OUT();
  return name;
}

std::wstring SystemInfo::getLocalSystemUserName() {
  return StringUtl::toLower(actGetBuiltInName(kWinLocalSystemSid));
}

std::wstring SystemInfo::getAdministratorsGroupName() {
  return actGetBuiltInName(kWinBuiltinAdministratorsSid);
}

namespace tessaband {
namespace UserInfoUtl {

bool isAdmin(const std::wstring& userName) {
  TB_TRACE_IN();
  if (userName.empty()) {
    TB_LOG_ERROR(L"logon_user is empty.");
    return false;
  }
  bool result = false;
  try {
    std::string name;
    // A name that cannot be converted to UTF-8 is not looked up; like an exception, it counts as
    // no administrator.
    if (StringUtl::tryToUtf8(userName, name)) result = accounts::isAdministrator(name);
  } catch (...) {
    result = false;
  }
  TB_TRACE_OUT();
  return result;
}

}  // namespace UserInfoUtl
}  // namespace tessaband

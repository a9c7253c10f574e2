#pragma once
// Facts about the machine and its accounts.
//
// On this platform LocalSystem is root and the built-in Administrators group is root plus the
// members of the configured Linux group (platform/accounts.h). Security identifiers keep their
// binary form, so code that passes them around stays as it is:
//   type 22 (WinLocalSystemSid)            S-1-5-18      -> the account of uid 0
//   type 26 (WinBuiltinAdministratorsSid)  S-1-5-32-544  -> the configured administrators group
// and the Unix accounts have the SIDs S-1-22-1-<uid> (users) and S-1-22-2-<gid> (groups).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class SystemInfo {
 public:
  // The bytes of a security identifier (revision, sub-authority count, 6-byte authority,
  // little-endian 32-bit sub-authorities).
  using Sid = std::vector<std::uint8_t>;

  static constexpr std::int32_t kWinLocalSystemSid = 22;
  static constexpr std::int32_t kWinBuiltinAdministratorsSid = 26;

  SystemInfo() = default;
  virtual ~SystemInfo();

  // The common application-data folder (created when missing), without a trailing "/".
  // Empty when it cannot be had. Does not log.
  std::wstring getCommonAppDataPath();

  // The SID of a well-known type from this object's cache, made and cached on first use; null for
  // a type this platform does not know (nothing is cached then). The pointer stays valid while the
  // object lives. Does not log.
  const Sid* getWellKnownSid(std::int32_t type);

  // The account name (no domain) of a SID on this machine; empty when it names no account.
  std::wstring actGetLookupAccountForSID(const Sid* sid);
  // getWellKnownSid, then actGetLookupAccountForSID; empty without a SID.
  std::wstring actGetBuiltInName(std::int32_t type);

  // The name of LocalSystem, lower-cased ("root").
  std::wstring getLocalSystemUserName();
  // The name of the Administrators group (the configured Linux group, "sudo" by default).
  std::wstring getAdministratorsGroupName();

  // The version of the system as the programs' Windows-version checks know it: always 10.0, build
  // 0, no service pack, product type 1 (workstation), whatever the kernel's version. The answer
  // chooses between forms that peers on the same machine must agree on (the proxy-password cipher),
  // so it never follows the kernel. Virtual so that tests can answer other versions. True; the
  // outputs are filled.
  virtual bool getOSVersionInfo(std::uint32_t& majorVersion, std::uint32_t& minorVersion,
                                std::uint32_t& buildNumber, std::wstring& servicePack,
                                std::uint8_t& productType);

  // The SID of a Unix user or group (S-1-22-1-uid, S-1-22-2-gid).
  static Sid unixUserSid(std::uint32_t uid);
  static Sid unixGroupSid(std::uint32_t gid);

 private:
  std::map<std::int32_t, Sid> m_sids;
};

namespace tessaband {
namespace UserInfoUtl {

// True when the user (an account name, matched exactly) is root or a member of the
// Administrators group's Linux group (as primary or supplementary group). An empty name logs
// "logon_user is empty." and gives false.
bool isAdmin(const std::wstring& userName);

}  // namespace UserInfoUtl
}  // namespace tessaband

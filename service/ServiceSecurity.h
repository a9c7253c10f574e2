#pragma once
// The checks that stand between what a message says and what the service (running as root) does:
// whose identity a started process takes and which programs it runs.
#include <cstdint>
#include <optional>
#include <string>

namespace tessaband::plugin {
class Message;
}

namespace tessaband::helmswardk::security {

// Who put a request into the service's queue, as the kernel reported it.
// Who sent a request, resolved once per request (requesterOf).
struct Requester {
  std::uint32_t uid = 0;
  std::int32_t pid = 0;
  std::wstring account;  // the account name of uid (root's lower-cased LocalSystem name for 0)
  // Whether the account (never root) is a member of the Administrators group: looked up on the
  // first ask and kept for the rest of the request.
  bool administrator() const;

 private:
  mutable std::optional<bool> m_administrator;
};

// The requester behind the kernel's credentials of a message.
Requester requesterOf(std::uint32_t uid, std::int32_t pid);

// The code of a refusal (in the framework's domain); its details are "<resource> is not allowed
// for this account".
inline constexpr std::uint16_t kErrorNotAllowed = 403;

// Whether the requester may make this request to the service. registeredProcessId is the process
// registered for the request's source end point (0 when none). The one table of who may ask for what:
//   the plug-in table (install, update, uninstall), the plug-in list, the active-user list: root;
//   a process start or stop: root, or an account for its own user (never for root's);
//   autorun reservation and cancel (one value for the whole machine): root, or the source end
//   point's registered process of an Administrators member;
//   launch announcement: the announced process itself ("process_id" is the sending process, 0
//   never), standing for the end point's user; stop notice: the end point's registered process;
//   a "process_id" lent to a process start: a process of the sending account, or any from root.
// Everything else is allowed.
bool mayRequest(const plugin::Message& request, const Requester& requester,
                std::uint32_t registeredProcessId);

// The account name of the process's user (for root carrying a user's identity, that user); empty
// when the process cannot be read.
std::wstring processOwnerName(std::uint32_t processId);

// True when the process runs as the service's own account (root carrying no user's identity).
bool isServiceAccountProcess(std::uint32_t processId);

// Whether the account is a member of the Administrators group (whose plug-in instances run as
// root, with the elevated twin of their token).
bool isAdministratorAccount(const std::wstring& user);

// The lower-cased LocalSystem user name.
std::wstring localSystemUserName();

// Whether the process that a message names may lend its identity to a process the service starts:
// root (kernel uid 0) lends any; another account only a process of its own (running as that
// account, carrying no other identity). 0 lends nothing and is always allowed.
bool mayLendProcess(std::uint32_t processId, std::uint32_t senderUid);

// Whether an announcing process may stand for the end point's user: owned by that user, or by the
// service's account for the LocalSystem user and for an end point without a user.
bool mayRegisterAs(std::uint32_t processId, const std::wstring& user);

// The product's install tree: the folder above the service program's own folder.
std::wstring installRoot();

// Whether a plug-in's install folder and program may be used: absolute, canonical, inside the
// install tree, and the program and its plugin.json pass the trusted-path check. why says what failed.
bool isAllowedInstallFolder(const std::wstring& folder, std::wstring& why);
bool isAllowedProgram(const std::wstring& programPath, std::wstring& why);

}  // namespace tessaband::helmswardk::security

#pragma once
// The checks that stand between what a message says and what the service (running as root) does:
// who sent it, what it may ask of the service, whose identity a started process takes and which
// programs it runs.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "messaging/MessageQueue.h"

namespace tessaband::plugin {
class Message;
}

namespace tessaband::helmswardk {
class ProcessId;
}

namespace tessaband::helmswardk::security {

// What the rules ask about accounts and processes. The service asks the platform's account
// database and the kernel (platformAccounts()); the rules' tests fill in their own.
class Accounts {
 public:
  // The owner of a process: the uid it runs with, the account it speaks for (for root carrying a
  // user's identity, that user) and whether it carries such an identity.
  struct ProcessOwner {
    std::uint32_t uid = 0;
    std::wstring user;
    bool carriesIdentity = false;
  };

  virtual ~Accounts() = default;
  // The lower-cased name of LocalSystem, the service's own account.
  virtual std::wstring localSystemName() const = 0;
  // The account name of a uid as the account database gives it; empty when it has none.
  virtual std::wstring userName(std::uint32_t uid) const = 0;
  // Whether the account is a member of the Administrators group (whose plug-in instances run as
  // root, with the elevated twin of their token); false for LocalSystem and unknown accounts.
  virtual bool isAdministrator(std::uint32_t uid) const = 0;
  virtual bool isAdministrator(const std::wstring& user) const = 0;
  // The owner of a running process; nullopt when it cannot be read.
  virtual std::optional<ProcessOwner> ownerOf(std::uint32_t processId) const = 0;
  // The name of a data stream of the message whose file (in the temporary folders) another account
  // than uid owns; nullopt when none does.
  virtual std::optional<std::wstring> streamOfAnotherAccount(const plugin::Message& message,
                                                             std::uint32_t uid) const = 0;
};

// The platform's accounts and processes.
const Accounts& platformAccounts();

// Who put a message into the service's queue: the kernel's credentials, read once where the
// message arrives, with the account they name; every rule of the router decides from it.
class Requester {
 public:
  // The account is looked up here; the process is not pinned (requesterOf pins it).
  Requester(std::uint32_t uid, std::uint32_t gid, std::int32_t pid, const Accounts& accounts);
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int32_t pid = 0;
  // The sending process, pinned when the message arrived (null when it had ended by then, or for
  // a message whose rules do not concern it).
  std::shared_ptr<ProcessId> process;
  // The account name of uid (LocalSystem's name for 0); empty for a uid without an account.
  std::wstring account;
  bool isRoot() const { return uid == 0; }
  // Whether the account (never root) is a member of the Administrators group: looked up on the
  // first ask and kept for the rest of the record.
  bool administrator() const;
  // The credentials as the queue reported them.
  msg_queue::SenderCredentials credentials() const { return {uid, gid, pid}; }

 private:
  const Accounts* m_accounts;
  mutable std::optional<bool> m_administrator;
};

// The requester behind the queue's credentials. `pinProcess`: its process is pinned now (a
// request to the service, whose rules and registration concern the sending process; pinning costs
// system calls that no other message needs).
Requester requesterOf(const msg_queue::SenderCredentials& sender, bool pinProcess,
                      const Accounts& accounts = platformAccounts());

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
bool mayRequest(const plugin::Message& request, const Requester& requester, std::uint32_t registeredProcessId,
                const Accounts& accounts = platformAccounts());

// The lower-cased LocalSystem user name.
std::wstring localSystemUserName();

// Whether the process that a message names may lend its identity to a process the service starts:
// root (kernel uid 0) lends any; another account only a process of its own (running as that
// account, carrying no other identity). 0 lends nothing and is always allowed.
bool mayLendProcess(std::uint32_t processId, std::uint32_t senderUid,
                    const Accounts& accounts = platformAccounts());

// Whether an announcing process may stand for the end point's user: owned by that user, or by the
// service's account for the LocalSystem user and for an end point without a user.
bool mayRegisterAs(std::uint32_t processId, const std::wstring& user,
                   const Accounts& accounts = platformAccounts());

// The product's install tree: the folder above the service program's own folder.
std::wstring installRoot();

// Whether a plug-in's install folder and program may be used: absolute, canonical, inside the
// install tree, and the program and its plugin.json pass the trusted-path check. why says what failed.
bool isAllowedInstallFolder(const std::wstring& folder, std::wstring& why);
bool isAllowedProgram(const std::wstring& programPath, std::wstring& why);

}  // namespace tessaband::helmswardk::security

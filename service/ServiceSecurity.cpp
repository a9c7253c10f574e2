/*
 * Decides, from the sender's kernel credentials and the owners of running processes, which
 * requests the service carries out, and which folders and programs of the install tree it uses. A
 * message's sender first becomes a Requester, which mayRequest then weighs together with the
 * process registered for the source end point. Account and process questions go through an
 * Accounts object, so the same rules run against the platform or a substitute. The path checks
 * stand apart: they look at the file system and explain a refusal through why.
 */
#include "service/ServiceSecurity.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "common/StringUtl.h"
#include "common/SystemInfo.h"
#include "messaging/Message.h"
#include "platform/accounts.h"
#include "platform/install_tree.h"
#include "platform/process.h"
#include "platform/trusted_path.h"
#include "service/MessageDestination.h"
#include "service/ServiceDefs.h"

namespace tessaband::helmswardk::security {

namespace fs = std::filesystem;

namespace {

std::optional<platform::Token> tokenOf(std::uint32_t processId) {
  if (processId == 0) return std::nullopt;
  std::error_code ec;
  return platform::tokenOfProcess(static_cast<pid_t>(processId), ec);
}

// True when the path is absolute, free of ".", ".." and links, and lies below top.
bool isCanonicalBelow(const fs::path& path, const fs::path& top, std::wstring& why) {
  if (!path.is_absolute()) {
    why = L"not an absolute path";
    return false;
  }
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  // canonical needs an existing path, so a missing file is refused here too. A link makes real
  // differ from the normalized path; dots make the path differ from its own normal form, so
  // /a/b/../c fails although it may name /a/c.
  if (ec || real != path.lexically_normal() || path.lexically_normal() != path) {
    why = L"not a canonical path";
    return false;
  }
  // With top /opt/x, the path /opt/x/p gives p, while /opt/y gives ../y and is refused for its
  // first element.
  fs::path rel = real.lexically_relative(top);
  if (top.empty() || rel.empty() || *rel.begin() == "..") {
    why = L"outside the install tree";
    return false;
  }
  return true;
}

// A trailing slash would make a path differ from its canonical form, so /opt/x/ becomes /opt/x; a
// lone / is kept.
fs::path stripSlash(const std::wstring& p) {
  std::string s = StringUtl::toUtf8(p);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

}  // namespace

std::wstring localSystemUserName() {
  // Looked up on the first call and kept, so every later comparison uses the same name.
  static const std::wstring name = [] {
    std::wstring n = SystemInfo().getLocalSystemUserName();
    return n.empty() ? std::wstring(L"root") : n;
  }();
  return name;
}

namespace {

using plugin::Message;

class PlatformAccounts final : public Accounts {
 public:
  std::wstring localSystemName() const override { return localSystemUserName(); }
  std::wstring userName(std::uint32_t uid) const override {
    return StringUtl::fromUtf8(platform::accounts::userName(uid));
  }
  bool isAdministrator(std::uint32_t uid) const override {
    return uid != 0 && platform::accounts::isAdministrator(uid);
  }
  bool isAdministrator(const std::wstring& user) const override {
    std::string name;
    if (user.empty() || user == localSystemUserName()) return false;
    // A name that cannot be converted to UTF-8 counts as no administrator.
    return StringUtl::tryToUtf8(user, name) && platform::accounts::isAdministrator(name);
  }
  std::optional<ProcessOwner> ownerOf(std::uint32_t processId) const override {
    auto token = tokenOf(processId);
    if (!token) return std::nullopt;
    return ProcessOwner{token->uid, StringUtl::fromUtf8(token->userName), token->carriesIdentity()};
  }
  std::optional<std::wstring> streamOfAnotherAccount(const Message& message,
                                                     std::uint32_t uid) const override {
    std::wstring key;
    if (!message.namesDataStreamOfAnotherAccount(uid, &key)) return std::nullopt;
    return key;
  }
};

// Root carrying no user's identity.
bool isServiceAccountProcess(std::uint32_t processId, const Accounts& accounts) {
  auto owner = accounts.ownerOf(processId);
  // An owner that cannot be read counts as a no. The uid alone is not enough, because a root
  // process may speak for a user.
  return owner && owner->uid == 0 && !owner->carriesIdentity;
}

// Running as the account, carrying no other identity.
bool isProcessOfAccount(std::uint32_t processId, std::uint32_t uid, const Accounts& accounts) {
  auto owner = accounts.ownerOf(processId);
  return owner && owner->uid == uid && !owner->carriesIdentity;
}

std::uint32_t processIdOf(const Message& request) {
  if (request.getDataType(kKeyProcessId) != Message::DATA_INTEGER) return 0;
  auto id = request.getIntegerData(kKeyProcessId);
  // Values outside the range become 0, meaning no process, before the cast: 4294967297 would
  // otherwise be cut down to 1.
  return id > 0 && id <= 0x7fffffff ? static_cast<std::uint32_t>(id) : 0;
}

bool isOwnUser(const Message& request, const Requester& requester, const Accounts& accounts) {
  if (request.getDataType(kKeyUser) != Message::DATA_STRING) return true;  // refused by the handler
  const std::wstring user = request.getStringData(kKeyUser);
  // A uid without an account name matches nothing, because an empty user is refused first.
  return !user.empty() && user == requester.account && user != accounts.localSystemName() &&
         StringUtl::toLower(user) != L"root";
}

}  // namespace

const Accounts& platformAccounts() {
  static const PlatformAccounts accounts;
  return accounts;
}

// Keeps only the address of accounts, which must therefore outlive the requester and its copies.
Requester::Requester(std::uint32_t uid_, std::uint32_t gid_, std::int32_t pid_, const Accounts& accounts)
    : uid(uid_),
      gid(gid_),
      pid(pid_),
      account(uid_ == 0 ? accounts.localSystemName() : accounts.userName(uid_)),
      m_accounts(&accounts) {}

bool Requester::administrator() const {
  if (!m_administrator) m_administrator = uid != 0 && m_accounts->isAdministrator(uid);
  return *m_administrator;
}

Requester requesterOf(const msg_queue::SenderCredentials& sender, bool pinProcess, const Accounts& accounts) {
  Requester requester(sender.uid, sender.gid, sender.pid, accounts);
  if (pinProcess && sender.pid > 0)
    requester.process = std::make_shared<ProcessId>(static_cast<std::uint32_t>(sender.pid));
  return requester;
}

bool mayRegisterAs(std::uint32_t processId, const std::wstring& user, const Accounts& accounts) {
  // No process is claimed, so there is nothing to compare; a caller that requires one must refuse
  // 0 itself, as mayRequest does for announcements.
  if (processId == 0) return true;
  if (user.empty() || user == accounts.localSystemName()) return isServiceAccountProcess(processId, accounts);
  auto owner = accounts.ownerOf(processId);
  // Compares names, not uids, so a root process carrying this user's identity matches as well.
  return owner && !owner->user.empty() && owner->user == user;
}

bool mayLendProcess(std::uint32_t processId, std::uint32_t senderUid, const Accounts& accounts) {
  // Root is let through before the owner is read, so an unreadable owner stops only other senders.
  if (processId == 0 || senderUid == 0) return true;
  return isProcessOfAccount(processId, senderUid, accounts);
}

// The order of the rules matters: those for launch announcements come before the root shortcut and
// so bind root too, while the later ones concern other accounts only.
bool mayRequest(const Message& request, const Requester& requester, std::uint32_t registeredProcessId,
                const Accounts& accounts) {
  const std::wstring& resource = request.resource();
  const bool root = requester.isRoot();
  const auto sendingPid = static_cast<std::uint32_t>(requester.pid > 0 ? requester.pid : 0);

  if (resource == kResourceProcessLaunched) {
    if (request.method() == Message::METHOD_POST) {
      std::uint32_t announced = processIdOf(request);
      // Process 812 may announce 812 but not 900. The test for 0 is needed because an unknown
      // sender is also 0, and mayRegisterAs accepts 0.
      return announced != 0 && announced == sendingPid &&
             mayRegisterAs(announced, request.from().user(), accounts);
    }
    if (request.method() == Message::METHOD_DELETE)
      return sendingPid != 0 && sendingPid == registeredProcessId;
    return true;
  }
  if (root) return true;
  if (resource == kResourcePlugin || resource == kResourcePluginList || resource == kResourceActiveUserList)
    return false;
  if (resource == kResourceProcess) {
    if (request.method() != Message::METHOD_POST && request.method() != Message::METHOD_DELETE) return true;
    if (!isOwnUser(request, requester, accounts)) return false;
    if (request.method() == Message::METHOD_POST) {
      std::uint32_t lent = processIdOf(request);
      if (lent != 0 && !isProcessOfAccount(lent, requester.uid, accounts)) return false;
    }
    return true;
  }
  if (resource == kResourceAutorun)
    return sendingPid != 0 && sendingPid == registeredProcessId && requester.administrator();
  return true;
}

std::wstring installRoot() { return StringUtl::fromUtf8(platform::installTree().string()); }

bool isAllowedInstallFolder(const std::wstring& folder, std::wstring& why) {
  fs::path top = stripSlash(installRoot());
  fs::path dir = stripSlash(folder);
  // Location is settled first, so the trusted-path check only sees a canonical path; why is
  // written only on refusal.
  if (!isCanonicalBelow(dir, top, why)) return false;
  std::string reason;
  if (!platform::isTrustedPath((dir / "plugin.json").string(), reason, {top})) {
    why = L"plugin.json: " + StringUtl::fromUtf8(reason);
    return false;
  }
  return true;
}

bool isAllowedProgram(const std::wstring& programPath, std::wstring& why) {
  fs::path top = stripSlash(installRoot());
  fs::path program = stripSlash(programPath);
  if (!isCanonicalBelow(program, top, why)) return false;
  std::string reason;
  // Here the program file itself is checked, not the plugin.json beside it, so passing one of the
  // two functions does not imply passing the other.
  if (!platform::isTrustedPath(program.string(), reason, {top})) {
    why = StringUtl::fromUtf8(reason);
    return false;
  }
  return true;
}

}  // namespace tessaband::helmswardk::security

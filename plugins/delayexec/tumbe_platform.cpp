// The process control of the real platform: the awaited process pinned by a pidfd from the moment
// its identity is captured, the trusted-path check of the program, and its start as the awaited
// process's user (as root only for a member of the Administrators group).
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/Logging.h"
#include "common/StringUtl.h"
#include "platform/cmdline.h"
#include "platform/process.h"
#include "plugins/delayexec/tumbe.h"
#include "plugins/delayexec/tumbe_paths.h"

namespace tessaband::tumbe {

namespace {

class PlatformToken : public UserToken {
 public:
  PlatformToken(platform::Token token, platform::ProcessHandle process)
      : m_token(std::move(token)), m_process(std::move(process)) {}

  std::wstring userName() const override { return StringUtl::fromUtf8(m_token.userName); }
  bool isElevated() const override { return m_token.isElevated(); }

  const platform::Token& token() const { return m_token; }
  const platform::ProcessHandle& process() const { return m_process; }

 private:
  platform::Token m_token;
  platform::ProcessHandle m_process;
};

class PlatformProcessControl : public ProcessControl {
 public:
  explicit PlatformProcessControl(std::wstring installRoot) : m_installRoot(std::move(installRoot)) {}

  std::unique_ptr<UserToken> openProcessToken(std::uint32_t processId) override {
    if (processId == 0 || processId > static_cast<std::uint32_t>(INT32_MAX)) {
      return nullptr;
    }
    const auto pid = static_cast<pid_t>(processId);
    std::error_code ec;
    // Pin the process first: as long as the pin says it runs, the id cannot name another process,
    // so the identity read next is that of the pinned process.
    auto process = platform::ProcessHandle::open(pid, ec);
    if (!process.valid()) {
      return nullptr;
    }
    auto token = platform::tokenOfProcess(pid, ec);
    if (!token) {
      TB_LOG_ERROR(L"the identity of process " << processId << L" cannot be had: "
                                               << logging::widen(ec.message()));
      return nullptr;
    }
    if (!process.isRunning()) {
      return nullptr;
    }
    return std::make_unique<PlatformToken>(std::move(*token), std::move(process));
  }

  bool isProcessRunning(const UserToken& token) override {
    platform::reapFinishedChildren();
    const auto* own = dynamic_cast<const PlatformToken*>(&token);
    if (own == nullptr) {
      return true;  // not ours: unknown counts as running
    }
    return own->process().isRunning();
  }

  bool hasEnded(std::uint32_t processId) override {
    if (processId == 0 || processId > static_cast<std::uint32_t>(INT32_MAX)) return false;
    platform::reapFinishedChildren();
    std::error_code ec;
    auto process = platform::ProcessHandle::open(static_cast<pid_t>(processId), ec);
    if (!process.valid()) return ec == std::errc::no_such_process;
    return !process.isRunning();
  }

  bool isAllowedProgram(const std::wstring& path, std::string& why) override {
    return isAllowedProgramPath(path, why, m_installRoot);
  }

  bool createProcessAsUser(const std::wstring& path, const std::wstring& arguments, const UserToken& token,
                           std::uint32_t& processId, std::string& why) override {
    platform::reapFinishedChildren();
    const auto* own = dynamic_cast<const PlatformToken*>(&token);
    if (own == nullptr) {
      why = "foreign token";
      return false;
    }
    // The check again at the start: the registration's answer is long past.
    if (!isAllowedProgramPath(path, why, m_installRoot)) {
      return false;
    }
    std::string program;
    if (!StringUtl::tryToUtf8(path, program)) {
      why = "path has no UTF-8 form";
      return false;
    }
    std::vector<std::string> argv{program};
    for (const auto& word : platform::splitCommandLine(arguments)) {
      std::string narrow;
      if (!StringUtl::tryToUtf8(word, narrow)) {
        why = "argument has no UTF-8 form";
        return false;
      }
      argv.push_back(std::move(narrow));
    }

    // The awaited process's user; an administrator's program runs elevated (root carrying the
    // user's identity), everybody else's as the user.
    const platform::Token& captured = own->token();
    std::optional<platform::Token> user;
    std::optional<platform::Token> elevated;
    const platform::Token* use = &captured;
    if (captured.carriesIdentity()) {
      // Root carrying a user's identity stays root only for an administrator.
      std::error_code userEc;
      user = platform::tokenForUid(captured.userUid, userEc);
      if (!user) {
        why = "the awaited process's user is unknown: " + userEc.message();
        return false;
      }
      user->environment = captured.environment;
      user->sessionId = captured.sessionId;
      use = &*user;
    }
    if (!use->isElevated()) {
      elevated = platform::linkedToken(*use);
      if (elevated) {
        use = &*elevated;
      }
    }
    platform::StartOptions options;
    options.token = use;
    options.nullStandardStreams = true;
    // The program runs on by itself: it is no child of mtessdly, so nothing here waits to reap it.
    options.detach = true;
    std::error_code ec;
    auto pid = platform::startProcess(program, argv, options, ec);
    if (!pid) {
      why = ec.message();
      return false;
    }
    processId = static_cast<std::uint32_t>(*pid);
    TB_LOG_INFO(L"started as uid=" << use->uid << L" for user="
                                   << logging::toMaskedString(StringUtl::fromUtf8(use->userName)));
    return true;
  }

 private:
  std::wstring m_installRoot;  // empty: the folder above the program's own
};

}  // namespace

std::shared_ptr<ProcessControl> platformProcessControl(const std::wstring& installRoot) {
  if (!installRoot.empty()) return std::make_shared<PlatformProcessControl>(installRoot);
  static std::shared_ptr<ProcessControl> control = std::make_shared<PlatformProcessControl>(std::wstring());
  return control;
}

}  // namespace tessaband::tumbe

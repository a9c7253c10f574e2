/*
 * Starts programs under a chosen identity and answers questions about processes, session users and
 * free disk space. Each start first turns the path and arguments into a UTF-8 argument vector,
 * then settles on a token where one is asked for, and ends in `start`, the single place that calls
 * the platform's process start. Starts for a session's user or with another process's token pass
 * through `startAsUser`, which decides whether the program runs elevated. No state is kept here,
 * so the session table is read anew for each question. The exported functions turn an exception
 * from the platform layer into an ordinary result such as false, an empty value or "running".
 */
#include "common/ProcessUtl.h"

#include <algorithm>
#include <system_error>

#include "common/StringUtl.h"
#include "platform/cmdline.h"
#include "platform/sessions.h"
#include "platform/system.h"

namespace ProcessUtl {

namespace platform = tessaband::platform;

namespace {

// Gives each argument its own entry, so blanks and quotes inside one are passed on untouched. On
// false `argv` may hold only the first entries, so it must not be used then.
bool toArgv(const std::wstring& path, const std::vector<std::wstring>& arguments,
            std::vector<std::string>& argv) {
  argv.clear();
  std::string narrow;
  if (path.empty() || !StringUtl::tryToUtf8(path, narrow)) return false;
  argv.push_back(narrow);
  for (const std::wstring& a : arguments) {
    if (!StringUtl::tryToUtf8(a, narrow)) return false;
    argv.push_back(narrow);
  }
  return true;
}

// The argument vector of a command line built the way the string forms build it.
bool commandLineArgv(const std::wstring& path, const std::wstring& arguments,
                     std::vector<std::string>& argv) {
  std::wstring line;
  // A path with blanks is quoted here so that the split below can tell it from the arguments:
  // /opt/my app/run with -a b becomes "/opt/my app/run" -a b.
  if (!buildCommandLine(path, arguments, line)) return false;
  std::vector<std::wstring> words = platform::splitCommandLineWithProgram(line);
  // This check must come before `words.begin() + 1`, which is invalid on an empty vector.
  if (words.empty() || words[0].empty()) return false;
  std::vector<std::wstring> rest(words.begin() + 1, words.end());
  return toArgv(words[0], rest, argv);
}

// A null `token` asks for no other identity, and a null `pinned` for no process handle.
// `processId` is written only on success, so after a failure it keeps the caller's value.
bool start(const std::vector<std::string>& argv, const platform::Token* token, std::uint32_t& processId,
           platform::ProcessHandle* pinned) {
  if (argv.empty()) return false;
  platform::StartOptions options;
  options.token = token;
  options.pinned = pinned;
  std::error_code ec;
  std::optional<pid_t> pid = platform::startProcess(argv[0], argv, options, ec);
  if (!pid) return false;
  processId = static_cast<std::uint32_t>(*pid);
  return true;
}

bool startAsUser(const std::vector<std::string>& argv, const platform::Token& token, std::uint32_t& processId,
                 platform::ProcessHandle* pinned) {
  if (argv.empty()) return false;
  // An administrator's token runs elevated, as root carrying the user's identity, but only for a
  // program that no other account can have planted or changed; otherwise it runs as the user.
  std::string why;
  if (!token.isElevated()) {
    // A linked token is used only when the program path is trusted; in every other case the start
    // goes on with the plain token.
    if (std::optional<platform::Token> linked = platform::linkedToken(token)) {
      if (platform::isTrustedProgramPath(argv[0], why)) return start(argv, &*linked, processId, pinned);
    }
    return start(argv, &token, processId, pinned);
  }
  if (token.carriesIdentity() && !platform::isTrustedProgramPath(argv[0], why)) {
    // An elevated token of a user (captured from an elevated process) and a program that is not
    // trusted: the program runs as the user itself.
    std::error_code ec;
    std::optional<platform::Token> user = platform::tokenForUser(token.userName, ec);
    if (!user) return false;
    // The token made from the name replaces the captured one, so environment and session id are
    // carried over to keep the program in the same session. When no such token can be made, the
    // start fails rather than falling back to the elevated one.
    user->environment = token.environment;
    user->sessionId = token.sessionId;
    return start(argv, &*user, processId, pinned);
  }
  // Reached by an elevated token that carries no user identity, or by one whose program is
  // trusted.
  return start(argv, &token, processId, pinned);
}

// Fails when the user has no active session. The name must match the table's key exactly, case
// included.
bool inUserSession(const std::vector<std::string>& argv, const std::wstring& userName,
                   std::uint32_t& processId, platform::ProcessHandle* pinned) {
  const auto table = getActiveSessionUsers();
  auto it = table.find(userName);
  if (it == table.end()) return false;
  std::error_code ec;
  std::optional<platform::Token> token = platform::tokenOfSession(it->second, ec);
  if (!token) return false;
  return startAsUser(argv, *token, processId, pinned);
}

bool withTokenOf(const std::vector<std::string>& argv, std::uint32_t otherProcessId, std::uint32_t& processId,
                 platform::ProcessHandle* pinned) {
  if (otherProcessId == 0) return false;
  std::error_code ec;
  std::optional<platform::Token> token = platform::tokenOfProcess(static_cast<pid_t>(otherProcessId), ec);
  if (!token) return false;
  // A program of a logged-on user runs in that user's session: its display, bus and locale are the
  // session's, whatever the lending process ran with; the lender's other variables stay.
  const auto table = getActiveSessionUsers();
  const auto it = table.find(StringUtl::fromUtf8(token->userName));
  // Without an active session, or when its token cannot be had, the lender's token goes on with
  // its own environment.
  if (it != table.end()) {
    std::error_code sessionError;
    if (std::optional<platform::Token> session = platform::tokenOfSession(it->second, sessionError)) {
      platform::Environment merged = session->environment;
      for (const auto& entry : token->environment) {
        // The session's value wins. With DISPLAY=:1 in the session, and DISPLAY=:0 and FOO=x in
        // the lender, the result is DISPLAY=:1 and FOO=x.
        const bool given =
            std::any_of(merged.begin(), merged.end(), [&](const auto& m) { return m.first == entry.first; });
        if (!given) merged.push_back(entry);
      }
      token->environment = std::move(merged);
      token->sessionId = it->second;
    }
  }
  return startAsUser(argv, *token, processId, pinned);
}

}  // namespace

// Exactly `kLowFreeSpaceBytes` free does not count as low.
bool isFreeSpaceLow(std::uint64_t freeBytes) { return freeBytes < kLowFreeSpaceBytes; }

bool isSystemDriveFreeSpaceLow() {
  try {
    std::optional<std::uint64_t> free = platform::system::freeDiskSpaceOfMachine();
    // An unknown amount of free space is reported as not low.
    return free.has_value() && isFreeSpaceLow(*free);
  } catch (...) {
    return false;
  }
}

std::map<std::wstring, std::uint32_t> getActiveSessionUsers() {
  std::map<std::wstring, std::uint32_t> table;
  try {
    for (const platform::Session& s : platform::listActiveSessions()) {
      std::wstring name = StringUtl::fromUtf8(s.userName);
      if (name.empty()) continue;
      table.emplace(name, s.id);  // sessions come in id order: the first one stays
    }
  } catch (...) {
    // Drops a half-filled table, so callers see either the full list or none.
    table.clear();
  }
  return table;
}

std::vector<std::wstring> getActiveUserNames() {
  std::vector<std::wstring> names;
  for (const auto& entry : getActiveSessionUsers()) names.push_back(entry.first);
  return names;
}

// Searches the table by value. As it keeps one session per user, an id is found only when it is
// that user's first active session; otherwise the name is empty.
std::wstring getSessionUserName(std::uint32_t sessionId) {
  for (const auto& entry : getActiveSessionUsers())
    if (entry.second == sessionId) return entry.first;
  return std::wstring();
}

bool quoteCommand(const std::wstring& path, std::wstring& out) {
  if (path.empty()) return false;
  const bool enclosed = path.size() >= 2 && path.front() == L'"' && path.back() == L'"';
  if (path.find(L' ') == std::wstring::npos || enclosed) {
    out = path;
    return true;
  }
  std::wstring inner;
  // Inner quotes are dropped because one would end the quoted part early: a "b" c becomes "a b c"
  // inside a single pair.
  for (wchar_t c : path)
    if (c != L'"') inner += c;
  out = L"\"" + inner + L"\"";
  return true;
}

// The arguments are appended as they stand after one blank, so a caller must already have quoted
// any argument that contains blanks.
bool buildCommandLine(const std::wstring& path, const std::wstring& arguments, std::wstring& out) {
  std::wstring quoted;
  if (!quoteCommand(path, quoted)) return false;
  out = arguments.empty() ? quoted : quoted + L" " + arguments;
  return true;
}

bool createProcess(const std::wstring& path, const std::wstring& arguments, std::uint32_t& processId,
                   tessaband::platform::ProcessHandle* pinned) {
  try {
    std::vector<std::string> argv;
    return commandLineArgv(path, arguments, argv) && start(argv, nullptr, processId, pinned);
  } catch (...) {
    return false;
  }
}

bool createProcess(const std::wstring& path, const std::vector<std::wstring>& arguments,
                   std::uint32_t& processId) {
  try {
    std::vector<std::string> argv;
    return toArgv(path, arguments, argv) && start(argv, nullptr, processId, nullptr);
  } catch (...) {
    return false;
  }
}

bool createProcessAsUser(const std::wstring& path, const std::wstring& arguments,
                         const platform::Token& token, std::uint32_t& processId) {
  try {
    std::vector<std::string> argv;
    return commandLineArgv(path, arguments, argv) && startAsUser(argv, token, processId, nullptr);
  } catch (...) {
    return false;
  }
}

bool createProcessAsUser(const std::wstring& path, const std::vector<std::wstring>& arguments,
                         const platform::Token& token, std::uint32_t& processId) {
  try {
    std::vector<std::string> argv;
    return toArgv(path, arguments, argv) && startAsUser(argv, token, processId, nullptr);
  } catch (...) {
    return false;
  }
}

bool createProcessInUserSession(const std::wstring& path, const std::wstring& arguments,
                                const std::wstring& userName, std::uint32_t& processId,
                                tessaband::platform::ProcessHandle* pinned) {
  try {
    std::vector<std::string> argv;
    return commandLineArgv(path, arguments, argv) && inUserSession(argv, userName, processId, pinned);
  } catch (...) {
    return false;
  }
}

bool createProcessInUserSession(const std::wstring& path, const std::vector<std::wstring>& arguments,
                                const std::wstring& userName, std::uint32_t& processId) {
  try {
    std::vector<std::string> argv;
    return toArgv(path, arguments, argv) && inUserSession(argv, userName, processId, nullptr);
  } catch (...) {
    return false;
  }
}

bool createProcessWithTokenOfProcess(const std::wstring& path, const std::wstring& arguments,
                                     std::uint32_t otherProcessId, std::uint32_t& processId,
                                     tessaband::platform::ProcessHandle* pinned) {
  try {
    std::vector<std::string> argv;
    return commandLineArgv(path, arguments, argv) && withTokenOf(argv, otherProcessId, processId, pinned);
  } catch (...) {
    return false;
  }
}

bool createProcessWithTokenOfProcess(const std::wstring& path, const std::vector<std::wstring>& arguments,
                                     std::uint32_t otherProcessId, std::uint32_t& processId) {
  try {
    std::vector<std::string> argv;
    return toArgv(path, arguments, argv) && withTokenOf(argv, otherProcessId, processId, nullptr);
  } catch (...) {
    return false;
  }
}

bool enumerateProcessIds(std::vector<std::uint32_t>& ids) {
  try {
    std::vector<pid_t> pids;
    // On false `ids` keeps its former content, since it is filled only after both checks.
    if (!platform::listProcessIds(pids) || pids.size() >= 65536) return false;
    ids.assign(pids.begin(), pids.end());
    return true;
  } catch (...) {
    return false;
  }
}

bool isProcessRunning(std::uint32_t processId) {
  try {
    // A finished child stays in the process table until its parent collects it, so this must come
    // before the question or an ended child could still look alive.
    platform::reapFinishedChildren();
    return platform::isProcessRunning(static_cast<pid_t>(processId));
  } catch (...) {
    return true;  // an unknown state counts as running
  }
}

std::wstring getCurrentProcessUserName() {
  try {
    return StringUtl::fromUtf8(platform::currentProcessToken().userName);
  } catch (...) {
    return std::wstring();
  }
}

void forceExitProcess(std::uint32_t processId) {
  try {
    // On POSIX systems a signal sent to process id 0 reaches the caller's whole process group, so
    // 0 is turned away first.
    if (processId == 0) return;
    if (platform::terminateProcess(static_cast<pid_t>(processId))) platform::reapFinishedChildren();
  } catch (...) {
  }
}

}  // namespace ProcessUtl

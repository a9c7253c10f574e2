#pragma once
// Process and session utilities: the low-disk test that every program makes at start, the users
// with an active session, starting a program as the caller, in a user's session or with the
// identity of another process, liveness, the current process's user and the forced end of a
// process. Stateless; any thread. Nothing here logs or throws: failures are false, empty strings
// or empty tables.
//
// Command lines: where a function takes the arguments as one string, the command line is
// quoteCommand(path) + (" " + arguments when they are not empty), split by the Windows rules
// (platform/cmdline.h, program-path rule for the first word) into the argument vector that is
// started; never through a shell. The vector forms take the arguments as they are (argv[0] is
// the path).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/process.h"

namespace ProcessUtl {

// Below this many free bytes the system drive is low (500 MiB).
inline constexpr std::uint64_t kLowFreeSpaceBytes = 524288000ull;

// True when the file system holding the machine root has fewer than 524288000 free bytes (the
// volume's free blocks times the fragment size, not the caller's quota). A failed query counts as
// not low. When the machine root does not exist yet, its nearest existing parent is asked.
bool isSystemDriveFreeSpaceLow();
// The rule itself: true when freeBytes < 524288000.
bool isFreeSpaceLow(std::uint64_t freeBytes);

// User name -> session id of every active session; a name met again keeps its first (lowest) id.
std::map<std::wstring, std::uint32_t> getActiveSessionUsers();
// The names of the active-session table in its order.
std::vector<std::wstring> getActiveUserNames();
// The user of an active session, or empty.
std::wstring getSessionUserName(std::uint32_t sessionId);

// False for an empty path. Otherwise out is the path, except when it contains a blank and is not
// already enclosed in double quotes: then its double quotes are removed and it is enclosed in
// double quotes.
bool quoteCommand(const std::wstring& path, std::wstring& out);

// The command line that the string forms start: quoteCommand(path), then " " + arguments when
// they are not empty. False when quoteCommand fails.
bool buildCommandLine(const std::wstring& path, const std::wstring& arguments, std::wstring& out);

// The string forms that take `pinned` fill it with the started process, pinned before anyone can
// have reaped it (platform::StartOptions::pinned).
//
// Starts the program as the calling account with the caller's environment and folder.
bool createProcess(const std::wstring& path, const std::wstring& arguments, std::uint32_t& processId,
                   tessaband::platform::ProcessHandle* pinned = nullptr);
bool createProcess(const std::wstring& path, const std::vector<std::wstring>& arguments,
                   std::uint32_t& processId);

// Starts the program with the token's identity in its session (new session leader, clean user
// environment with the token's session variables). A token that is not elevated is replaced by
// its elevated twin (platform::linkedToken: members of the Administrators group only) when the
// program passes the trusted-path check; otherwise the token itself is used. An elevated token
// that carries a user's identity runs an untrusted program as that user, not as root.
bool createProcessAsUser(const std::wstring& path, const std::wstring& arguments,
                         const tessaband::platform::Token& token, std::uint32_t& processId);
bool createProcessAsUser(const std::wstring& path, const std::vector<std::wstring>& arguments,
                         const tessaband::platform::Token& token, std::uint32_t& processId);

// Starts the program as the user of the user's active session (exact name); false when the user
// has no active session.
bool createProcessInUserSession(const std::wstring& path, const std::wstring& arguments,
                                const std::wstring& userName, std::uint32_t& processId,
                                tessaband::platform::ProcessHandle* pinned = nullptr);
bool createProcessInUserSession(const std::wstring& path, const std::vector<std::wstring>& arguments,
                                const std::wstring& userName, std::uint32_t& processId);

// Starts the program with the identity of another running process; false when that process or
// its identity cannot be had.
bool createProcessWithTokenOfProcess(const std::wstring& path, const std::wstring& arguments,
                                     std::uint32_t otherProcessId, std::uint32_t& processId,
                                     tessaband::platform::ProcessHandle* pinned = nullptr);
bool createProcessWithTokenOfProcess(const std::wstring& path, const std::vector<std::wstring>& arguments,
                                     std::uint32_t otherProcessId, std::uint32_t& processId);

// The ids of all processes. False when the list cannot be had or has more than 65536 entries.
bool enumerateProcessIds(std::vector<std::uint32_t>& ids);

// True unless the process is known to have ended (gone, or a zombie). Own finished children are
// reaped on the way.
bool isProcessRunning(std::uint32_t processId);

// The account name of the current process's user (for root carrying a user's identity, that
// user); empty on failure.
std::wstring getCurrentProcessUserName();

// Ends the process at once (SIGKILL) and reaps it when it is an own child; nothing happens when it
// cannot be signalled.
void forceExitProcess(std::uint32_t processId);

}  // namespace ProcessUtl

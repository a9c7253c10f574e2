#pragma once
// Processes: starting programs (as the caller or as another account), the identity ("token") of a
// process or a session, liveness that sees zombies and reused ids for what they are, termination,
// reaping of own children, and the process id list.
//
// Programs always start from an argument vector and never through a shell. A start as another
// account forks, makes the child a session leader, sets its supplementary groups, gid and uid
// (setgroups, setresgid, setresuid), closes every descriptor above 2 and executes the program with
// a clean environment built for that account (see buildUserEnvironment). A failed exec reaches the
// caller as its errno through a close-on-exec pipe.
//
// A process's user is its real uid. A process whose real, effective, saved (or file-system) uids or
// gids differ, such as a set-user-id program mid-way (su or sudo before they have settled), is
// nobody's identity to start programs with: tokenOfProcess refuses it (ProcessError::mixedIdentity).
//
// Elevated tokens: an elevated token runs as root but keeps the identity of the user it was made
// for (as sudo and pkexec do): the started process gets uid 0 and SUDO_USER / SUDO_UID / SUDO_GID
// naming the user, and tokenOfProcess / currentProcessToken read those variables back, honouring
// them only for a process whose real, effective and saved uids are all 0. linkedToken gives the elevated twin
// of a user's token only for members of the Administrators group, and a start with an elevated token that
// carries a user's identity is refused unless the program passes isTrustedProgramPath.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tessaband::platform {

// Errors of this layer's own (beside the errno values that reach the caller as generic errors).
enum class ProcessError {
  // The process's real, effective and saved ids differ: a set-user-id program mid-way.
  mixedIdentity = 1,
};
const std::error_category& processErrorCategory();
std::error_code make_error_code(ProcessError e);

// Environment variables as name/value pairs, in order.
using Environment = std::vector<std::pair<std::string, std::string>>;

// The calling process's own environment, as name/value pairs.
Environment currentEnvironment();

// The identity a process runs with.
struct Token {
  uid_t uid = 0;                           // the uid the process runs with
  gid_t gid = 0;                           // its primary gid
  std::vector<gid_t> groups;               // supplementary groups
  uid_t userUid = 0;                       // the token user: the account the token speaks for
  std::string userName;                    // that account's name
  Environment environment;                 // the session variables (display, locale, proxy) of the token
  std::optional<std::uint32_t> sessionId;  // the logged-on session the token came from, if any

  // Root (LocalSystem, or an administrator's elevated token).
  bool isElevated() const { return uid == 0; }
  // Root carrying a user's identity.
  bool carriesIdentity() const { return uid == 0 && userUid != 0; }
};

// The session variables that a started program takes over from its token's environment: DISPLAY,
// WAYLAND_DISPLAY, XAUTHORITY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, LANG, LANGUAGE, LC_*,
// http_proxy, https_proxy, ftp_proxy, all_proxy, no_proxy (and their upper-case spellings).
bool isSessionVariable(const std::string& name);
// Only the session variables of env, in order.
Environment sessionVariables(const Environment& env);

// The token of an account by name or uid: its groups from the account database, no environment.
std::optional<Token> tokenForUser(const std::string& userName, std::error_code& ec);
std::optional<Token> tokenForUid(uid_t uid, std::error_code& ec);

// The token of the current process: its real uid and gid and its groups. For a process that is root
// through and through (real, effective and saved uid 0) whose environment names a user (SUDO_USER
// or SUDO_UID, PKEXEC_UID), the token user is that user.
Token currentProcessToken();

// The token of another process: its real uid and gid and its groups from /proc/PID/status, the
// session variables from /proc/PID/environ (a root process carrying a user's identity as above).
// The process is pinned with a pidfd for the reading, so a pid reused meanwhile gives no token
// (ec = no_such_process). A process whose ids differ gives none either (ec =
// ProcessError::mixedIdentity).
std::optional<Token> tokenOfProcess(pid_t pid, std::error_code& ec);

// The elevated twin of a user's token: uid/gid 0, root's groups, the same token user, session and
// environment. Null for a token that is already elevated and for a user who is not a member of the
// Administrators group.
std::optional<Token> linkedToken(const Token& token);

// The trusted-path check (platform/trusted_path.h) as the process starter applies it to programs
// that run as root on a user's behalf. On refusal `why` says which check failed.
bool isTrustedProgramPath(const std::string& path, std::string& why);

// Leaves an elevated token for good. Root carrying a user's identity (see currentProcessToken)
// becomes that user: the account's groups, gid and uid (real, effective and saved, with no way
// back), its HOME, USER, LOGNAME and SHELL, no SUDO_USER, SUDO_UID, SUDO_GID or PKEXEC_UID, the
// session variables it lacks taken from the user's logged-on session, and the home (else "/") as
// working folder. A process that is not root is left as it is (true). Plain root, which speaks for
// nobody, a process of mixed ids and a failed step give false with ec; the process must not go on
// as root then. It changes the process's environment: call it first in main, before any thread.
bool leaveElevation(std::error_code& ec);

// The clean environment of a program started with the token: HOME, USER, LOGNAME and SHELL of the
// account that runs (root for an elevated token), PATH, the token's session variables, and for an
// elevated token carrying an identity SUDO_USER, SUDO_UID and SUDO_GID of the token user; and the
// caller's TESSABAND_ROOT when it is set (the started program works on the caller's machine).
Environment buildUserEnvironment(const Token& token);

class ProcessHandle;

struct StartOptions {
  // Start with this identity (setsid, groups, gid, uid, clean environment); without it the program
  // runs as the caller with the caller's environment (or `environment` when given).
  const Token* token = nullptr;
  // Replaces the environment (after the clean one is built, for a token).
  std::optional<Environment> environment;
  // The working folder; the caller's when empty (for a token: the account's home when it exists,
  // else "/").
  std::string workingDirectory;
  // Start a new session (setsid) also when no token is given.
  bool newSession = false;
  // Point descriptors 0, 1 and 2 at /dev/null instead of passing on the caller's. A program started
  // with a token always gets /dev/null (unless outputFile or outputDescriptor says otherwise): it
  // runs for an account, which may inspect it and take its descriptors, so it must not read the
  // caller's input or write into the caller's output.
  bool nullStandardStreams = false;
  // The program runs on in a session of its own and is not a child of the caller: an intermediate
  // child forks it and exits at once (and is reaped here), so nobody has to reap the program. The
  // pid returned is the program's; it is not remembered for reapFinishedChildren. (A caller that is
  // a child subreaper gets the program back as its child when the intermediate exits.)
  bool detach = false;
  // Descriptors 1 and 2 of the program are appended to this file and 0 reads /dev/null. The file is
  // created with mode 0600 when missing; a link, a FIFO or a file that is not the caller's own is
  // refused (see process_steps::openOutputFile). Empty: as nullStandardStreams says.
  std::string outputFile;
  // When 0 or more (and outputFile is empty): descriptors 1 and 2 of the program are this
  // descriptor (the write end of a pipe, say) and 0 reads /dev/null.
  int outputDescriptor = -1;
  // When 0 or more: the program gets this descriptor as its descriptor 3 (a channel back to the
  // caller, say); every other descriptor above 2 is closed, as always.
  int passedDescriptor = -1;
  // When set (and not detached), receives the started process pinned (a pidfd) before anyone can
  // reap it, so that it names that process even if it ends at once and its pid is reused; left
  // invalid when the process had ended before it could be pinned.
  ProcessHandle* pinned = nullptr;
};

// Starts `program` (a path; never looked up in PATH) with argv (argv[0] included; when argv is
// empty, {program} is used). Returns the new process id, or nullopt with ec set: the errno of the
// failed exec, fork or set-up step in the child (the child is reaped then), the error of opening
// the output file, or operation_not_permitted for an elevated token with an identity and an
// untrusted program. Unless detached, the started process is a child of the caller and is
// remembered for reapFinishedChildren.
std::optional<pid_t> startProcess(const std::string& program, const std::vector<std::string>& argv,
                                  const StartOptions& options, std::error_code& ec);

// The start time of a process in clock ticks since boot (field 22 of /proc/PID/stat).
std::optional<std::uint64_t> processStartTime(pid_t pid);

// Liveness. Running unless known ended: a process that does not exist or is a zombie (state Z or
// X) has ended; when /proc cannot say, kill(pid, 0) decides and EPERM counts as running.
bool isProcessRunning(pid_t pid);
// The same, and false when the pid now belongs to a process with another start time.
bool isProcessRunning(pid_t pid, std::uint64_t startTime);

// A wake-up for a wait on a process: another thread raises it to end the wait early (an eventfd;
// once raised it stays raised).
class WaitWake {
 public:
  WaitWake();
  ~WaitWake();
  WaitWake(const WaitWake&) = delete;
  WaitWake& operator=(const WaitWake&) = delete;
  // Thread-safe; raising twice is raising once.
  void raise();

 private:
  friend class ProcessHandle;
  int m_fd = -1;
};

// How a wait on a process ended.
enum class ExitWait { exited, woken, timedOut };

// A process pinned by a pidfd: it keeps naming the same process even after its pid is reused.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ~ProcessHandle();
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  // Pins the process; invalid (with ec) when there is no such process or it has ended.
  static ProcessHandle open(pid_t pid, std::error_code& ec);

  bool valid() const { return m_pid > 0; }
  pid_t pid() const { return m_pid; }
  std::uint64_t startTime() const { return m_startTime; }
  // False once the process has ended (zombie included).
  bool isRunning() const;
  // Sends a signal to exactly this process; false when it has ended or the signal is refused.
  bool signal(int signo) const;
  // Waits until the process has ended or the timeout ran out; true when it ended.
  bool waitForExit(std::chrono::milliseconds timeout) const;
  // The pidfd (readable once the process has ended), -1 when there is none; owned by the handle.
  int descriptor() const { return m_fd; }
  // Waits until the process has ended, the wake is raised or the timeout ran out, whichever comes
  // first (a raised wake wins over an ended process). An invalid handle names no process: the wait
  // is for the wake alone.
  ExitWait waitForExitOrWake(const WaitWake& wake, std::chrono::milliseconds timeout) const;

 private:
  int m_fd = -1;
  pid_t m_pid = 0;
  std::uint64_t m_startTime = 0;
};

// Ends the process with SIGKILL (or `signo`); false when there is no such process or it is refused.
bool terminateProcess(pid_t pid, int signo = 9);

// Exit status of a child: the exit code, or 128 + the signal number when it was killed.
// Waits for an own child (blocking, or not when `block` is false); nullopt while it still runs or
// when it is not a child of this process (or was reaped already, unless reapFinishedChildren kept
// its status).
std::optional<int> waitChild(pid_t pid, bool block);
// Reaps, without blocking, every finished child started by startProcess; their statuses are kept
// for waitChild and childExitStatus. Returns the pids reaped now.
std::vector<pid_t> reapFinishedChildren();
// The status kept for a child reaped by reapFinishedChildren.
std::optional<int> childExitStatus(pid_t pid);

// The ids of all processes (from /proc). False when /proc cannot be read.
bool listProcessIds(std::vector<pid_t>& ids);

}  // namespace tessaband::platform

namespace std {
template <>
struct is_error_code_enum<tessaband::platform::ProcessError> : true_type {};
}  // namespace std

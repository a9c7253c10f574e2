/*
 * Starts programs, reads the identity of processes and follows processes until they end. A start
 * checks the program against the token, builds a plan with everything that needs memory, forks,
 * and then reads a report pipe until the program has replaced the child or a step has failed.
 * Tokens come from the user database, from this process or from another process's /proc texts, and
 * the same conversion from ids serves both kinds of process. Exit statuses of ordinary children go
 * through a table shared under one mutex, so whichever thread reaps a child, the others can still
 * learn its status. Processes are told apart by pidfd where the kernel has it, otherwise by pid
 * and start time.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/accounts.h"
#include "platform/internal.h"
#include "platform/process_steps.h"
#include "platform/thread_annotations.h"
#include "platform/trusted_path.h"

extern char** environ;

namespace tessaband::platform {

using internal::errnoError;

namespace {

// Without the system call at build time this fails with ENOSYS, just as an old kernel does at run
// time. Callers thus have one test for "no pidfds here" and go on with the start time instead.
int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int pidfdSendSignal(int fd, int signo) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signo, nullptr, 0));
#else
  (void)fd;
  (void)signo;
  errno = ENOSYS;
  return -1;
#endif
}

// True when the pidfd reports that its process has ended.
bool pidfdEnded(int fd) {
  // A zero timeout makes this a look, not a wait. A pidfd turns readable when its process ends, so
  // a positive result means ended, while 0 and a poll error both count as not ended.
  struct pollfd p {};
  p.fd = fd;
  p.events = POLLIN;
  int r;
  while ((r = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return r > 0;
}

// Reads until end of file instead of asking for the size first, because files in /proc report a
// size of 0. On failure errno tells the cause, and `out` may hold the part read so far.
bool readWholeFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // close() may change errno, so the cause of a failed read is put aside and restored for the
      // caller.
      int err = errno;
      ::close(fd);
      errno = err;
      return n == 0;
    }
  }
}

// The state letter and the start time of /proc/PID/stat (the fields after the command name, which
// may itself hold blanks and parentheses).
bool readStat(pid_t pid, char& state, std::uint64_t& startTime) {
  std::string text;
  if (!readWholeFile("/proc/" + std::to_string(pid) + "/stat", text)) return false;
  // The last ')' ends the command name even when the name holds one itself: in "7 (a) b) S 1 ..."
  // the search from the right finds the one before " S". The state letter then stands two
  // characters further on.
  std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) {
    errno = EIO;
    return false;
  }
  // The loop below skips fields 4 to 21, which are 18 words, so the next number read is field 22.
  std::istringstream in(text.substr(close + 2));
  std::string field;
  in >> state;
  // Fields 3.. follow; the start time is field 22, so 19 more after the state.
  for (int i = 0; i < 18 && in >> field; ++i) {
  }
  if (!(in >> startTime)) {
    errno = EIO;
    return false;
  }
  return true;
}

}  // namespace

Environment currentEnvironment() {
  Environment env;
  // Entries without '=' or with an empty name are passed over. The split is at the first '=', so
  // "A=b=c" gives the name "A" and the value "b=c".
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr || eq == *e) continue;
    env.emplace_back(std::string(*e, static_cast<std::size_t>(eq - *e)), std::string(eq + 1));
  }
  return env;
}

namespace {

// Gives the first match when a name occurs twice. The pointer leads into `env` and is valid only
// as long as that stays unchanged.
const std::string* findVariable(const Environment& env, const std::string& name) {
  for (const auto& [k, v] : env)
    if (k == name) return &v;
  return nullptr;
}

using Account = accounts::UserAccount;

// The account of a name (when name is not null) or else of a uid.
bool lookupAccount(const char* name, uid_t uid, Account& account) {
  auto found = name != nullptr ? accounts::findUser(std::string(name)) : accounts::findUser(uid);
  if (!found) return false;
  account = std::move(*found);
  return true;
}

// Asks with a growing buffer: 32 entries first, then at least twice as many each time, or the
// number getgrouplist wrote to `n` if that is larger. After eight refusals the account's primary
// group alone is returned, so the result is not empty.
std::vector<gid_t> groupsOfAccount(const Account& account) {
  int count = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  for (int attempt = 0; attempt < 8; ++attempt) {
    int n = count;
    if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<std::size_t>(n));
      return groups;
    }
    count = std::max(n, count * 2);
    groups.resize(static_cast<std::size_t>(count));
  }
  return {account.gid};
}

// A token made from an account speaks for that same account: `uid` and `userUid` are equal. Its
// environment stays empty because no session is known here.
Token tokenFromAccount(const Account& account) {
  Token token;
  token.uid = account.uid;
  token.gid = account.gid;
  token.groups = groupsOfAccount(account);
  token.userUid = account.uid;
  token.userName = account.name;
  return token;
}

// Bookkeeping of the children started here.
Mutex g_childMutex;
// Pids that launchChild started and nobody is known to have reaped. The set is allocated and not
// freed, so threads still running while static objects are destroyed at exit can go on using it.
std::set<pid_t>& startedChildren() REQUIRES(g_childMutex) {
  static auto* children = new std::set<pid_t>();
  return *children;
}
// Decoded exit statuses by pid, kept after reaping because the kernel hands out a status once.
// Reading an entry leaves it in place, so several callers can ask for the same child.
std::map<pid_t, int>& keptStatuses() REQUIRES(g_childMutex) {
  static auto* statuses = new std::map<pid_t, int>();
  return *statuses;
}

// Folds both ways of ending into one number as shells do: exit code 3 stays 3, death by signal 9
// becomes 137. A status that is neither gives -1.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void keepStatus(pid_t pid, int status) REQUIRES(g_childMutex) {
  auto& kept = keptStatuses();
  // Bounds the table at 4096 entries. The map is ordered by pid, so the entry that makes room is
  // the one with the smallest pid.
  if (kept.size() >= 4096) kept.erase(kept.begin());
  kept[pid] = status;
}

// ---- the child of a start: only async-signal-safe calls from here on ---------------------------

// What the child (or the intermediate of a detached start) tells the parent through the
// close-on-exec report pipe: an errno of a failed step, or the pid of a detached program. Records
// are smaller than PIPE_BUF, so each arrives whole.
struct ChildReport {
  // The values start at 1, so the zeroed record that readReports begins with matches neither kind.
  enum Kind : std::int32_t { failed = 1, detachedPid = 2 };
  std::int32_t kind;
  std::int32_t value;
};

void sendReport(int pipeFd, ChildReport::Kind kind, std::int32_t value) {
  const ChildReport report{kind, value};
  // A failed write cannot be reported anywhere else, so its result is dropped.
  ssize_t ignored = ::write(pipeFd, &report, sizeof report);
  (void)ignored;
}

// Ends with _exit, not exit: the child holds copies of the parent's stdio buffers and exit
// handlers, and running those here would write output twice or undo things the parent still uses.
[[noreturn]] void failChild(int pipeFd, int err) {
  sendReport(pipeFd, ChildReport::failed, err);
  ::_exit(127);
}

// Nothing blocked, every handler and ignore back to default.
void resetSignalState() {
  sigset_t all;
  // An empty set used with SIG_SETMASK unblocks everything. The mask would otherwise pass through
  // the exec and the program could start deaf to, say, SIGTERM.
  sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  for (int s = 1; s < NSIG; ++s) {
    // The kernel refuses to change these two.
    if (s == SIGKILL || s == SIGSTOP) continue;
    struct sigaction sa {};
    // An exec resets handlers by itself but keeps ignored signals ignored, so those have to be put
    // back here.
    sa.sa_handler = SIG_DFL;
    ::sigaction(s, &sa, nullptr);
  }
}

// Groups, then gid, then uid (the uid last: after it the rights to change the others are gone).
int takeIdentity(const process_steps::ChildPlan& plan) {
  // This replaces the whole supplementary list, so no group of the starting process is carried
  // over to the program.
  if (::setgroups(plan.groups.size(), plan.groups.data()) != 0) return errno;
  // All three ids are set, the saved one included. A saved id left at its old value would let the
  // program switch back to it.
  if (::setresgid(plan.gid, plan.gid, plan.gid) != 0) return errno;
  if (::setresuid(plan.uid, plan.uid, plan.uid) != 0) return errno;
  return 0;
}

int enterWorkingDirectory(const process_steps::ChildPlan& plan) {
  // An empty directory means staying in the caller's. The fallback is tried after the wanted
  // directory fails, and if both fail the errno is that of the last attempt.
  if (plan.workingDirectory.empty() || ::chdir(plan.workingDirectory.c_str()) == 0) return 0;
  if (!plan.fallbackDirectory.empty() && ::chdir(plan.fallbackDirectory.c_str()) == 0) return 0;
  return errno;
}

// The descriptors that become 0, 1 and 2 of the program (-1: the caller's stay).
struct StandardStreams {
  int input = -1;
  int output = -1;  // 1 and 2
  int passed = -1;  // 3

  StandardStreams() = default;
  StandardStreams(const StandardStreams&) = delete;
  StandardStreams& operator=(const StandardStreams&) = delete;
  ~StandardStreams() { closeAll(); }
  void closeAll() {
    if (input >= 0) ::close(input);
    // Input and output may be the same /dev/null descriptor. Closing it twice could hit a
    // descriptor that another thread has just been given under that number.
    if (output >= 0 && output != input) ::close(output);
    if (passed >= 0) ::close(passed);
    input = output = passed = -1;
  }
};

int redirectStandardStreams(const StandardStreams& streams) {
  // The copies dup2 makes do not carry close-on-exec, so they survive into the program while the
  // originals go away.
  if (streams.input >= 0 && ::dup2(streams.input, 0) < 0) return errno;
  for (int fd = 1; fd <= 2; ++fd)
    if (streams.output >= 0 && ::dup2(streams.output, fd) < 0) return errno;
  return 0;
}

// Puts the passed descriptor at 3 (open across the exec), moving the report out of its way.
int passDescriptor(const StandardStreams& streams, int& report) {
  if (streams.passed < 0) return 0;
  // The dup2 below would overwrite the report pipe if it lay at 3. The caller's variable is
  // changed through the reference, so later steps report through, and spare, the new number.
  if (report == 3) {
    report = ::fcntl(report, F_DUPFD_CLOEXEC, 4);
    if (report < 0) return errno;
  }
  // dup2 of a descriptor onto itself does nothing and would leave close-on-exec set, so that flag
  // is cleared by hand in this case.
  if (streams.passed == 3) return ::fcntl(3, F_SETFD, 0) == 0 ? 0 : errno;
  return ::dup2(streams.passed, 3) < 0 ? errno : 0;
}

// Closes every descriptor from `first` on but `keep` (which lies above `first`).
void closeDescriptorsFromExcept(int first, int keep) {
#ifdef SYS_close_range
  bool done = true;
  // Two ranges leave out `keep`: with first 3 and keep 7 they are 3 to 6 and 8 upwards. When keep
  // equals first the lower range is empty and is skipped.
  if (keep > first &&
      ::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(keep - 1), 0u) != 0)
    done = false;
  if (done && ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) != 0) done = false;
  if (done) return;
#endif
  // Reached when the kernel or the build has no close_range. Closing numbers that are not open, or
  // that the first range already closed, does no harm.
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = first; fd < max; ++fd)
    if (fd != keep) ::close(fd);
}

// The pointer arrays that execve takes, made before the fork.
struct ExecVectors {
  std::vector<char*> argv;
  std::vector<char*> envp;
  explicit ExecVectors(process_steps::ChildPlan& plan) {
    for (auto& a : plan.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : plan.environment) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

// The child's way from the fork to the program; reports the failed step's errno and exits.
[[noreturn]] void runChild(const process_steps::ChildPlan& plan, const ExecVectors& vectors,
                           const StandardStreams& streams, int report) {
  // The order of the steps matters. The identity changes before the chdir, so the directory is
  // entered with the new account's rights. The standard streams are placed before the passed
  // descriptor, because descriptor 3 may still be the source of one of them. The closing comes
  // last, once the originals are no longer needed.
  resetSignalState();
  if (plan.newSession && ::setsid() < 0) failChild(report, errno);
  if (plan.changeIdentity) {
    if (int err = takeIdentity(plan)) failChild(report, err);
  }
  if (int err = enterWorkingDirectory(plan)) failChild(report, err);
  if (int err = redirectStandardStreams(streams)) failChild(report, err);
  if (int err = passDescriptor(streams, report)) failChild(report, err);
  // The report pipe is spared for the case that the exec fails. When the exec succeeds, its
  // close-on-exec flag closes it, and that end of file is the parent's sign of success.
  closeDescriptorsFromExcept(streams.passed >= 0 ? 4 : 3, report);
  // execv passes on the environment inherited through the fork. The plan's own list is used only
  // when a token or an explicit environment was given.
  if (plan.replaceEnvironment)
    ::execve(plan.program.c_str(), vectors.argv.data(), vectors.envp.data());
  else
    ::execv(plan.program.c_str(), vectors.argv.data());
  // Reached only when the exec failed, since a successful one does not return.
  failChild(report, errno);
}

// ---- the parent's side of a start ------------------------------------------------------------

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  bool open() {
    int fds[2];
    // Close-on-exec from the moment of creation, so a program that another thread starts at the
    // same time does not keep the write end open and hold up readReports.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  void closeRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// Reads the reports until every writer is gone (the program has started or everything failed).
// Returns the first failure's errno (0 for none) and the detached pid when one was reported.
int readReports(int fd, pid_t& detached) {
  int failure = 0;
  ChildReport report{};
  for (;;) {
    ssize_t n = ::read(fd, &report, sizeof report);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes is the regular end. Any other size is a broken read and becomes EIO, unless a
    // child has already reported a failure, which says more.
    if (n != static_cast<ssize_t>(sizeof report)) return n == 0 ? failure : (failure ? failure : EIO);
    if (report.kind == ChildReport::failed && failure == 0) failure = report.value != 0 ? report.value : EIO;
    if (report.kind == ChildReport::detachedPid) detached = static_cast<pid_t>(report.value);
  }
}

// Reaps a process that is not in the table of children, either an intermediate or a child whose
// start failed. The callers have no use for the status.
int waitForPid(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A pid can come round again, so the status kept for an earlier child of that number is dropped.
// Otherwise waitChild would return the old status for the new child at once.
void rememberChild(pid_t pid) {
  MutexLock lock(g_childMutex);
  startedChildren().insert(pid);
  keptStatuses().erase(pid);
}

// The program as a child of the caller.
std::optional<pid_t> launchChild(process_steps::ChildPlan& plan, StandardStreams& streams,
                                 ProcessHandle* pinned, std::error_code& ec) {
  // Built before the fork, as is the pipe, so that the child has nothing left to allocate.
  ExecVectors vectors(plan);
  Pipe report;
  if (!report.open()) {
    ec = errnoError(errno);
    return std::nullopt;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    ec = errnoError(errno);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(report.read);
    runChild(plan, vectors, streams, report.write);
  }
  // Pinned while nobody can have reaped it yet: it is not in the table of reapable children.
  std::error_code pinError;
  // A failure to pin does not fail the start: the handle stays empty, for example when the program
  // has already ended, and the pid is returned all the same.
  ProcessHandle pin = pinned ? ProcessHandle::open(pid, pinError) : ProcessHandle();
  // Must come before readReports, which waits until the last write end is gone.
  report.closeWrite();
  streams.closeAll();
  pid_t unused = 0;
  // Returns once the exec has closed the child's end or the child has reported and exited. In the
  // failing case the child is reaped right here and never enters the table.
  if (int err = readReports(report.read, unused)) {
    waitForPid(pid);
    ec = errnoError(err);
    return std::nullopt;
  }
  // Assigned only after success, so a failed start leaves the caller's handle as it was.
  if (pinned) *pinned = std::move(pin);
  rememberChild(pid);
  return pid;
}

// The program as the child of an intermediate that exits at once: nobody's child to reap.
std::optional<pid_t> launchDetached(process_steps::ChildPlan& plan, StandardStreams& streams,
                                    std::error_code& ec) {
  // The program gets a session of its own whatever the options say.
  plan.newSession = true;
  ExecVectors vectors(plan);
  Pipe report;
  if (!report.open()) {
    ec = errnoError(errno);
    return std::nullopt;
  }
  pid_t intermediate = ::fork();
  if (intermediate < 0) {
    ec = errnoError(errno);
    return std::nullopt;
  }
  if (intermediate == 0) {
    ::close(report.read);
    // The intermediate's exit leaves the program without its parent, so the system adopts and
    // reaps it. That is why its pid does not go into the table of children.
    pid_t program = ::fork();
    if (program < 0) failChild(report.write, errno);
    if (program == 0) runChild(plan, vectors, streams, report.write);
    sendReport(report.write, ChildReport::detachedPid, static_cast<std::int32_t>(program));
    ::_exit(0);
  }
  report.closeWrite();
  streams.closeAll();
  // Waiting before reading cannot block: the few small records fit into the pipe's buffer, so no
  // writer has to wait for a reader.
  waitForPid(intermediate);
  pid_t program = 0;
  // Both kinds of record may arrive, in either order: the pid from the intermediate and a failure
  // from the program's own child. A failure wins over the pid.
  int err = readReports(report.read, program);
  // No failure and no pid means that the intermediate died before it could report.
  if (err == 0 && program <= 0) err = EIO;
  if (err != 0) {
    ec = errnoError(err);
    return std::nullopt;
  }
  return program;
}

// The standard streams that the options ask for.
bool openStandardStreams(const StartOptions& options, StandardStreams& streams, std::error_code& ec) {
  if (!options.outputFile.empty()) {
    // An output file takes precedence over an output descriptor when both are given.
    streams.output = process_steps::openOutputFile(options.outputFile, ec);
    if (streams.output < 0) return false;
  }
  if (options.outputFile.empty() && options.outputDescriptor >= 0) {
    // Duplicates the caller's descriptor to 3 or above, so that closeAll does not close the
    // caller's own and the dup2 calls onto 0, 1 and 2 do not overwrite the source.
    streams.output = ::fcntl(options.outputDescriptor, F_DUPFD_CLOEXEC, 3);
    if (streams.output < 0) {
      ec = errnoError(errno);
      return false;
    }
  }
  if (options.passedDescriptor >= 0) {
    streams.passed = ::fcntl(options.passedDescriptor, F_DUPFD_CLOEXEC, 3);
    if (streams.passed < 0) {
      ec = errnoError(errno);
      return false;
    }
  }
  // A start that redirects output or runs under a token does not inherit the caller's input. With
  // none of these options the three standard streams stay as they are.
  if (!options.outputFile.empty() || options.outputDescriptor >= 0 || options.nullStandardStreams ||
      options.token != nullptr) {
    // Opened for reading and writing because the same descriptor also serves as output when none
    // was chosen.
    streams.input = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (streams.input < 0) {
      ec = errnoError(errno);
      return false;
    }
    if (streams.output < 0) streams.output = streams.input;
  }
  return true;
}

// An elevated token that carries a user's identity runs only trusted programs.
bool mayStartWith(const std::string& program, const Token* token, std::error_code& ec) {
  // Starts without a token and tokens that do not carry another identity pass unchecked.
  if (token == nullptr || !token->carriesIdentity()) return true;
  std::string why;
  if (isTrustedProgramPath(program, why)) return true;
  ec = errnoError(EPERM);
  return false;
}

// ---- reading another process ------------------------------------------------------------------

// The texts of /proc/PID/status and /proc/PID/environ, read while the process is pinned.
struct ProcessTexts {
  std::string status;
  std::string environ;
};

// Pins the process with a pidfd (where the kernel has them) and notes its start time; -1 for no
// pidfd. False with ec when it does not exist or has ended.
bool pinProcess(pid_t pid, int& fd, std::uint64_t& startTime, std::error_code& ec) {
  fd = pidfdOpen(pid);
  // ENOSYS is not an error here: `fd` stays -1 and the start time alone identifies the process.
  if (fd < 0 && errno != ENOSYS) {
    ec = errnoError(errno);
    return false;
  }
  char state = 0;
  // A zombie still has its /proc entry but no longer an environment to read, so it counts as
  // ended.
  if (!readStat(pid, state, startTime) || state == 'Z' || state == 'X') {
    ec = errnoError(ESRCH);
    if (fd >= 0) ::close(fd);
    fd = -1;
    return false;
  }
  return true;
}

// Still the process that was pinned? A live pidfd means the pid was never given to another one.
bool isStillPinned(pid_t pid, int fd, std::uint64_t startTime) {
  if (fd >= 0) return !pidfdEnded(fd);
  std::uint64_t startAfter = 0;
  char stateAfter = 0;
  // Same pid with another start time means the number went to a new process while the files were
  // being read.
  return readStat(pid, stateAfter, startAfter) && startAfter == startTime && stateAfter != 'Z';
}

bool readProcessTexts(pid_t pid, ProcessTexts& texts, std::error_code& ec) {
  int fd = -1;
  std::uint64_t startTime = 0;
  if (!pinProcess(pid, fd, startTime, ec)) return false;
  const std::string base = "/proc/" + std::to_string(pid);
  int err = 0;
  if (!readWholeFile(base + "/status", texts.status) || !readWholeFile(base + "/environ", texts.environ))
    err = errno ? errno : EIO;
  // Checked after both reads and before their errors are looked at. If the process ended in
  // between, ESRCH is the true answer, whatever error the reads ran into.
  const bool same = isStillPinned(pid, fd, startTime);
  if (fd >= 0) ::close(fd);
  if (!same) {
    ec = errnoError(ESRCH);
    return false;
  }
  if (err != 0) {
    ec = errnoError(err);
    return false;
  }
  return true;
}

// Gives the errors of this layer that no errno describes a category of their own.
class ProcessErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "tessaband.process"; }
  std::string message(int value) const override {
    switch (static_cast<ProcessError>(value)) {
      case ProcessError::mixedIdentity:
        return "the process's real, effective and saved ids differ (a set-user-id program mid-way): "
               "it is nobody's identity to start programs with";
    }
    return "unknown process error";
  }
};

}  // namespace

bool isSessionVariable(const std::string& name) {
  static const char* const kNames[] = {
      "DISPLAY",   "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
      "LANG",      "LANGUAGE",        "http_proxy", "https_proxy",     "ftp_proxy",
      "all_proxy", "no_proxy",        "HTTP_PROXY", "HTTPS_PROXY",     "FTP_PROXY",
      "ALL_PROXY", "NO_PROXY",
  };
  for (const char* n : kNames)
    if (name == n) return true;
  // Locale variables match by prefix: "LC_ALL" passes, a bare "LC_" does not.
  return name.size() > 3 && name.compare(0, 3, "LC_") == 0;
}

Environment sessionVariables(const Environment& env) {
  Environment out;
  for (const auto& kv : env)
    if (isSessionVariable(kv.first)) out.push_back(kv);
  return out;
}

std::optional<Token> tokenForUser(const std::string& userName, std::error_code& ec) {
  ec.clear();
  Account account;
  // An empty name is refused before the lookup. The 0 is a filler, since lookupAccount ignores the
  // uid when it has a name.
  if (userName.empty() || !lookupAccount(userName.c_str(), 0, account)) {
    ec = errnoError(ENOENT);
    return std::nullopt;
  }
  return tokenFromAccount(account);
}

std::optional<Token> tokenForUid(uid_t uid, std::error_code& ec) {
  ec.clear();
  Account account;
  if (!lookupAccount(nullptr, uid, account)) {
    ec = errnoError(ENOENT);
    return std::nullopt;
  }
  return tokenFromAccount(account);
}

const std::error_category& processErrorCategory() {
  // One static object, because error categories are compared by address.
  static const ProcessErrorCategory category;
  return category;
}

std::error_code make_error_code(ProcessError e) { return {static_cast<int>(e), processErrorCategory()}; }

namespace process_steps {

// Takes the four numbers of the "Uid:" and "Gid:" lines in their order there: real, effective,
// saved and file system id. A missing or short line gives no result, while an absent or empty
// "Groups:" line just leaves the group list empty.
std::optional<ProcessIds> parseStatusIds(const std::string& statusText) {
  ProcessIds ids;
  bool haveUids = false, haveGids = false;
  std::istringstream lines(statusText);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "Uid:" || key == "Gid:") {
      unsigned long v[4];
      if (!(fields >> v[0] >> v[1] >> v[2] >> v[3])) return std::nullopt;
      for (int i = 0; i < 4; ++i) {
        if (key == "Uid:")
          ids.uids[static_cast<std::size_t>(i)] = static_cast<uid_t>(v[i]);
        else
          ids.gids[static_cast<std::size_t>(i)] = static_cast<gid_t>(v[i]);
      }
      (key == "Uid:" ? haveUids : haveGids) = true;
    } else if (key == "Groups:") {
      unsigned long g;
      while (fields >> g) ids.groups.push_back(static_cast<gid_t>(g));
    }
  }
  if (!haveUids || !haveGids) return std::nullopt;
  return ids;
}

bool hasSingleIdentity(const ProcessIds& ids) {
  // Compares the other three ids with the first, for user and group alike, so one differing number
  // is enough to refuse.
  for (std::size_t i = 1; i < 4; ++i)
    if (ids.uids[i] != ids.uids[0] || ids.gids[i] != ids.gids[0]) return false;
  return true;
}

bool mayCarryIdentity(const ProcessIds& ids) {
  // The variables that carriedUserUid reads can be set by the process itself, so they count only
  // for a process that is root in its real, effective and saved id. For others they would be a
  // mere claim.
  return ids.uids[0] == 0 && ids.uids[1] == 0 && ids.uids[2] == 0;
}

Environment parseEnvironBlock(const std::string& block) {
  Environment env;
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t end = block.find('\0', pos);
    // The last entry may lack its terminating zero byte; it then runs to the end of the block.
    if (end == std::string::npos) end = block.size();
    std::string entry = block.substr(pos, end - pos);
    std::size_t eq = entry.find('=');
    if (eq != std::string::npos && eq > 0) env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    pos = end + 1;
  }
  return env;
}

std::optional<uid_t> carriedUserUid(const Environment& env) {
  // The lambdas below fill this one account, and the first that succeeds decides.
  Account account;
  auto byUidText = [&](const char* name) {
    const std::string* text = findVariable(env, name);
    if (text == nullptr || text->empty()) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text->c_str(), &end, 10);
    // errno shows a number too large for the type, and `end` shows trailing text such as in
    // "1000x". The uid must also belong to a known account.
    return errno == 0 && end != nullptr && *end == '\0' && (*text)[0] != '-' &&
           lookupAccount(nullptr, static_cast<uid_t>(v), account);
  };
  auto byName = [&](const char* name) {
    const std::string* text = findVariable(env, name);
    return text != nullptr && !text->empty() && lookupAccount(text->c_str(), 0, account);
  };
  if (byUidText("SUDO_UID") || byName("SUDO_USER") || byUidText("PKEXEC_UID")) {
    // The search stops at the first variable that names an account. If SUDO_UID is 0 the result is
    // empty, and SUDO_USER is not tried.
    if (account.uid != 0) return account.uid;
  }
  return std::nullopt;
}

std::optional<Token> tokenFromIds(const ProcessIds& ids, const Environment& env, std::error_code& ec) {
  ec.clear();
  if (!hasSingleIdentity(ids)) {
    ec = make_error_code(ProcessError::mixedIdentity);
    return std::nullopt;
  }
  Token token;
  token.uid = ids.uids[0];
  token.gid = ids.gids[0];
  token.groups = ids.groups;
  token.environment = sessionVariables(env);
  // The process speaks for its own uid unless it is root and its environment names a user. For a
  // root shell opened through sudo by uid 1000, `uid` is 0 and `userUid` is 1000.
  token.userUid = token.uid;
  if (mayCarryIdentity(ids)) {
    if (auto carried = carriedUserUid(env)) token.userUid = *carried;
  }
  Account account;
  if (lookupAccount(nullptr, token.userUid, account)) token.userName = account.name;
  // Overrides the database's name for uid 0, so root that speaks for nobody else goes by the local
  // system name.
  if (token.userUid == 0) token.userName = accounts::localSystemName();
  if (token.userName.empty()) {
    ec = errnoError(ENOENT);  // an account that the account database does not know
    return std::nullopt;
  }
  return token;
}

// Decides everything about the child while allocation and account lookups are still possible; the
// child only carries the plan out. Nothing is started here, and a false return comes with `ec`
// set.
bool planChild(const std::string& program, const std::vector<std::string>& argv, const StartOptions& options,
               ChildPlan& plan, std::error_code& ec) {
  if (program.empty()) {
    ec = errnoError(ENOENT);
    return false;
  }
  const Token* token = options.token;
  plan.program = program;
  // A program expects its own name as the first argument, so an empty list is replaced by the
  // program path.
  plan.argv = argv.empty() ? std::vector<std::string>{program} : argv;
  plan.replaceEnvironment = token != nullptr || options.environment.has_value();
  if (plan.replaceEnvironment) {
    // Dereferencing the token is sound here: without an explicit environment, this branch is
    // entered only when there is a token.
    Environment env = options.environment ? *options.environment : buildUserEnvironment(*token);
    for (const auto& [k, v] : env) plan.environment.push_back(k + "=" + v);
  }
  plan.workingDirectory = options.workingDirectory;
  if (token != nullptr && plan.workingDirectory.empty()) {
    Account account;
    if (lookupAccount(nullptr, token->uid, account)) plan.workingDirectory = account.home;
    // The home directory may be missing or closed to the account, and the start should not fail
    // for that. A directory the caller named gets no fallback.
    plan.fallbackDirectory = "/";
  }
  plan.newSession = token != nullptr || options.newSession;
  if (token != nullptr) {
    const Token self = currentProcessToken();
    // Sorted copies, because the order of a group list has no meaning and must not cause an
    // identity change.
    std::vector<gid_t> a = self.groups, b = token->groups;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    plan.changeIdentity =
        self.uid != token->uid || self.gid != token->gid || a != b || ::geteuid() != token->uid;
    // Only root may take another identity. Refusing here gives a clear EPERM before anything is
    // forked.
    if (plan.changeIdentity && ::geteuid() != 0) {
      ec = errnoError(EPERM);
      return false;
    }
    plan.uid = token->uid;
    plan.gid = token->gid;
    plan.groups = token->groups;
  }
  return true;
}

// Opens first and examines the open descriptor afterwards, so the checks and the later writes
// concern the same file even if the path is replaced meanwhile. O_NOFOLLOW refuses a symbolic link
// as the last part of the path, and O_NONBLOCK keeps the open from hanging on a FIFO without a
// reader.
int openOutputFile(const std::string& path, std::error_code& ec) {
  ec.clear();
  if (path.empty()) {
    ec = errnoError(ENOENT);
    return -1;
  }
  int fd;
  while ((fd = ::open(path.c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600)) <
             0 &&
         errno == EINTR) {
  }
  if (fd < 0) {
    ec = errnoError(errno);
    return -1;
  }
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = EINVAL;
  else if (st.st_uid != ::geteuid())
    err = EPERM;
  else {
    // Non-blocking mode was wanted for the open alone, and the program's writes should behave
    // normally.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) err = errno;
  }
  if (err != 0) {
    ::close(fd);
    ec = errnoError(err);
    return -1;
  }
  return fd;
}

}  // namespace process_steps

Token currentProcessToken() {
  process_steps::ProcessIds ids;
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  ::getresuid(&ruid, &euid, &suid);
  ::getresgid(&rgid, &egid, &sgid);
  // getresuid does not give the file system id, so the effective one stands in for it; the kernel
  // lets it follow the effective id unless it is set separately.
  ids.uids = {ruid, euid, suid, euid};
  ids.gids = {rgid, egid, sgid, egid};
  int n = ::getgroups(0, nullptr);
  if (n > 0) {
    ids.groups.resize(static_cast<std::size_t>(n));
    n = ::getgroups(n, ids.groups.data());
    // The second call may return fewer groups than the first announced, or fail; the list is cut
    // to what was really filled in.
    ids.groups.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  const Environment env = currentEnvironment();
  std::error_code ec;
  if (auto token = process_steps::tokenFromIds(ids, env, ec)) return *token;
  // A process of mixed ids or of an unknown account still has a token of its own: its real ids,
  // speaking for nobody else.
  Token token;
  token.uid = ruid;
  token.gid = rgid;
  token.groups = ids.groups;
  token.environment = sessionVariables(env);
  token.userUid = ruid;
  Account account;
  if (lookupAccount(nullptr, ruid, account)) token.userName = account.name;
  return token;
}

std::optional<Token> tokenOfProcess(pid_t pid, std::error_code& ec) {
  ec.clear();
  if (pid <= 0) {
    ec = errnoError(ESRCH);
    return std::nullopt;
  }
  ProcessTexts texts;
  if (!readProcessTexts(pid, texts, ec)) return std::nullopt;
  // The texts go through the same steps as this process's own ids, so the rules for mixed ids and
  // carried users hold for both.
  const auto ids = process_steps::parseStatusIds(texts.status);
  if (!ids) {
    ec = errnoError(EIO);
    return std::nullopt;
  }
  return process_steps::tokenFromIds(*ids, process_steps::parseEnvironBlock(texts.environ), ec);
}

// The elevated counterpart of an administrator's token, or nothing when the token is already
// elevated or its user is no administrator.
std::optional<Token> linkedToken(const Token& token) {
  if (token.isElevated()) return std::nullopt;
  if (!accounts::isAdministrator(token.userName)) return std::nullopt;
  // The copy keeps `userUid`, `userName` and the environment. Only the ids and groups become
  // root's, so the new token still tells whom it acts for.
  Token elevated = token;
  elevated.uid = 0;
  elevated.gid = 0;
  Account root;
  if (lookupAccount(nullptr, 0, root)) {
    elevated.groups = groupsOfAccount(root);
  } else {
    elevated.groups = {0};
  }
  return elevated;
}

bool isTrustedProgramPath(const std::string& path, std::string& why) { return isTrustedPath(path, why); }

// Builds the environment from the account database and fixed search paths instead of copying the
// caller's. From the token's variables only session variables are taken, so a PATH or LD_PRELOAD
// among them does not reach the program.
Environment buildUserEnvironment(const Token& token) {
  Environment env;
  Account account;
  const bool known = lookupAccount(nullptr, token.uid, account);
  // For an account the database does not know, the uid's digits serve as the name, "root" for 0.
  const std::string name = known ? account.name : (token.uid == 0 ? "root" : std::to_string(token.uid));
  env.emplace_back("HOME", known && !account.home.empty() ? account.home : "/");
  env.emplace_back("USER", name);
  env.emplace_back("LOGNAME", name);
  env.emplace_back("SHELL", known && !account.shell.empty() ? account.shell : "/bin/sh");
  env.emplace_back("PATH", token.uid == 0 ? "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                                          : "/usr/local/bin:/usr/bin:/bin");
  for (const auto& kv : token.environment)
    if (isSessionVariable(kv.first)) env.push_back(kv);
  if (token.carriesIdentity()) {
    Account user;
    // The same variables that carriedUserUid reads, so a program started this way gives a token
    // for the same user when it is examined later.
    env.emplace_back("SUDO_USER", token.userName);
    env.emplace_back("SUDO_UID", std::to_string(token.userUid));
    if (lookupAccount(nullptr, token.userUid, user)) env.emplace_back("SUDO_GID", std::to_string(user.gid));
  }
  if (const char* root = std::getenv("TESSABAND_ROOT"); root != nullptr && *root != '\0')
    env.emplace_back("TESSABAND_ROOT", root);
  return env;
}
std::optional<pid_t> startProcess(const std::string& program, const std::vector<std::string>& argv,
                                  const StartOptions& options, std::error_code& ec) {
  ec.clear();
  process_steps::ChildPlan plan;
  if (!mayStartWith(program, options.token, ec) ||
      !process_steps::planChild(program, argv, options, plan, ec))
    return std::nullopt;
  // Declared here so that its destructor closes whatever was opened when a later step fails. The
  // launch functions close the parent's copies earlier, right after the fork.
  StandardStreams streams;
  if (!openStandardStreams(options, streams, ec)) return std::nullopt;
  return options.detach ? launchDetached(plan, streams, ec) : launchChild(plan, streams, options.pinned, ec);
}

// Together with the pid this identifies a process without a pidfd, because a reused pid comes with
// another start time.
std::optional<std::uint64_t> processStartTime(pid_t pid) {
  char state = 0;
  std::uint64_t start = 0;
  if (pid <= 0 || !readStat(pid, state, start)) return std::nullopt;
  return start;
}

bool isProcessRunning(pid_t pid) {
  if (pid <= 0) return false;
  char state = 0;
  std::uint64_t start = 0;
  if (readStat(pid, state, start)) return state != 'Z' && state != 'X' && state != 'x';
  // A missing entry proves something only if /proc is mounted, so this process's own entry is
  // looked up for comparison.
  if (errno == ENOENT || errno == ESRCH) {
    // /proc is there but the process is not.
    struct stat st {};
    if (::stat("/proc/self/stat", &st) == 0) return false;
  }
  // Signal 0 delivers nothing and only checks. EPERM means the process exists but belongs to
  // someone else.
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

bool isProcessRunning(pid_t pid, std::uint64_t startTime) {
  if (pid <= 0) return false;
  char state = 0;
  std::uint64_t start = 0;
  if (readStat(pid, state, start)) return start == startTime && state != 'Z' && state != 'X' && state != 'x';
  // Without a readable stat the start time cannot be compared, so the answer rests on the pid
  // alone.
  return isProcessRunning(pid);
}

ProcessHandle::~ProcessHandle() {
  if (m_fd >= 0) ::close(m_fd);
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : m_fd(other.m_fd), m_pid(other.m_pid), m_startTime(other.m_startTime) {
  // The source gives up the descriptor so that it is closed once. A pid of 0 marks an empty
  // handle, whose start time no longer matters.
  other.m_fd = -1;
  other.m_pid = 0;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = other.m_fd;
    m_pid = other.m_pid;
    m_startTime = other.m_startTime;
    other.m_fd = -1;
    other.m_pid = 0;
  }
  return *this;
}

ProcessHandle ProcessHandle::open(pid_t pid, std::error_code& ec) {
  ec.clear();
  ProcessHandle handle;
  if (pid <= 0) {
    ec = errnoError(ESRCH);
    return handle;
  }
  // The pidfd is opened before the stat is read and checked again after it. Still alive then, the
  // start time read in between belongs to the same process.
  int fd = pidfdOpen(pid);
  if (fd < 0 && errno != ENOSYS) {
    ec = errnoError(errno);
    return handle;
  }
  char state = 0;
  std::uint64_t start = 0;
  if (!readStat(pid, state, start) || state == 'Z' || state == 'X' || (fd >= 0 && pidfdEnded(fd))) {
    if (fd >= 0) ::close(fd);
    ec = errnoError(ESRCH);
    return handle;
  }
  // A handle with a pid but a descriptor of -1 is complete too; its methods then compare start
  // times.
  handle.m_fd = fd;
  handle.m_pid = pid;
  handle.m_startTime = start;
  return handle;
}

bool ProcessHandle::isRunning() const {
  if (m_pid <= 0) return false;
  if (m_fd >= 0) {
    if (pidfdEnded(m_fd)) return false;
    char state = 0;
    std::uint64_t start = 0;
    // Alive to the pidfd; a zombie that has not signalled yet still shows Z in /proc.
    if (readStat(m_pid, state, start) && start == m_startTime) return state != 'Z' && state != 'X';
    return true;
  }
  return isProcessRunning(m_pid, m_startTime);
}

bool ProcessHandle::signal(int signo) const {
  if (m_pid <= 0 || !isRunning()) return false;
  // A signal sent through the pidfd cannot reach a later process that got the same pid. The way
  // below has only the start time check just before kill.
  if (m_fd >= 0) return pidfdSendSignal(m_fd, signo) == 0;
  if (!isProcessRunning(m_pid, m_startTime)) return false;
  return ::kill(m_pid, signo) == 0;
}

bool ProcessHandle::waitForExit(std::chrono::milliseconds timeout) const {
  // An empty handle has nothing to wait for and counts as ended.
  if (m_pid <= 0) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (m_fd >= 0) {
    for (;;) {
      // Computed anew in each round, so interruptions by signals do not lengthen the wait. A
      // deadline already passed gives 0, which still makes one check.
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      struct pollfd p {};
      p.fd = m_fd;
      p.events = POLLIN;
      int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
      if (r > 0) return true;
      if (r == 0) return !isRunning();
      if (errno != EINTR) return !isRunning();
    }
  }
  for (;;) {
    if (!isRunning()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(5000);
  }
}

// Non-blocking, so that raise() does not stall the thread that calls it, even with the counter at
// its limit.
WaitWake::WaitWake() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (m_fd < 0) throw std::system_error(errnoError(), "eventfd");
}

WaitWake::~WaitWake() {
  if (m_fd >= 0) ::close(m_fd);
}

void WaitWake::raise() {
  std::uint64_t one = 1;
  // Only an interrupted write is repeated. A full counter makes the write fail, but the descriptor
  // is readable then anyway, and that is all a waiter looks for.
  while (::write(m_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

ExitWait ProcessHandle::waitForExitOrWake(const WaitWake& wake, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Without a pidfd (no pidfd_open) the process is looked at every 50 ms.
  const bool watchProcess = m_pid > 0;
  // An empty handle watches no process: the call then ends by a wake or by the deadline.
  const bool pinned = watchProcess && m_fd >= 0;
  for (;;) {
    if (watchProcess && !pinned && !isRunning()) return ExitWait::exited;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    // Short slices let the loop look at the process again: with 120 ms left it polls for about 50,
    // 50 and 20 ms.
    if (watchProcess && !pinned) left = std::min(left, std::chrono::milliseconds(50));
    struct pollfd p[2]{};
    p[0].fd = wake.m_fd;
    p[0].events = POLLIN;
    // poll ignores entries with a negative descriptor, so the array keeps its shape without a
    // pidfd.
    p[1].fd = pinned ? m_fd : -1;
    p[1].events = POLLIN;
    int r = ::poll(p, 2, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return watchProcess && !isRunning() ? ExitWait::exited : ExitWait::timedOut;
    // Looked at before the exit, so a wake wins when both happen together. The event is not read
    // here, so it stays raised for further waits on the same object.
    if (r > 0 && (p[0].revents & POLLIN)) return ExitWait::woken;
    if (r > 0 && p[1].revents != 0) return ExitWait::exited;
    if (std::chrono::steady_clock::now() >= deadline)
      return watchProcess && !isRunning() ? ExitWait::exited : ExitWait::timedOut;
  }
}

bool terminateProcess(pid_t pid, int signo) {
  // For kill, 0 means the caller's process group and negative numbers mean other groups or nearly
  // everything, so such values must not get through.
  if (pid <= 0) return false;
  return ::kill(pid, signo) == 0;
}

// The decoded status of a child, from the table or by reaping it now. Empty means still running
// when `block` is false, or no child of this process with no status kept.
std::optional<int> waitChild(pid_t pid, bool block) {
  if (pid <= 0) return std::nullopt;
  {
    // The lock is released before waitpid, since a blocking wait under it would stop every other
    // user of the tables until the child ends.
    MutexLock lock(g_childMutex);
    auto it = keptStatuses().find(pid);
    if (it != keptStatuses().end()) return it->second;
  }
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  MutexLock lock(g_childMutex);
  if (r == pid) {
    startedChildren().erase(pid);
    int decoded = decodeStatus(status);
    // Kept even though it is returned, for other threads that wait for the same child and find it
    // already reaped.
    keepStatus(pid, decoded);
    return decoded;
  }
  // Reaped by another thread meanwhile?
  auto it = keptStatuses().find(pid);
  if (it != keptStatuses().end()) return it->second;
  return std::nullopt;
}

std::vector<pid_t> reapFinishedChildren() {
  std::vector<pid_t> reaped;
  // Held throughout, which is acceptable because WNOHANG keeps each waitpid from waiting.
  MutexLock lock(g_childMutex);
  auto& children = startedChildren();
  for (auto it = children.begin(); it != children.end();) {
    int status = 0;
    pid_t r;
    // Asks for each known pid by number and not for -1, so children that other code in the process
    // started keep their statuses.
    while ((r = ::waitpid(*it, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == *it) {
      keepStatus(*it, decodeStatus(status));
      reaped.push_back(*it);
      it = children.erase(it);
    } else if (r < 0 && errno == ECHILD) {
      it = children.erase(it);  // reaped elsewhere
    } else {
      ++it;
    }
  }
  return reaped;
}

// Looks in the table and reaps nothing: a child that has ended but was not yet collected by
// waitChild or reapFinishedChildren gives no status.
std::optional<int> childExitStatus(pid_t pid) {
  MutexLock lock(g_childMutex);
  auto it = keptStatuses().find(pid);
  if (it == keptStatuses().end()) return std::nullopt;
  return it->second;
}

bool listProcessIds(std::vector<pid_t>& ids) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return false;
  // Cleared only once /proc is open, so a failure leaves the caller's list untouched.
  ids.clear();
  while (struct dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    // Process directories are plain numbers. This skips names such as "self", and the check of
    // `end` below drops names that merely begin with a digit.
    if (*name < '1' || *name > '9') continue;
    char* end = nullptr;
    long v = std::strtol(name, &end, 10);
    if (end != nullptr && *end == '\0' && v > 0) ids.push_back(static_cast<pid_t>(v));
  }
  ::closedir(dir);
  std::sort(ids.begin(), ids.end());
  return true;
}

}  // namespace tessaband::platform

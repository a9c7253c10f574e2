#include "platform/testing/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <thread>

namespace tessaband::platform::testing {

namespace {

int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::vector<char*> argumentPointers(std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

int runCollectingOutput(const std::vector<std::string>& argv, std::string& output) {
  if (argv.empty()) return -1;
  std::vector<std::string> args = argv;
  std::vector<char*> pointers = argumentPointers(args);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fds[0]);
  return waitForChild(pid);
}

int runCollectingOutputs(const std::vector<std::string>& argv, std::string& out, std::string& err) {
  if (argv.empty()) return -1;
  std::vector<std::string> args = argv;
  std::vector<char*> pointers = argumentPointers(args);
  int outFds[2];
  int errFds[2];
  if (::pipe2(outFds, O_CLOEXEC) != 0) return -1;
  if (::pipe2(errFds, O_CLOEXEC) != 0) {
    ::close(outFds[0]);
    ::close(outFds[1]);
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {outFds[0], outFds[1], errFds[0], errFds[1]}) ::close(fd);
    return -1;
  }
  if (pid == 0) {
    ::dup2(outFds[1], 1);
    ::dup2(errFds[1], 2);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  ::close(outFds[1]);
  ::close(errFds[1]);
  struct pollfd fds[2] = {{outFds[0], POLLIN, 0}, {errFds[0], POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  return waitForChild(pid);
}

int runInChildAs(uid_t uid, gid_t gid, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
      ::_exit(100);
    ::_exit(body());
  }
  return waitForChild(pid);
}

int runProgramInChildAs(uid_t uid, gid_t gid, const std::vector<std::string>& argv) {
  if (argv.empty()) return 127;
  // Made before the fork: the child of a threaded program only drops its rights and runs.
  std::vector<std::string> args = argv;
  std::vector<char*> pointers = argumentPointers(args);
  return runInChildAs(uid, gid, [&pointers] {
    ::execv(pointers[0], pointers.data());
    return 127;
  });
}

ReportingChild startReportingChild(std::vector<std::string> argv, const std::string& fdPlaceholder) {
  ReportingChild child;
  if (argv.empty()) return child;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return child;
  for (auto& a : argv) {
    if (a == fdPlaceholder) a = std::to_string(fds[1]);
  }
  std::vector<char*> pointers = argumentPointers(argv);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return child;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::fcntl(fds[1], F_SETFD, 0);  // the report is written here
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  child.pid = pid;
  child.reportFd = fds[0];
  return child;
}

bool waitReadable(int fd, std::chrono::milliseconds limit) {
  if (fd < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return (p.revents & POLLIN) != 0;
    if (n == 0 || errno != EINTR) return false;
  }
}

bool childRuns(pid_t pid) {
  if (pid <= 0) return false;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return false;
  }
  return info.si_pid == 0;
}

bool waitForHelper(pid_t helper, const std::function<bool()>& ready, std::chrono::milliseconds limit,
                   std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (!childRuns(helper) || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

std::string readReportLine(int reportFd, std::chrono::milliseconds limit) {
  std::string text;
  if (reportFd < 0) return text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p {
      reportFd, POLLIN, 0
    };
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buffer[32];
    const ssize_t n = ::read(reportFd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.find('\n') != std::string::npos) break;
  }
  const std::size_t newline = text.find('\n');
  if (newline != std::string::npos) text.erase(newline);
  while (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

std::string readReportSome(int reportFd, std::chrono::milliseconds limit) {
  if (!waitReadable(reportFd, limit)) return std::string();
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(reportFd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
}

void closeReport(int reportFd) {
  if (reportFd >= 0) ::close(reportFd);
}

int waitForChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return exitCodeOf(status);
}

int waitForChildWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return exitCodeOf(status);
    if (reaped < 0 && errno != EINTR) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stopChild(pid, std::chrono::seconds(2));
  return -1;
}

void stopChild(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

// ---- the watcher of a test program's machines ---------------------------------------------------
// It is a forked copy of a program that may have had threads: from the fork on it uses system calls
// only, with buffers of its own, and allocates nothing.

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

bool pidfdEnded(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Whether the environment file holds an entry that begins with `wanted` (its NUL-separated
// entries read piece by piece).
bool environmentHas(int fd, const char* wanted, std::size_t length) {
  char buffer[4096];
  std::size_t at = 0;  // how much of `wanted` the current entry has matched
  bool mismatch = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (c == '\0') {
        at = 0;
        mismatch = false;
      } else if (!mismatch) {
        if (c != wanted[at]) {
          mismatch = true;
        } else if (++at == length) {
          return true;
        }
      }
    }
  }
}

// Writes the decimal number into `out` (which holds 16 characters); its length.
std::size_t decimal(long value, char* out) {
  char digits[16];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < sizeof digits);
  for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

// Kills every running process (but this one) whose environment holds `wanted`; how many.
int killMachineProcesses(const char* wanted, std::size_t length) {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return 0;
  int killed = 0;
  alignas(8) char entries[8192];
  const pid_t self = ::getpid();
  for (;;) {
    const long got = ::syscall(SYS_getdents64, proc, entries, sizeof entries);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
      unsigned short record = 0;
      __builtin_memcpy(&record, entries + at + 16, sizeof record);
      const char* name = entries + at + 19;
      at += record;
      long pid = 0;
      bool number = *name != '\0';
      for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
          number = false;
          break;
        }
        pid = pid * 10 + (*c - '0');
      }
      if (!number || pid == self) continue;
      const int pinned = pidfdOpen(static_cast<pid_t>(pid));
      if (pinned < 0) continue;
      char path[40] = "/proc/";
      const std::size_t used = 6 + decimal(pid, path + 6);
      __builtin_memcpy(path + used, "/environ", 9);
      const int variables = ::open(path, O_RDONLY | O_CLOEXEC);
      const bool matches = variables >= 0 && environmentHas(variables, wanted, length);
      if (variables >= 0) ::close(variables);
      // The pidfd pins the process whose environment was read, unless it had ended meanwhile.
      if (matches && !pidfdEnded(pinned) &&
          ::syscall(SYS_pidfd_send_signal, pinned, SIGKILL, nullptr, 0u) == 0)
        ++killed;
      ::close(pinned);
    }
  }
  ::close(proc);
  return killed;
}

[[noreturn]] void watchTestProgram(int testProgram, int starter, const char* wanted, std::size_t length) {
  // Nothing of the test program's stays open here but its pidfd and its starter's (a pipe's end
  // kept open would hold up whoever waits for its end).
  const int high = std::max(testProgram, starter);
  const int low = starter >= 0 ? std::min(testProgram, starter) : testProgram;
  if (low > 0) ::syscall(SYS_close_range, 0u, static_cast<unsigned>(low - 1), 0u);
  if (starter >= 0 && high - low > 1)
    ::syscall(SYS_close_range, static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(high + 1), ~0u, 0u);
  if (::chdir("/") != 0) {
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
    ::sigaction(sig, &ignore, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::prctl(PR_SET_NAME, "tb-machine-end", 0, 0, 0);
  // The test program's end, or its starter's (ctest killed alone, or interrupted without its
  // group): a test program whose run has gone ends too, and what it started with it.
  pollfd p[2] = {{testProgram, POLLIN, 0}, {starter, POLLIN, 0}};
  while (::poll(p, starter >= 0 ? 2 : 1, -1) < 0 && errno == EINTR) {
  }
  if (!(p[0].revents & POLLIN)) {
    ::syscall(SYS_pidfd_send_signal, testProgram, SIGKILL, nullptr, 0u);
    pollfd ended{testProgram, POLLIN, 0};
    while (::poll(&ended, 1, 10000) < 0 && errno == EINTR) {
    }
  }
  // Passes until one finds nothing: a process that forks as it is killed is found by the next.
  for (int pass = 0; pass < 100; ++pass) {
    if (killMachineProcesses(wanted, length) == 0) break;
    const timespec pause{0, 50 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  ::_exit(0);
}

std::atomic<bool> g_watcherStarted{false};

}  // namespace

void endMachineProcessesWithTheTestProgram(const std::string& machineRootPrefix) {
  if (g_watcherStarted.exchange(true)) return;
  const std::string wanted = "TESSABAND_ROOT=" + machineRootPrefix;
  const int testProgram = pidfdOpen(::getpid());
  if (testProgram < 0) return;
  // The process that started this one (ctest, a shell, a test program), unless it has ended
  // already and this one was handed to a reaper.
  const pid_t parent = ::getppid();
  const int starter = parent > 1 ? pidfdOpen(parent) : -1;
  // The watcher is given to init (or an outer reaper), never to this program: while it is made,
  // this program is no reaper of its orphans.
  int reaper = 0;
  ::prctl(PR_GET_CHILD_SUBREAPER, &reaper);
  if (reaper != 0) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  const pid_t middle = ::fork();
  if (middle == 0) {
    ::setsid();
    if (::fork() == 0) watchTestProgram(testProgram, starter, wanted.c_str(), wanted.size());
    ::_exit(0);
  }
  ::close(testProgram);
  if (starter >= 0) ::close(starter);
  if (middle > 0) waitForChild(middle);
  if (reaper != 0) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

void becomeChildSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

void reapEndedChildren() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace tessaband::platform::testing

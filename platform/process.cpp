#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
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
#include "platform/trusted_path.h"

extern char** environ;

namespace tessaband::platform {

namespace {

std::error_code errnoCode(int err) { return std::error_code(err, std::generic_category()); }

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
  struct pollfd p {};
  p.fd = fd;
  p.events = POLLIN;
  int r;
  while ((r = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return r > 0;
}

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
  std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) {
    errno = EIO;
    return false;
  }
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

Environment parseEnvironBlock(const std::string& block) {
  Environment env;
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t end = block.find('\0', pos);
    if (end == std::string::npos) end = block.size();
    std::string entry = block.substr(pos, end - pos);
    std::size_t eq = entry.find('=');
    if (eq != std::string::npos && eq > 0) env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    pos = end + 1;
  }
  return env;
}

}  // namespace

Environment currentEnvironment() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr || eq == *e) continue;
    env.emplace_back(std::string(*e, static_cast<std::size_t>(eq - *e)), std::string(eq + 1));
  }
  return env;
}

namespace {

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

Token tokenFromAccount(const Account& account) {
  Token token;
  token.uid = account.uid;
  token.gid = account.gid;
  token.groups = groupsOfAccount(account);
  token.userUid = account.uid;
  token.userName = account.name;
  return token;
}

// The user a root process carries (set by sudo, pkexec or this layer), if any.
bool carriedIdentity(const Environment& env, Account& account) {
  if (const std::string* uidText = findVariable(env, "SUDO_UID")) {
    char* end = nullptr;
    unsigned long v = std::strtoul(uidText->c_str(), &end, 10);
    if (!uidText->empty() && end != nullptr && *end == '\0' && lookupAccount(nullptr, static_cast<uid_t>(v), account))
      return account.uid != 0;
  }
  if (const std::string* name = findVariable(env, "SUDO_USER")) {
    if (!name->empty() && lookupAccount(name->c_str(), 0, account)) return account.uid != 0;
  }
  if (const std::string* uidText = findVariable(env, "PKEXEC_UID")) {
    char* end = nullptr;
    unsigned long v = std::strtoul(uidText->c_str(), &end, 10);
    if (!uidText->empty() && end != nullptr && *end == '\0' && lookupAccount(nullptr, static_cast<uid_t>(v), account))
      return account.uid != 0;
  }
  return false;
}

void applyIdentity(Token& token, const Environment& env) {
  if (token.uid != 0) return;
  Account carried;
  if (carriedIdentity(env, carried)) {
    token.userUid = carried.uid;
    token.userName = carried.name;
  } else {
    token.userUid = 0;
    token.userName = accounts::localSystemName();
  }
}

// Bookkeeping of the children started here.
std::mutex g_childMutex;
std::set<pid_t>& startedChildren() {
  static auto* children = new std::set<pid_t>();
  return *children;
}
std::map<pid_t, int>& keptStatuses() {
  static auto* statuses = new std::map<pid_t, int>();
  return *statuses;
}

int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void keepStatus(pid_t pid, int status) {
  auto& kept = keptStatuses();
  if (kept.size() >= 4096) kept.erase(kept.begin());
  kept[pid] = status;
}

// What the child side of startProcess reports through its pipe: records of two ints, each written
// at once (so that the records of a detached program and of its intermediate never interleave).
constexpr int kReportPid = 1;    // the detached program's pid
constexpr int kReportError = 2;  // the errno of a failed step

// Child side of startProcess: only async-signal-safe calls from here on.
void writeReport(int pipeFd, int kind, int value) {
  const int record[2] = {kind, value};
  ssize_t ignored = ::write(pipeFd, record, sizeof record);
  (void)ignored;
}

[[noreturn]] void failChild(int pipeFd, int err) {
  writeReport(pipeFd, kReportError, err);
  ::_exit(127);
}

void closeDescriptorsAbove2Except(int keep) {
#ifdef SYS_close_range
  bool done = true;
  if (keep > 3 && ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u) != 0) done = false;
  if (done && ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) != 0) done = false;
  if (done) return;
#endif
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; ++fd)
    if (fd != keep) ::close(fd);
}

}  // namespace

bool isSessionVariable(const std::string& name) {
  static const char* const kNames[] = {
      "DISPLAY",    "WAYLAND_DISPLAY", "XAUTHORITY",  "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
      "LANG",       "LANGUAGE",        "http_proxy",  "https_proxy",     "no_proxy",
      "HTTP_PROXY", "HTTPS_PROXY",     "NO_PROXY",
  };
  for (const char* n : kNames)
    if (name == n) return true;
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
  if (userName.empty() || !lookupAccount(userName.c_str(), 0, account)) {
    ec = errnoCode(ENOENT);
    return std::nullopt;
  }
  return tokenFromAccount(account);
}

std::optional<Token> tokenForUid(uid_t uid, std::error_code& ec) {
  ec.clear();
  Account account;
  if (!lookupAccount(nullptr, uid, account)) {
    ec = errnoCode(ENOENT);
    return std::nullopt;
  }
  return tokenFromAccount(account);
}

Token currentProcessToken() {
  Token token;
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  ::getresuid(&ruid, &euid, &suid);
  ::getresgid(&rgid, &egid, &sgid);
  token.uid = euid;
  token.gid = egid;
  int n = ::getgroups(0, nullptr);
  if (n > 0) {
    token.groups.resize(static_cast<std::size_t>(n));
    n = ::getgroups(n, token.groups.data());
    token.groups.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  Environment env = currentEnvironment();
  token.environment = sessionVariables(env);
  token.userUid = euid;
  Account account;
  if (lookupAccount(nullptr, euid, account)) token.userName = account.name;
  applyIdentity(token, env);
  return token;
}

std::optional<Token> tokenOfProcess(pid_t pid, std::error_code& ec) {
  ec.clear();
  if (pid <= 0) {
    ec = errnoCode(ESRCH);
    return std::nullopt;
  }
  int fd = pidfdOpen(pid);
  if (fd < 0 && errno != ENOSYS) {
    ec = errnoCode(errno);
    return std::nullopt;
  }
  char state = 0;
  std::uint64_t startBefore = 0;
  if (!readStat(pid, state, startBefore) || state == 'Z' || state == 'X') {
    ec = errnoCode(ESRCH);
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  const std::string base = "/proc/" + std::to_string(pid);
  std::string status, environ;
  bool ok = readWholeFile(base + "/status", status);
  int err = errno;
  bool envOk = ok && readWholeFile(base + "/environ", environ);
  if (ok && !envOk) err = errno;
  // Still the same process? A live pidfd means the pid was never given to another one.
  bool same;
  if (fd >= 0) {
    same = !pidfdEnded(fd);
    ::close(fd);
  } else {
    std::uint64_t startAfter = 0;
    char stateAfter = 0;
    same = readStat(pid, stateAfter, startAfter) && startAfter == startBefore && stateAfter != 'Z';
  }
  if (!same) {
    ec = errnoCode(ESRCH);
    return std::nullopt;
  }
  if (!envOk) {
    ec = errnoCode(err ? err : EIO);
    return std::nullopt;
  }
  Token token;
  bool haveUid = false, haveGid = false;
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "Uid:") {
      unsigned long real, effective;
      if (fields >> real >> effective) {
        token.uid = static_cast<uid_t>(effective);
        haveUid = true;
      }
    } else if (key == "Gid:") {
      unsigned long real, effective;
      if (fields >> real >> effective) {
        token.gid = static_cast<gid_t>(effective);
        haveGid = true;
      }
    } else if (key == "Groups:") {
      unsigned long g;
      while (fields >> g) token.groups.push_back(static_cast<gid_t>(g));
    }
  }
  if (!haveUid || !haveGid) {
    ec = errnoCode(EIO);
    return std::nullopt;
  }
  Environment env = parseEnvironBlock(environ);
  token.environment = sessionVariables(env);
  token.userUid = token.uid;
  Account account;
  if (lookupAccount(nullptr, token.uid, account)) token.userName = account.name;
  applyIdentity(token, env);
  if (token.userName.empty()) {
    ec = errnoCode(ENOENT);  // an account that the account database does not know
    return std::nullopt;
  }
  return token;
}

std::optional<Token> linkedToken(const Token& token) {
  if (token.isElevated()) return std::nullopt;
  if (!accounts::isAdministrator(token.userName)) return std::nullopt;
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

bool isTrustedProgramPath(const std::string& path, std::string& why) {
  return isTrustedPath(path, why);
}

Environment buildUserEnvironment(const Token& token) {
  Environment env;
  Account account;
  const bool known = lookupAccount(nullptr, token.uid, account);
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
    env.emplace_back("SUDO_USER", token.userName);
    env.emplace_back("SUDO_UID", std::to_string(token.userUid));
    if (lookupAccount(nullptr, token.userUid, user))
      env.emplace_back("SUDO_GID", std::to_string(user.gid));
  }
  if (const char* root = std::getenv("TESSABAND_ROOT"); root != nullptr && *root != '\0')
    env.emplace_back("TESSABAND_ROOT", root);
  return env;
}

std::optional<pid_t> startProcess(const std::string& program, const std::vector<std::string>& argv,
                                  const StartOptions& options, std::error_code& ec) {
  ec.clear();
  if (program.empty()) {
    ec = errnoCode(ENOENT);
    return std::nullopt;
  }
  const Token* token = options.token;
  if (token != nullptr && token->carriesIdentity()) {
    std::string why;
    if (!isTrustedProgramPath(program, why)) {
      ec = errnoCode(EPERM);
      return std::nullopt;
    }
  }
  // Everything the child needs is prepared here: after fork only async-signal-safe calls follow.
  std::vector<std::string> args = argv.empty() ? std::vector<std::string>{program} : argv;
  std::vector<char*> argPointers;
  for (auto& a : args) argPointers.push_back(a.data());
  argPointers.push_back(nullptr);

  std::vector<std::string> envStrings;
  const bool replaceEnvironment = token != nullptr || options.environment.has_value();
  if (replaceEnvironment) {
    Environment env = options.environment ? *options.environment : buildUserEnvironment(*token);
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  }
  std::vector<char*> envPointers;
  for (auto& e : envStrings) envPointers.push_back(e.data());
  envPointers.push_back(nullptr);

  std::string workingDirectory = options.workingDirectory;
  std::string fallbackDirectory;
  if (token != nullptr && workingDirectory.empty()) {
    Account account;
    if (lookupAccount(nullptr, token->uid, account)) workingDirectory = account.home;
    fallbackDirectory = "/";
  }

  bool changeIdentity = false;
  std::vector<gid_t> groups;
  if (token != nullptr) {
    const Token self = currentProcessToken();
    std::vector<gid_t> a = self.groups, b = token->groups;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    changeIdentity = self.uid != token->uid || self.gid != token->gid || a != b;
    if (changeIdentity && ::geteuid() != 0) {
      ec = errnoCode(EPERM);
      return std::nullopt;
    }
    groups = token->groups;
  }
  const bool newSession = token != nullptr || options.newSession;

  const bool detach = options.detach;
  int devNull = -1;
  if (options.nullStandardStreams || !options.outputFile.empty()) {
    devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) {
      ec = errnoCode(errno);
      return std::nullopt;
    }
  }
  int output = -1;
  if (!options.outputFile.empty()) {
    output = ::open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    0600);
    struct stat st {};
    if (output < 0 || ::fstat(output, &st) != 0 || !S_ISREG(st.st_mode)) {
      ec = errnoCode(output < 0 ? errno : EINVAL);
      if (output >= 0) ::close(output);
      ::close(devNull);
      return std::nullopt;
    }
    ::fcntl(output, F_SETFL, O_APPEND);
  }
  auto closeStreams = [&] {
    if (devNull >= 0) ::close(devNull);
    if (output >= 0) ::close(output);
  };
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    ec = errnoCode(errno);
    closeStreams();
    return std::nullopt;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    ec = errnoCode(errno);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    closeStreams();
    return std::nullopt;
  }
  if (pid == 0) {
    const int report = pipeFds[1];
    ::close(pipeFds[0]);
    if (detach) {
      // The intermediate: a session of its own, the program as its child, then gone, so that the
      // program runs on with nobody to reap it but init.
      if (::setsid() < 0) failChild(report, errno);
      pid_t grandchild = ::fork();
      if (grandchild < 0) failChild(report, errno);
      if (grandchild > 0) {
        writeReport(report, kReportPid, static_cast<int>(grandchild));
        ::_exit(0);
      }
    }
    // A clean signal state: nothing blocked, every handler and ignore back to default.
    sigset_t all;
    sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int s = 1; s < NSIG; ++s) {
      if (s == SIGKILL || s == SIGSTOP) continue;
      struct sigaction sa {};
      sa.sa_handler = SIG_DFL;
      ::sigaction(s, &sa, nullptr);
    }
    if (newSession && !detach && ::setsid() < 0) failChild(report, errno);
    if (changeIdentity) {
      if (::setgroups(groups.size(), groups.data()) != 0) failChild(report, errno);
      if (::setresgid(token->gid, token->gid, token->gid) != 0) failChild(report, errno);
      if (::setresuid(token->uid, token->uid, token->uid) != 0) failChild(report, errno);
    }
    if (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0) {
      if (fallbackDirectory.empty() || ::chdir(fallbackDirectory.c_str()) != 0) failChild(report, errno);
    }
    if (devNull >= 0) {
      for (int fd = 0; fd <= 2; ++fd) {
        if (::dup2(fd > 0 && output >= 0 ? output : devNull, fd) < 0) failChild(report, errno);
      }
    }
    closeDescriptorsAbove2Except(report);
    if (replaceEnvironment)
      ::execve(program.c_str(), argPointers.data(), envPointers.data());
    else
      ::execv(program.c_str(), argPointers.data());
    failChild(report, errno);
  }
  ::close(pipeFds[1]);
  closeStreams();
  if (detach) {
    // The intermediate ends at once; the program's records follow until it has executed.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_t started = detach ? 0 : pid;
  int childErr = 0;
  for (;;) {
    int record[2];
    ssize_t n = ::read(pipeFds[0], record, sizeof record);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof record)) break;
    if (record[0] == kReportPid) started = static_cast<pid_t>(record[1]);
    if (record[0] == kReportError) childErr = record[1] != 0 ? record[1] : EIO;
  }
  ::close(pipeFds[0]);
  if (childErr != 0 || started <= 0) {
    if (!detach) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    ec = errnoCode(childErr != 0 ? childErr : EIO);
    return std::nullopt;
  }
  if (detach) return started;
  std::lock_guard<std::mutex> lock(g_childMutex);
  startedChildren().insert(pid);
  keptStatuses().erase(pid);
  return pid;
}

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
  if (errno == ENOENT || errno == ESRCH) {
    // /proc is there but the process is not.
    struct stat st {};
    if (::stat("/proc/self/stat", &st) == 0) return false;
  }
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

bool isProcessRunning(pid_t pid, std::uint64_t startTime) {
  if (pid <= 0) return false;
  char state = 0;
  std::uint64_t start = 0;
  if (readStat(pid, state, start)) return start == startTime && state != 'Z' && state != 'X' && state != 'x';
  return isProcessRunning(pid);
}

ProcessHandle::~ProcessHandle() {
  if (m_fd >= 0) ::close(m_fd);
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : m_fd(other.m_fd), m_pid(other.m_pid), m_startTime(other.m_startTime) {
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
    ec = errnoCode(ESRCH);
    return handle;
  }
  int fd = pidfdOpen(pid);
  if (fd < 0 && errno != ENOSYS) {
    ec = errnoCode(errno);
    return handle;
  }
  char state = 0;
  std::uint64_t start = 0;
  if (!readStat(pid, state, start) || state == 'Z' || state == 'X' || (fd >= 0 && pidfdEnded(fd))) {
    if (fd >= 0) ::close(fd);
    ec = errnoCode(ESRCH);
    return handle;
  }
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
  if (m_fd >= 0) return pidfdSendSignal(m_fd, signo) == 0;
  if (!isProcessRunning(m_pid, m_startTime)) return false;
  return ::kill(m_pid, signo) == 0;
}

bool ProcessHandle::waitForExit(std::chrono::milliseconds timeout) const {
  if (m_pid <= 0) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (m_fd >= 0) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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

bool terminateProcess(pid_t pid, int signo) {
  if (pid <= 0) return false;
  return ::kill(pid, signo) == 0;
}

std::optional<int> waitChild(pid_t pid, bool block) {
  if (pid <= 0) return std::nullopt;
  {
    std::lock_guard<std::mutex> lock(g_childMutex);
    auto it = keptStatuses().find(pid);
    if (it != keptStatuses().end()) return it->second;
  }
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> lock(g_childMutex);
  if (r == pid) {
    startedChildren().erase(pid);
    int decoded = decodeStatus(status);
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
  std::lock_guard<std::mutex> lock(g_childMutex);
  auto& children = startedChildren();
  for (auto it = children.begin(); it != children.end();) {
    int status = 0;
    pid_t r;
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

std::optional<int> childExitStatus(pid_t pid) {
  std::lock_guard<std::mutex> lock(g_childMutex);
  auto it = keptStatuses().find(pid);
  if (it == keptStatuses().end()) return std::nullopt;
  return it->second;
}

bool listProcessIds(std::vector<pid_t>& ids) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return false;
  ids.clear();
  while (struct dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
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

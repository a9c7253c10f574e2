#include "platform/scm.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/boot_unit.h"
#include "platform/cmdline.h"
#include "platform/files.h"
#include "platform/internal.h"
#include "platform/lock_files.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/scm_store.h"
#include "platform/service_scope.h"
#include "platform/session_agents.h"
#include "platform/system.h"
#include "platform/thread_annotations.h"
#include "platform/trusted_path.h"
#include "platform/utf8.h"

namespace tessaband::platform::scm {

using internal::errnoError;

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// How long a writer of the status waits for another one; how much longer than a start's own wait
// another start waits for it.
constexpr std::chrono::milliseconds kStatusLockWait{5000};
constexpr std::chrono::milliseconds kStartLockMargin{5000};
// How long after its STOPPED a service's process may take to end.
constexpr std::chrono::seconds kEndWait{10};

// ---- small helpers -------------------------------------------------------------------------------

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A start argument as wide text: UTF-8, or byte by byte (as Latin-1) when it is no valid UTF-8.
std::wstring widen(const std::string& s) {
  std::u32string points;
  if (utf8::decodeUtf8(s, points)) return std::wstring(points.begin(), points.end());
  std::wstring out;
  for (char c : s) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return out;
}

// A service's folder name: its lower-cased name when that is short and plain, else a hash of it.
std::string folderName(const std::string& name) {
  std::string l = lower(name);
  bool plain = l.size() <= 64 && std::all_of(l.begin(), l.end(), [](char c) {
                 return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
               });
  if (plain && l != "." && l != "..") return l;
  const std::uint64_t h = stableNameHash(l);
  char buf[24];
  std::snprintf(buf, sizeof buf, "h%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// Creates (or checks) a folder owned by root with mode 0700; refuses a link or a foreign owner.
bool ensurePrivateDir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 07777) != 0700) ::chmod(dir.c_str(), 0700);
  return true;
}

fs::path scmDir() { return machineRoot() / "scm"; }

fs::path serviceDir(const std::string& name) { return scmDir() / folderName(name); }

bool ensureServiceDir(const std::string& name) {
  std::error_code ec;
  fs::create_directories(machineRoot(), ec);
  return ensurePrivateDir(scmDir()) && ensurePrivateDir(serviceDir(name));
}

// Start time of a live process; 0 when it is gone or a zombie.
unsigned long long liveStartTime(pid_t pid) {
  if (pid <= 0) return 0;
  auto start = platform::processStartTime(pid);
  return start && isProcessRunning(pid, *start) ? *start : 0;
}

bool processAlive(pid_t pid, unsigned long long startTime) {
  if (pid <= 0) return false;
  return startTime == 0 ? isProcessRunning(pid) : isProcessRunning(pid, startTime);
}

// ---- published status ----------------------------------------------------------------------------

struct Published {
  ServiceStatus status;
  pid_t pid = 0;
  unsigned long long startTime = 0;
  bool dispatcher = false;     // written by the dispatcher (not by the starter)
  std::uint64_t sequence = 0;  // the dispatcher's count of its reports, from 1; 0 for the starter's
};

bool sameProcess(const Published& a, const Published& b) {
  return a.pid == b.pid && (a.startTime == 0 || b.startTime == 0 || a.startTime == b.startTime);
}

bool readStatusFile(const std::string& name, Published& p) {
  std::ifstream in(serviceDir(name) / "status");
  unsigned type = 0, state = 0, controls = 0, exitCode = 0, specific = 0, checkPoint = 0, waitHint = 0;
  long pid = 0;
  unsigned long long start = 0;
  int disp = 0;
  std::uint64_t sequence = 0;
  if (!(in >> type >> state >> controls >> exitCode >> specific >> checkPoint >> waitHint >> pid >> start >>
        disp >> sequence))
    return false;
  if (state < 1 || state > 7) return false;
  p.status.serviceType = type;
  p.status.currentState = static_cast<State>(state);
  p.status.controlsAccepted = controls;
  p.status.win32ExitCode = exitCode;
  p.status.serviceSpecificExitCode = specific;
  p.status.checkPoint = checkPoint;
  p.status.waitHint = waitHint;
  p.pid = static_cast<pid_t>(pid);
  p.startTime = start;
  p.dispatcher = disp != 0;
  p.sequence = sequence;
  return true;
}

// Replaces the status file (through a temporary file and a rename) and appends the state to the
// history. The caller holds the status lock.
bool replaceStatusFile(const fs::path& dir, const Published& p) {
  fs::path tmp = dir / ("status." + std::to_string(::getpid()) + "." +
                        std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id())));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  char buf[256];
  int n = std::snprintf(buf, sizeof buf, "%u %u %u %u %u %u %u %ld %llu %d %llu\n", p.status.serviceType,
                        static_cast<unsigned>(p.status.currentState), p.status.controlsAccepted,
                        p.status.win32ExitCode, p.status.serviceSpecificExitCode, p.status.checkPoint,
                        p.status.waitHint, static_cast<long>(p.pid), p.startTime, p.dispatcher ? 1 : 0,
                        static_cast<unsigned long long>(p.sequence));
  bool ok = n > 0 && ::write(fd, buf, static_cast<size_t>(n)) == n;
  ok = (::fsync(fd) == 0) && ok;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), (dir / "status").c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  // The states in the order they were published, for diagnosis and for the tests.
  int hist = ::open((dir / "history").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (hist >= 0) {
    std::string line = stateName(p.status.currentState) + "\n";
    (void)!::write(hist, line.data(), line.size());
    ::close(hist);
  }
  return true;
}

// Whether a status may replace the one published now (nullptr: none can be read).
using Admission = bool (*)(const Published* current, const Published& next);

// The dispatcher's reports: never replaced by an older report of the same process.
bool admitReport(const Published* current, const Published& next) {
  return current == nullptr || !sameProcess(*current, next) || !current->dispatcher ||
         current->sequence < next.sequence;
}

// The starter's START_PENDING: only while the started process has published nothing itself.
bool admitStarterPending(const Published* current, const Published& next) {
  return current == nullptr || !sameProcess(*current, next);
}

// The starter's STOPPED for a process that ended (or never ran): over whatever that process left,
// never over the status of a process that runs.
bool admitStarterStopped(const Published* current, const Published& next) {
  return current == nullptr || sameProcess(*current, next) || !processAlive(current->pid, current->startTime);
}

// Publishes a status when `admit` lets it replace the current one. Every writer (the starter and
// the dispatcher, in different processes) holds the service's status lock from reading the
// current status to the rename, so no check is overtaken by another writer; a writer that cannot
// have it within kStatusLockWait publishes nothing.
bool publishStatus(const std::string& name, const Published& next, Admission admit) {
  if (!ensureServiceDir(name)) return false;
  const fs::path dir = serviceDir(name);
  const locks::HeldLock lock = locks::HeldLock::in(dir, "status.lock", kStatusLockWait);
  if (!lock.held()) return false;
  Published current;
  const bool readable = readStatusFile(name, current);
  bool ok = false;
  if (admit(readable ? &current : nullptr, next)) ok = replaceStatusFile(dir, next);
  return ok;
}

// The status as seen from outside: a non-stopped status whose process is gone reads as STOPPED.
Published effectiveStatus(const std::string& name) {
  Published p;
  if (!readStatusFile(name, p)) return Published{};
  if (p.status.currentState != State::Stopped && !processAlive(p.pid, p.startTime)) {
    Published stopped;
    stopped.status.win32ExitCode = p.status.win32ExitCode;
    return stopped;
  }
  return p;
}

// ---- control channel -----------------------------------------------------------------------------

// A socket address for a file inside dir, reached through /proc/self/fd of an O_PATH handle of the
// folder so that deep machine roots never hit the 108-byte limit of sun_path.
struct ChannelAddress {
  int dirFd = -1;
  sockaddr_un addr{};
  socklen_t length = 0;
  ~ChannelAddress() {
    if (dirFd >= 0) ::close(dirFd);
  }
};

bool makeAddress(const std::string& name, ChannelAddress& out) {
  out.dirFd = ::open(serviceDir(name).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (out.dirFd < 0) return false;
  std::string path = "/proc/self/fd/" + std::to_string(out.dirFd) + "/ctl";
  out.addr.sun_family = AF_UNIX;
  std::memcpy(out.addr.sun_path, path.c_str(), path.size() + 1);
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

bool readLine(int fd, std::string& line, int timeoutMs) {
  line.clear();
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line.push_back(c);
    if (line.size() > 512) return false;
  }
}

bool writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string formatStatus(const ServiceStatus& s) {
  std::ostringstream o;
  o << static_cast<unsigned>(s.currentState) << ' ' << s.controlsAccepted << ' ' << s.win32ExitCode << ' '
    << s.serviceSpecificExitCode << ' ' << s.checkPoint << ' ' << s.waitHint;
  return o.str();
}

bool parseStatus(std::istringstream& in, ServiceStatus& s) {
  unsigned state = 0;
  if (!(in >> state >> s.controlsAccepted >> s.win32ExitCode >> s.serviceSpecificExitCode >> s.checkPoint >>
        s.waitHint))
    return false;
  if (state < 1 || state > 7) return false;
  s.currentState = static_cast<State>(state);
  return true;
}

// ---- the dispatcher's process-wide state ---------------------------------------------------------

struct Dispatcher {
  Mutex mutex;
  std::string serviceName GUARDED_BY(mutex);  // installed name (from the manager)
  bool active GUARDED_BY(mutex) = false;
  HandlerFunction handler GUARDED_BY(mutex);
  void* context GUARDED_BY(mutex) = nullptr;
  bool handlerRegistered GUARDED_BY(mutex) = false;
  bool serviceMainDone GUARDED_BY(mutex) = false;
  Published published GUARDED_BY(mutex);
  int wakeFd = -1;  // eventfd: the dispatch loop has something to look at (STOPPED, service main done)
};

Dispatcher& dispatcher() {
  static Dispatcher* d = new Dispatcher;  // never destroyed: threads may report late
  return *d;
}

constexpr StatusHandle kTheHandle = 0x5c3;

void wakeDispatcher(const Dispatcher& d) {
  if (d.wakeFd < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(d.wakeFd, &one, sizeof one);
}

std::vector<std::string> ownCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i] == '\0') {
      out.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  if (start < all.size()) out.push_back(all.substr(start));
  return out;
}

bool acceptsControl(const ServiceStatus& s, std::uint32_t control) {
  switch (control) {
    case kControlStop:
      return (s.controlsAccepted & kAcceptStop) != 0;
    case kControlPause:
    case kControlContinue:
      return (s.controlsAccepted & kAcceptPauseContinue) != 0;
    case kControlSessionChange:
      return (s.controlsAccepted & kAcceptSessionChange) != 0;
    case kControlInterrogate:
      return true;
    default:
      return false;
  }
}

// One control from a client: checked, delivered to the handler, answered.
void serveClient(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0) {
    writeAll(fd, "R " + std::to_string(kErrorAccessDenied) + " 0\n");
    return;
  }
  std::string line;
  if (!readLine(fd, line, 5000)) return;
  std::istringstream in(line);
  std::string tag;
  std::uint32_t control = 0, eventType = 0, sessionId = 0;
  if (!(in >> tag >> control >> eventType >> sessionId) || tag != "C") {
    writeAll(fd, "R " + std::to_string(kErrorInvalidParameter) + " 0\n");
    return;
  }
  Dispatcher& d = dispatcher();
  HandlerFunction handler;
  void* context = nullptr;
  ServiceStatus current;
  {
    MutexLock lock(d.mutex);
    handler = d.handler;
    context = d.context;
    current = d.published.status;
  }
  std::uint32_t error = 0;
  std::uint32_t result = 0;
  if (!handler || current.currentState == State::Stopped) {
    error = kErrorServiceCannotAcceptControl;
  } else if (!acceptsControl(current, control)) {
    error = (control == kControlStop || control == kControlPause || control == kControlContinue ||
             control == kControlSessionChange)
                ? kErrorServiceCannotAcceptControl
                : kErrorInvalidServiceControl;
  } else {
    SessionNotification note;
    note.sessionId = sessionId;
    void* data = control == kControlSessionChange ? &note : nullptr;
    try {
      result = handler(control, eventType, data, context);
    } catch (...) {
      result = kErrorCallNotImplemented;
    }
  }
  {
    MutexLock lock(d.mutex);
    current = d.published.status;
  }
  writeAll(fd,
           "R " + std::to_string(error) + " " + std::to_string(result) + " " + formatStatus(current) + "\n");
}

}  // namespace

// ---- names ---------------------------------------------------------------------------------------

std::string stateName(State state) {
  switch (state) {
    case State::Stopped:
      return "STOPPED";
    case State::StartPending:
      return "START_PENDING";
    case State::StopPending:
      return "STOP_PENDING";
    case State::Running:
      return "RUNNING";
    case State::ContinuePending:
      return "CONTINUE_PENDING";
    case State::PausePending:
      return "PAUSE_PENDING";
    case State::Paused:
      return "PAUSED";
  }
  return std::string();
}

bool isValidServiceName(const std::string& name) {
  if (name.empty() || name.size() > 256 || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

// ---- client side ---------------------------------------------------------------------------------

Result createService(const std::string& name, const ServiceConfig& config) {
  if (!isValidServiceName(name)) return Result::failure(kErrorInvalidName, "invalid service name");
  if (config.binaryPath.empty()) return Result::failure(kErrorInvalidParameter, "the binary path is empty");
  if (store::exists(name)) return Result::failure(kErrorServiceExists, "the service exists already");
  ServiceConfig c = config;
  if (c.displayName.empty()) c.displayName = name;
  if (!store::write(name, c)) return Result::failure(kErrorGeneric, "the service database cannot be written");
  std::string why;
  if (std::error_code ec = syncBootUnit(&why)) {
    // A service that would not start with the machine is not kept half made.
    store::remove(name);
    syncBootUnit();
    return Result::failure(kErrorGeneric,
                           "the boot unit cannot be written: " + (why.empty() ? ec.message() : why));
  }
  return Result::success();
}

Result changeServiceConfig(const std::string& name, const ServiceConfigChange& change) {
  if (!isValidServiceName(name)) return Result::failure(kErrorInvalidName, "invalid service name");
  ServiceConfig c;
  if (!store::read(name, c)) return Result::failure(kErrorServiceDoesNotExist, "no such service");
  if (change.binaryPath) {
    if (change.binaryPath->empty())
      return Result::failure(kErrorInvalidParameter, "the binary path is empty");
    c.binaryPath = *change.binaryPath;
  }
  if (change.startType) c.startType = *change.startType;
  if (change.displayName) c.displayName = *change.displayName;
  if (change.description) c.description = *change.description;
  if (change.serviceType) c.serviceType = *change.serviceType;
  if (change.errorControl) c.errorControl = *change.errorControl;
  if (!store::write(name, c)) return Result::failure(kErrorGeneric, "the service database cannot be written");
  std::string why;
  if (std::error_code ec = syncBootUnit(&why))
    return Result::failure(kErrorGeneric,
                           "the boot unit cannot be written: " + (why.empty() ? ec.message() : why));
  return Result::success();
}

Result queryServiceConfig(const std::string& name, ServiceConfig& out) {
  if (!isValidServiceName(name)) return Result::failure(kErrorInvalidName, "invalid service name");
  if (!store::read(name, out)) return Result::failure(kErrorServiceDoesNotExist, "no such service");
  return Result::success();
}

bool serviceExists(const std::string& name) { return isValidServiceName(name) && store::exists(name); }

std::vector<std::string> listServices() { return store::list(); }

Result deleteService(const std::string& name) {
  if (!isValidServiceName(name)) return Result::failure(kErrorInvalidName, "invalid service name");
  if (!store::exists(name)) return Result::failure(kErrorServiceDoesNotExist, "no such service");
  ServiceStatusProcess st;
  queryServiceStatus(name, st);
  if (st.status.currentState != State::Stopped)
    return Result::failure(kErrorServiceMarkedForDelete, "the service is not stopped");
  if (!store::remove(name)) return Result::failure(kErrorGeneric, "the service database cannot be written");
  std::error_code ec;
  fs::remove_all(serviceDir(name), ec);
  if (std::error_code unit = syncBootUnit())
    return Result::failure(kErrorGeneric, "the boot unit cannot be removed: " + unit.message());
  return Result::success();
}

Result queryServiceStatus(const std::string& name, ServiceStatusProcess& out) {
  out = ServiceStatusProcess{};
  if (!isValidServiceName(name)) return Result::failure(kErrorInvalidName, "invalid service name");
  if (!store::exists(name)) return Result::failure(kErrorServiceDoesNotExist, "no such service");
  Published p = effectiveStatus(name);
  out.status = p.status;
  out.processId = p.status.currentState == State::Stopped ? 0 : p.pid;
  return Result::success();
}

std::vector<std::string> statusHistory(const std::string& name) {
  std::vector<std::string> out;
  if (!isValidServiceName(name)) return out;
  std::ifstream in(serviceDir(name) / "history");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

bool waitForState(const std::string& name, State state, unsigned waitMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    Published p = effectiveStatus(name);
    if (p.status.currentState == state) {
      if (state != State::Stopped) return true;
      // Stopped: also wait for the process itself to be gone.
      Published raw;
      if (!readStatusFile(name, raw) || !processAlive(raw.pid, raw.startTime)) return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

// ---- the steps of a start -------------------------------------------------------------------------

// The service's start lock, held for the whole start: one start at a time per service. Another
// start waits for it as long as a start may take and a little more.
locks::HeldLock lockStart(const std::string& name, unsigned waitMs) {
  return locks::HeldLock::in(serviceDir(name), "lock", std::chrono::milliseconds(waitMs) + kStartLockMargin);
}

// The process of the service that reported STOPPED last ends within kEndWait of it: a start waits
// for it (a little longer at most), so that what that process holds (the session agents' socket
// among it) is given up before the next one looks for it. False when it still runs then.
bool awaitPreviousProcess(const std::string& name) {
  Published last;
  if (!readStatusFile(name, last) || last.pid <= 0) return true;
  std::error_code ec;
  const ProcessHandle previous = ProcessHandle::open(last.pid, ec);
  if (!previous.valid() || (last.startTime != 0 && previous.startTime() != last.startTime)) return true;
  return previous.waitForExit(
      std::chrono::duration_cast<std::chrono::milliseconds>(kEndWait + kStartLockMargin));
}

// The service's configuration, when it may be started by the caller.
Result startableConfig(const std::string& name, ServiceConfig& config) {
  if (::geteuid() != 0) return Result::failure(kErrorAccessDenied, "only root may start services");
  Result r = queryServiceConfig(name, config);
  if (!r) return r;
  if (config.startType == StartType::Disabled)
    return Result::failure(kErrorServiceDisabled, "the service is disabled");
  if (!ensureServiceDir(name))
    return Result::failure(kErrorGeneric, "the manager's folder cannot be prepared");
  return Result::success();
}

// The argument vector: the image path's words (the program by its absolute path), then the start
// arguments; argsAt is the index of the first start argument.
Result serviceCommand(const ServiceConfig& config, const std::vector<std::string>& args,
                      std::vector<std::string>& argv, size_t& argsAt) {
  argv = splitCommandLineWithProgram(config.binaryPath);
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
    return Result::failure(kErrorInvalidParameter, "the image path must name a program by its absolute path");
  argsAt = argv.size();
  argv.insert(argv.end(), args.begin(), args.end());
  return Result::success();
}

// The service program's descriptor of its channel back to the starter.
constexpr int kStarterChannelFd = 3;

// The clean environment of a service: root's, the machine root, the sanitizers' settings and the
// variables through which the dispatcher finds its service and its starter.
Environment serviceEnvironment(const std::string& name, size_t argsAt) {
  Environment env = {
      {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"HOME", "/root"},
      {"USER", "root"},
      {"LOGNAME", "root"},
      {"SHELL", "/bin/sh"},
      {"LANG", "C.UTF-8"},
      {kEnvServiceName, name},
      {kEnvArgumentsAt, std::to_string(argsAt)},
      {kEnvStarterChannel, std::to_string(kStarterChannelFd)},
  };
  if (const char* root = std::getenv("TESSABAND_ROOT")) env.emplace_back("TESSABAND_ROOT", root);
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) env.emplace_back(keep, v);
  return env;
}

// The start through the launcher's systemd-run, which runs the program in place in a scope of its
// own. The program is checked here as the direct start's exec would check it: systemd-run would find
// out only inside the scope. A systemd-run that fails the trusted-path check is not run.
std::optional<pid_t> startInScope(const std::string& name, const std::vector<std::string>& argv,
                                  const StartOptions& options, const ServiceLauncher& launcher,
                                  std::error_code& ec, std::string& why) {
  if (::access(argv[0].c_str(), X_OK) != 0) {
    ec = errnoError(errno);
    return std::nullopt;
  }
  if (TrustedPathResult trusted = checkTrustedPath(launcher.systemdRun); !trusted) {
    ec = std::make_error_code(std::errc::operation_not_permitted);
    why = launcher.systemdRun.string() + " is not trusted: " + trusted.reason;
    return std::nullopt;
  }
  const std::string folder = folderName(name);
  const std::vector<std::string> scoped = scopeCommand(
      launcher.systemdRun, scopeUnitName(folder, launcher.unitExists), scopeDescription(name, folder), argv);
  return startProcess(scoped[0], scoped, options, ec);
}

// Each start writes a fresh "output" file; the one of the start before is kept as "output.old" (and
// the older one goes). So what the service's output takes stays within two runs' output, and the
// output a start's reason is read from was never open in a process of an earlier run.
void beginFreshOutput(const std::string& name) {
  const std::filesystem::path dir = serviceDir(name);
  if (::rename((dir / "output").c_str(), (dir / "output.old").c_str()) != 0 && errno != ENOENT)
    ::unlink((dir / "output").c_str());
}

// Runs the service program detached (its own session, no parent to reap it but init), its output
// written to a fresh "output" file of the service's, and the other end of `channel` (a socket
// pair's, which needs no disk) as its descriptor 3; through the launcher's systemd-run when it has
// one. A program that cannot be run leaves STOPPED behind.
Result launchService(const std::string& name, const std::vector<std::string>& argv, const Environment& env,
                     const ServiceLauncher& launcher, files::Descriptor& channel, pid_t& pid) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    return Result::failure(kErrorGeneric, "the channel to the service program cannot be made");
  channel = files::Descriptor(pair[0]);
  const files::Descriptor passed(pair[1]);
  StartOptions options;
  options.environment = env;
  options.workingDirectory = "/";
  options.detach = true;
  beginFreshOutput(name);
  options.outputFile = (serviceDir(name) / "output").string();
  options.passedDescriptor = passed.get();
  std::error_code ec;
  std::string why;
  auto started = launcher.systemdRun.empty() ? startProcess(argv[0], argv, options, ec)
                                             : startInScope(name, argv, options, launcher, ec, why);
  if (!started) {
    Published stopped;
    stopped.status.win32ExitCode = ec == std::errc::no_such_file_or_directory ? 2 : kErrorGeneric;
    publishStatus(name, stopped, admitStarterStopped);
    return Result::failure(kErrorGeneric,
                           "the service program cannot be run: " + (why.empty() ? ec.message() : why));
  }
  pid = *started;
  return Result::success();
}

// The last line the service program wrote to the output of its start (its reason when it ends at
// once); empty when there is none or the output is not a regular file of its own.
std::string lastOutputLine(const std::string& name) {
  std::error_code ec;
  const files::Descriptor output = files::openRegularForReading(serviceDir(name) / "output", ec);
  const auto info = output.valid() ? files::inspect(output, ec) : std::nullopt;
  if (!info || info->size == 0) return std::string();
  // Its last 64 KiB at most.
  constexpr std::uint64_t kTail = 64 * 1024;
  const std::uint64_t at = info->size > kTail ? info->size - kTail : 0;
  std::string text(static_cast<size_t>(info->size - at), '\0');
  const ssize_t got = ::pread(output.get(), text.data(), text.size(), static_cast<off_t>(at));
  if (got <= 0) return std::string();
  text.resize(static_cast<size_t>(got));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const auto start = text.find_last_of('\n');
  std::string line = start == std::string::npos ? text : text.substr(start + 1);
  if (line.size() > 300) line.resize(300);
  return line;
}

// The last line of what the service program handed over on its channel before it ended; empty
// when it handed nothing.
std::string handedReason(const files::Descriptor& channel) {
  std::string last;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::recv(channel.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string text(buffer, static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (const auto at = text.find_last_of('\n'); at != std::string::npos) text.erase(0, at + 1);
    if (!text.empty()) last = text;
  }
  if (last.size() > 300) last.resize(300);
  return last;
}

// Waits until the started program's dispatcher has published its first status. START_PENDING is
// shown meanwhile, unless the dispatcher was quicker; a program that ends first leaves STOPPED.
Result awaitDispatcher(const std::string& name, pid_t pid, const files::Descriptor& channel,
                       unsigned waitMs) {
  Published pending;
  pending.status.currentState = State::StartPending;
  pending.status.waitHint = 30000;
  pending.pid = pid;
  pending.startTime = liveStartTime(pid);
  publishStatus(name, pending, admitStarterPending);

  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    Published now;
    if (readStatusFile(name, now) && sameProcess(now, pending) && now.dispatcher) return Result::success();
    if (!processAlive(pid, pending.startTime)) {
      Published stopped = pending;
      stopped.status = ServiceStatus{};
      stopped.status.win32ExitCode = kErrorServiceRequestTimeout;
      publishStatus(name, stopped, admitStarterStopped);
      std::string why = handedReason(channel);
      if (why.empty()) why = lastOutputLine(name);
      return Result::failure(kErrorServiceRequestTimeout,
                             "the service program ended before it reported a status" +
                                 (why.empty() ? std::string() : ": " + why));
    }
    if (Clock::now() >= deadline)
      return Result::failure(kErrorServiceRequestTimeout,
                             "the service program did not contact the manager in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Result startService(const std::string& name, const std::vector<std::string>& args, unsigned waitMs) {
  return startService(name, args, waitMs, machineServiceLauncher());
}

Result startService(const std::string& name, const std::vector<std::string>& args, unsigned waitMs,
                    const ServiceLauncher& launcher) {
  ServiceConfig config;
  Result r = startableConfig(name, config);
  if (!r) return r;
  const locks::HeldLock lock = lockStart(name, waitMs);
  if (lock.error() == std::errc::timed_out)
    return Result::failure(kErrorServiceRequestTimeout, "another start of the service did not end in time");
  if (!lock.held())
    return Result::failure(kErrorGeneric, "the service's lock cannot be taken: " + lock.error().message());
  if (effectiveStatus(name).status.currentState != State::Stopped)
    return Result::failure(kErrorServiceAlreadyRunning, "the service is already running");
  if (!awaitPreviousProcess(name))
    return Result::failure(kErrorServiceRequestTimeout, "the service's previous process did not end in time");
  ::unlink((serviceDir(name) / "history").c_str());

  std::vector<std::string> argv;
  size_t argsAt = 0;
  if (!(r = serviceCommand(config, args, argv, argsAt))) return r;
  pid_t pid = 0;
  files::Descriptor channel;
  if (!(r = launchService(name, argv, serviceEnvironment(name, argsAt), launcher, channel, pid))) return r;
  return awaitDispatcher(name, pid, channel, waitMs);
}

Result controlServiceEx(const std::string& name, std::uint32_t control, std::uint32_t eventType,
                        std::uint32_t sessionId, ServiceStatus* out, unsigned waitMs) {
  if (!isValidServiceName(name)) return Result::failure(kErrorInvalidName, "invalid service name");
  if (!store::exists(name)) return Result::failure(kErrorServiceDoesNotExist, "no such service");
  Published p = effectiveStatus(name);
  if (out) *out = p.status;
  if (p.status.currentState == State::Stopped)
    return Result::failure(kErrorServiceNotActive, "the service is not running");
  if (!p.dispatcher)
    return Result::failure(kErrorServiceCannotAcceptControl, "the service cannot accept controls yet");

  ChannelAddress address;
  if (!makeAddress(name, address))
    return Result::failure(kErrorAccessDenied, "the control channel cannot be reached");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Result::failure(kErrorGeneric, "socket failed");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address.addr), address.length) != 0)
    return Result::failure(kErrorServiceCannotAcceptControl, "the control channel does not answer");
  std::ostringstream req;
  req << "C " << control << ' ' << eventType << ' ' << sessionId << '\n';
  if (!writeAll(fd, req.str())) return Result::failure(kErrorGeneric, "the control cannot be sent");
  std::string line;
  if (!readLine(fd, line, static_cast<int>(waitMs)))
    return Result::failure(kErrorServiceRequestTimeout, "the service did not answer the control in time");
  std::istringstream in(line);
  std::string tag;
  std::uint32_t error = 0, result = 0;
  if (!(in >> tag >> error) || tag != "R")
    return Result::failure(kErrorGeneric, "bad answer on the control channel");
  in >> result;
  ServiceStatus after;
  if (parseStatus(in, after) && out) *out = after;
  if (error == kErrorAccessDenied) return Result::failure(error, "access denied");
  if (error == kErrorServiceCannotAcceptControl)
    return Result::failure(error, "the service cannot accept the control in its current state");
  if (error == kErrorInvalidServiceControl)
    return Result::failure(error, "the control is not valid for the service");
  if (error != 0) return Result::failure(error, "the control failed");
  if (result != 0 && control != kControlInterrogate)
    return Result::failure(result, "the service's handler answered " + std::to_string(result));
  return Result::success();
}

Result controlService(const std::string& name, std::uint32_t control, ServiceStatus* out, unsigned waitMs) {
  return controlServiceEx(name, control, 0, 0, out, waitMs);
}

int broadcastSessionChange(std::uint32_t eventType, std::uint32_t sessionId) {
  int reached = 0;
  for (const auto& name : listServices()) {
    Published p = effectiveStatus(name);
    if (p.status.currentState == State::Stopped || !p.dispatcher) continue;
    if ((p.status.controlsAccepted & kAcceptSessionChange) == 0) continue;
    if (controlServiceEx(name, kControlSessionChange, eventType, sessionId, nullptr)) ++reached;
  }
  return reached;
}

// ---- dispatcher side -----------------------------------------------------------------------------

StatusHandle registerServiceCtrlHandlerEx(const std::wstring& /*name*/, HandlerFunction handler,
                                          void* context) {
  Dispatcher& d = dispatcher();
  MutexLock lock(d.mutex);
  if (!d.active || !handler) return 0;
  d.handler = std::move(handler);
  d.context = context;
  d.handlerRegistered = true;
  return kTheHandle;
}

bool setServiceStatus(StatusHandle handle, const ServiceStatus& status) {
  if (handle != kTheHandle) return false;
  Dispatcher& d = dispatcher();
  MutexLock lock(d.mutex);
  // After STOPPED the service is over: nothing it reports later is published.
  if (!d.active || d.published.status.currentState == State::Stopped) return false;
  d.published.status = status;
  ++d.published.sequence;
  const bool ok = publishStatus(d.serviceName, d.published, admitReport);
  if (status.currentState == State::Stopped) wakeDispatcher(d);
  return ok;
}

namespace {

// ---- the steps of a dispatch ----------------------------------------------------------------------

// The channel back to the starter that the environment names, once: its descriptor when it is a
// socket, else -1; the variable goes either way.
int takeStarterChannel() {
  const char* at = std::getenv(kEnvStarterChannel);
  if (at == nullptr) return -1;
  const bool named = std::strcmp(at, "3") == 0;
  ::unsetenv(kEnvStarterChannel);
  struct stat st {};
  if (!named || ::fstat(kStarterChannelFd, &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
  return kStarterChannelFd;
}

// The service the manager started this program for, and where its start arguments begin; removed
// from the environment so that nothing the service starts inherits them.
bool takeServiceFromEnvironment(std::string& name, size_t& argsAt) {
  // The starter hears nothing more from a program whose dispatcher runs, nor do its children.
  if (const int channel = takeStarterChannel(); channel >= 0) ::close(channel);
  const char* nameEnv = std::getenv(kEnvServiceName);
  if (nameEnv == nullptr || !isValidServiceName(nameEnv)) return false;
  name = nameEnv;
  argsAt = 1;
  if (const char* at = std::getenv(kEnvArgumentsAt))
    argsAt = static_cast<size_t>(std::strtoul(at, nullptr, 10));
  ::unsetenv(kEnvServiceName);
  ::unsetenv(kEnvArgumentsAt);
  return true;
}

// The listening end of the control channel (mode 0600), or -1.
int openControlChannel(const std::string& name) {
  if (!ensureServiceDir(name)) return -1;
  ChannelAddress address;
  if (!makeAddress(name, address)) return -1;
  ::unlinkat(address.dirFd, "ctl", 0);
  int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd < 0) return -1;
  mode_t old = ::umask(0177);
  int bound = ::bind(listenFd, reinterpret_cast<sockaddr*>(&address.addr), address.length);
  ::umask(old);
  if (bound != 0 || ::fchmodat(address.dirFd, "ctl", 0600, 0) != 0 || ::listen(listenFd, 16) != 0) {
    ::close(listenFd);
    return -1;
  }
  return listenFd;
}

void closeControlChannel(const std::string& name, int listenFd) {
  ::close(listenFd);
  ChannelAddress address;
  if (makeAddress(name, address)) ::unlinkat(address.dirFd, "ctl", 0);
}

// Makes the dispatcher active for the service and publishes its first status, START_PENDING.
void beginDispatch(const std::string& name, int wakeFd) {
  Dispatcher& d = dispatcher();
  MutexLock lock(d.mutex);
  d.serviceName = name;
  d.active = true;
  d.serviceMainDone = false;
  d.wakeFd = wakeFd;
  d.published = Published{};
  d.published.status.currentState = State::StartPending;
  d.published.pid = ::getpid();
  d.published.startTime = liveStartTime(::getpid());
  d.published.dispatcher = true;
  d.published.sequence = 1;
  publishStatus(name, d.published, admitReport);
}

// [table name, start arguments...] as the service main's argument vector.
std::vector<std::wstring> serviceMainArguments(const std::wstring& tableName, size_t argsAt) {
  std::vector<std::string> cmd = ownCommandLine();
  std::vector<std::wstring> wargs{tableName};
  for (size_t i = std::min(argsAt, cmd.size()); i < cmd.size(); ++i) wargs.push_back(widen(cmd[i]));
  return wargs;
}

// The service main on a thread of its own; tells the dispatch loop when it has returned.
std::thread startServiceMain(ServiceMainFunction serviceMain, std::vector<std::wstring> wargs) {
  return std::thread([serviceMain = std::move(serviceMain), wargs = std::move(wargs)]() mutable {
    system::nameCurrentThread("service-main");
    std::vector<wchar_t*> argv;
    for (auto& a : wargs) argv.push_back(a.data());
    argv.push_back(nullptr);
    try {
      serviceMain(static_cast<std::uint32_t>(wargs.size()), argv.data());
    } catch (...) {
    }
    Dispatcher& d = dispatcher();
    MutexLock lock(d.mutex);
    d.serviceMainDone = true;
    wakeDispatcher(d);
  });
}

// Delivers controls until the service has reported STOPPED, or its service main has returned
// without ever registering a handler (then nothing could stop it: it is published as STOPPED with
// a service-specific error). Sleeps on the channel and the wake-up descriptor in between.
void dispatchControls(int listenFd, int wakeFd) {
  Dispatcher& d = dispatcher();
  for (;;) {
    {
      MutexLock lock(d.mutex);
      if (d.published.status.currentState == State::Stopped) return;
      if (d.serviceMainDone && !d.handlerRegistered) {
        d.published.status = ServiceStatus{};
        d.published.status.win32ExitCode = 1066;  // service-specific error
        ++d.published.sequence;
        publishStatus(d.serviceName, d.published, admitReport);
        return;
      }
    }
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno != EINTR) return;
    if (r <= 0) continue;
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(wakeFd, &count, sizeof count);
    }
    if (fds[0].revents & POLLIN) {
      int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      serveClient(client);
      ::close(client);
    }
  }
}

// Ends the dispatch: no more reports, then the service main is joined. It returns shortly after its
// service reported STOPPED; one that has not returned by `deadline` cannot be joined, and the
// process ends as it would once the dispatcher returned and main ended.
void endDispatch(std::thread& mainThread, Clock::time_point deadline) {
  Dispatcher& d = dispatcher();
  {
    MutexLock lock(d.mutex);
    d.active = false;
    d.handler = nullptr;
  }
  for (;;) {
    {
      MutexLock lock(d.mutex);
      if (d.serviceMainDone) break;
    }
    if (Clock::now() >= deadline) {
      std::fprintf(stderr, "service main did not return within %lld s after STOPPED: the process ends\n",
                   static_cast<long long>(kEndWait.count()));
      std::fflush(nullptr);
      ::_exit(0);
    }
    pollfd p{d.wakeFd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      std::uint64_t count = 0;
      (void)!::read(d.wakeFd, &count, sizeof count);
    }
  }
  mainThread.join();
}

}  // namespace

void reportEndBeforeDispatch(const std::string& reason) {
  const std::string line = reason + "\n";
  // Each one is tried: the output may be full while the channel takes the line.
  (void)files::writeAll(2, line.data(), line.size());
  const int channel = takeStarterChannel();
  if (channel < 0) return;
  while (::send(channel, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
  }
  ::close(channel);
}

bool startServiceCtrlDispatcher(const std::wstring& tableName, ServiceMainFunction serviceMain) {
  std::string name;
  size_t argsAt = 1;
  if (!serviceMain || !takeServiceFromEnvironment(name, argsAt)) return false;
  const int listenFd = openControlChannel(name);
  if (listenFd < 0) return false;
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    closeControlChannel(name, listenFd);
    return false;
  }
  beginDispatch(name, wakeFd);
  std::thread mainThread = startServiceMain(std::move(serviceMain), serviceMainArguments(tableName, argsAt));
  // The machine's session agents log their users on and off while a service runs.
  std::unique_ptr<session_agents::Listener> agents = session_agents::Listener::start();
  dispatchControls(listenFd, wakeFd);
  closeControlChannel(name, listenFd);
  // From STOPPED on the process ends within kEndWait, whatever one of its threads waits for.
  const Clock::time_point deadline = Clock::now() + kEndWait;
  const bool listenerEnded = agents->stop(deadline);
  if (!listenerEnded) static_cast<void>(agents.release());  // its thread still runs: not destroyed
  endDispatch(mainThread, deadline);
  if (!listenerEnded) {
    std::fprintf(stderr,
                 "the session agents' listener did not end within %lld s after STOPPED: the process ends\n",
                 static_cast<long long>(kEndWait.count()));
    std::fflush(nullptr);
    ::_exit(0);
  }
  agents.reset();
  {
    Dispatcher& d = dispatcher();
    MutexLock lock(d.mutex);
    d.wakeFd = -1;
  }
  ::close(wakeFd);
  return true;
}

}  // namespace tessaband::platform::scm

#include "platform/scm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/machine.h"
#include "platform/scm_store.h"

namespace tessaband::platform::scm {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// ---- small helpers -------------------------------------------------------------------------------

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::wstring widen(const std::string& s) {
  // UTF-8 to code points; a byte that starts no valid sequence is taken as Latin-1.
  std::wstring out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 0 : (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : 99;
    std::uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1f) : n == 2 ? (c & 0x0f) : (c & 0x07);
    bool ok = n != 99 && i + n < s.size();
    for (size_t k = 1; ok && k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if (!ok) {
      out.push_back(static_cast<wchar_t>(c));
      ++i;
      continue;
    }
    out.push_back(static_cast<wchar_t>(cp));
    i += n + 1;
  }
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

// Start time of a process (field 22 of /proc/PID/stat); 0 when it is gone or a zombie.
unsigned long long processStartTime(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  rest >> state;
  if (state == "Z" || state == "X" || state == "x") return 0;
  std::string field;
  // Fields 4..21 precede the start time.
  for (int i = 4; i <= 21; ++i) rest >> field;
  unsigned long long start = 0;
  rest >> start;
  return start;
}

bool processAlive(pid_t pid, unsigned long long startTime) {
  unsigned long long now = processStartTime(pid);
  return now != 0 && (startTime == 0 || now == startTime);
}

// ---- published status ----------------------------------------------------------------------------

struct Published {
  ServiceStatus status;
  pid_t pid = 0;
  unsigned long long startTime = 0;
  bool dispatcher = false;  // written by the dispatcher (not by the starter)
};

bool writeStatusFile(const std::string& name, const Published& p) {
  if (!ensureServiceDir(name)) return false;
  fs::path dir = serviceDir(name);
  fs::path tmp = dir / ("status." + std::to_string(::getpid()) + "." +
                        std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id())));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  char buf[256];
  int n = std::snprintf(buf, sizeof buf, "%u %u %u %u %u %u %u %ld %llu %d\n",
                        p.status.serviceType, static_cast<unsigned>(p.status.currentState),
                        p.status.controlsAccepted, p.status.win32ExitCode, p.status.serviceSpecificExitCode,
                        p.status.checkPoint, p.status.waitHint, static_cast<long>(p.pid), p.startTime,
                        p.dispatcher ? 1 : 0);
  bool ok = n > 0 && ::write(fd, buf, static_cast<size_t>(n)) == n;
  ok = (::fsync(fd) == 0) && ok;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), (dir / "status").c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  // The states in the order they were reported, for diagnosis.
  int hist = ::open((dir / "history").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (hist >= 0) {
    std::string line = stateName(p.status.currentState) + "\n";
    (void)!::write(hist, line.data(), line.size());
    ::close(hist);
  }
  return true;
}

bool readStatusFile(const std::string& name, Published& p) {
  std::ifstream in(serviceDir(name) / "status");
  unsigned type = 0, state = 0, controls = 0, exitCode = 0, specific = 0, checkPoint = 0, waitHint = 0;
  long pid = 0;
  unsigned long long start = 0;
  int disp = 0;
  if (!(in >> type >> state >> controls >> exitCode >> specific >> checkPoint >> waitHint >> pid >> start >> disp))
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
  return true;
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
  std::mutex mutex;
  std::string serviceName;  // installed name (from the manager)
  bool active = false;
  HandlerFunction handler;
  void* context = nullptr;
  bool handlerRegistered = false;
  Published published;
};

Dispatcher& dispatcher() {
  static Dispatcher* d = new Dispatcher;  // never destroyed: threads may report late
  return *d;
}

constexpr StatusHandle kTheHandle = 0x5c3;

// Windows command-line splitting of the image path (the rules of CommandLineToArgvW).
std::vector<std::string> splitCommandLine(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0, n = line.size();
  bool first = true;
  while (i < n) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    if (first) {
      // The program name: quotes delimit, backslashes are literal.
      if (line[i] == '"') {
        ++i;
        while (i < n && line[i] != '"') arg.push_back(line[i++]);
        if (i < n) ++i;
      } else {
        while (i < n && line[i] != ' ' && line[i] != '\t') arg.push_back(line[i++]);
      }
      first = false;
      out.push_back(arg);
      continue;
    }
    bool quoted = false;
    while (i < n) {
      char c = line[i];
      if ((c == ' ' || c == '\t') && !quoted) break;
      if (c == '\\') {
        size_t b = 0;
        while (i < n && line[i] == '\\') {
          ++b;
          ++i;
        }
        if (i < n && line[i] == '"') {
          arg.append(b / 2, '\\');
          if (b % 2) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(b, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    out.push_back(arg);
  }
  return out;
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
    std::lock_guard<std::mutex> lock(d.mutex);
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
    std::lock_guard<std::mutex> lock(d.mutex);
    current = d.published.status;
  }
  writeAll(fd, "R " + std::to_string(error) + " " + std::to_string(result) + " " + formatStatus(current) + "\n");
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
  return Result::success();
}

Result changeServiceConfig(const std::string& name, const ServiceConfigChange& change) {
  if (!isValidServiceName(name)) return Result::failure(kErrorInvalidName, "invalid service name");
  ServiceConfig c;
  if (!store::read(name, c)) return Result::failure(kErrorServiceDoesNotExist, "no such service");
  if (change.binaryPath) {
    if (change.binaryPath->empty()) return Result::failure(kErrorInvalidParameter, "the binary path is empty");
    c.binaryPath = *change.binaryPath;
  }
  if (change.startType) c.startType = *change.startType;
  if (change.displayName) c.displayName = *change.displayName;
  if (change.description) c.description = *change.description;
  if (change.serviceType) c.serviceType = *change.serviceType;
  if (change.errorControl) c.errorControl = *change.errorControl;
  if (!store::write(name, c)) return Result::failure(kErrorGeneric, "the service database cannot be written");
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

Result startService(const std::string& name, const std::vector<std::string>& args, unsigned waitMs) {
  if (::geteuid() != 0) return Result::failure(kErrorAccessDenied, "only root may start services");
  ServiceConfig config;
  Result r = queryServiceConfig(name, config);
  if (!r) return r;
  if (config.startType == StartType::Disabled) return Result::failure(kErrorServiceDisabled, "the service is disabled");
  if (!ensureServiceDir(name)) return Result::failure(kErrorGeneric, "the manager's folder cannot be prepared");

  int lockFd = ::open((serviceDir(name) / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) return Result::failure(kErrorGeneric, "the service's lock cannot be opened");
  struct LockCloser {
    int fd;
    ~LockCloser() { ::close(fd); }
  } closer{lockFd};
  ::flock(lockFd, LOCK_EX);

  if (effectiveStatus(name).status.currentState != State::Stopped)
    return Result::failure(kErrorServiceAlreadyRunning, "the service is already running");
  ::unlink((serviceDir(name) / "history").c_str());

  std::vector<std::string> argv = splitCommandLine(config.binaryPath);
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
    return Result::failure(kErrorInvalidParameter, "the image path must name a program by its absolute path");
  size_t argsAt = argv.size();
  argv.insert(argv.end(), args.begin(), args.end());

  std::vector<std::string> env = {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "HOME=/root",
      "USER=root",
      "LOGNAME=root",
      "SHELL=/bin/sh",
      "LANG=C.UTF-8",
      std::string(kEnvServiceName) + "=" + name,
      std::string(kEnvArgumentsAt) + "=" + std::to_string(argsAt),
  };
  if (const char* root = std::getenv("TESSABAND_ROOT")) env.push_back(std::string("TESSABAND_ROOT=") + root);
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);

  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::string outputPath = (serviceDir(name) / "output").string();

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Result::failure(kErrorGeneric, "pipe failed");
  pid_t first = ::fork();
  if (first < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return Result::failure(kErrorGeneric, "fork failed");
  }
  if (first == 0) {
    // Intermediate: a new session, then the service as its child, so the service is detached from
    // the tool and nobody waits for the intermediate but the tool.
    ::close(pipeFds[0]);
    ::setsid();
    pid_t second = ::fork();
    if (second < 0) ::_exit(1);
    if (second > 0) {
      int v = static_cast<int>(second);
      (void)!::write(pipeFds[1], &v, sizeof v);
      ::_exit(0);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    ::umask(022);
    if (::chdir("/") != 0) ::_exit(1);
    int nul = ::open("/dev/null", O_RDONLY);
    int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
    if (out < 0) out = ::open("/dev/null", O_WRONLY);
    if (nul >= 0) ::dup2(nul, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    // Every other descriptor but the report pipe (close-on-exec) goes.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != pipeFds[1]) ::close(fd);
    ::execve(cargv[0], cargv.data(), cenv.data());
    int err = errno;
    int marker = -1;
    (void)!::write(pipeFds[1], &marker, sizeof marker);
    (void)!::write(pipeFds[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  int pidValue = 0;
  ssize_t got = ::read(pipeFds[0], &pidValue, sizeof pidValue);
  int marker = 0, err = 0;
  ssize_t failed = got == sizeof pidValue ? ::read(pipeFds[0], &marker, sizeof marker) : 0;
  if (failed == sizeof marker) (void)!::read(pipeFds[0], &err, sizeof err);
  ::close(pipeFds[0]);
  if (got != sizeof pidValue) return Result::failure(kErrorGeneric, "the service process could not be made");
  pid_t pid = static_cast<pid_t>(pidValue);
  if (failed == sizeof marker) {
    Published stopped;
    stopped.status.win32ExitCode = err == ENOENT ? 2 : kErrorGeneric;
    writeStatusFile(name, stopped);
    return Result::failure(kErrorGeneric, "the service program cannot be run: " + std::string(std::strerror(err)));
  }

  Published pending;
  pending.status.currentState = State::StartPending;
  pending.status.checkPoint = 0;
  pending.status.waitHint = 30000;
  pending.pid = pid;
  pending.startTime = processStartTime(pid);
  {
    // Publish only when the dispatcher has not done so already.
    Published now;
    if (!readStatusFile(name, now) || now.pid != pid) writeStatusFile(name, pending);
  }

  auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    Published now;
    if (readStatusFile(name, now) && now.pid == pid && now.dispatcher) return Result::success();
    if (!processAlive(pid, pending.startTime)) {
      Published stopped;
      stopped.status.win32ExitCode = kErrorServiceRequestTimeout;
      if (!readStatusFile(name, now) || now.pid == pid) writeStatusFile(name, stopped);
      return Result::failure(kErrorServiceRequestTimeout, "the service program ended before it reported a status");
    }
    if (Clock::now() >= deadline)
      return Result::failure(kErrorServiceRequestTimeout, "the service program did not contact the manager in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Result controlServiceEx(const std::string& name, std::uint32_t control, std::uint32_t eventType,
                        std::uint32_t sessionId, ServiceStatus* out, unsigned waitMs) {
  if (!isValidServiceName(name)) return Result::failure(kErrorInvalidName, "invalid service name");
  if (!store::exists(name)) return Result::failure(kErrorServiceDoesNotExist, "no such service");
  Published p = effectiveStatus(name);
  if (out) *out = p.status;
  if (p.status.currentState == State::Stopped)
    return Result::failure(kErrorServiceNotActive, "the service is not running");
  if (!p.dispatcher) return Result::failure(kErrorServiceCannotAcceptControl, "the service cannot accept controls yet");

  ChannelAddress address;
  if (!makeAddress(name, address)) return Result::failure(kErrorAccessDenied, "the control channel cannot be reached");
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
  if (!(in >> tag >> error) || tag != "R") return Result::failure(kErrorGeneric, "bad answer on the control channel");
  in >> result;
  ServiceStatus after;
  if (parseStatus(in, after) && out) *out = after;
  if (error == kErrorAccessDenied) return Result::failure(error, "access denied");
  if (error == kErrorServiceCannotAcceptControl)
    return Result::failure(error, "the service cannot accept the control in its current state");
  if (error == kErrorInvalidServiceControl) return Result::failure(error, "the control is not valid for the service");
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

StatusHandle registerServiceCtrlHandlerEx(const std::wstring& /*name*/, HandlerFunction handler, void* context) {
  Dispatcher& d = dispatcher();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (!d.active || !handler) return 0;
  d.handler = std::move(handler);
  d.context = context;
  d.handlerRegistered = true;
  return kTheHandle;
}

bool setServiceStatus(StatusHandle handle, const ServiceStatus& status) {
  if (handle != kTheHandle) return false;
  Dispatcher& d = dispatcher();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (!d.active) return false;
  d.published.status = status;
  return writeStatusFile(d.serviceName, d.published);
}

bool startServiceCtrlDispatcher(const std::wstring& tableName, ServiceMainFunction serviceMain) {
  const char* nameEnv = std::getenv(kEnvServiceName);
  if (nameEnv == nullptr || !isValidServiceName(nameEnv) || !serviceMain) return false;
  std::string name = nameEnv;
  size_t argsAt = 1;
  if (const char* at = std::getenv(kEnvArgumentsAt)) argsAt = static_cast<size_t>(std::strtoul(at, nullptr, 10));
  ::unsetenv(kEnvServiceName);
  ::unsetenv(kEnvArgumentsAt);
  if (!ensureServiceDir(name)) return false;

  ChannelAddress address;
  if (!makeAddress(name, address)) return false;
  ::unlinkat(address.dirFd, "ctl", 0);
  int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd < 0) return false;
  mode_t old = ::umask(0177);
  int bound = ::bind(listenFd, reinterpret_cast<sockaddr*>(&address.addr), address.length);
  ::umask(old);
  if (bound != 0 || ::fchmodat(address.dirFd, "ctl", 0600, 0) != 0 || ::listen(listenFd, 16) != 0) {
    ::close(listenFd);
    return false;
  }

  Dispatcher& d = dispatcher();
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    d.serviceName = name;
    d.active = true;
    d.published = Published{};
    d.published.status.currentState = State::StartPending;
    d.published.pid = ::getpid();
    d.published.startTime = processStartTime(::getpid());
    d.published.dispatcher = true;
    writeStatusFile(name, d.published);
  }

  // [table name, start arguments...] as the service main's argument vector.
  std::vector<std::string> cmd = ownCommandLine();
  std::vector<std::wstring> wargs{tableName};
  for (size_t i = std::min(argsAt, cmd.size()); i < cmd.size(); ++i) wargs.push_back(widen(cmd[i]));

  struct MainState {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto state = std::make_shared<MainState>();
  std::thread mainThread([serviceMain, wargs, state]() mutable {
    std::vector<wchar_t*> argv;
    for (auto& a : wargs) argv.push_back(a.data());
    argv.push_back(nullptr);
    try {
      serviceMain(static_cast<std::uint32_t>(wargs.size()), argv.data());
    } catch (...) {
    }
    std::lock_guard<std::mutex> lock(state->m);
    state->done = true;
    state->cv.notify_all();
  });

  for (;;) {
    bool stopped, registered;
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      stopped = d.published.status.currentState == State::Stopped;
      registered = d.handlerRegistered;
    }
    if (stopped) break;
    bool mainDone;
    {
      std::lock_guard<std::mutex> lock(state->m);
      mainDone = state->done;
    }
    if (mainDone && !registered) {
      // The service main gave up before it could be controlled: nothing can stop it any more.
      std::lock_guard<std::mutex> lock(d.mutex);
      d.published.status = ServiceStatus{};
      d.published.status.win32ExitCode = 1066;  // service-specific error
      writeStatusFile(name, d.published);
      break;
    }
    pollfd p{listenFd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r <= 0) continue;
    int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    serveClient(client);
    ::close(client);
  }

  ::close(listenFd);
  ::unlinkat(address.dirFd, "ctl", 0);
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    d.active = false;
    d.handler = nullptr;
  }
  // The service main ends shortly after it reported STOPPED; do not wait for ever.
  {
    std::unique_lock<std::mutex> lock(state->m);
    state->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state->done; });
  }
  bool finished;
  {
    std::lock_guard<std::mutex> lock(state->m);
    finished = state->done;
  }
  if (finished)
    mainThread.join();
  else
    mainThread.detach();
  return true;
}

}  // namespace tessaband::platform::scm

/*
 * Accepts session agents' connections on a Unix socket and turns them into logons and logoffs of
 * the accounts behind them. One thread runs an epoll loop: it takes connections, reads one packet
 * from each, enters the account in the session table, and logs the account off when its last
 * logged-on connection ends. The connection map and the set of accounts left by an earlier
 * listener belong to that thread and have no lock; stop() touches the map only after joining it. A
 * small file of account names is rewritten as logons change, and tells the next listener whom to
 * expect back.
 */
#include "platform/session_agents.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/accounts.h"
#include "platform/files.h"
#include "platform/lock_files.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/scm.h"
#include "platform/sessions.h"
#include "platform/system.h"
#include "platform/thread_annotations.h"

namespace tessaband::platform::session_agents {
namespace {

using Clock = std::chrono::steady_clock;

// One open connection, keyed by its descriptor in m_connections. The account is known from the
// accept on; once loggedOn is true, quietUntil no longer counts.
struct Connection {
  uid_t uid = 0;
  bool loggedOn = false;
  Clock::time_point quietUntil{};  // closed when it has sent nothing by then
};

// Parses an agent's packet: the greeting, then NAME=VALUE entries, each ended by NUL.
bool parsePacket(const std::string& packet, Environment& env) {
  std::size_t pos = 0;
  bool first = true;
  // The greeting, NUL, "DISPLAY=:0", NUL gives one pair: DISPLAY and ":0". A last entry without
  // its NUL fails the whole packet, so a cut-off value is not taken for a full one.
  while (pos < packet.size()) {
    std::size_t end = packet.find('\0', pos);
    if (end == std::string::npos) return false;
    std::string entry = packet.substr(pos, end - pos);
    pos = end + 1;
    if (first) {
      if (entry != kGreeting) return false;
      first = false;
      continue;
    }
    // Only the first "=" splits: "A=b=c" is A with the value "b=c". An empty value is allowed, an
    // empty name is not.
    std::size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  // An empty packet skips the loop and fails here for want of a greeting.
  return !first;
}

// The accounts that the agents have logged on, kept beside the socket (root's, 0600), so that the
// next listener can log off those whose agent ended while none listened.
std::filesystem::path recordPath() { return machineRoot() / "session-agents.accounts"; }

std::set<std::string> readRecord() {
  std::set<std::string> names;
  // O_NONBLOCK keeps the open from hanging on a FIFO in the file's place. Only a regular file of
  // this process's own user, at most 1 MiB long, is then read; anything else counts as an empty
  // record.
  const int fd = ::open(recordPath().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return names;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_size <= 1 << 20) {
    text.resize(static_cast<std::size_t>(st.st_size));
    const ssize_t got = ::read(fd, text.data(), text.size());
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  ::close(fd);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) names.insert(line);
  return names;
}

void writeRecord(const std::set<std::string>& names) {
  const std::string path = recordPath().string();
  // The list is written under a name of this process's own and renamed over the record, so a
  // reader finds the old list or the new one, not half of one. If a step fails, the old record
  // stays and the caller is not told.
  const std::string temp = path + ".new-" + std::to_string(::getpid());
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text;
  for (const std::string& name : names) text += name + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

}  // namespace

bool admitsConnection(std::size_t total, std::size_t ofAccount) {
  // ofAccount leaves out the new connection. An account holding 8 is refused whatever the total;
  // with 256 open in all, one holding 1 is refused and one holding none still gets in.
  if (ofAccount >= kMaxPerAccount) return false;
  return ofAccount == 0 || total < kMaxConnections;
}

namespace {

// Does not block the serving thread and raises no SIGPIPE when the agent has gone; an answer that
// cannot be sent is dropped.
void sendText(int fd, const std::string& text) {
  ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

class SocketListener final : public Listener {
 public:
  SocketListener(files::Descriptor lock, int listenFd, int wakeFd)
      : m_lock(std::move(lock)), m_listenFd(listenFd), m_wakeFd(wakeFd), m_thread([this] { serveToEnd(); }) {}

  ~SocketListener() override { stop(Clock::time_point::max()); }

  // Wakes the thread, waits for it to report its end, then joins it and frees what it used. On a
  // timeout nothing is freed, as the thread may still be using it, and a later call can try again.
  // Connections close without a logoff: the sessions and the record stay for the next listener.
  bool stop(Clock::time_point deadline) override {
    if (m_stopped) return true;
    const std::uint64_t one = 1;
    if (::write(m_wakeFd, &one, sizeof one) < 0) {
    }
    bool ended = false;
    {
      MutexLock lock(m_endMutex);
      auto isEnded = [&]() NO_THREAD_SAFETY_ANALYSIS { return m_ended; };
      if (deadline == Clock::time_point::max())
        m_endChanged.wait(lock.native(), isEnded);
      else
        m_endChanged.wait_until(lock.native(), deadline, isEnded);
      ended = m_ended;
    }
    // The socket goes while the lock is held, so no newer listener's socket is removed.
    ::unlink((machineRoot() / kSocketName).c_str());
    if (!ended) return false;
    m_thread.join();
    ::close(m_listenFd);
    for (const auto& entry : m_connections) ::close(entry.first);
    ::close(m_wakeFd);
    // Released after the thread and the descriptors are gone, since a new listener may start the
    // moment the lock is free.
    m_lock.reset();
    m_stopped = true;
    return true;
  }

 private:
  void serveToEnd() {
    system::nameCurrentThread("agent-listener");
    serve();
    // Reached however serve() returned, even when it got no epoll descriptor, so a waiting stop()
    // is let go.
    MutexLock lock(m_endMutex);
    m_ended = true;
    m_endChanged.notify_all();
  }

  void serve() {
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) return;
    m_epoll = epoll;
    watch(m_listenFd);
    watch(m_wakeFd);
    // Accounts that an earlier listener logged on get a while to connect again; the others' agents
    // ended while none listened.
    m_previous = readRecord();
    if (!m_previous.empty()) {
      m_timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
      // The interval stays zero, so this timer rings once.
      itimerspec when{};
      when.it_value.tv_sec = kReconnectSeconds;
      if (m_timerFd >= 0 && ::timerfd_settime(m_timerFd, 0, &when, nullptr) == 0) watch(m_timerFd);
    }
    m_quietTimerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (m_quietTimerFd >= 0) watch(m_quietTimerFd);
    std::vector<epoll_event> events(32);
    for (;;) {
      const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The rest of the batch is still served after a wake event; the loop ends only then.
      bool stop = false;
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == m_wakeFd) {
          stop = true;
        } else if (fd == m_timerFd) {
          endGrace();
        } else if (fd == m_quietTimerFd) {
          closeQuiet();
        } else if (fd == m_listenFd) {
          acceptOne();
        } else {
          serveConnection(fd, events[i].events);
        }
      }
      if (stop) break;
    }
    ::close(epoll);
    if (m_timerFd >= 0) ::close(m_timerFd);
    if (m_quietTimerFd >= 0) ::close(m_quietTimerFd);
  }

  // The accounts logged on through a connection of this listener.
  std::set<std::string> loggedOnNames() const {
    std::set<std::string> names;
    for (const auto& entry : m_connections)
      if (entry.second.loggedOn)
        if (auto account = accounts::findUser(entry.second.uid)) names.insert(account->name);
    return names;
  }

  void record() {
    // Accounts still in their grace time are written too: if this listener stops before that time
    // is up, the next one finds them again.
    std::set<std::string> names = loggedOnNames();
    names.insert(m_previous.begin(), m_previous.end());
    writeRecord(names);
  }

  void endGrace() {
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, m_timerFd, nullptr);
    ::close(m_timerFd);
    m_timerFd = -1;
    // m_previous is cleared so that record() below writes the live accounts alone; the copy keeps
    // the names to log off. logOn() has already taken out those that came back.
    const std::set<std::string> gone = m_previous;
    m_previous.clear();
    const std::set<std::string> live = loggedOnNames();
    for (const std::string& name : gone)
      if (live.count(name) == 0) logOff(name);
    record();
  }

  static void logOff(const std::string& name) {
    // Listed before the logoff, which removes the sessions from the table, because the broadcast
    // needs their ids.
    std::vector<Session> ended;
    for (const Session& s : listSessions())
      if (s.userName == name) ended.push_back(s);
    std::error_code ec;
    if (!logoffUser(name, ec)) return;
    for (const Session& s : ended) scm::broadcastSessionChange(scm::kSessionLogoff, s.id);
  }

  void watch(int fd) {
    epoll_event ev{};
    // Level-triggered: a descriptor is reported until it is drained or closed. So acceptOne() can
    // take one connection per event and leave the others for the next round.
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
  }

  void acceptOne() {
    const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      ::close(fd);
      return;
    }
    std::size_t ofAccount = 0;
    for (const auto& entry : m_connections) ofAccount += entry.second.uid == cred.uid ? 1 : 0;
    if (!admitsConnection(m_connections.size(), ofAccount)) {
      sendText(fd, "refused too many agents");
      ::close(fd);
      return;
    }
    m_connections[fd] = Connection{cred.uid, false, Clock::now() + std::chrono::seconds(kGreetingSeconds)};
    watch(fd);
    armQuietTimer();
  }

  // The quiet-connection timer rings at the earliest end of a connection's time for its packet.
  void armQuietTimer() {
    if (m_quietTimerFd < 0) return;
    std::optional<Clock::time_point> first;
    for (const auto& entry : m_connections)
      if (!entry.second.loggedOn && (!first || entry.second.quietUntil < *first))
        first = entry.second.quietUntil;
    itimerspec when{};
    if (first) {
      // A time already past becomes 1 ms, because a zero it_value disarms the timer. With 4.25 s
      // left, tv_sec is 4 and tv_nsec 250000000. If no connection still owes its packet, the zeros
      // stay and disarm it.
      const auto left = std::max<Clock::duration>(*first - Clock::now(), std::chrono::milliseconds(1));
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      when.it_value.tv_sec = seconds.count();
      when.it_value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count();
    }
    ::timerfd_settime(m_quietTimerFd, 0, &when, nullptr);
  }

  // Connections that have sent nothing in their time go: they hold no place of their account.
  void closeQuiet() {
    // Reading resets the timer's count; left unread, the descriptor would stay readable and wake
    // the loop again and again.
    std::uint64_t expirations = 0;
    if (::read(m_quietTimerFd, &expirations, sizeof expirations) < 0) {
    }
    const Clock::time_point now = Clock::now();
    for (auto it = m_connections.begin(); it != m_connections.end();) {
      // Taken first, because end() erases the entry and invalidates its iterator.
      auto next = std::next(it);
      if (!it->second.loggedOn && it->second.quietUntil <= now) end(it);
      it = next;
    }
    armQuietTimer();
  }

  void serveConnection(int fd, std::uint32_t events) {
    auto it = m_connections.find(fd);
    if (it == m_connections.end()) return;
    // One byte more than allowed: the socket keeps packet bounds and cuts what does not fit, so
    // 65537 bytes received means the packet was too long.
    std::string packet(kMaxPacket + 1, '\0');
    const ssize_t got = (events & EPOLLIN) ? ::recv(fd, packet.data(), packet.size(), MSG_DONTWAIT) : 0;
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // Zero means the agent closed its end, or the event brought no data, as with a bare hang-up.
    if (got <= 0) {
      end(it);
      return;
    }
    if (it->second.loggedOn) return;  // one packet per agent; the rest is not read
    packet.resize(static_cast<std::size_t>(got));
    Environment env;
    if (packet.size() > kMaxPacket || !parsePacket(packet, env)) {
      sendText(fd, "refused malformed packet");
      end(it);
      return;
    }
    logOn(it, env);
  }

  // Finds the account, enters its session, answers the agent, then tells the services. A refusal
  // ends the connection while loggedOn is still false, so end() logs no one off.
  void logOn(std::map<int, Connection>::iterator it, const Environment& env) {
    const int fd = it->first;
    const auto account = accounts::findUser(it->second.uid);
    if (!account || account->uid == accounts::kLocalSystemUid) {
      sendText(fd, account ? "refused the service account has no desktop" : "refused unknown account");
      end(it);
      return;
    }
    bool created = false;
    std::error_code ec;
    std::optional<Session> session = logonUser(account->name, sessionVariables(env), created, ec);
    if (!session) {
      sendText(fd, "refused " + ec.message());
      end(it);
      return;
    }
    // Set before record(), which collects names from the logged-on connections.
    it->second.loggedOn = true;
    m_previous.erase(account->name);
    record();
    sendText(fd, "ok " + std::to_string(session->id));
    // A second agent of the account, or one reconnecting to a new listener, gets the existing
    // session's id and no second logon is announced.
    if (created) scm::broadcastSessionChange(scm::kSessionLogon, session->id);
  }

  // Ends a connection; the last one of a logged-on account logs it off.
  void end(std::map<int, Connection>::iterator it) {
    const int fd = it->first;
    // A copy, since the account is still needed after the erase.
    const Connection connection = it->second;
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    m_connections.erase(it);
    if (!connection.loggedOn) return;
    for (const auto& entry : m_connections)
      if (entry.second.loggedOn && entry.second.uid == connection.uid) return;
    record();
    if (const auto account = accounts::findUser(connection.uid)) logOff(account->name);
  }

  files::Descriptor m_lock;
  int m_listenFd;
  int m_wakeFd;
  int m_epoll = -1;
  int m_timerFd = -1;
  int m_quietTimerFd = -1;
  bool m_stopped = false;
  Mutex m_endMutex;
  std::condition_variable m_endChanged;
  bool m_ended GUARDED_BY(m_endMutex) = false;
  // Accounts from the record that have not yet come back to this listener; empty once the grace
  // time is over.
  std::set<std::string> m_previous;
  std::map<int, Connection> m_connections;
  // Must stay the last member: the thread starts during construction and uses the members declared
  // above it.
  std::thread m_thread;
};

// Returned when the lock is taken or the socket cannot be set up, so callers of start() need no
// null check.
class NoListener final : public Listener {
 public:
  bool stop(Clock::time_point) override { return true; }
};

}  // namespace

std::unique_ptr<Listener> Listener::start() {
  const std::filesystem::path root = machineRoot();
  std::error_code ec;
  files::Descriptor lock = locks::openMachineLockFile("session-agents.lock", ec);
  // Does not wait: while another listener holds the lock this fails at once. The kernel drops the
  // lock when its holder's process dies.
  if (!lock.valid() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return std::make_unique<NoListener>();
  const std::string finalPath = (root / kSocketName).string();
  const std::string tempPath = finalPath + ".new-" + std::to_string(::getpid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const int listenFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  bool ok = listenFd >= 0 && wakeFd >= 0 && tempPath.size() < sizeof addr.sun_path;
  if (ok) {
    std::memcpy(addr.sun_path, tempPath.c_str(), tempPath.size() + 1);
    ::unlink(tempPath.c_str());
    // The socket gets its final name last, when every account may already connect and it is
    // listening, so an agent that sees the name appear can connect at once. The rename also
    // replaces a socket file left by a killed listener.
    ok = ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
         ::chmod(tempPath.c_str(), 0666) == 0 && ::listen(listenFd, 64) == 0 &&
         ::rename(tempPath.c_str(), finalPath.c_str()) == 0;
    if (!ok) ::unlink(tempPath.c_str());
  }
  if (!ok) {
    if (listenFd >= 0) ::close(listenFd);
    if (wakeFd >= 0) ::close(wakeFd);
    return std::make_unique<NoListener>();
  }
  return std::make_unique<SocketListener>(std::move(lock), listenFd, wakeFd);
}

}  // namespace tessaband::platform::session_agents

#include "platform/session_agents.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "platform/accounts.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/scm.h"
#include "platform/sessions.h"

namespace tessaband::platform::session_agents {
namespace {

struct Connection {
  uid_t uid = 0;
  bool loggedOn = false;
};

// Parses an agent's packet: the greeting, then NAME=VALUE entries, each ended by NUL.
bool parsePacket(const std::string& packet, Environment& env) {
  std::size_t pos = 0;
  bool first = true;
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
    std::size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return !first;
}

void sendText(int fd, const std::string& text) {
  ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

class SocketListener final : public Listener {
 public:
  SocketListener(int lockFd, int listenFd, int wakeFd)
      : m_lockFd(lockFd), m_listenFd(listenFd), m_wakeFd(wakeFd), m_thread([this] { serve(); }) {}

  ~SocketListener() override {
    const std::uint64_t one = 1;
    if (::write(m_wakeFd, &one, sizeof one) < 0) {
    }
    m_thread.join();
    // The socket goes while the lock is held, so no newer listener's socket is removed.
    ::unlink((machineRoot() / kSocketName).c_str());
    ::close(m_listenFd);
    for (const auto& entry : m_connections) ::close(entry.first);
    ::close(m_wakeFd);
    ::close(m_lockFd);
  }

 private:
  void serve() {
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) return;
    m_epoll = epoll;
    watch(m_listenFd);
    watch(m_wakeFd);
    std::vector<epoll_event> events(32);
    for (;;) {
      const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      bool stop = false;
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == m_wakeFd) {
          stop = true;
        } else if (fd == m_listenFd) {
          acceptOne();
        } else {
          serveConnection(fd, events[i].events);
        }
      }
      if (stop) break;
    }
    ::close(epoll);
  }

  void watch(int fd) {
    epoll_event ev{};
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
    if (m_connections.size() >= kMaxConnections || ofAccount >= kMaxPerAccount) {
      sendText(fd, "refused too many agents");
      ::close(fd);
      return;
    }
    m_connections[fd] = Connection{cred.uid, false};
    watch(fd);
  }

  void serveConnection(int fd, std::uint32_t events) {
    auto it = m_connections.find(fd);
    if (it == m_connections.end()) return;
    std::string packet(kMaxPacket + 1, '\0');
    const ssize_t got = (events & EPOLLIN) ? ::recv(fd, packet.data(), packet.size(), MSG_DONTWAIT) : 0;
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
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
    it->second.loggedOn = true;
    sendText(fd, "ok " + std::to_string(session->id));
    if (created) scm::broadcastSessionChange(scm::kSessionLogon, session->id);
  }

  // Ends a connection; the last one of a logged-on account logs it off.
  void end(std::map<int, Connection>::iterator it) {
    const int fd = it->first;
    const Connection connection = it->second;
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    m_connections.erase(it);
    if (!connection.loggedOn) return;
    for (const auto& entry : m_connections)
      if (entry.second.loggedOn && entry.second.uid == connection.uid) return;
    const auto account = accounts::findUser(connection.uid);
    if (!account) return;
    std::vector<Session> ended;
    for (const Session& s : listSessions())
      if (s.userName == account->name) ended.push_back(s);
    std::error_code ec;
    if (!logoffUser(account->name, ec)) return;
    for (const Session& s : ended) scm::broadcastSessionChange(scm::kSessionLogoff, s.id);
  }

  int m_lockFd;
  int m_listenFd;
  int m_wakeFd;
  int m_epoll = -1;
  std::map<int, Connection> m_connections;
  std::thread m_thread;
};

class NoListener final : public Listener {};

}  // namespace

std::unique_ptr<Listener> Listener::start() {
  const std::filesystem::path root = machineRoot();
  const int lockFd = ::open((root / "session-agents.lock").c_str(),
                            O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (lockFd < 0) return std::make_unique<NoListener>();
  struct stat st {};
  if (::fstat(lockFd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lockFd);
    return std::make_unique<NoListener>();
  }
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
    ok = ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
         ::chmod(tempPath.c_str(), 0666) == 0 && ::listen(listenFd, 64) == 0 &&
         ::rename(tempPath.c_str(), finalPath.c_str()) == 0;
    if (!ok) ::unlink(tempPath.c_str());
  }
  if (!ok) {
    if (listenFd >= 0) ::close(listenFd);
    if (wakeFd >= 0) ::close(wakeFd);
    ::close(lockFd);
    return std::make_unique<NoListener>();
  }
  return std::make_unique<SocketListener>(lockFd, listenFd, wakeFd);
}

}  // namespace tessaband::platform::session_agents

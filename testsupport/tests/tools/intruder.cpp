// What an ordinary local account can do to the machine's files, one step per start. Started by the
// security tests as an unprivileged test account. Exit code 0: the step was done (or, for the
// "try-" steps, the attempt was refused as it must be); anything else names what went wrong.
//
//   intruder fifo PATH                    a FIFO at PATH
//   intruder file PATH                    an empty file at PATH (mode 0666)
//   intruder mkdir PATH                   a folder at PATH (mode 0777)
//   intruder mkdir-closed PATH            a folder at PATH (mode 0755)
//   intruder share DIR GROUP              a folder DIR shared with GROUP (02775), holding a folder
//                                         "proj" (02775) with a folder "private" (0700) and in it
//                                         "notes.txt" ("the owner's notes\n")
//   intruder move FROM TO                 renames FROM to TO
//   intruder try-remove FILE              removes FILE: must be refused
//   intruder link TARGET PATH             a symbolic link PATH -> TARGET
//   intruder chain DIR DEPTH              DIR/d/d/d/... DEPTH folders deep
//   intruder files DIR COUNT              COUNT empty files in DIR
//   intruder swap DIR NAME TARGET READY   forever: DIR/NAME a folder (with a file "f"), then a link
//                                         to TARGET, swapped atomically; READY is made once it runs
//   intruder hold NAME READY              holds the named mutex NAME; READY is made once it owns it
//   intruder try-lock FILE                opens FILE for writing and locks it: must be refused
//   intruder try-create DIR               makes a file in DIR: must be refused
//   intruder try-read FILE                opens FILE for reading: must be refused
//   intruder lock-all DIR READY [MODE]    forever: every file below DIR that it can open is held
//                                         open with locks on all of it (fcntl and flock), the tree
//                                         looked at again every millisecond; READY is made after
//                                         the first round. MODE "shared" (the default): shared
//                                         locks; "exclusive": flock LOCK_EX (LOCK_SH where another
//                                         holds it shared) and an fcntl write lock where the file
//                                         opens for writing (else a read lock)
//   intruder quiet-agents COUNT READY     forever: COUNT connections to the session agents' socket
//                                         that send nothing; READY is made once all are connected,
//                                         READY.closed once the listener has closed them all
//   intruder agent-rounds COUNT           COUNT times: connects to the session agents' socket as an
//                                         agent, waits for its answer and closes (a logon and a
//                                         logoff); exit 0 when every answer was "ok ..."
//   intruder remake DIR NAME TARGET READY forever: makes DIR/NAME again whenever it is free, a
//                                         folder and a link to TARGET by turns; READY is made once
//                                         it runs
//   intruder exists NAME                  exit 0 when the named object NAME exists, 1 when not
//   intruder reg-get KEY NAME             exit 0 when HKLM's value KEY\NAME can be read, 1 when not
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/machine.h"
#include "platform/named_object.h"
#include "platform/registry.h"
#include "platform/session_agents.h"

namespace {

int makeReady(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return 1;
  ::close(fd);
  return 0;
}

// Opens and locks every file below `dir` that is not held yet: shared (all a reader may take) or
// as exclusive as the file's access lets it.
void lockTree(const std::string& dir, int depth, std::set<std::pair<dev_t, ino_t>>& held, bool exclusive) {
  if (depth > 8 || held.size() > 4000) return;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      lockTree(path, depth + 1, held, exclusive);
      continue;
    }
    if (!S_ISREG(st.st_mode) || held.count({st.st_dev, st.st_ino}) != 0) continue;
    bool writable = true;
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      writable = false;
      fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) continue;
    struct flock fl {};
    fl.l_type = exclusive && writable ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // the whole file, however far it grows
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0 && fl.l_type == F_WRLCK) {
      fl.l_type = F_RDLCK;
      ::fcntl(fd, F_OFD_SETLK, &fl);
    }
    if (!exclusive || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::flock(fd, LOCK_SH | LOCK_NB);
    held.insert({st.st_dev, st.st_ino});  // kept open for good
  }
  ::closedir(d);
}

// A connection to the session agents' socket of the machine; -1 when none can be made.
int connectToAgentsSocket() {
  const std::string path =
      (tessaband::platform::machineRoot() / tessaband::platform::session_agents::kSocketName).string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string step = argv[1];
  const std::string a = argv[2];
  const std::string b = argc > 3 ? argv[3] : "";
  if (step == "fifo") return ::mkfifo(a.c_str(), 0666) == 0 ? 0 : 1;
  if (step == "file") {
    int fd = ::open(a.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return 1;
    ::fchmod(fd, 0666);
    ::close(fd);
    return 0;
  }
  if (step == "mkdir") return ::mkdir(a.c_str(), 0777) == 0 && ::chmod(a.c_str(), 0777) == 0 ? 0 : 1;
  if (step == "mkdir-closed") return ::mkdir(a.c_str(), 0755) == 0 && ::chmod(a.c_str(), 0755) == 0 ? 0 : 1;
  if (step == "share" && argc > 3) {
    const struct group* g = ::getgrnam(b.c_str());
    if (!g) return 1;
    const std::string proj = a + "/proj", own = proj + "/private";
    for (const std::string& dir : {a, proj}) {
      if (::mkdir(dir.c_str(), 0700) != 0 || ::chown(dir.c_str(), static_cast<uid_t>(-1), g->gr_gid) != 0 ||
          ::chmod(dir.c_str(), 02775) != 0)
        return 2;
    }
    if (::mkdir(own.c_str(), 0700) != 0) return 3;
    int fd = ::open((own + "/notes.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return 4;
    const char text[] = "the owner's notes\n";
    const bool written = ::write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
    ::close(fd);
    return written ? 0 : 5;
  }
  if (step == "move" && argc > 3) return ::rename(a.c_str(), b.c_str()) == 0 ? 0 : 1;
  if (step == "try-remove") return ::unlink(a.c_str()) == 0 ? 1 : 0;
  if (step == "link") return ::symlink(a.c_str(), b.c_str()) == 0 ? 0 : 1;
  if (step == "chain") {
    if (::chdir(a.c_str()) != 0) return 1;
    for (int i = 0, n = std::atoi(b.c_str()); i < n; ++i)
      if (::mkdir("d", 0777) != 0 || ::chdir("d") != 0) return 2;
    return 0;
  }
  if (step == "files") {
    for (int i = 0, n = std::atoi(b.c_str()); i < n; ++i) {
      const std::string name = a + "/f" + std::to_string(i);
      int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
      if (fd < 0) return 2;
      ::close(fd);
    }
    return 0;
  }
  if (step == "swap" && argc > 5) {
    // DIR/NAME and DIR/NAME.x trade places atomically: one is a real folder with a file "f" of the
    // account's own, the other a link to the victim's folder.
    const std::string entry = a + "/" + b;
    const std::string other = entry + ".x";
    if (::mkdir(entry.c_str(), 0777) != 0 || ::symlink(argv[4], other.c_str()) != 0) return 1;
    if (makeReady(argv[5]) != 0) return 2;
    for (unsigned round = 0;; ++round) {
      const std::string& folder = (round % 2 == 0) ? entry : other;
      int fd = ::open((folder + "/f").c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW, 0666);
      if (fd >= 0) ::close(fd);
      ::renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
    }
  }
  if (step == "hold" && argc > 3) {
    bool existed = false;
    std::error_code ec;
    auto handle =
        tessaband::platform::NamedMutexHandle::create(std::wstring(a.begin(), a.end()), true, existed, ec);
    if (!handle) return 1;
    if (existed) handle->wait();
    if (makeReady(b) != 0) return 2;
    for (;;) ::pause();
  }
  if (step == "lock-all" && argc > 3) {
    const std::string mode = argc > 4 ? argv[4] : "shared";
    if (mode != "shared" && mode != "exclusive") return 64;
    const bool exclusive = mode == "exclusive";
    std::set<std::pair<dev_t, ino_t>> held;
    lockTree(a, 0, held, exclusive);
    if (makeReady(b) != 0) return 2;
    for (;;) {
      lockTree(a, 0, held, exclusive);
      ::usleep(1000);
    }
  }
  if (step == "quiet-agents" && argc > 3) {
    std::vector<pollfd> connections;
    for (int i = 0, n = std::atoi(a.c_str()); i < n; ++i) {
      const int fd = connectToAgentsSocket();
      if (fd < 0) return 4;
      connections.push_back(pollfd{fd, POLLIN, 0});
    }
    if (makeReady(b) != 0) return 2;
    // READY.closed once the other end has closed every one of them.
    for (std::size_t open = connections.size(); open > 0;) {
      if (::poll(connections.data(), connections.size(), -1) < 0) continue;
      for (pollfd& p : connections) {
        if (p.fd < 0 || p.revents == 0) continue;
        char byte = 0;
        if (::recv(p.fd, &byte, 1, MSG_DONTWAIT) > 0) continue;
        ::close(p.fd);
        p.fd = -1;
        --open;
      }
    }
    if (makeReady(b + ".closed") != 0) return 2;
    for (;;) ::pause();
  }
  if (step == "agent-rounds") {
    using tessaband::platform::session_agents::kGreeting;
    const std::string packet = std::string(kGreeting) + '\0';
    for (int i = 0, n = std::atoi(a.c_str()); i < n; ++i) {
      const int fd = connectToAgentsSocket();
      if (fd < 0 ||
          ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(packet.size()))
        return 4;
      char answer[256] = {};
      const ssize_t got = ::recv(fd, answer, sizeof answer - 1, 0);
      ::close(fd);
      if (got < 3 || std::strncmp(answer, "ok ", 3) != 0) return 5;
    }
    return 0;
  }
  if (step == "remake" && argc > 5) {
    const std::string entry = a + "/" + b;
    if (makeReady(argv[5]) != 0) return 2;
    for (unsigned round = 0;; ++round) {
      if (round % 2 == 0)
        ::mkdir(entry.c_str(), 0777);
      else
        ::symlink(argv[4], entry.c_str());
    }
  }
  if (step == "exists")
    return tessaband::platform::namedObjectExists(std::wstring(a.begin(), a.end())) ? 0 : 1;
  if (step == "reg-get" && argc > 3) {
    tessaband::platform::registry::Value value;
    return tessaband::platform::registry::Store(tessaband::platform::registry::Hive::LocalMachine)
                       .getValue(a, b, value) == tessaband::platform::registry::Status::Ok
               ? 0
               : 1;
  }
  if (step == "try-lock") {
    int fd = ::open(a.c_str(), O_RDWR | O_NOFOLLOW);
    if (fd < 0) fd = ::open(a.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return 0;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 1 : 0;
  }
  if (step == "try-read") {
    const int fd = ::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return 0;
    ::close(fd);
    return 1;
  }
  if (step == "try-create") {
    const std::string name = a + "/planted";
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return 0;
    ::close(fd);
    return 1;
  }
  return 64;
}

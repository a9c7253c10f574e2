// Test helper: writes what it runs as into the file named by argv[1], one fact per line:
//   uid R E S / gid R E S / groups G... / sid S / pid P / cwd C / fds F... / streams T0 T1 T2 (what
//   descriptors 0, 1 and 2 name) / env NAME=VALUE... / arg A...
// then exits 0 (or sleeps for argv[2] seconds first when given).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::vector<std::string> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(dir);
    while (struct dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      if (std::atoi(e->d_name) == own) continue;
      fds.push_back(e->d_name);
    }
    ::closedir(dir);
  }
  std::sort(fds.begin(), fds.end());
  std::ofstream out(std::string(argv[1]) + ".tmp");
  uid_t r, e, s;
  gid_t gr, ge, gs;
  ::getresuid(&r, &e, &s);
  ::getresgid(&gr, &ge, &gs);
  out << "uid " << r << " " << e << " " << s << "\n";
  out << "gid " << gr << " " << ge << " " << gs << "\n";
  std::vector<gid_t> groups(256);
  int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  std::sort(groups.begin(), groups.end());
  out << "groups";
  for (gid_t g : groups) out << " " << g;
  out << "\n";
  out << "sid " << ::getsid(0) << "\npid " << ::getpid() << "\n";
  char cwd[4096];
  out << "cwd " << (::getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
  out << "fds";
  for (const auto& f : fds) out << " " << f;
  out << "\n";
  out << "streams";
  for (int fd = 0; fd <= 2; ++fd) {
    char target[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    out << " " << (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string("-"));
  }
  out << "\n";
  for (char** env = environ; *env; ++env) out << "env " << *env << "\n";
  for (int i = 0; i < argc; ++i) out << "arg " << argv[i] << "\n";
  out.close();
  std::rename((std::string(argv[1]) + ".tmp").c_str(), argv[1]);
  if (argc > 2) ::sleep(static_cast<unsigned>(std::atoi(argv[2])));
  return 0;
}

// A program for the delayed-execution tests to start: writes what it was started with (ids,
// arguments, open descriptors, environment) to the file named by its first argument, then exits.
// The report is written beside the file and renamed into place, so a reader sees all of it or none.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string target = argv[1];
  const std::string temporary = target + ".part";
  std::string report;
  report += "uid=" + std::to_string(::getuid()) + "\n";
  report += "euid=" + std::to_string(::geteuid()) + "\n";
  report += "gid=" + std::to_string(::getgid()) + "\n";
  report += "sid=" + std::to_string(::getsid(0)) + "\n";
  for (int i = 2; i < argc; ++i) report += "arg=" + std::string(argv[i]) + "\n";
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      if (std::stoi(entry->d_name) == own) continue;
      report += "fd=" + std::string(entry->d_name) + "\n";
      char target[512];
      const std::string link = "/proc/self/fd/" + std::string(entry->d_name);
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      report += "fdpath=" + (n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?")) + "\n";
    }
    ::closedir(dir);
  }
  for (char** e = environ; e && *e; ++e) report += "env=" + std::string(*e) + "\n";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << report;
    if (!out) return 3;
  }
  return std::rename(temporary.c_str(), target.c_str()) == 0 ? 0 : 4;
}

// Test helper: calls leaveElevation, then writes what it runs as into the file named by argv[1]
// (the lines of report_identity: uid, gid, groups, cwd, env), and a line "result ok" or
// "result refused <error>". Exits 0 when the call succeeded, 1 when it was refused.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process.h"

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::error_code ec;
  const bool left = tessaband::platform::leaveElevation(ec);
  const std::string path = argv[1];
  {
    std::ofstream out(path + ".tmp");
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
    char cwd[4096];
    out << "cwd " << (::getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
    for (char** env = environ; *env; ++env) out << "env " << *env << "\n";
    out << "result " << (left ? "ok" : "refused " + ec.message()) << "\n";
  }
  // The output folder is the caller's: once the process has become the user, only a file it can
  // still rename into place counts.
  std::rename((path + ".tmp").c_str(), path.c_str());
  return left ? 0 : 1;
}

// Test helper: stands in for a set-user-id program mid-way (su at its password prompt, a set-user-id
// passwd). Started as root, it takes the given real, effective and saved gids and uids
// (setresgid, then setresuid), writes "ready" into the file named by argv[1] and waits until it
// is killed.
//
//   setuid_midway READY RUID EUID SUID RGID EGID SGID
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 8) return 2;
  auto id = [&](int i) { return static_cast<unsigned>(std::strtoul(argv[i], nullptr, 10)); };
  if (::setresgid(id(5), id(6), id(7)) != 0) return 3;
  if (::setresuid(id(2), id(3), id(4)) != 0) return 4;
  const std::string ready = argv[1];
  {
    std::ofstream out(ready + ".tmp");
    out << "ready\n";
  }
  if (std::rename((ready + ".tmp").c_str(), ready.c_str()) != 0) return 5;
  for (;;) ::pause();
}

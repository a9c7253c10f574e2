// Test helper that starts a command as `systemd-run --scope` does once its scope runs: it executes
// the words after "--" in place (same process, environment and descriptors). Before that it writes
// "scope-launcher" and its options, one line, to standard error. Without "--scope" or a "--" it
// fails as systemd-run fails on a bad command line.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  std::string line = "scope-launcher";
  bool scope = false;
  int command = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      command = i + 1;
      break;
    }
    scope = scope || std::strcmp(argv[i], "--scope") == 0;
    line += " ";
    line += argv[i];
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  if (!scope || command < 0 || command >= argc) {
    std::fprintf(stderr, "scope-launcher: no --scope or no command\n");
    return 1;
  }
  std::fflush(stderr);
  ::execv(argv[command], argv + command);
  std::fprintf(stderr, "scope-launcher: cannot run %s: %s\n", argv[command], std::strerror(errno));
  return 1;
}

// Test helper: writes "uid U", "user NAME", "sudo_user NAME", "display D" and one "arg A" line per argument
// to the file named by argv[1] (renamed into place when complete), then sleeps for argv[2] seconds when that
// is a number.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string temp = std::string(argv[1]) + ".tmp";
  {
    std::ofstream out(temp);
    out << "uid " << ::geteuid() << "\n";
    const char* user = std::getenv("USER");
    out << "user " << (user ? user : "") << "\n";
    const char* sudo = std::getenv("SUDO_USER");
    out << "sudo_user " << (sudo ? sudo : "") << "\n";
    const char* display = std::getenv("DISPLAY");
    out << "display " << (display ? display : "") << "\n";
    for (int i = 2; i < argc; ++i) out << "arg " << argv[i] << "\n";
  }
  std::rename(temp.c_str(), argv[1]);
  if (argc > 2) {
    char* end = nullptr;
    long seconds = std::strtol(argv[2], &end, 10);
    if (end && *end == '\0' && seconds > 0) ::sleep(static_cast<unsigned>(seconds));
  }
  return 0;
}

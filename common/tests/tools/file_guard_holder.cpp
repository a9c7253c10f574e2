// Test helper: takes the guard of a shared file (the mutex LockedFile uses) and holds it until
// killed, after writing "held" to READYFILE.
//   file_guard_holder FILE READYFILE
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "common/LockedFile.h"
#include "common/StringUtl.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto handle =
      LockedFile::createGlobalMutex(StringUtl::replaceBackslashesWithSlashes(StringUtl::fromUtf8(argv[1])));
  if (!handle) return 3;
  handle->wait();
  const std::string temp = std::string(argv[2]) + ".tmp";
  std::ofstream(temp) << "held";
  std::rename(temp.c_str(), argv[2]);
  for (;;) ::pause();
}

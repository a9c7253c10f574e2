/*
 * Builds the path of the common application-data folder under the machine root and, when asked,
 * creates it and confirms that a real directory stands there.
 */
#include "platform/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/machine.h"
#include "platform/security.h"

namespace tessaband::platform::folders {

std::filesystem::path commonAppDataPath() { return machineRoot() / "ProgramData"; }

std::filesystem::path commonAppDataFolder() {
  std::filesystem::path folder = commonAppDataPath();
  security::Descriptor d;
  // Other users keep the default descriptor.
  if (::geteuid() == 0) d = security::Descriptor{0, 0, 0755};
  if (security::createFolders(folder, d)) return {};
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return folder;
}

}  // namespace tessaband::platform::folders

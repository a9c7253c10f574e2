#include "platform/testing/small_disk.h"

#include <sys/mount.h>

#include <system_error>

namespace tessaband::platform::testing {

SmallDisk::SmallDisk(const std::filesystem::path& where, const std::string& options) : m_where(where) {
  std::error_code ec;
  std::filesystem::create_directories(where, ec);
  m_mounted = ::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
  if (m_mounted) ::umount2(m_where.c_str(), MNT_DETACH);
}

}  // namespace tessaband::platform::testing

/*
 * The constructor mounts the tmpfs, fillUp appends to one file until the kernel takes no more, and
 * the destructor detaches only what was really mounted.
 */
#include "platform/testing/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace tessaband::platform::testing {

SmallDisk::SmallDisk(const std::filesystem::path& where, const std::string& options) : m_where(where) {
  std::error_code ec;
  std::filesystem::create_directories(where, ec);
  // An error from create_directories is dropped, since a folder that is still missing makes the
  // mount fail and leaves m_mounted false.
  m_mounted = ::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

bool SmallDisk::fillUp(const std::string& name) const {
  const int fd =
      ::open((m_where / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const std::string page(4096, 'x');
  // A short write still counts as progress; the loop ends at the first one that writes nothing or
  // fails.
  while (::write(fd, page.data(), page.size()) > 0) {
  }
  while (::write(fd, "x", 1) == 1) {
  }
  ::close(fd);
  return true;
}

SmallDisk::~SmallDisk() {
  if (m_mounted) ::umount2(m_where.c_str(), MNT_DETACH);
}

}  // namespace tessaband::platform::testing

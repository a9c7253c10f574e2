#pragma once
// A small file system of a test's own: a tmpfs mounted inside the test's machine root (needs root),
// so that a disk fills up at a size or a count of files the test chooses. It is unmounted (lazily,
// so that a file still open does not keep it) when the object goes, at every ending of the test.
#include <filesystem>
#include <string>

namespace tessaband::platform::testing {

class SmallDisk {
 public:
  // Mounts a tmpfs at `where` (made when missing) with the mount options, such as "size=256k" or
  // "size=600m,nr_inodes=8"; mounted() tells whether it worked.
  SmallDisk(const std::filesystem::path& where, const std::string& options);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return m_mounted; }

  // Fills the file system to its last byte with the file `name` (in its top folder): whole pages
  // first, then single bytes until not one more fits. False when the file cannot be made.
  bool fillUp(const std::string& name) const;

 private:
  std::filesystem::path m_where;
  bool m_mounted = false;
};

}  // namespace tessaband::platform::testing

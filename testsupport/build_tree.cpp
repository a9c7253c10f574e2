/*
 * Climbs from the executable's folder towards the root, falling back to the compiled-in
 * TB_BINARY_DIR.
 */
#include "testsupport/build_tree.h"

#include <system_error>

#include "platform/module.h"

namespace tessaband::test {

std::filesystem::path buildTree() {
  const std::string directory = platform::executableDirectory();
  if (!directory.empty()) {
    // With ec, a folder that can't be examined counts as no match instead of throwing.
    std::error_code ec;
    for (std::filesystem::path folder(directory); !folder.empty(); folder = folder.parent_path()) {
      if (std::filesystem::is_regular_file(folder / "CMakeCache.txt", ec)) return folder;
      // The root is its own parent, so without this break the loop would never end.
      if (folder == folder.root_path()) break;
    }
  }
  return std::filesystem::path(TB_BINARY_DIR);
}

}  // namespace tessaband::test

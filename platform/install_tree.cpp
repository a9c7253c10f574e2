/*
 * Derives the install tree from the running program's own path and looks a tool up in its bin
 * folder. A step that fails writes the problem line and returns early, so path is set only after
 * checkTrustedPath has accepted the entry.
 */
#include "platform/install_tree.h"

#include <sys/stat.h>

#include "platform/module.h"
#include "platform/trusted_path.h"

namespace tessaband::platform {

namespace fs = std::filesystem;

fs::path installTree() {
  const fs::path program = executablePath();
  if (program.empty() || !program.has_parent_path()) return {};
  // For example, /opt/t/bin/platformctl gives /opt/t.
  return program.parent_path().parent_path();
}

InstalledTool installedTool(const std::string& name) {
  InstalledTool tool;
  const fs::path tree = installTree();
  if (tree.empty()) {
    tool.problem = name + " is not used: the install tree of the running program is unknown";
    return tool;
  }
  const fs::path path = tree / "bin" / name;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    tool.problem = name + " is not used: " + path.string() + " is missing";
    tool.missing = true;
    return tool;
  }
  const TrustedPathResult trusted = checkTrustedPath(path, {tree});
  if (!trusted) {
    tool.problem = name + " is not used: " + trusted.reason;
    return tool;
  }
  tool.path = path;
  return tool;
}

}  // namespace tessaband::platform

#include "plugins/delayexec/tumbe_paths.h"

#include <filesystem>
#include <vector>

#include "common/CommonDirectory.h"
#include "common/StringUtl.h"
#include "platform/module.h"
#include "platform/trusted_path.h"

namespace tessaband::tumbe {

namespace {
std::filesystem::path withoutTrailingSlash(const std::wstring& folder) {
  std::string narrow = StringUtl::toUtf8(folder);
  while (narrow.size() > 1 && narrow.back() == '/') narrow.pop_back();
  return std::filesystem::path(narrow);
}
}  // namespace

std::wstring installRoot() {
  const std::string exe = platform::executablePath();
  if (exe.empty()) return std::wstring();
  const std::filesystem::path own = std::filesystem::path(exe).parent_path();
  return StringUtl::fromUtf8(own.parent_path().string());
}

std::wstring sharedDataFolder() { return CommonDirectory::rootPath(); }

bool isAllowedProgramPath(const std::wstring& path, std::string& why, const std::wstring& root) {
  std::string narrow;
  if (path.empty() || !StringUtl::tryToUtf8(path, narrow)) {
    why = "no path";
    return false;
  }
  std::vector<std::filesystem::path> tops;
  for (const auto& top : {root.empty() ? installRoot() : root, sharedDataFolder()}) {
    // An empty or relative top would allow too much; "/" as a top would allow everything.
    auto folder = withoutTrailingSlash(top);
    if (folder.is_absolute() && folder != folder.root_path()) tops.push_back(folder);
  }
  if (tops.empty()) {
    why = "no allowed folder is known";
    return false;
  }
  auto result = platform::checkTrustedPath(std::filesystem::path(narrow), tops);
  why = result.reason;
  return result.trusted;
}

}  // namespace tessaband::tumbe

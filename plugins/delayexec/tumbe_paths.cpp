#include "plugins/delayexec/tumbe_paths.h"

#include <filesystem>

#include "common/CommonDirectory.h"
#include "common/StringUtl.h"
#include "platform/install_tree.h"
#include "platform/trusted_path.h"

namespace tessaband::tumbe {

namespace {
std::filesystem::path withoutTrailingSlash(const std::wstring& folder) {
  std::string narrow = StringUtl::toUtf8(folder);
  while (narrow.size() > 1 && narrow.back() == '/') narrow.pop_back();
  return std::filesystem::path(narrow);
}
}  // namespace

std::wstring installRoot() { return StringUtl::fromUtf8(platform::installTree().string()); }

std::wstring sharedDataFolder() { return CommonDirectory::rootPath(); }

namespace {

// The folders of the install tree whose programs are the layer's own tool and the service: never
// started on a client's behalf.
bool isReservedFolder(const std::string& name) { return name == "bin" || name == "service"; }

// The folder of the module programs ("modules/<name>/"): itself no program folder.
constexpr const char kModulesFolder[] = "modules";

// A program folder of the install tree: a folder right below its top, or right below its
// "modules/" folder, that holds a plugin.json (a plug-in's, a module's or the main program's), other
// than the reserved ones. The trusted-path check made before makes sure that nobody but root can
// have put the program there.
bool isInProgramFolder(const std::filesystem::path& program, const std::filesystem::path& top,
                       std::string& why) {
  const std::filesystem::path folder = program.parent_path();
  const bool belowTop = folder.parent_path() == top;
  const bool belowModules = folder.parent_path() == top / kModulesFolder;
  if ((!belowTop && !belowModules) || (belowTop && folder.filename() == kModulesFolder)) {
    why = "not in a program folder of the install tree";
    return false;
  }
  if (belowTop && isReservedFolder(folder.filename().string())) {
    why = "programs of " + folder.filename().string() + "/ are never started on a client's behalf";
    return false;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(folder / "plugin.json", ec))) {
    why = "the folder holds no plugin.json";
    return false;
  }
  return true;
}

}  // namespace

bool isAllowedProgramPath(const std::wstring& path, std::string& why, const std::wstring& root) {
  std::string narrow;
  if (path.empty() || !StringUtl::tryToUtf8(path, narrow)) {
    why = "no path";
    return false;
  }
  const std::filesystem::path program(narrow);
  // An empty or relative top would allow too much; "/" as a top would allow everything.
  auto usable = [](const std::filesystem::path& top) { return top.is_absolute() && top != top.root_path(); };
  const auto install = withoutTrailingSlash(root.empty() ? installRoot() : root);
  const auto shared = withoutTrailingSlash(sharedDataFolder());
  std::string sharedWhy;
  if (usable(shared)) {
    auto result = platform::checkTrustedPath(program, {shared});
    if (result.trusted) {
      why.clear();
      return true;
    }
    sharedWhy = result.reason;
  }
  if (usable(install)) {
    auto result = platform::checkTrustedPath(program, {install});
    if (result.trusted) {
      return isInProgramFolder(program, install, why);
    }
    const bool belowShared = usable(shared) && narrow.rfind(shared.string() + "/", 0) == 0;
    why = belowShared ? sharedWhy : result.reason;
    return false;
  }
  why = sharedWhy.empty() ? "no allowed folder is known" : sharedWhy;
  return false;
}

}  // namespace tessaband::tumbe

/*
 * Turns the platform's narrow paths into wide ones and derives data file paths from them.
 * initXrcPath() stores its result in one process-wide text that getXrcPath() hands out, so it has
 * to run first. The customization.json path depends on ApplicationData and a module name instead.
 */
#include "programhelpers/ModuleUtl.h"

#include <filesystem>

#include "common/CommonDirectory.h"
#include "common/StringUtl.h"
#include "installer/helmswardn/sorvo/shared/download_module_defs.h"

namespace ModuleUtl {

namespace {
// A function-local static is built on the first call, so it is ready even when initXrcPath() runs
// during the static initialisation of another source file.
std::wstring& xrcPath() {
  static std::wstring path;
  return path;
}
}  // namespace

bool getModuleFileName(ModuleHandle module, std::wstring& path) {
  try {
    std::string narrow = tessaband::platform::modulePath(module);
    if (narrow.empty()) return false;
    std::wstring wide = StringUtl::fromUtf8(narrow);
    if (wide.empty()) return false;
    path = std::move(wide);
    return true;
  } catch (...) {
    return false;
  }
}

std::wstring getModuleFileNameOrEmpty(ModuleHandle module) {
  std::wstring path;
  return getModuleFileName(module, path) ? path : std::wstring();
}

std::wstring getExecutableDirectory() {
  try {
    return StringUtl::fromUtf8(tessaband::platform::executableDirectory());
  } catch (...) {
    return std::wstring();
  }
}

std::wstring& initXrcPath() {
  std::wstring& xrc = xrcPath();
  try {
    std::wstring path = getModuleFileNameOrEmpty(nullptr);
    xrc = path.empty() ? std::wstring() : std::filesystem::path(path).replace_extension(".xrc").wstring();
  } catch (...) {
    xrc.clear();
  }
  return xrc;
}

// Empty until initXrcPath() has run. The reference stays bound to the shared text, so a later
// initXrcPath() changes what its holders see.
const std::wstring& getXrcPath() { return xrcPath(); }

std::wstring getCustomizationJsonPath() { return getCustomizationJsonPath(tessaband::sorvo::kModuleName); }

std::wstring getCustomizationJsonPath(const std::wstring& name) {
  try {
    tessaband::ApplicationData data(name);
    // Never a bare name that would resolve in the current directory: empty when no folder.
    const std::wstring folder = data.getPath();
    return folder.empty() ? std::wstring() : folder + L"customization.json";
  } catch (...) {
    return std::wstring();
  }
}

}  // namespace ModuleUtl

#pragma once
// Paths of the running program and of the data files beside it. No function throws; failures give
// false or an empty text.
#include <string>

#include "platform/module.h"

namespace ModuleUtl {

using ModuleHandle = tessaband::platform::ModuleHandle;

// The full path of the module (null: the executable); false, with `path` unchanged, on failure.
// The path is read whole, whatever its length.
bool getModuleFileName(ModuleHandle module, std::wstring& path);
// That path, or an empty text.
std::wstring getModuleFileNameOrEmpty(ModuleHandle module);
// The folder of the running executable, without a trailing "/"; empty when it cannot be read.
std::wstring getExecutableDirectory();
// Sets the process-wide XRC path to the executable's path with its extension replaced by ".xrc"
// (prog gives prog.xrc) and returns it; empty on failure. Run once during static initialisation.
std::wstring& initXrcPath();
// The process-wide XRC path as set by initXrcPath().
const std::wstring& getXrcPath();
// The download module's customization.json: its data folder (ApplicationData "mtessaxb", created
// when missing) followed by "customization.json"; empty when the folder cannot be prepared (a
// bare name would resolve in the current directory).
std::wstring getCustomizationJsonPath();
// The same file of another program or module: its data folder (ApplicationData `name`, created
// when missing) followed by "customization.json"; empty when the folder cannot be prepared.
std::wstring getCustomizationJsonPath(const std::wstring& name);

}  // namespace ModuleUtl

#pragma once
// Paths of the running program and of loaded modules.
#include <string>

namespace tessaband::platform {

// A module: null for the program itself, otherwise any address inside a loaded shared object.
using ModuleHandle = const void*;

// The full path of the running executable (the link /proc/self/exe, read without truncation
// whatever its length). Empty when it cannot be read.
std::string executablePath();
// The folder of the running executable, without a trailing "/"; empty when it cannot be read.
std::string executableDirectory();

// The full path of the module that holds `module` (null: the executable). Empty on failure.
std::string modulePath(ModuleHandle module);

// A shared library loaded for its functions (dlopen with RTLD_NOW | RTLD_LOCAL): null when it
// cannot be loaded. unloadLibrary ignores null; findSymbol gives null for a null library or name.
using LibraryHandle = void*;
LibraryHandle loadLibrary(const std::string& path);
void unloadLibrary(LibraryHandle library);
void* findSymbol(LibraryHandle library, const char* name);

}  // namespace tessaband::platform

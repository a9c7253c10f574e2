#include "platform/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tessaband::platform {

namespace {
// readlink with a buffer that grows until the whole target fits.
std::string readLinkWhole(const char* link) {
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = ::readlink(link, buffer.data(), buffer.size());
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
    if (buffer.size() >= (1u << 20)) return std::string();  // no path is this long
    buffer.resize(buffer.size() * 2);
  }
}
}  // namespace

std::string executablePath() { return readLinkWhole("/proc/self/exe"); }

std::string executableDirectory() {
  const std::string path = executablePath();
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return path.substr(0, slash == 0 ? 1 : slash);
}

std::string modulePath(ModuleHandle module) {
  if (module == nullptr) return executablePath();
  Dl_info info{};
  if (::dladdr(module, &info) == 0 || info.dli_fname == nullptr) return std::string();
  std::string path = info.dli_fname;
  // The executable itself is reported by the name it was started with: use the kernel's path.
  if (path.empty() || path.front() != '/') return executablePath();
  return path;
}

LibraryHandle loadLibrary(const std::string& path) {
  if (path.empty()) return nullptr;
  return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void unloadLibrary(LibraryHandle library) {
  if (library != nullptr) ::dlclose(library);
}

void* findSymbol(LibraryHandle library, const char* name) {
  if (library == nullptr || name == nullptr) return nullptr;
  return ::dlsym(library, name);
}

}  // namespace tessaband::platform

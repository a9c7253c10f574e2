/*
 * Finds the machine root from the environment and derives from its text the prefix that keeps
 * kernel-wide names of separate roots apart.
 */
#include "platform/machine.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace tessaband::platform {

std::filesystem::path machineRoot() {
  const char* env = std::getenv("TESSABAND_ROOT");
  if (env == nullptr || *env == '\0') return std::filesystem::path(kDefaultMachineRoot);
  // Normalised as text only, without touching the disk: /tmp/a/../b becomes /tmp/b.
  return std::filesystem::path(env).lexically_normal();
}

bool isIsolatedMachine() {
  return machineRoot() != std::filesystem::path(kDefaultMachineRoot).lexically_normal();
}

std::string kernelObjectPrefix() {
  if (!isIsolatedMachine()) return std::string();
  const std::uint64_t h = stableNameHash(machineRoot().string());
  char buf[32];
  std::snprintf(buf, sizeof buf, "tb%012llx_", static_cast<unsigned long long>(h & 0xffffffffffffull));
  return buf;
}

std::uint64_t stableNameHash(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  // Bytes are taken as unsigned; a signed char above 0x7f would be sign-extended and change the
  // hash.
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace tessaband::platform

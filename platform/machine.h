#pragma once
// The machine root: every piece of machine state that the platform layer keeps (registry store,
// common application-data folder, service and session tables, named-object lock files, the
// message queues' end points) lives
// below one folder, taken from TESSABAND_ROOT (default /var/lib/tessaband). A test makes its
// own machine by pointing TESSABAND_ROOT at a fresh folder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessaband::platform {

inline constexpr const char* kDefaultMachineRoot = "/var/lib/tessaband";

// The machine root as configured (read from the environment on every call, not cached).
std::filesystem::path machineRoot();

// True when TESSABAND_ROOT names a folder other than the default one.
bool isIsolatedMachine();

// Prefix for kernel-wide names that cannot live under the machine root: empty for the default machine, so
// production names stay exactly as the programs spell them; "tb" + 12 hex digits of a hash of the root + "_"
// otherwise.
std::string kernelObjectPrefix();

// FNV-1a (64 bit) of a text: the stable hash behind names derived from other names (the prefix
// above, folder and lock-file names). Stored and shared names depend on it, so it never changes.
std::uint64_t stableNameHash(std::string_view text);

}  // namespace tessaband::platform

#pragma once
// The machine root: every piece of machine state that the platform layer keeps (registry store,
// common application-data folder, service and session tables, named-object lock files) lives
// below one folder, taken from TESSABAND_ROOT (default /var/lib/tessaband). A test makes its
// own machine by pointing TESSABAND_ROOT at a fresh folder.
#include <filesystem>
#include <string>

namespace tessaband::platform {

inline constexpr const char* kDefaultMachineRoot = "/var/lib/tessaband";

// The machine root as configured (read from the environment on every call, not cached).
std::filesystem::path machineRoot();

// True when TESSABAND_ROOT names a folder other than the default one.
bool isIsolatedMachine();

// Prefix for kernel-wide names that cannot live under the machine root (POSIX shared-memory
// objects such as message queues): empty for the default machine, so production names stay
// exactly as the programs spell them; "tb" + 12 hex digits of a hash of the root + "_" otherwise.
std::string kernelObjectPrefix();

}  // namespace tessaband::platform

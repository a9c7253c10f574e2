#pragma once
// Mounts of a test's own: the calling thread leaves the machine's mount namespace for one of its
// own, every mount in it private, so that what it mounts there (over a host folder, say) is seen
// by it and the processes it starts from then on, and by no other process of the machine. Needs
// root. Only the test support library builds this.
#include <filesystem>
#include <system_error>

namespace tessaband::platform::testing {

// Gives the calling thread a mount namespace of its own (a copy of the machine's, with every
// mount made private). Call it before the thread starts the processes that are to share it.
bool enterPrivateMountNamespace(std::error_code& ec);
// Mounts an empty tmpfs (mode 0755) over the folder `at`, in the calling thread's namespace.
bool mountEmptyFolder(const std::filesystem::path& at, std::error_code& ec);
// Mounts the folder `from` over the folder `at` (a bind mount), in the calling thread's namespace.
bool bindFolder(const std::filesystem::path& from, const std::filesystem::path& at, std::error_code& ec);

}  // namespace tessaband::platform::testing

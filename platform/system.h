#pragma once
// Machine facts: free disk space and UUIDs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tessaband::platform::system {

// Free bytes (f_bfree * f_frsize of statvfs, the free blocks, not the caller's quota) of the file
// system that holds `path`; when the path does not exist, its nearest existing parent. Nullopt when
// statvfs fails.
std::optional<std::uint64_t> freeDiskSpace(const std::filesystem::path& path);
// The same for the machine root ("the system drive").
std::optional<std::uint64_t> freeDiskSpaceOfMachine();

// A new random UUID (uuid_generate_random) in its lower-case text form, 8-4-4-4-12 hexadecimal
// digits with hyphens, no braces (36 characters).
std::string createUuid();

// The machine hardware name that uname reports ("x86_64", "aarch64", ...); empty when uname fails.
std::string machineArchitecture();

}  // namespace tessaband::platform::system

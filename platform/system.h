#pragma once
// Machine facts: free disk space and UUIDs.
#include <cstdint>
#include <ctime>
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
// For tests of the callers: from now on, in this process only, freeDiskSpaceOfMachine answers
// `freeBytes`; nullopt goes back to the machine root's real figure. Nothing outside the process
// can reach it.
void replaceFreeDiskSpaceOfMachine(std::optional<std::uint64_t> freeBytes);

// A new random UUID (uuid_generate_random) in its lower-case text form, 8-4-4-4-12 hexadecimal
// digits with hyphens, no braces (36 characters).
std::string createUuid();

// The machine hardware name that uname reports ("x86_64", "aarch64", ...); empty when uname fails.
std::string machineArchitecture();
// The ids of the calling process and thread.
std::uint32_t currentProcessId();
std::uint32_t currentThreadId();
// Names the calling thread (its first 15 bytes), as `ps -L` and /proc/<pid>/task/<tid>/comm show it.
void nameCurrentThread(const char* name);

// The current local time, broken down, and its milliseconds.
void localTimeNow(std::tm& local, unsigned& milliseconds);

// What a standard error that is a regular file (the service's output, which the service and its
// root plug-ins share) may hold: once it holds this much, nothing more is written to it.
inline constexpr std::uint64_t kStandardErrorFileBound = 64u << 20;

// Writes the bytes to the process's standard error (whole, retrying short writes); false on failure
// and, for a regular file, when it holds `fileBound` bytes or more already.
bool writeStandardError(const std::string& bytes, std::uint64_t fileBound = kStandardErrorFileBound);

// Ends the process at once with `code`: no exit handlers, no static destructors, no flushing of
// standard streams (for a child after fork, or after a fatal error with the log already written).
[[noreturn]] void exitImmediately(int code);

}  // namespace tessaband::platform::system

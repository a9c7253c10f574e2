#pragma once
// Known folders.
#include <filesystem>

namespace tessaband::platform::folders {

// The common application-data folder: machineRoot()/"ProgramData", without a trailing slash.
// Created (with the machine root) when missing; a root process makes both root-owned with mode
// 0755 (an existing folder is left as it is). Empty when it cannot be made or is not a folder
// (a symbolic link in its place counts as not a folder).
std::filesystem::path commonAppDataFolder();

// The same path without creating anything.
std::filesystem::path commonAppDataPath();

}  // namespace tessaband::platform::folders

#pragma once
// Account checks of the programs.
namespace SecurityUtl {

// True when the process's user or any of its groups is the local Administrators group (the
// process's real account counts, elevated or not). False when the groups cannot be read.
bool isProcessInAdministratorsGroup();

}  // namespace SecurityUtl
